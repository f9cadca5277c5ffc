/*
 * Turns the core's menu data into a GMenu model and carries out the built-in items. Items and
 * predefined entries share one action and differ only in its string target, the entry's id, which
 * on_menu_item() passes to the callback given to add_menu_action(). run_builtin_item() maps such
 * an id to an editing command of the web view or to a call on the window or application, and its
 * result tells the caller whether it did so.
 */
#include "shell/gtk/app_menu.hpp"

#include <memory>

namespace shell::gtk {

namespace {

std::string gtk_menu_label(std::string_view label) {
    std::string text = menu_display_text(label), out;
    for (char c : text) {
        if (c == '_') out += "__";  // GTK reads a single "_" as an access key
        else out += c;
    }
    return out;
}

void append_entry(GMenu* parent, const MenuEntry& e) {
    switch (e.kind) {
        case MenuEntry::Kind::submenu: {
            auto sub = GRef<GMenu>::adopt(g_menu_new());
            // GMenu has no separator entry; GTK draws the lines between sections instead. Children
            // therefore collect in a section that each separator closes: A, separator, B gives the
            // two sections [A] and [B].
            auto section = GRef<GMenu>::adopt(g_menu_new());
            for (const auto& c : e.children) {
                if (c.kind == MenuEntry::Kind::separator) {
                    g_menu_append_section(sub.get(), nullptr, G_MENU_MODEL(section.get()));
                    section = GRef<GMenu>::adopt(g_menu_new());
                } else {
                    append_entry(section.get(), c);
                }
            }
            // No separator follows the last group, so it is closed here. The menu keeps its own
            // references to linked models, and the local ones may go at the end of the block.
            g_menu_append_section(sub.get(), nullptr, G_MENU_MODEL(section.get()));
            g_menu_append_submenu(parent, gtk_menu_label(e.label).c_str(), G_MENU_MODEL(sub.get()));
            break;
        }
        // Reached only for a separator directly in the menu bar, since the submenu case handles
        // those among its children.
        case MenuEntry::Kind::separator: break;
        case MenuEntry::Kind::item:
        case MenuEntry::Kind::predefined: {
            auto item = GRef<GMenuItem>::adopt(g_menu_item_new(gtk_menu_label(e.label).c_str(), nullptr));
            // The new variant is floating and the item takes it over, so there is nothing to
            // release here.
            g_menu_item_set_action_and_target_value(item.get(), "app.menu-item", g_variant_new_string(e.id.c_str()));
            g_menu_append_item(parent, item.get());
            break;
        }
    }
}

using Chosen = std::function<void(const std::string&)>;

// The action is created with a string parameter type, so `parameter` can be read as a string
// without a check.
void on_menu_item(GSimpleAction*, GVariant* parameter, gpointer data) {
    (*static_cast<Chosen*>(data))(g_variant_get_string(parameter, nullptr));
}

}  // namespace

GRef<GMenu> menu_model(const Menu& menu) {
    auto bar = GRef<GMenu>::adopt(g_menu_new());
    for (const auto& e : menu.entries) append_entry(bar.get(), e);
    return bar;
}

void add_menu_action(GtkApplication* app, Chosen chosen) {
    auto item = GRef<GSimpleAction>::adopt(g_simple_action_new("menu-item", G_VARIANT_TYPE_STRING));
    connect_owned(item.get(), "activate", G_CALLBACK(on_menu_item), std::make_unique<Chosen>(std::move(chosen)));
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(item.get()));
}

bool run_builtin_item(const std::string& id, GtkApplication* app, const MainWindow& main) {
    struct Editing {
        const char* id;
        const char* command;
    };
    static const Editing editing[] = {
        {"__undo", WEBKIT_EDITING_COMMAND_UNDO},   {"__redo", WEBKIT_EDITING_COMMAND_REDO},
        {"__cut", WEBKIT_EDITING_COMMAND_CUT},     {"__copy", WEBKIT_EDITING_COMMAND_COPY},
        {"__paste", WEBKIT_EDITING_COMMAND_PASTE}, {"__select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    for (const auto& e : editing) {
        // Without a web view an editing id finds no branch further down either and ends in false,
        // as the window items do without a window.
        if (id == e.id && main.view) {
            webkit_web_view_execute_editing_command(main.view, e.command);
            return true;
        }
    }
    GtkWindow* window = main.window ? GTK_WINDOW(main.window) : nullptr;
    if (id == "__quit") g_application_quit(G_APPLICATION(app));
    else if (id == "__close" && window) gtk_window_close(window);
    else if (id == "__minimize" && window) gtk_window_iconify(window);
    else if (id == "__maximize" && window) {
        if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
        else gtk_window_maximize(window);
    } else return false;
    return true;
}

}  // namespace shell::gtk
