#pragma once
// The application's setup hook: runs once on the UI thread when the main window exists. Connects
// deep links, starts the sidecar from the resource folder, registers the managed states and adds
// the terms item to the Help menu.
#include "shell/deep_links.hpp"
#include "shell/menu.hpp"
#include "shell/shell.hpp"
#include "sidecar/supervisor.hpp"

#include <asio/any_io_executor.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace app {

using Opener = std::function<std::expected<void, std::string>(const std::string& url)>;

struct SetupEnv {
    std::filesystem::path executable;
    asio::any_io_executor entry;  // the entry runtime: the sidecar's tasks run here
    std::string terms_url;
    Opener open_url;  // the system opener
    sidecar::SidecarOptions sidecar_options;
    std::function<shell::Menu()> build_menu;  // the shell's default menu when empty
};

inline constexpr const char* terms_item_id = "terms-and-conditions";
inline constexpr const char* terms_item_label = "Terms && Conditions";
// Emitted with {"code", "details"} each time the sidecar fails to start, exits or stops answering.
inline constexpr const char* sidecar_failure_event = "sidecar-failure";

// The first folder at or above the executable's folder that holds build-resources/sidecar.
std::expected<std::filesystem::path, std::string> resolve_resource_dir(const std::filesystem::path& executable);

std::expected<void, std::string> setup_app(shell::AppHandle& app, shell::DeepLinkService& deep_links,
                                           shell::MenuHost& menu, const SetupEnv& env);

// The application-wide menu handler: the terms item opens the terms page; other ids do nothing.
void handle_app_menu_event(const SetupEnv& env, const std::string& id);

}  // namespace app
