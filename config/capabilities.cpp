/*
 * Turns a constant table of service and command names into the Authority that holds the page's
 * grants. page_authority walks the table, joins each service and command into one key and appends
 * a record for the window labelled main. It then appends further records to keys that already have
 * one, and stores the URL scope that the http record refers to by number. The denied map stays
 * empty. Callers get a fresh Authority on each call; only the table is shared, and it is const.
 */
#include "config/capabilities.hpp"

#include <fmt/format.h>

namespace config {

namespace {

// Both names go into the grant key exactly as written, so a spelling slip makes a different key
// and leaves the intended command without its grant.
struct ServiceCommands {
    const char* service;
    std::vector<const char*> commands;
};

// Granted commands by service; dialog message, dialog open and http fetch get extra records below.
const std::vector<ServiceCommands>& granted_commands() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<ServiceCommands> table = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version", "version"}},
        {"dialog", {"message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
          "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"available_monitors",
          "current_monitor",
          "cursor_position",
          "get_all_windows",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "scale_factor",
          "theme",
          "title"}},
    };
    return table;
}

// GrantRecord is filled by position: local_only, windows, scope. Called without an argument, the
// record names no entry in Authority::scopes.
GrantRecord main_window_record(std::optional<int> scope = std::nullopt) { return GrantRecord{true, {"main"}, scope}; }

}  // namespace

Authority page_authority() {
    Authority a;
    for (const auto& s : granted_commands())
        for (const char* c : s.commands)
            a.allowed[fmt::format("plugin:{}|{}", s.service, c)].push_back(main_window_record());
    // The dialog's ask, confirm and message permissions all name message; open is granted twice.
    for (int i = 0; i < 3; ++i) a.allowed["plugin:dialog|message"].push_back(main_window_record());
    // With the table's own record, message now holds four records, open two and fetch two. Of the
    // fetch records, the table's has no scope and the one added next carries scope 1.
    a.allowed["plugin:dialog|open"].push_back(main_window_record());
    a.allowed["plugin:http|fetch"].push_back(main_window_record(1));
    // The key must equal the number given to the fetch record, or that record would point to no
    // scope.
    a.scopes[1] = UrlScope{{"http://**", "https://**"}, {}};
    return a;
}

}  // namespace config
