#include "shell/gtk/page_bridge.hpp"

#include "shell/gtk/gobject_ref.hpp"

#include "config/app_config.hpp"
#include "json/json.hpp"

#include <fmt/format.h>

#include <atomic>
#include <expected>

namespace shell::gtk {

template <>
struct RefTraits<WebKitUserScript>
    : BoxedRefTraits<WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref> {};

namespace {

// Deeper calls are refused before any value is built: copying or writing one on the UI thread
// would overflow its stack. Commands refuse far shallower arguments with their own text.
constexpr int max_call_depth = 512;

// Answers one page call through the bridge's next batch, from any thread.
class PageResolver final : public Resolver {
public:
    PageResolver(PageBridge& bridge, Json id) : bridge_(bridge), document_(bridge.document()), id_(std::move(id)) {}
    ~PageResolver() override {
        // A call dropped without an answer still gets one, so the page's promise settles.
        if (!answered_.exchange(true)) send(false, Json("the call was dropped without an answer"));
    }
    void resolve(Json value) override {
        if (!answered_.exchange(true)) send(true, std::move(value));
    }
    void reject(std::string text) override {
        if (!answered_.exchange(true)) send(false, Json(std::move(text)));
    }
    // A value already written as JSON text (a record that keeps its field order) goes out as is.
    void resolve_text(std::string json) override {
        if (!answered_.exchange(true))
            bridge_.send_reply(document_, fmt::format("{{\"id\":{},\"ok\":true,\"value\":{}}}", id_.dump(), json));
    }

private:
    void send(bool ok, Json value) {
        std::string text;
        try {
            Json m = Json::object();
            m["id"] = id_;
            m["ok"] = ok;
            m[ok ? "value" : "error"] = std::move(value);
            text = m.dump();
        } catch (const std::exception& e) {
            Json m = {{"id", id_}, {"ok", false}, {"error", std::string("reply is not JSON: ") + e.what()}};
            text = m.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
        bridge_.send_reply(document_, text);
    }

    PageBridge& bridge_;
    const std::uint64_t document_;  // answers for a document that has gone are dropped
    Json id_;
    std::atomic<bool> answered_{false};
};

}  // namespace

void PageBridge::install(WebKitUserContentManager* content) {
    const std::string pattern = std::string(config::asset_origin) + "/*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    auto page = GRef<WebKitUserScript>::adopt(
        webkit_user_script_new(bridge_page_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    auto channel = GRef<WebKitUserScript>::adopt(
        webkit_user_script_new_for_world(bridge_channel_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, allow, nullptr));
    webkit_user_content_manager_add_script(content, page.get());
    webkit_user_content_manager_add_script(content, channel.get());
    webkit_user_content_manager_register_script_message_handler_in_world(content, bridge_handler, bridge_world);
    g_signal_connect(content, (std::string("script-message-received::") + bridge_handler).c_str(),
                     G_CALLBACK(&PageBridge::on_script_message), this);
}

void PageBridge::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    static_cast<PageBridge*>(self)->on_message(text);
    g_free(text);
}

void PageBridge::on_message(std::string_view text) {
    // The channel writes the call's id as it read it, a line feed, then the page's text: even a
    // text that cannot be read is answered by that id.
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) return;
    auto id = parse_json_bounded(text.substr(0, newline), max_call_depth);
    if (!id) return;
    auto r = std::make_shared<Reply>(std::make_shared<PageResolver>(*this, std::move(*id)));
    auto parsed = parse_json_bounded(text.substr(newline + 1), max_call_depth);
    if (!parsed) return r->reject("invalid call: " + parsed.error());
    Json message = std::move(*parsed);
    if (!message.is_object() || !message.value("cmd", Json()).is_string())
        return r->reject("invalid call: expected {id, cmd, args}");
    // Only our own page in the top frame of the main window is local content.
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    const bool local = uri && std::string_view(uri).starts_with(std::string(config::asset_origin) + "/");
    Json args = message.value("args", Json::object());
    on_call_(local, Invoke{message["cmd"].get<std::string>(), std::move(args), std::move(r)});
}

void PageBridge::send_event(std::string_view event, std::string_view payload_json) {
    arm(outbox_.push_event(event, payload_json));
}

void PageBridge::send_reply(std::uint64_t document, std::string_view reply_json) {
    arm(outbox_.push(document, PageOutbox::Kind::reply, reply_json));
}

void PageBridge::arm(bool needed) {
    // One flush per main-loop turn takes whatever has come by then.
    if (needed) g_idle_add_full(G_PRIORITY_DEFAULT, &PageBridge::flush, this, nullptr);
}

gboolean PageBridge::flush(gpointer self_ptr) {
    auto* self = static_cast<PageBridge*>(self_ptr);
    auto batch = self->outbox_.take();
    if (!batch) return G_SOURCE_REMOVE;
    if (self->view_) {
        // Run in the bridge's own world: only our page's channel is there to hand the items on.
        const std::string script =
            "window.__CORVANE_CHANNEL__&&window.__CORVANE_CHANNEL__.deliver(" + batch->items + ");";
        webkit_web_view_evaluate_javascript(self->view_, script.data(), static_cast<gssize>(script.size()),
                                            bridge_world, nullptr, nullptr, nullptr, nullptr);
    }
    // A large batch leaves the rest for the next turn: the loop's other sources come in between.
    return batch->more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace shell::gtk
