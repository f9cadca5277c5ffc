#include "shell/services.hpp"

#include "commands/args.hpp"
#include "log.hpp"

#include <fmt/format.h>

namespace shell {

namespace {

constexpr std::string_view plugin_prefix = "plugin:";

commands::CommandCall as_call(std::string_view key, const Json& args, AppHandle& app) {
    return commands::CommandCall{std::string(key), args.is_object() ? args : Json::object(), &app};
}

std::string not_supported(std::string_view key) {
    return fmt::format("{} is not supported by this shell", key.substr(plugin_prefix.size()));
}

std::expected<std::vector<DialogFilter>, std::string> read_filters(const commands::CommandCall& call) {
    std::vector<DialogFilter> out;
    const Json* f = commands::arg_member(call, "filters");
    if (!f || f->is_null()) return out;
    if (!f->is_array())
        return std::unexpected(commands::arg_error(call, "filters", commands::type_error_reason(*f, "a sequence")));
    for (const auto& item : *f) {
        DialogFilter filter;
        if (!item.is_object() || !item.value("name", Json()).is_string() ||
            !item.value("extensions", Json()).is_array())
            return std::unexpected(
                commands::arg_error(call, "filters", "each filter needs a name and a list of extensions"));
        filter.name = item["name"].get<std::string>();
        for (const auto& e : item["extensions"]) {
            if (!e.is_string())
                return std::unexpected(commands::arg_error(call, "filters", "extensions must be texts"));
            filter.extensions.push_back(e.get<std::string>());
        }
        out.push_back(std::move(filter));
    }
    return out;
}

std::expected<FileDialogOptions, std::string> read_file_options(const commands::CommandCall& call, bool save) {
    FileDialogOptions o;
    o.save = save;
    TRY(title, commands::optional_string(call, "title"));
    TRY(path, commands::optional_string(call, "defaultPath"));
    TRY(directory, commands::optional_bool(call, "directory"));
    TRY(multiple, commands::optional_bool(call, "multiple"));
    TRY(filters, read_filters(call));
    o.title = title.value_or("");
    o.default_path = path.value_or("");
    o.directory = !save && directory.value_or(false);
    o.multiple = !save && multiple.value_or(false);
    o.filters = std::move(filters);
    return o;
}

std::expected<MessageDialogOptions, std::string> read_message_options(const commands::CommandCall& call) {
    MessageDialogOptions o;
    TRY(message, commands::required_string(call, "message"));
    TRY(title, commands::optional_string(call, "title"));
    TRY(kind, commands::optional_string(call, "kind"));
    TRY(buttons, commands::optional_string(call, "buttons"));
    o.message = std::move(message);
    o.title = title.value_or("");
    o.kind = kind.value_or("info");
    o.buttons = buttons.value_or("ok");
    if (o.kind != "info" && o.kind != "warning" && o.kind != "error")
        return std::unexpected(commands::arg_error(call, "kind", "expected \"info\", \"warning\" or \"error\""));
    if (o.buttons != "ok" && o.buttons != "okCancel" && o.buttons != "yesNo")
        return std::unexpected(commands::arg_error(call, "buttons", "expected \"ok\", \"okCancel\" or \"yesNo\""));
    return o;
}

}  // namespace

EventRegistry::EventRegistry(Sink sink) : sink_(std::move(sink)) {}

bool EventRegistry::holdable(std::string_view event) { return event.starts_with("sub:"); }

std::uint64_t EventRegistry::listen(const std::string& event) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = next_id_++;
    listeners_[event].insert(id);
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->first != event) {
            ++it;
            continue;
        }
        if (sink_) sink_(it->first, it->second);
        it = held_.erase(it);
    }
    return id;
}

bool EventRegistry::unlisten(const std::string& event, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(event);
    if (it == listeners_.end() || !it->second.erase(id)) return false;
    if (it->second.empty()) listeners_.erase(it);
    return true;
}

bool EventRegistry::has_listeners(std::string_view event) const {
    std::lock_guard lock(mutex_);
    return listeners_.find(event) != listeners_.end();
}

bool EventRegistry::wanted(std::string_view event) const { return holdable(event) || has_listeners(event); }

void EventRegistry::deliver(std::string_view event, const std::string& json) {
    std::lock_guard lock(mutex_);
    if (listeners_.find(event) != listeners_.end()) {
        if (sink_) sink_(event, json);
        return;
    }
    if (!holdable(event)) return;
    if (held_.size() >= max_held_events) held_.pop_front();
    held_.emplace_back(std::string(event), json);
}

void EventRegistry::clear() {
    std::lock_guard lock(mutex_);
    listeners_.clear();
    held_.clear();
}

Services::Services(AppHandle& app, const config::AppContext& context, EventRegistry& events, Dialogs* dialogs,
                   Dispatcher dispatch)
    : app_(app), context_(context), events_(events), dialogs_(dialogs), dispatch_(std::move(dispatch)) {}

void Services::invoke(const config::CallOrigin& origin, Invoke call) {
    auto reply = call.reply;
    if (!call.cmd.starts_with(plugin_prefix)) {
        // Only the page served from the assets in the main window reaches the program's commands.
        if (!origin.local || origin.window != context_.config.window.label) {
            logs::app().warn("refused command {} from a foreign page", call.cmd);
            reply->reject(fmt::format("Command {} not allowed by ACL", call.cmd));
            return;
        }
        std::string name = call.cmd;
        if (!dispatch_ || !dispatch_(app_, std::move(call))) reply->reject(fmt::format("Command {} not found", name));
        return;
    }
    config::UrlScope scope;
    if (auto refusal = config::check_service_command(context_.authority, call.cmd, origin, &scope)) {
        reply->reject(std::move(*refusal));
        return;
    }
    std::string key = call.cmd;
    service(key, scope, std::move(call));
}

void Services::service(std::string_view key, const config::UrlScope& scope, Invoke call) {
    auto reply = call.reply;
    const commands::CommandCall c = as_call(key, call.args, app_);
    auto answer = [&](std::expected<Json, std::string> r) {
        if (r) reply->resolve(std::move(*r));
        else reply->reject(std::move(r.error()));
    };
    const auto& cfg = context_.config;
    const auto& pkg = context_.package;

    if (key == "plugin:event|listen") {
        answer([&]() -> std::expected<Json, std::string> {
            TRY(event, commands::required_string(c, "event"));
            return Json(events_.listen(event));
        }());
    } else if (key == "plugin:event|unlisten") {
        answer([&]() -> std::expected<Json, std::string> {
            TRY(event, commands::required_string(c, "event"));
            TRY(id, commands::required_uint(c, "eventId", UINT64_MAX, "u64"));
            events_.unlisten(event, id);
            return Json(nullptr);
        }());
    } else if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
        answer([&]() -> std::expected<Json, std::string> {
            TRY(event, commands::required_string(c, "event"));
            app_.emit(event, commands::optional_json(c, "payload"));
            return Json(nullptr);
        }());
    } else if (key == "plugin:app|name") {
        reply->resolve(pkg.name);
    } else if (key == "plugin:app|version") {
        reply->resolve(pkg.version);
    } else if (key == "plugin:app|identifier") {
        reply->resolve(cfg.identifier);
    } else if (key == "plugin:app|shell_version") {
        reply->resolve(pkg.version);
    } else if (key == "plugin:app|bundle_type") {
        reply->resolve("deb");
    } else if (key == "plugin:dialog|open" || key == "plugin:dialog|save") {
        auto o = read_file_options(c, key == "plugin:dialog|save");
        if (!o) return reply->reject(std::move(o.error()));
        if (!dialogs_) return reply->reject(not_supported(key));
        dialogs_->file(*o, reply);
    } else if (key == "plugin:dialog|message") {
        auto o = read_message_options(c);
        if (!o) return reply->reject(std::move(o.error()));
        if (!dialogs_) return reply->reject(not_supported(key));
        dialogs_->message(*o, reply);
    } else if (key == "plugin:http|fetch") {
        http_fetch(call.args, scope, reply);
    } else {
        reply->reject(not_supported(key));
    }
}

}  // namespace shell
