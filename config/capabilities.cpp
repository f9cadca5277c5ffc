#include "config/capabilities.hpp"

#include <fmt/format.h>

#include <utility>

namespace config {

namespace {

struct ServiceCommands {
    const char* service;
    std::vector<const char*> commands;
};

// Granted commands by service; dialog message, dialog open and http fetch get extra records below.
const std::vector<ServiceCommands>& granted_commands() {
    static const std::vector<ServiceCommands> table = {
        {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
                 "version"}},
        {"dialog", {"message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                  "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                  "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                  "set_text", "text"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                  "resolve_directory"}},
        {"resources", {"close"}},
        {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                  "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
                    "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                    "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                    "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                    "primary_monitor", "scale_factor", "theme", "title"}},
    };
    return table;
}

GrantRecord main_window_record(std::optional<int> scope = std::nullopt) {
    return GrantRecord{true, {"main"}, scope};
}

bool record_matches(const GrantRecord& r, const CallOrigin& origin) {
    if (r.local_only && !origin.local) return false;
    for (const auto& w : r.windows)
        if (glob_match(w, origin.window)) return true;
    return false;
}

}  // namespace

Authority page_authority() {
    Authority a;
    for (const auto& s : granted_commands())
        for (const char* c : s.commands)
            a.allowed[fmt::format("plugin:{}|{}", s.service, c)].push_back(main_window_record());
    // The dialog's ask, confirm and message permissions all name message; open is granted twice.
    for (int i = 0; i < 3; ++i) a.allowed["plugin:dialog|message"].push_back(main_window_record());
    a.allowed["plugin:dialog|open"].push_back(main_window_record());
    a.allowed["plugin:http|fetch"].push_back(main_window_record(1));
    a.scopes[1] = UrlScope{{"http://**", "https://**"}, {}};
    return a;
}

std::optional<std::string> check_service_command(const Authority& a, std::string_view key, const CallOrigin& origin,
                                                 UrlScope* scope_out) {
    auto refusal = [&] { return fmt::format("Command {} not allowed by ACL", key); };
    auto it = a.allowed.find(key);
    if (it == a.allowed.end()) return refusal();
    if (auto d = a.denied.find(key); d != a.denied.end()) {
        for (const auto& r : d->second)
            if (record_matches(r, origin)) return refusal();
    }
    bool matched = false;
    UrlScope scope;
    for (const auto& r : it->second) {
        if (!record_matches(r, origin)) continue;
        matched = true;
        if (!r.scope) continue;
        if (auto s = a.scopes.find(*r.scope); s != a.scopes.end()) {
            scope.allow.insert(scope.allow.end(), s->second.allow.begin(), s->second.allow.end());
            scope.deny.insert(scope.deny.end(), s->second.deny.begin(), s->second.deny.end());
        }
    }
    if (!matched) return refusal();
    if (scope_out) *scope_out = std::move(scope);
    return std::nullopt;
}

bool glob_match(std::string_view p, std::string_view t) {
    // Iterative matcher with one backtrack point per kind of star.
    std::size_t pi = 0, ti = 0;
    std::size_t star_p = std::string_view::npos, star_t = 0;
    bool star_crosses = false;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star_crosses = pi + 1 < p.size() && p[pi + 1] == '*';
            pi += star_crosses ? 2 : 1;
            star_p = pi;
            star_t = ti;
            continue;
        }
        if (pi < p.size() && (p[pi] == '?' ? t[ti] != '/' : p[pi] == t[ti])) {
            ++pi;
            ++ti;
            continue;
        }
        if (star_p != std::string_view::npos && (star_crosses || t[star_t] != '/')) {
            pi = star_p;
            ti = ++star_t;
            continue;
        }
        return false;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

}  // namespace config
