#pragma once
// The command bridge of the main view: the page's calls come in as script messages; their
// answers and the program's events go out together, in the order they came, one script per
// main-loop turn (split when a batch grows large).
#include "shell/page_outbox.hpp"
#include "shell/shell.hpp"

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace shell::gtk {

class PageBridge {
public:
    // One readable call: whether it came from our own page in the top frame, and the call.
    using CallHandler = std::function<void(bool local, Invoke call)>;

    explicit PageBridge(CallHandler on_call) : on_call_(std::move(on_call)) {}

    // Puts the bridge's scripts and its message handler into the main view's content manager.
    void install(WebKitUserContentManager* content);
    // The view the batches go to; set once it exists.
    void attach(WebKitWebView* view) { view_ = view; }
    // A new document: what waited for the old one is dropped. UI thread.
    void new_document() { outbox_.new_document(); }

    // From any thread; never waits for the page.
    void send_event(std::string_view event, std::string_view payload_json);
    void send_reply(std::uint64_t document, std::string_view reply_json);
    std::uint64_t document() const { return outbox_.document(); }

private:
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    void on_message(std::string_view text);
    void arm(bool needed);
    static gboolean flush(gpointer self);

    CallHandler on_call_;
    WebKitWebView* view_ = nullptr;
    PageOutbox outbox_;
};

// The JavaScript the bridge puts into the main window's page.
extern const char* const bridge_page_script;     // window.__CORVANE__, in the page's world
extern const char* const bridge_channel_script;  // the message channel, in the bridge's own world
inline constexpr const char* bridge_world = "corvane-bridge";
inline constexpr const char* bridge_handler = "corvane";

}  // namespace shell::gtk
