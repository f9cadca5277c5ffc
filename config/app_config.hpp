#pragma once
// The program's configuration, compiled in: identity, the main window, the page's security
// policy, the shell services' settings and the grants of the page. Read by the shell at start.
#include <nlohmann/json.hpp>
#include "config/capabilities.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace shell {
struct AssetTable;
}

namespace config {

struct WindowConfig {
    std::string label;
    std::string url;  // inside the app-asset protocol
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorated = true;
    bool visible = true;
    bool focused = true;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool zoom_hotkeys = false;
    bool drag_drop = true;
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::array<int, 3> semver{};
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppConfig {
    std::string product_title;
    std::string version;
    std::string identifier;
    WindowConfig window;
    std::string csp;  // the whole policy, directives separated by "; "
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    nlohmann::json services;  // "deep-link" and "updater" sections
    std::string terms_url;
};

// 16 x 16 RGBA, row by row from the top.
struct WindowIcon {
    int width = 16;
    int height = 16;
    std::vector<std::uint8_t> rgba;
};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    WindowIcon icon;
    const shell::AssetTable* assets = nullptr;  // fixed for the life of the program
    Authority authority;
};

// The app-asset scheme and its stable origin; the page's storage is keyed by this origin.
inline constexpr const char* asset_scheme = "corvane-app";
inline constexpr const char* asset_origin = "corvane-app://localhost";
inline constexpr const char* deep_link_scheme = "corvane";
inline constexpr const char* terms_url = "https://corvane.dev/terms";
inline constexpr const char* update_endpoint = "https://corvane.dev/desktop-updates/latest.json";
// Public half of the update signing pair (minisign format, base64 of its two-line file).
inline constexpr const char* update_pubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDNFQTFDNkM1QjQ2RjI5MjEKUldRaEtXKzB4Y2Fo"
    "UG9hUlVwUjBtVjN1ekZ1T0VLL2hQRVd0Y3lnc1BaT2hGNlZ1VGtJcHBqNjkK";

AppConfig app_config();
std::array<int, 3> parse_semver(const std::string& text);

// Assembles the context once at start; throws when a constant does not parse.
AppContext build_app_context(const shell::AssetTable& assets);

}  // namespace config
