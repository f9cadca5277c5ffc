/*
 * Builds the WebKit context and then the main window with the web view that shows the page.
 * `create_web_context` comes first, because the view is created on its context; it receives a
 * `MainWindow` that is still empty, and its callbacks read the view through that address once
 * `create_main_window` has filled it. Signals on the context lead downloads to the save dialog and
 * automation sessions to the main view. Each committed load calls back so that state of the
 * previous page can be cleared.
 */
#include "shell/gtk/main_window.hpp"

#include "logs/log.hpp"
#include "platform/data_dir.hpp"
#include "shell/gtk/asset_scheme.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/page_bridge.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace shell::gtk {

// This is a boxed type, not a GObject, so the default `g_object_ref` and `g_object_unref` would be
// wrong for it. The specialisation has to stand before the first `GRef` that uses it.
template <>
struct RefTraits<WebKitApplicationInfo>
    : BoxedRefTraits<WebKitApplicationInfo, webkit_application_info_ref, webkit_application_info_unref> {};

namespace {

gboolean on_dev_key(GtkWidget*, GdkEventKey* event, gpointer view) {
    // FALSE lets other keys go on to the window's normal handling, typing in the page included.
    if (event->keyval != GDK_KEY_F5) return FALSE;
    webkit_web_view_reload(WEBKIT_WEB_VIEW(view));
    return TRUE;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer dialogs) {
    // Returning TRUE without a destination makes WebKit wait, so the dialog code must later set
    // one or cancel; `DownloadChoice` sees to both.
    static_cast<GtkDialogs*>(dialogs)->download_destination(download, suggested);
    return TRUE;  // answered when the dialog closes
}

void on_download_failed(WebKitDownload*, GError* error, gpointer) {
    // Cancelling in the save dialog also ends up here as an error, and that is not worth a
    // warning.
    if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
        logs::app().warn("download failed: {}", error ? error->message : "unknown error");
}

// Handlers are attached per download as it starts, before its destination is asked for.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer dialogs) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), dialogs);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
}

// Hands the automation client the existing view instead of opening another one. It is null until
// the main window has been created.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer main) {
    return static_cast<const MainWindow*>(main)->view;
}

// Borrowed pointers: both targets must outlive the web context whose signal carries them.
struct Automation {
    const config::AppContext* context;
    const MainWindow* main;
};

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    const auto& a = *static_cast<const Automation*>(data);
    auto info = GRef<WebKitApplicationInfo>::adopt(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), a.context->package.name.c_str());
    const auto& v = a.context->package.semver;
    webkit_application_info_set_version(info.get(), v[0], v[1], v[2]);
    webkit_automation_session_set_application_info(session, info.get());
    // `const_cast` is there because signal data is a non-const pointer; the callback casts it back
    // to const.
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), const_cast<MainWindow*>(a.main));
}

using NewDocument = std::function<void()>;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // At commit the new document replaces the old one. Acting on an earlier load event would cut
    // off a page still in use, and waiting for the end of the load could wipe listeners the new
    // page has already added.
    if (event == WEBKIT_LOAD_COMMITTED) (*static_cast<NewDocument*>(data))();
}

void set_icon(GtkWindow* window, const config::AppContext& context) {
    const auto& icon = context.icon;
    // The pixels are RGBA, 8 bits each, with no padding between rows: an icon 32 pixels wide has
    // rows of 128 bytes, and 32 such rows need 4096 bytes. `g_bytes_new` copies them, so nothing
    // depends on `context` afterwards.
    auto pixels = GRef<GBytes>::adopt(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    auto pb = GRef<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
    gtk_window_set_icon(window, pb.get());
}

}  // namespace

// Just the exact value "1" counts; "true", "0" or an unset variable mean no. The context and the
// view both ask, and both have to be set up for automation to work.
bool automation_requested() {
    const char* v = std::getenv("CORVANE_AUTOMATION");
    return v && std::string_view(v) == "1";
}

GRef<WebKitWebContext> create_web_context(const config::AppContext& context, const MainWindow& main,
                                          GtkDialogs& dialogs) {
    const auto data = platform::user_data_dir() / "webview";
    auto dm = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", (data / "data").c_str(), "base-cache-directory", (data / "cache").c_str(), nullptr));
    // The context is configured here, before a view exists, because the sandbox has to be chosen
    // before the first web process starts.
    auto web = GRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(dm.get()));
    // bubblewrap cannot set up its namespaces for root; everyone else runs the sandboxed web process.
    if (geteuid() != 0) webkit_web_context_set_sandbox_enabled(web.get(), TRUE);
    // The model with the least caching, which saves memory; the start page is served by the
    // program itself through the asset scheme.
    webkit_web_context_set_cache_model(web.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_asset_scheme(web.get(), context);
    g_signal_connect(web.get(), "download-started", G_CALLBACK(on_download_started), &dialogs);

    if (automation_requested()) {
        webkit_web_context_set_automation_allowed(web.get(), TRUE);
        // The data is owned by the connection, since the signal fires long after this function has
        // returned.
        connect_owned(web.get(), "automation-started", G_CALLBACK(on_automation_started),
                      std::make_unique<Automation>(Automation{&context, &main}));
    }
    return web;
}

void create_main_window(GtkApplication* app, const config::AppContext& context, WebKitWebContext* web,
                        PageBridge& bridge, std::function<void()> on_new_document, MainWindow& main) {
    const auto& w = context.config.window;
    // GTK owns the window and, once added, the view; `main` merely borrows both pointers and must
    // be cleared when the window is destroyed.
    main.window = gtk_application_window_new(app);
    GtkWindow* window = GTK_WINDOW(main.window);
    gtk_window_set_title(window, w.title.c_str());
    gtk_window_set_default_size(window, w.width, w.height);
    GdkGeometry geom{};
    geom.min_width = w.min_width;
    geom.min_height = w.min_height;
    // The mask makes GTK use the minimum size and ignore the other, zeroed fields of `geom`.
    gtk_window_set_geometry_hints(window, nullptr, &geom, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, w.resizable);
    gtk_window_set_decorated(window, w.decorated);
    gtk_window_set_deletable(window, w.closable);
    set_icon(window, context);

    auto content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // The bridge's scripts and message handler go in before the view loads anything, so the first
    // page already has them.
    bridge.install(content.get());
    auto settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
    webkit_settings_set_enable_javascript(settings.get(), TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings.get(), TRUE);
    // The context, content manager and automation flag can be given only at construction, hence
    // `g_object_new` with a property list ended by null.
    main.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                             content.get(), "settings", settings.get(), "is-controlled-by-automation",
                                             automation_requested() ? TRUE : FALSE, nullptr));
    bridge.attach(main.view);
    // Connected before the first load, so the start page counts as a new document too.
    connect_owned(main.view, "load-changed", G_CALLBACK(on_load_changed),
                  std::make_unique<NewDocument>(std::move(on_new_document)));
    gtk_container_add(GTK_CONTAINER(main.window), GTK_WIDGET(main.view));
    // With the page from a development folder, F5 loads the folder's newest build.
    if (dev_page_active()) g_signal_connect(main.window, "key-press-event", G_CALLBACK(on_dev_key), main.view);
    // With "index.html" as `w.url` this is the asset origin followed by "/index.html". The bridge
    // treats a page as local by that same origin and slash.
    const std::string start = std::string(config::asset_origin) + "/" + w.url;
    webkit_web_view_load_uri(main.view, start.c_str());
    gtk_widget_show_all(main.window);
    if (w.focused) gtk_window_present(window);
}

}  // namespace shell::gtk
