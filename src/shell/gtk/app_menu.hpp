#pragma once
// The application menu on GTK: the menu bar built from the core's menu data, and what its
// built-in items do.
#include "shell/gtk/gobject_ref.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/menu.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace shell::gtk {

// The menu bar's model; each item activates "app.menu-item" with its id.
GRef<GMenu> menu_model(const Menu& menu);

// Adds the "menu-item" action to `app`; `chosen` gets the id of each chosen item.
void add_menu_action(GtkApplication* app, std::function<void(const std::string& id)> chosen);

// Runs a built-in item (editing, quit, close, minimize, maximize); false for the program's own.
bool run_builtin_item(const std::string& id, GtkApplication* app, const MainWindow& main);

}  // namespace shell::gtk
