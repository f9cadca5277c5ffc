#pragma once
// The shell on GTK 3 and WebKitGTK: the builder the program entry configures and runs.
#include "config/app_config.hpp"
#include "shell/deep_links.hpp"
#include "shell/menu.hpp"
#include "shell/services.hpp"
#include "shell/shell.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell::gtk {

using SetupHook = std::function<std::expected<void, std::string>(AppHandle&, DeepLinkService&, MenuHost&)>;

class Builder {
public:
    Builder& deep_links();
    Builder& dialogs();
    Builder& http();
    Builder& updater();
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        states_.push_back([value](StateRegistry& r) { r.manage(value); });
        return *this;
    }
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(Services::Dispatcher dispatch);

    // Creates the main window, runs the setup hook once the loop is ready and runs the loop.
    // `args` are the process arguments (URLs of the deep-link scheme among them). Returns the
    // exit code; a failing setup hook ends start-up with "Failed to setup app: {}".
    int run(const config::AppContext& context, const std::vector<std::string>& args);

    struct Services_ {
        bool deep_links = false, dialogs = false, http = false, updater = false;
    };

private:
    Services_ services_;
    std::vector<std::function<void(StateRegistry&)>> states_;
    SetupHook setup_;
    Services::Dispatcher dispatch_;
};

}  // namespace shell::gtk
