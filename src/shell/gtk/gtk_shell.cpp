#include "shell/gtk/gtk_shell.hpp"

#include "log.hpp"
#include "platform/data_dir.hpp"
#include "shell/assets.hpp"
#include "shell/single_instance.hpp"

#include <asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace shell::gtk {

namespace {

// Deeper calls are refused before any value is built: copying or writing one on the UI thread
// would overflow its stack. Commands refuse far shallower arguments with their own text.
constexpr int max_call_depth = 512;

// Runs `fn` on the GTK main loop later; never runs it inline, so callers never wait for the UI.
void post_to_ui(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string gtk_menu_label(std::string_view label) {
    std::string text = menu_display_text(label), out;
    for (char c : text) {
        if (c == '_') out += "__";  // GTK reads a single "_" as an access key
        else out += c;
    }
    return out;
}

bool automation_requested() {
    const char* v = std::getenv("CORVANE_AUTOMATION");
    return v && std::string_view(v) == "1";
}

// Answers one page call through WebKit's message reply, on the UI thread.
class MessageResolver : public Resolver {
public:
    MessageResolver(WebKitScriptMessageReply* reply, JSCContext* ctx, Json id)
        : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))), id_(std::move(id)) {}
    ~MessageResolver() override {
        // A call dropped without an answer still gets one, so the page's promise settles.
        if (!answered_.exchange(true)) send(false, Json("the call was dropped without an answer"));
        auto* reply = reply_;
        auto* ctx = ctx_;
        post_to_ui([reply, ctx] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(ctx);
        });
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
            post_text(fmt::format("{{\"id\":{},\"ok\":true,\"value\":{}}}", id_.dump(), json));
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
        post_text(std::move(text));
    }

    void post_text(std::string text) {
        auto* reply = webkit_script_message_reply_ref(reply_);
        auto* ctx = JSC_CONTEXT(g_object_ref(ctx_));
        post_to_ui([reply, ctx, text = std::move(text)] {
            JSCValue* v = jsc_value_new_string(ctx, text.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(reply);
            g_object_unref(ctx);
        });
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* ctx_;
    Json id_;
    std::atomic<bool> answered_{false};
};

class GtkShell final : public AppHandle, public MenuHost, public Dialogs {
public:
    GtkShell(const config::AppContext& ctx, Builder::Services_ services, Services::Dispatcher dispatch)
        : context_(ctx),
          services_flags_(services),
          events_([this](std::string_view event, const std::string& json) { post_event(event, json); }),
          deep_links_(services.deep_links ? std::vector<std::string>{config::deep_link_scheme}
                                          : std::vector<std::string>{}),
          services_(*this, ctx, events_, services.dialogs ? this : nullptr, std::move(dispatch)) {}

    ~GtkShell() override = default;

    // AppHandle
    void emit(std::string_view event, const Json& payload) override {
        if (!valid_event_name(event) || !events_.wanted(event)) return;
        std::string text;
        try {
            text = payload.dump();
        } catch (const std::exception& e) {
            logs::app().warn("event {} dropped: payload is not JSON text: {}", event, e.what());
            return;
        }
        emit_text(event, text);
    }
    // The payload is already JSON text written by the program (it may keep a record's field order).
    void emit_text(std::string_view event, const std::string& json) override {
        if (valid_event_name(event)) events_.deliver(event, json);
    }
    void exit(int code) override {
        exit_code_ = code;
        post_to_ui([this] { g_application_quit(G_APPLICATION(app_)); });
    }
    StateRegistry& states() override { return states_; }
    asio::any_io_executor command_executor() override {
        std::call_once(runtime_once_, [this] {
            runtime_ = std::make_unique<asio::thread_pool>(std::max(1u, std::thread::hardware_concurrency()));
        });
        return runtime_->get_executor();
    }

    // MenuHost
    std::expected<void, std::string> set_app_menu(const Menu& menu) override {
        GMenu* bar = g_menu_new();
        for (const auto& e : menu.entries) append_entry(bar, e);
        gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
        g_object_unref(bar);
        if (window_) gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), TRUE);
        return {};
    }
    void on_menu_event(std::function<void(const std::string&)> handler) override { menu_handler_ = std::move(handler); }

    // Dialogs
    void file(const FileDialogOptions& o, std::shared_ptr<Reply> reply) override;
    void message(const MessageDialogOptions& o, std::shared_ptr<Reply> reply) override;

    int run(const std::vector<std::string>& args, std::vector<std::function<void(StateRegistry&)>> states,
            SetupHook setup) {
        args_ = args;
        for (auto& s : states) s(states_);
        setup_ = std::move(setup);
        app_ = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
        g_signal_connect(app_, "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                             static_cast<GtkShell*>(self)->activate();
                         }),
                         this);
        char* argv0 = const_cast<char*>(args.empty() ? "corvane_pelmora" : args[0].c_str());
        char* argv[] = {argv0, nullptr};
        int status = g_application_run(G_APPLICATION(app_), 1, argv);
        const int code = exit_code_.load();
        return code >= 0 ? code : status;
    }

private:
    void post_event(std::string_view event, const std::string& json) {
        std::string script =
            fmt::format("window.__CORVANE__&&window.__CORVANE__.__deliver({},{});", Json(event).dump(), json);
        post_to_ui([this, script = std::move(script)] {
            if (!view_) return;
            webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        });
    }
    void activate();
    void create_window();
    WebKitWebContext* create_web_context();
    void start_instance_listener();
    void append_entry(GMenu* parent, const MenuEntry& e);
    void on_action(const std::string& id);
    void on_call(WebKitScriptMessageReply* reply, JSCValue* value);
    void on_download(WebKitDownload* download);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);

    const config::AppContext& context_;
    Builder::Services_ services_flags_;
    StateRegistry states_;
    EventRegistry events_;
    DeepLinkService deep_links_;
    Services services_;
    SetupHook setup_;
    std::vector<std::string> args_;
    std::function<void(const std::string&)> menu_handler_;
    std::once_flag runtime_once_;
    std::unique_ptr<asio::thread_pool> runtime_;
    std::unique_ptr<InstanceListener> instance_;
    std::atomic<int> exit_code_{-1};
    GtkApplication* app_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    bool activated_ = false;
};

WebKitWebContext* GtkShell::create_web_context() {
    const auto data = platform::user_data_dir() / "webview";
    WebKitWebsiteDataManager* dm =
        webkit_website_data_manager_new("base-data-directory", (data / "data").c_str(), "base-cache-directory",
                                        (data / "cache").c_str(), nullptr);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    // bubblewrap cannot set up its namespaces for root; everyone else runs the sandboxed web process.
    if (geteuid() != 0) webkit_web_context_set_sandbox_enabled(ctx, TRUE);
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    webkit_web_context_register_uri_scheme(ctx, config::asset_scheme, &GtkShell::on_scheme_request, this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, config::asset_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, config::asset_scheme);

    g_signal_connect(ctx, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer self) {
                         static_cast<GtkShell*>(self)->on_download(d);
                     }),
                     this);

    if (automation_requested()) {
        webkit_web_context_set_automation_allowed(ctx, TRUE);
        g_signal_connect(ctx, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             auto* shell = static_cast<GtkShell*>(self);
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, shell->context_.package.name.c_str());
                             const auto& v = shell->context_.package.semver;
                             webkit_application_info_set_version(info, v[0], v[1], v[2]);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                                                  return static_cast<GtkShell*>(s)->view_;
                                              }),
                                              shell);
                         }),
                         this);
    }
    return ctx;
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::string prefix = std::string(config::asset_origin) + "/";
    if (!uri || !std::string_view(uri).starts_with(prefix)) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown asset origin");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = serve_asset(*self->context_.assets, path ? path : "/", self->context_.config.csp);
    if (!served) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void GtkShell::on_call(WebKitScriptMessageReply* reply, JSCValue* value) {
    // A message that cannot be read names no call to answer: the error goes back to the channel
    // script, which answers the call by the id it read itself.
    std::expected<Json, std::string> parsed = std::unexpected("expected {id, cmd, args}");
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        parsed = parse_json_bounded(text, max_call_depth);
        g_free(text);
    }
    if (!parsed) {
        const std::string error = "invalid call: " + parsed.error();
        webkit_script_message_reply_return_error_message(reply, error.c_str());
        return;
    }
    Json message = std::move(*parsed);
    Json id = message.is_object() ? message.value("id", Json()) : Json();
    // Reply values are made in the message's own context: a context of our own would register
    // with the remote inspector and break automation.
    auto r = std::make_shared<Reply>(std::make_shared<MessageResolver>(reply, jsc_value_get_context(value), id));
    if (!message.is_object() || !message.value("cmd", Json()).is_string()) {
        r->reject("invalid call: expected {id, cmd, args}");
        return;
    }
    // Only our own page in the top frame of the main window is local content.
    const char* uri = webkit_web_view_get_uri(view_);
    const bool local = uri && std::string_view(uri).starts_with(std::string(config::asset_origin) + "/");
    config::CallOrigin origin{context_.config.window.label, local};
    Json args = message.value("args", Json::object());
    services_.invoke(origin, Invoke{message["cmd"].get<std::string>(), std::move(args), std::move(r)});
}

void GtkShell::create_window() {
    const auto& w = context_.config.window;
    window_ = gtk_application_window_new(app_);
    gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
    GdkGeometry geom{};
    geom.min_width = w.min_width;
    geom.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geom, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), w.decorated);
    gtk_window_set_deletable(GTK_WINDOW(window_), w.closable);

    const auto& icon = context_.icon;
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pb =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    gtk_window_set_icon(GTK_WINDOW(window_), pb);
    g_object_unref(pb);
    g_bytes_unref(pixels);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const std::string pattern = std::string(config::asset_origin) + "/*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* page = webkit_user_script_new(bridge_page_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    WebKitUserScript* channel =
        webkit_user_script_new_for_world(bridge_channel_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, page);
    webkit_user_content_manager_add_script(ucm, channel);
    webkit_user_script_unref(page);
    webkit_user_script_unref(channel);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, bridge_handler, bridge_world);
    g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + bridge_handler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                         static_cast<GtkShell*>(self)->on_call(reply, value);
                         return TRUE;
                     }),
                     this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         ucm, "settings", settings, "is-controlled-by-automation",
                                         automation_requested() ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
                         // A new document starts without listeners.
                         if (ev == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(self)->events_.clear();
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    const std::string start = std::string(config::asset_origin) + "/" + w.url;
    webkit_web_view_load_uri(view_, start.c_str());
    gtk_widget_show_all(window_);
    if (w.focused) gtk_window_present(GTK_WINDOW(window_));
}

void GtkShell::start_instance_listener() {
    if (!services_flags_.deep_links) return;
    auto socket = instance_socket_path(platform::user_data_dir());
    auto listener = InstanceListener::start(socket, command_executor(), [this](std::vector<std::string> urls) {
        post_to_ui([this, urls = std::move(urls)] {
            if (window_) gtk_window_present(GTK_WINDOW(window_));
            deep_links_.raise(urls);
        });
    });
    if (listener) instance_ = std::move(*listener);
    else logs::app().warn("deep links from other processes are off: {}", listener.error());
}

void GtkShell::activate() {
    if (activated_) {
        if (window_) gtk_window_present(GTK_WINDOW(window_));
        return;
    }
    activated_ = true;
    web_context_ = create_web_context();
    create_window();

    GSimpleAction* item = g_simple_action_new("menu-item", G_VARIANT_TYPE_STRING);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* p, gpointer self) {
                         static_cast<GtkShell*>(self)->on_action(g_variant_get_string(p, nullptr));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(item));
    g_object_unref(item);

    if (setup_) {
        if (auto r = setup_(*this, deep_links_, *this); !r) {
            std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
            std::fflush(stderr);
            std::_Exit(101);  // every fatal start-up failure ends with 101
        }
    }
    start_instance_listener();
    deep_links_.raise(args_);
    deep_links_.ready();
}

void GtkShell::append_entry(GMenu* parent, const MenuEntry& e) {
    switch (e.kind) {
    case MenuEntry::Kind::submenu: {
        GMenu* sub = g_menu_new();
        GMenu* section = g_menu_new();
        for (const auto& c : e.children) {
            if (c.kind == MenuEntry::Kind::separator) {
                g_menu_append_section(sub, nullptr, G_MENU_MODEL(section));
                g_object_unref(section);
                section = g_menu_new();
            } else {
                append_entry(section, c);
            }
        }
        g_menu_append_section(sub, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        g_menu_append_submenu(parent, gtk_menu_label(e.label).c_str(), G_MENU_MODEL(sub));
        g_object_unref(sub);
        break;
    }
    case MenuEntry::Kind::separator:
        break;
    case MenuEntry::Kind::item:
    case MenuEntry::Kind::predefined: {
        GMenuItem* mi = g_menu_item_new(gtk_menu_label(e.label).c_str(), nullptr);
        g_menu_item_set_action_and_target_value(mi, "app.menu-item", g_variant_new_string(e.id.c_str()));
        g_menu_append_item(parent, mi);
        g_object_unref(mi);
        break;
    }
    }
}

void GtkShell::on_action(const std::string& id) {
    struct Editing {
        const char* id;
        const char* command;
    };
    static const Editing editing[] = {{"__undo", WEBKIT_EDITING_COMMAND_UNDO}, {"__redo", WEBKIT_EDITING_COMMAND_REDO},
                                      {"__cut", WEBKIT_EDITING_COMMAND_CUT},   {"__copy", WEBKIT_EDITING_COMMAND_COPY},
                                      {"__paste", WEBKIT_EDITING_COMMAND_PASTE},
                                      {"__select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    for (const auto& e : editing)
        if (id == e.id && view_) return webkit_web_view_execute_editing_command(view_, e.command);
    if (id == "__quit") return g_application_quit(G_APPLICATION(app_));
    if (id == "__close" && window_) return gtk_window_close(GTK_WINDOW(window_));
    if (id == "__minimize" && window_) return gtk_window_iconify(GTK_WINDOW(window_));
    if (id == "__maximize" && window_) {
        if (gtk_window_is_maximized(GTK_WINDOW(window_))) gtk_window_unmaximize(GTK_WINDOW(window_));
        else gtk_window_maximize(GTK_WINDOW(window_));
        return;
    }
    if (menu_handler_) menu_handler_(id);
}

void GtkShell::file(const FileDialogOptions& o, std::shared_ptr<Reply> reply) {
    GtkFileChooserAction action = o.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        o.title.empty() ? nullptr : o.title.c_str(), GTK_WINDOW(window_), action, o.save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, o.multiple);
    if (o.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& f : o.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
    if (!o.default_path.empty()) {
        std::filesystem::path p(o.default_path);
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else if (o.save) {
            if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, p.c_str());
        }
    }
    struct Pending {
        std::shared_ptr<Reply> reply;
        bool multiple;
    };
    auto* pending = new Pending{std::move(reply), o.multiple};
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                         Json result = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             Json list = Json::array();
                             for (GSList* f = files; f; f = f->next) {
                                 char* name = static_cast<char*>(f->data);
                                 if (g_utf8_validate(name, -1, nullptr)) list.push_back(name);
                                 g_free(name);
                             }
                             g_slist_free(files);
                             if (p->multiple) result = std::move(list);
                             else if (!list.empty()) result = list[0];
                         }
                         p->reply->resolve(std::move(result));
                         g_object_unref(d);
                     }),
                     pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// A page's download (a report, an exported document) goes where the user says in a save dialog;
// without one WebKit would write it silently into the downloads folder.
void GtkShell::on_download(WebKitDownload* download) {
    g_signal_connect(
        download, "decide-destination",
        G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer self_ptr) -> gboolean {
            auto* self = static_cast<GtkShell*>(self_ptr);
            GtkFileChooserNative* native = gtk_file_chooser_native_new(
                "Save File", self->window_ ? GTK_WINDOW(self->window_) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
                "_Save", "_Cancel");
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
            gtk_file_chooser_set_current_folder(chooser, folder ? folder : g_get_home_dir());
            // Only the name part of what the page suggests.
            gchar* name = g_path_get_basename(suggested && *suggested ? suggested : "download");
            gtk_file_chooser_set_current_name(chooser, name);
            g_free(name);
            g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                                 auto* dl = static_cast<WebKitDownload*>(data);
                                 gchar* uri = response == GTK_RESPONSE_ACCEPT
                                                  ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))
                                                  : nullptr;
                                 if (uri) {
                                     // The dialog has already asked before replacing a file.
                                     webkit_download_set_allow_overwrite(dl, TRUE);
                                     webkit_download_set_destination(dl, uri);
                                     g_free(uri);
                                 } else {
                                     webkit_download_cancel(dl);
                                 }
                                 g_object_unref(dl);
                                 g_object_unref(dialog);
                             }),
                             g_object_ref(d));
            gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
            return TRUE;  // answered when the dialog closes
        }),
        this);
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer) {
                         if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
                             logs::app().warn("download failed: {}", error ? error->message : "unknown error");
                     }),
                     nullptr);
}

void GtkShell::message(const MessageDialogOptions& o, std::shared_ptr<Reply> reply) {
    GtkMessageType type = o.kind == "error"     ? GTK_MESSAGE_ERROR
                          : o.kind == "warning" ? GTK_MESSAGE_WARNING
                                                : GTK_MESSAGE_INFO;
    GtkButtonsType buttons = o.buttons == "okCancel" ? GTK_BUTTONS_OK_CANCEL
                             : o.buttons == "yesNo"  ? GTK_BUTTONS_YES_NO
                                                     : GTK_BUTTONS_OK;
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, buttons, "%s", o.message.c_str());
    if (!o.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), o.title.c_str());
    auto* pending = new std::shared_ptr<Reply>(std::move(reply));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         std::unique_ptr<std::shared_ptr<Reply>> r(static_cast<std::shared_ptr<Reply>*>(data));
                         (*r)->resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     pending);
    gtk_widget_show(dialog);
}

}  // namespace

Builder& Builder::deep_links() {
    services_.deep_links = true;
    return *this;
}
Builder& Builder::dialogs() {
    services_.dialogs = true;
    return *this;
}
Builder& Builder::http() {
    services_.http = true;
    return *this;
}
Builder& Builder::updater() {
    // Configured from the context's "updater" section; this build never starts a check.
    services_.updater = true;
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(Services::Dispatcher dispatch) {
    dispatch_ = std::move(dispatch);
    return *this;
}

int Builder::run(const config::AppContext& context, const std::vector<std::string>& args) {
    // Lives until the process ends: tasks of the shell's runtime may still hold it at exit.
    auto* shell = new GtkShell(context, services_, dispatch_);
    return shell->run(args, std::move(states_), std::move(setup_));
}

}  // namespace shell::gtk
