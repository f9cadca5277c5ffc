#pragma once
// The shell's own services, called by the page as "plugin:<service>|<command>" through
//   window.__CORVANE__.invoke(cmd: string, args?: object): Promise<any>
//   window.__CORVANE__.listen(event: string, handler: (payload: any) => void): Promise<number>
//   window.__CORVANE__.unlisten(event: string, id: number): Promise<void>
// Every call answers once: a JSON value, or a rejection with one string. Names without the
// "plugin:" prefix are the program's commands; service commands pass the grant check first and
// are refused with "Command <key> not allowed by ACL" when not granted.
//
// event
//   "plugin:event|listen"    {event}                   -> listener id (number)
//   "plugin:event|unlisten"  {event, eventId}          -> null
//   "plugin:event|emit"      {event, payload?}         -> null (an ill-named event is dropped)
//   "plugin:event|emit_to"   {target, event, payload?} -> null (one window: same as emit)
// dialog (native dialogs; null when the user cancels)
//   "plugin:dialog|open"     {title?, defaultPath?, directory?, multiple?, filters?: [{name, extensions}]}
//                            -> null | path | [paths] (with multiple)
//   "plugin:dialog|save"     {title?, defaultPath?, filters?} -> null | path
//   "plugin:dialog|message"  {message, title?, kind?: "info"|"warning"|"error",
//                             buttons?: "ok"|"okCancel"|"yesNo"} -> true for OK/Yes, else false
// http (on behalf of the page, http and https URLs only)
//   "plugin:http|fetch"      {url, method? = "GET", headers?: {name: value} | [[name, value]],
//                             body?: text, bodyBase64?: text, timeoutMs? = 30000, maxRedirections? = 20}
//                            -> {status, statusText, url, headers: [[name, value]], body: text | null,
//                                bodyBase64: text}   (body is null when the bytes are not UTF-8)
//   refusals: "scheme <scheme> not supported", "url not allowed on the configured scope: <url>",
//   and argument errors for a method or header name that is not an HTTP token
// app
//   "plugin:app|name", "plugin:app|version", "plugin:app|identifier", "plugin:app|shell_version",
//   "plugin:app|bundle_type" -> text
// Every other granted command (window, menu, tray, path, image, resources, webview, updater, the
// rest of http and app) answers "<service>|<command> is not supported by this shell".
#include "config/app_config.hpp"
#include "shell/grants.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Which events the page listens to, so that events nobody listens to never reach the page. A
// stream's events ("sub:...") that come before the page listens are held and handed over when it
// does: the page learns a stream's name only from stream_open's answer, after items may have come.
class EventRegistry {
public:
    // Receives the events to put on the page; called under the registry's lock, so that held and
    // live events of one name keep their order.
    using Sink = std::function<void(std::string_view event, const std::string& json)>;
    // At most this many events are held in all; beyond it the oldest held event is dropped.
    static constexpr std::size_t max_held_events = 4096;

    explicit EventRegistry(Sink sink = {});

    std::uint64_t listen(const std::string& event);
    bool unlisten(const std::string& event, std::uint64_t id);
    bool has_listeners(std::string_view event) const;
    // Whether deliver would keep or pass on an event of this name.
    bool wanted(std::string_view event) const;
    void deliver(std::string_view event, const std::string& json);
    // A new document starts with no listeners and nothing held.
    void clear();

private:
    static bool holdable(std::string_view event);

    Sink sink_;
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
    std::deque<std::pair<std::string, std::string>> held_;  // (event, json), oldest first
};

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialogOptions {
    std::string title;
    std::string default_path;
    bool directory = false;
    bool multiple = false;
    bool save = false;
    std::vector<DialogFilter> filters;
};

struct MessageDialogOptions {
    std::string title;
    std::string message;
    std::string kind = "info";   // info, warning, error
    std::string buttons = "ok";  // ok, okCancel, yesNo
};

// Native dialogs of the toolkit. Called on the UI thread; they answer `reply` when closed.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void file(const FileDialogOptions& options, std::shared_ptr<Reply> reply) = 0;
    virtual void message(const MessageDialogOptions& options, std::shared_ptr<Reply> reply) = 0;
};

class Services {
public:
    // The program's command dispatcher: false when no handler takes the name.
    using Dispatcher = std::function<bool(AppHandle&, Invoke)>;

    // `dialogs` may be null (no toolkit): dialog commands then answer "not supported".
    Services(AppHandle& app, const config::AppContext& context, EventRegistry& events, Dialogs* dialogs,
             Dispatcher dispatch);

    // Routes one page call: the program's commands to the dispatcher, service commands through the
    // grant check to their service. Answers through the call's reply, never waits for a task.
    void invoke(const CallOrigin& origin, Invoke call);

private:
    void service(std::string_view key, const config::UrlScope& scope, Invoke call);

    AppHandle& app_;
    const config::AppContext& context_;
    EventRegistry& events_;
    Dialogs* dialogs_;
    Dispatcher dispatch_;
};

// A fetch without timeoutMs ends after this long.
inline constexpr std::uint64_t default_fetch_timeout_ms = 30'000;

// The HTTP service's fetch. Checks the arguments, the scheme and the scope at once, then runs the
// transfer on the service's own thread and answers `reply` when it ends; never blocks the caller.
void http_fetch(const Json& args, const config::UrlScope& scope, std::shared_ptr<Reply> reply);

}  // namespace shell
