/*
 * Locates the resource folder, starts the sidecar from it and ties both to the shell's deep links,
 * managed states and menu. setup_app takes these steps in order and returns the error text if the
 * folder search or the menu installation fails. The callbacks it registers run after it has
 * returned, so they hold a pointer to the app or a copy of the environment. Menu events come back
 * through handle_app_menu_event.
 */
#include "app/setup.hpp"

#include "commands/exposure_registry.hpp"
#include "commands/streaming.hpp"
#include "deep_link/dispatch.hpp"
#include "ipc/client.hpp"
#include "logs/log.hpp"

#include <fmt/format.h>

namespace app {

std::expected<std::filesystem::path, std::string> resolve_resource_dir(const std::filesystem::path& executable) {
    std::error_code ec;
    // Symbolic links are resolved first, so a start through a link searches from the real location
    // of the executable.
    std::filesystem::path exe = std::filesystem::weakly_canonical(executable, ec);
    if (ec || exe.empty())
        return std::unexpected(fmt::format("cannot resolve the executable path {}", executable.string()));
    // For /opt/x/bin/app the folders tried are /opt/x/bin, /opt/x, /opt and /, and the nearest
    // match wins.
    for (std::filesystem::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        // With ec passed, a folder that cannot be examined counts as no match instead of throwing.
        if (std::filesystem::is_directory(dir / "build-resources" / "sidecar", ec)) return dir;
        // The parent of the root is the root itself, so without this break a failed search would
        // never end.
        if (dir == dir.root_path()) break;
    }
    return std::unexpected(fmt::format("resource folder not found: no build-resources/sidecar at or above {}",
                                       exe.parent_path().string()));
}

std::expected<void, std::string> setup_app(shell::AppHandle& app, shell::DeepLinkService& deep_links,
                                           shell::MenuHost& menu, const SetupEnv& env) {
    // The callbacks copy this pointer, so the app must outlive the deep link service and the
    // sidecar.
    shell::AppHandle* handle = &app;
    deep_links.on_open_urls([handle](const Json& urls) { deep_link::on_deep_link_urls(*handle, urls); });
    deep_links.on_check_url([](const std::string& url) {
        auto refused = deep_link::check_deep_link(url);
        return refused ? refused->text() : std::string();
    });

    auto resource_dir = resolve_resource_dir(env.executable);
    if (!resource_dir) return std::unexpected(resource_dir.error());
    logs::app().info("sidecar resource_dir = {}", resource_dir->string());
    const sidecar::SidecarPaths paths = sidecar::sidecar_python_paths(*resource_dir);
    logs::app().info("sidecar python={} pythonpath={}", paths.python.string(), paths.pythonpath.string());

    // A copy, because env is const. An on_failure already set in the environment's options is
    // replaced by the one below.
    sidecar::SidecarOptions options = env.sidecar_options;
    // Calls made between runs only learn "sidecar.no_writer"; the page hears the reason here.
    options.on_failure = [handle](const ipc::IpcError& e) {
        handle->emit_text(sidecar_failure_event, ipc::ipc_error_to_command_error(ipc::IpcCallError::remote(e)));
    };
    std::shared_ptr<sidecar::SidecarHandle> handle_state = sidecar::start_sidecar(paths, env.entry, std::move(options));
    auto& states = app.states();
    // The client and the proxy must be taken before handle_state is moved into the states, which
    // leaves it empty. Commands such as ping look up the IpcClient registered here.
    states.manage(std::make_shared<ipc::IpcClient>(handle_state->client()));
    states.manage(handle_state->proxy());
    states.manage(std::move(handle_state));
    states.manage(std::make_shared<commands::ExposureRegistry>());
    states.manage(std::make_shared<commands::StreamRegistry>());

    shell::Menu m = env.build_menu ? env.build_menu() : shell::default_menu("Corvane Pelmora");
    // help points into m, so the item is added before m goes to set_app_menu.
    shell::MenuEntry* help = m.find(shell::help_submenu_id);
    if (help && help->kind == shell::MenuEntry::Kind::submenu) {
        help->children.push_back(
            shell::MenuEntry{shell::MenuEntry::Kind::item, terms_item_id, terms_item_label, {}, {}, true});
    } else {
        logs::app().warn("default Help submenu missing — Terms menu item not registered");
    }
    if (auto r = menu.set_app_menu(m); !r) return r;
    // The menu callback outlives the caller's env, so it captures its own copy.
    SetupEnv env_copy = env;
    menu.on_menu_event([env_copy](const std::string& id) { handle_app_menu_event(env_copy, id); });
    return {};
}

void handle_app_menu_event(const SetupEnv& env, const std::string& id) {
    if (id != terms_item_id) return;
    if (!env.open_url) return;
    // A menu event has no caller waiting for a result, so a failure is only logged.
    if (auto r = env.open_url(env.terms_url); !r)
        logs::app().warn("failed to open terms URL ({}): {}", env.terms_url, r.error());
}

}  // namespace app
