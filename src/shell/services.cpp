/*
 * Answers the calls the page makes and decides which events reach it. Services::invoke splits
 * calls by the "plugin:" prefix: those without it go to the program's dispatcher after an origin
 * check, the others pass check_service_command and are looked up in a table of handlers. A handler
 * returns its answer at once or keeps the call's Reply for a dialog or transfer to answer.
 * EventRegistry hands an event to its sink when someone listens, holds certain events until
 * someone does, and drops the rest; one mutex guards its listeners and held events.
 */
#include "shell/services.hpp"

#include "args/args.hpp"
#include "logs/log.hpp"

#include <fmt/format.h>

namespace shell {

namespace {

constexpr std::string_view plugin_prefix = "plugin:";

// The key must start with the prefix, which invoke has already tested: "plugin:dialog|open" is
// reported as "dialog|open".
std::string not_supported(std::string_view key) {
    return fmt::format("{} is not supported by this shell", key.substr(plugin_prefix.size()));
}

// Missing or null filters give an empty list, while a single malformed filter refuses the whole
// call.
std::expected<std::vector<DialogFilter>, std::string> read_filters(const args::View& call) {
    std::vector<DialogFilter> out;
    const Json* f = args::arg_member(call, "filters");
    if (!f || f->is_null()) return out;
    if (!f->is_array())
        return std::unexpected(args::arg_error(call, "filters", args::type_error_reason(*f, "a sequence")));
    for (const auto& item : *f) {
        DialogFilter filter;
        // is_object comes first because value() throws on other types. The null default makes a
        // missing member fail the type test instead of throwing.
        if (!item.is_object() || !item.value("name", Json()).is_string() ||
            !item.value("extensions", Json()).is_array())
            return std::unexpected(
                args::arg_error(call, "filters", "each filter needs a name and a list of extensions"));
        filter.name = item["name"].get<std::string>();
        for (const auto& e : item["extensions"]) {
            if (!e.is_string()) return std::unexpected(args::arg_error(call, "filters", "extensions must be texts"));
            filter.extensions.push_back(e.get<std::string>());
        }
        out.push_back(std::move(filter));
    }
    return out;
}

// A save dialog names one file, so `directory` and `multiple` are still read but have no effect
// when save is true.
std::expected<FileDialogOptions, std::string> read_file_options(const args::View& call, bool save) {
    FileDialogOptions o;
    o.save = save;
    TRY(title, args::optional_string(call, "title"));
    TRY(path, args::optional_string(call, "defaultPath"));
    TRY(directory, args::optional_bool(call, "directory"));
    TRY(multiple, args::optional_bool(call, "multiple"));
    TRY(filters, read_filters(call));
    o.title = title.value_or("");
    o.default_path = path.value_or("");
    o.directory = !save && directory.value_or(false);
    o.multiple = !save && multiple.value_or(false);
    o.filters = std::move(filters);
    return o;
}

// Only the message is required; kind falls back to "info" and buttons to "ok". The defaults are
// filled in before the checks, so the toolkit gets only the listed words.
std::expected<MessageDialogOptions, std::string> read_message_options(const args::View& call) {
    MessageDialogOptions o;
    TRY(message, args::required_string(call, "message"));
    TRY(title, args::optional_string(call, "title"));
    TRY(kind, args::optional_string(call, "kind"));
    TRY(buttons, args::optional_string(call, "buttons"));
    o.message = std::move(message);
    o.title = title.value_or("");
    o.kind = kind.value_or("info");
    o.buttons = buttons.value_or("ok");
    if (o.kind != "info" && o.kind != "warning" && o.kind != "error")
        return std::unexpected(args::arg_error(call, "kind", "expected \"info\", \"warning\" or \"error\""));
    if (o.buttons != "ok" && o.buttons != "okCancel" && o.buttons != "yesNo")
        return std::unexpected(args::arg_error(call, "buttons", "expected \"ok\", \"okCancel\" or \"yesNo\""));
    return o;
}

// What a service handler may use of the shell.
struct ServiceParts {
    AppHandle& app;
    const config::AppContext& context;
    EventRegistry& events;
    Dialogs* dialogs;  // null without a toolkit
};

// Everything here but the scope's and reply's targets is a view too: it all points into the frames
// of invoke and service. A handler that answers later must keep its own copy of the reply pointer
// and of whatever else it needs.
struct ServiceCall {
    std::string_view key;
    args::View args;
    const config::UrlScope& scope;
    const std::shared_ptr<Reply>& reply;
};

using ServiceAnswer = std::expected<Json, std::string>;

// A service command answers at once (`now`), or hands its reply on to a dialog or a transfer that
// answers when it ends (`later`).
struct ServiceRow {
    // Each row sets exactly one of the two pointers; service tests `now` and otherwise calls
    // `later` without a check.
    std::string_view key;
    ServiceAnswer (*now)(const ServiceParts&, const ServiceCall&);
    void (*later)(const ServiceParts&, const ServiceCall&);
};

// Held events for this name go to the sink inside listen, before the page is given the id.
ServiceAnswer event_listen(const ServiceParts& s, const ServiceCall& c) {
    TRY(event, args::required_string(c.args, "event"));
    return Json(s.events.listen(event));
}

ServiceAnswer event_unlisten(const ServiceParts& s, const ServiceCall& c) {
    TRY(event, args::required_string(c.args, "event"));
    TRY(id, args::required_uint(c.args, "eventId", UINT64_MAX, "u64"));
    // The result is ignored: an id that is unknown or already removed is answered with null as
    // well.
    s.events.unlisten(event, id);
    return Json(nullptr);
}

// emit_to has one window to reach: the same as emit.
ServiceAnswer event_emit(const ServiceParts& s, const ServiceCall& c) {
    TRY(event, args::required_string(c.args, "event"));
    s.app.emit(event, args::optional_json(c.args, "payload"));
    return Json(nullptr);
}

ServiceAnswer app_name(const ServiceParts& s, const ServiceCall&) { return s.context.package.name; }
ServiceAnswer app_version(const ServiceParts& s, const ServiceCall&) { return s.context.package.version; }
ServiceAnswer app_identifier(const ServiceParts& s, const ServiceCall&) { return s.context.config.identifier; }
ServiceAnswer app_bundle_type(const ServiceParts&, const ServiceCall&) { return "deb"; }

// The options are read before the toolkit is looked for, so a bad argument is reported as such
// even without dialogs. The key alone tells save from open.
void dialog_file(const ServiceParts& s, const ServiceCall& c) {
    auto o = read_file_options(c.args, c.key == "plugin:dialog|save");
    if (!o) return c.reply->reject(std::move(o.error()));
    if (!s.dialogs) return c.reply->reject(not_supported(c.key));
    s.dialogs->file(*o, c.reply);
}

void dialog_message(const ServiceParts& s, const ServiceCall& c) {
    auto o = read_message_options(c.args);
    if (!o) return c.reply->reject(std::move(o.error()));
    if (!s.dialogs) return c.reply->reject(not_supported(c.key));
    s.dialogs->message(*o, c.reply);
}

void fetch(const ServiceParts&, const ServiceCall& c) { http_fetch(c.args.args, c.scope, c.reply); }

// The services this shell answers; every other granted command is not supported.
constexpr ServiceRow service_rows[] = {
    {"plugin:event|listen", event_listen, nullptr},
    {"plugin:event|unlisten", event_unlisten, nullptr},
    {"plugin:event|emit", event_emit, nullptr},
    {"plugin:event|emit_to", event_emit, nullptr},
    {"plugin:app|name", app_name, nullptr},
    {"plugin:app|version", app_version, nullptr},
    {"plugin:app|identifier", app_identifier, nullptr},
    {"plugin:app|shell_version", app_version, nullptr},
    {"plugin:app|bundle_type", app_bundle_type, nullptr},
    {"plugin:dialog|open", nullptr, dialog_file},
    {"plugin:dialog|save", nullptr, dialog_file},
    {"plugin:dialog|message", nullptr, dialog_message},
    {"plugin:http|fetch", nullptr, fetch},
};

// Matches the whole key, case included; the row is in a constant table, so the pointer stays
// valid.
const ServiceRow* find_service(std::string_view key) {
    for (const auto& row : service_rows)
        if (row.key == key) return &row;
    return nullptr;
}

}  // namespace

EventRegistry::EventRegistry(Sink sink) : sink_(std::move(sink)) {}

bool EventRegistry::holdable(std::string_view event) { return event.starts_with("sub:"); }

// Registers a listener and hands it the events held under that name, oldest first; events held
// under other names keep their place. The lock covers both steps, so a newer event from another
// thread cannot overtake the held ones.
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
    // Empty sets are removed because has_listeners and deliver take the mere presence of the name
    // as proof of a listener.
    if (it->second.empty()) listeners_.erase(it);
    return true;
}

bool EventRegistry::has_listeners(std::string_view event) const {
    std::lock_guard lock(mutex_);
    return listeners_.find(event) != listeners_.end();
}

// True for a holdable event even without a listener, since deliver would keep it for a later one.
bool EventRegistry::wanted(std::string_view event) const { return holdable(event) || has_listeners(event); }

// With a listener the event goes to the sink once, however many ids are registered. Without one, a
// "sub:" event is held and any other is dropped. The sink runs under the lock, so it must not wait
// for a thread that needs this registry.
void EventRegistry::deliver(std::string_view event, const std::string& json) {
    std::lock_guard lock(mutex_);
    if (listeners_.find(event) != listeners_.end()) {
        if (sink_) sink_(event, json);
        return;
    }
    if (!holdable(event)) return;
    // At the limit the oldest held event, whatever its name, makes room for the new one.
    if (held_.size() >= max_held_events) held_.pop_front();
    held_.emplace_back(std::string(event), json);
}

// next_id_ is not reset, so a late unlisten with an id from before the clear cannot remove a newer
// listener.
void EventRegistry::clear() {
    std::lock_guard lock(mutex_);
    listeners_.clear();
    held_.clear();
}

Services::Services(AppHandle& app, const config::AppContext& context, EventRegistry& events, Dialogs* dialogs,
                   Dispatcher dispatch)
    : app_(app), context_(context), events_(events), dialogs_(dialogs), dispatch_(std::move(dispatch)) {}

// The reply pointer is copied first because the call is moved away below, and a refusal still has
// to be answered.
void Services::invoke(const CallOrigin& origin, Invoke call) {
    auto reply = call.reply;
    if (!call.cmd.starts_with(plugin_prefix)) {
        // Only the page served from the assets in the main window reaches the program's commands.
        if (!origin.local || origin.window != context_.config.window.label) {
            logs::app().warn("refused command {} from a foreign page", call.cmd);
            reply->reject(fmt::format("Command {} not allowed by ACL", call.cmd));
            return;
        }
        // The name is copied for the error text, as dispatch_ takes the call. A dispatcher that
        // returns false must not have answered, since the reply is rejected here.
        std::string name = call.cmd;
        if (!dispatch_ || !dispatch_(app_, std::move(call))) reply->reject(fmt::format("Command {} not found", name));
        return;
    }
    config::UrlScope scope;
    if (auto refusal = check_service_command(context_.authority, call.cmd, origin, &scope)) {
        reply->reject(std::move(*refusal));
        return;
    }
    // The service gets the key as a view, so it needs a string that outlives the move of the call.
    std::string key = call.cmd;
    service(key, scope, std::move(call));
}

// Runs a command that invoke has already checked. `c` refers to the args and reply inside `call`,
// which this function owns, so they last until the handler returns.
void Services::service(std::string_view key, const config::UrlScope& scope, Invoke call) {
    const ServiceCall c{key, {key, call.args}, scope, call.reply};
    const ServiceParts parts{app_, context_, events_, dialogs_};
    const ServiceRow* row = find_service(key);
    if (!row) return call.reply->reject(not_supported(key));
    if (row->now) {
        auto r = row->now(parts, c);
        if (r) call.reply->resolve(std::move(*r));
        else call.reply->reject(std::move(r.error()));
        return;
    }
    row->later(parts, c);
}

}  // namespace shell
