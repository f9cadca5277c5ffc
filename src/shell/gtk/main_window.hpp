#pragma once
// The main window and its web view: the web context (asset scheme, downloads, automation), the
// window from the configuration, and the view with the page's bridge.
#include "config/app_config.hpp"
#include "shell/gtk/gobject_ref.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

namespace shell::gtk {

class PageBridge;
class GtkDialogs;

// What the other parts need of the main window; empty until it is created.
struct MainWindow {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

// Whether the test harness drives the program (CORVANE_AUTOMATION=1).
bool automation_requested();

// The web context of the main view, with its own data folders. `main` and `dialogs` outlive it;
// automation is handed `main.view`.
GRef<WebKitWebContext> create_web_context(const config::AppContext& context, const MainWindow& main,
                                          GtkDialogs& dialogs);

// Creates and shows the main window on `web`, fills `main`. `on_new_document` runs on each
// committed load: the new page starts without listeners.
void create_main_window(GtkApplication* app, const config::AppContext& context, WebKitWebContext* web,
                        PageBridge& bridge, std::function<void()> on_new_document, MainWindow& main);

}  // namespace shell::gtk
