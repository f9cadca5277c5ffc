// Process entry: the entry runtime, the shell's builder in its fixed order, the application
// context built on its own large-stack thread, then the shell's event loop.
#include "app/lib.hpp"
#include "app/setup.hpp"
#include "config/app_config.hpp"
#include "deep_link/state.hpp"
#include "platform/data_dir.hpp"
#include "platform/opener.hpp"
#include "shell/assets.hpp"
#include "shell/deep_links.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/single_instance.hpp"

#include <asio/thread_pool.hpp>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace app {

namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

struct ContextJob {
    const shell::AssetTable* assets = nullptr;
    std::optional<config::AppContext> context;
    std::optional<std::string> failure;
};

void* build_context_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = config::build_app_context(*job->assets);
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    return nullptr;
}

// Runs build_app_context on a thread with an 8 MiB stack and waits for it.
config::AppContext build_context(const shell::AssetTable& assets) {
    ContextJob job;
    job.assets = &assets;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_stack_size);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &build_context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    if (job.failure || !job.context) {
        std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                     job.failure.value_or("no context").c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*job.context);
}

std::filesystem::path executable_path(const char* argv0) {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::absolute(argv0) : p;
}

int run_app(asio::any_io_executor entry, const std::vector<std::string>& args) {
    // Filled in before the shell runs the setup hook.
    auto context = std::make_shared<std::optional<config::AppContext>>();
    const std::filesystem::path exe = executable_path(args.empty() ? "" : args[0].c_str());

    shell::gtk::Builder builder;
    builder.deep_links().dialogs().http().updater();
    builder.manage(std::make_shared<deep_link::DeepLinkBuffer>());
    builder.manage(std::make_shared<deep_link::RefusedLinks>());
    builder.setup([context, exe, entry](shell::AppHandle& app, shell::DeepLinkService& links, shell::MenuHost& menu) {
        SetupEnv env;
        env.executable = exe;
        env.entry = entry;
        env.terms_url = (*context)->config.terms_url;
        env.open_url = platform::open_url;
        return setup_app(app, links, menu, env);
    });
    builder.invoke_handler(
        [](shell::AppHandle& app, shell::Invoke call) { return dispatch_command(app, std::move(call)); });

    *context = build_context(shell::embedded_assets());
    return builder.run(**context, args);
}

int main_async_block(asio::thread_pool& entry, const std::vector<std::string>& args) {
    return run_app(entry.get_executor(), args);
}

int main_entry(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // A running instance takes our links and we are done. One that holds the socket and does not
    // answer, or a path that is no socket, ends this start with what to do: two instances would
    // share one data folder.
    auto urls = shell::DeepLinkService::urls_in(args, {config::deep_link_scheme});
    auto handed = shell::hand_over(shell::instance_socket_path(platform::user_data_dir()), urls);
    if (!handed) {
        std::fprintf(stderr, "corvane_pelmora: %s\n", handed.error().c_str());
        return 1;
    }
    if (*handed) return 0;

    std::unique_ptr<asio::thread_pool> entry;
    try {
        entry = std::make_unique<asio::thread_pool>(std::max(1u, std::thread::hardware_concurrency()));
    } catch (const std::exception& e) {
        fatal(std::string("Failed building the Runtime: ") + e.what());
    }
    int code = main_async_block(*entry, args);
    // The entry runtime is never torn down: its tasks own the sidecar child, which would be killed
    // with them, where it should see its input close when the process ends and stop by itself.
    static_cast<void>(entry.release());
    return code;
}

}  // namespace

}  // namespace app

int main(int argc, char** argv) {
    int code = app::main_entry(argc, argv);
    // The runtimes' threads may still run tasks; end the process without tearing them down.
    std::fflush(nullptr);
    std::_Exit(code);
}
