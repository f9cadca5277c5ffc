#pragma once
// The application menu as data, built by the core and shown by the toolkit layer.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct MenuEntry {
    enum class Kind { item, submenu, separator, predefined };
    Kind kind = Kind::item;
    std::string id;
    std::string label;   // "&&" shows as "&"
    std::string action;  // predefined entries: "quit", "close", "minimize", "maximize", "undo", ...
    std::vector<MenuEntry> children;
    bool enabled = true;
};

struct Menu {
    std::vector<MenuEntry> entries;
    // Depth-first lookup by id.
    MenuEntry* find(std::string_view id);
};

// The id the shell gives its default Help submenu.
inline constexpr const char* help_submenu_id = "__help";

// File, Edit, Window and Help.
Menu default_menu(std::string_view app_name);

// The text a menu shows: "&&" becomes "&", a single "&" (an access-key marker) is dropped.
std::string menu_display_text(std::string_view label);

// What the toolkit offers for the application menu.
class MenuHost {
public:
    virtual ~MenuHost() = default;
    virtual std::expected<void, std::string> set_app_menu(const Menu& menu) = 0;
    // Called on the UI thread with the id of each chosen item.
    virtual void on_menu_event(std::function<void(const std::string& id)> handler) = 0;
};

}  // namespace shell
