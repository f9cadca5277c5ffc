/*
 * Builds the default application menu as a tree of entries, finds entries in such a tree by id,
 * and turns labels into the text to show. Small helpers fill in the entry kinds, and nothing here
 * touches a toolkit.
 */
#include "shell/menu.hpp"

#include <fmt/format.h>

namespace shell {

namespace {

// The pointer leads into the caller's vectors and dangles once they grow or shrink. With a
// repeated id the first match wins: in the default menu "__close" gives the entry under File, not
// the one under Window.
MenuEntry* find_in(std::vector<MenuEntry>& entries, std::string_view id) {
    for (auto& e : entries) {
        if (e.id == id) return &e;
        if (auto* found = find_in(e.children, id)) return found;
    }
    return nullptr;
}

MenuEntry predefined(std::string action, std::string label) {
    return MenuEntry{MenuEntry::Kind::predefined, "__" + action, std::move(label), action, {}, true};
}

MenuEntry submenu(std::string id, std::string label, std::vector<MenuEntry> children) {
    return MenuEntry{MenuEntry::Kind::submenu, std::move(id), std::move(label), {}, std::move(children), true};
}

MenuEntry separator() { return MenuEntry{MenuEntry::Kind::separator, {}, {}, {}, {}, true}; }

}  // namespace

MenuEntry* Menu::find(std::string_view id) { return find_in(entries, id); }

Menu default_menu(std::string_view app_name) {
    Menu m;
    m.entries.push_back(submenu(
        "__file", "File",
        {predefined("close", "Close Window"), separator(), predefined("quit", fmt::format("Quit {}", app_name))}));
    m.entries.push_back(submenu("__edit", "Edit",
                                {predefined("undo", "Undo"), predefined("redo", "Redo"), separator(),
                                 predefined("cut", "Cut"), predefined("copy", "Copy"), predefined("paste", "Paste"),
                                 separator(), predefined("select_all", "Select All")}));
    m.entries.push_back(submenu("__window", "Window",
                                {predefined("minimize", "Minimize"), predefined("maximize", "Maximize"), separator(),
                                 predefined("close", "Close Window")}));
    m.entries.push_back(submenu(help_submenu_id, "Help", {}));
    return m;
}

// "Save && E&xit" gives "Save & Exit". Pairs are read from the left, so "&&&" gives one "&" and
// the last is dropped.
std::string menu_display_text(std::string_view label) {
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] != '&') {
            out.push_back(label[i]);
        } else if (i + 1 < label.size() && label[i + 1] == '&') {
            out.push_back('&');
            ++i;
        }
    }
    return out;
}

}  // namespace shell
