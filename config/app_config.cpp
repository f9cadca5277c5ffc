/*
 * Builds the shell's fixed configuration and wraps it, with package data, a drawn icon, the asset
 * table and the page authority, into one context. build_app_context() calls app_config() first and
 * copies the title and version from its result, so package and configuration agree. The version
 * text then goes through parse_semver(), whose exception on malformed text passes to the caller,
 * and no context is made. Nothing is cached: each call builds new values.
 */
#include "config/app_config.hpp"

#include "config/identity.hpp"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

namespace config {

using Json = nlohmann::json;

namespace {

std::string content_security_policy() {
    // A scheme in a content security policy is written with its colon.
    const std::string app = fmt::format("{}:", asset_scheme);
    // The command channel is a script message handler, so there is no separate IPC origin to list.
    return fmt::format(
        "default-src 'self' {app} asset: ipc:; "
        "style-src 'self' 'unsafe-inline'; "
        "script-src 'self' 'unsafe-eval'; "
        "img-src 'self' asset: data:; "
        "connect-src 'self' ipc: http://127.0.0.1:* blob:; "
        "frame-src 'self' http://127.0.0.1:* http: https:",
        fmt::arg("app", app));
}

// A rounded square in the brand's teal with a lighter inner mark; drawn rather than stored.
WindowIcon default_icon() {
    WindowIcon icon;
    icon.rgba.resize(16 * 16 * 4);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            // Four bytes per pixel, row by row: x=5, y=5 starts at byte 340.
            auto* px = &icon.rgba[(y * 16 + x) * 4];
            // Only the four outermost corner pixels become transparent, which gives the rounded
            // look.
            bool corner = (x == 0 || x == 15) && (y == 0 || y == 15);
            // A 6 by 6 square less a notch of 4 by 2 pixels open to the right, which leaves a C
            // shape of 28 pixels.
            bool inner = x >= 5 && x <= 10 && y >= 5 && y <= 10 && !(x >= 7 && x <= 10 && y >= 7 && y <= 8);
            px[0] = inner ? 0xe6 : 0x0f;
            px[1] = inner ? 0xf7 : 0x76;
            px[2] = inner ? 0xf4 : 0x6e;
            px[3] = corner ? 0x00 : 0xff;
        }
    }
    return icon;
}

}  // namespace

std::array<int, 3> parse_semver(const std::string& text) {
    std::array<int, 3> v{};
    const char* p = text.data();
    const char* end = p + text.size();
    for (int i = 0; i < 3; ++i) {
        // A number too large for an int is reported through ec, so it throws instead of wrapping.
        auto [next, ec] = std::from_chars(p, end, v[i]);
        if (ec != std::errc{} || next == p) throw std::runtime_error("invalid version: " + text);
        p = next;
        if (i < 2) {
            if (p == end || *p != '.') throw std::runtime_error("invalid version: " + text);
            ++p;
        }
    }
    if (p != end && *p != '-' && *p != '+') throw std::runtime_error("invalid version: " + text);
    return v;
}

AppConfig app_config() {
    AppConfig c;
    c.product_title = "Corvane Pelmora";
    c.version = app_version;
    c.identifier = app_identifier;
    c.window.label = "main";
    c.window.url = "index.html";
    c.window.title = "Corvane Pelmora";
    c.window.width = 1280;
    c.window.height = 800;
    c.window.min_width = 800;
    c.window.min_height = 600;
    c.csp = content_security_policy();
    c.frontend_dist = "./frontend-dist";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    // Settings are keyed by service name; schemes and endpoints are arrays even with a single
    // entry.
    c.services = Json::object();
    c.services["deep-link"] = Json{{"desktop", Json{{"schemes", Json::array({deep_link_scheme})}}}};
    c.services["updater"] = Json{{"endpoints", Json::array({update_endpoint})}, {"pubkey", update_pubkey}};
    c.terms_url = terms_url;
    return c;
}

AppContext build_app_context(const shell::AssetTable& assets) {
    AppContext ctx;
    ctx.config = app_config();
    ctx.package.name = ctx.config.product_title;
    ctx.package.version = ctx.config.version;
    ctx.package.semver = parse_semver(ctx.config.version);
    ctx.package.authors = "Corvane";
    ctx.package.description = "Corvane Pelmora desktop shell";
    ctx.package.package_name = "corvane-pelmora";
    ctx.icon = default_icon();
    // Only the address is kept, so the table must outlive the context.
    ctx.assets = &assets;
    ctx.authority = page_authority();
    return ctx;
}

}  // namespace config
