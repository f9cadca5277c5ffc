// A fixture name runs `python3 -u tests/fixtures/<fixture> <args_override...>`; an empty fixture
// runs the stand-in package with the real launch arguments.
#include "support/test_sidecar.hpp"

#include "ipc/router.hpp"

#include <asio/co_spawn.hpp>

#include <future>
#include <thread>

namespace testing_support {

std::filesystem::path TestSidecar::python() {
    return std::filesystem::path(CORVANE_SOURCE_DIR) / "build-resources" / "python" / "bin" / "python3";
}

std::filesystem::path TestSidecar::fixtures_dir() { return CORVANE_FIXTURES_DIR; }

TestSidecar::TestSidecar(HeadlessShell& shell, std::string fixture, sidecar::SidecarOptions options)
    : runtime_(lasting_pool(2)) {
    auto paths = sidecar::sidecar_python_paths(CORVANE_SOURCE_DIR);
    // A fixture takes over the argument override: the interpreter flag and the script come first,
    // then the caller's own arguments. With fixture "a.py" and the override {"x"}, the list
    // becomes -u, the path of a.py, x.
    if (!fixture.empty()) {
        std::vector<std::string> args{"-u", (fixtures_dir() / fixture).string()};
        args.insert(args.end(), options.args_override.begin(), options.args_override.end());
        options.args_override = std::move(args);
    }
    handle_ = sidecar::start_sidecar(paths, runtime_.get_executor(), std::move(options));
    shell.states().manage(std::make_shared<ipc::IpcClient>(handle_->client()));
    shell.states().manage(handle_->proxy());
    // The shell's states share the handle, so dropping handle_ alone need not end the sidecar; the
    // destructor stops it explicitly.
    shell.states().manage(handle_);
}

TestSidecar::~TestSidecar() {
    handle_->stop_and_wait(std::chrono::seconds(60));
    // Ends the router now, while its runtime still runs, so that no call waits on a dead pool.
    handle_->client().router()->close();
    // join() waits for the pool's outstanding work, so it comes after the stop and the close,
    // which let pending calls finish. The pool object itself stays valid.
    runtime_.join();
}

// Polls in steps of 10 ms until the proxy is set and a ping succeeds, with one deadline for both.
bool TestSidecar::wait_ready(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (handle_->proxy()->get()) {
            // Shared with the completion handler, because this function may give up at the
            // deadline while the ping is still running.
            auto answered = std::make_shared<std::promise<bool>>();
            auto done = answered->get_future();
            asio::co_spawn(
                runtime_.get_executor(),
                [client = handle_->client()]() -> asio::awaitable<bool> {
                    auto r = co_await client.request("ping", Json::object());
                    co_return r.has_value();
                },
                [answered](std::exception_ptr, bool ok) { answered->set_value(ok); });
            // A ping answered with an error does not end the wait; the loop tries again after the
            // pause.
            if (done.wait_until(deadline) == std::future_status::ready && done.get()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

const ipc::IpcClient& TestSidecar::client() const { return handle_->client(); }

std::future<ipc::CallResult> start_request(const ipc::IpcClient& client, asio::thread_pool& pool, std::string method,
                                           Json params) {
    // The completion handler holds the promise, which therefore outlives this function.
    auto p = std::make_shared<std::promise<ipc::CallResult>>();
    auto f = p->get_future();
    asio::co_spawn(pool, client.request(std::move(method), std::move(params)),
                   [p](std::exception_ptr, ipc::CallResult r) { p->set_value(std::move(r)); });
    return f;
}

ShellWithSidecar::ShellWithSidecar(std::string fixture, sidecar::SidecarOptions options)
    : ShellWithSidecar(std::make_unique<HeadlessShell>(), std::move(fixture), std::move(options)) {}

// The shell member is declared before the sidecar, so it is already set when the second
// initialiser dereferences it.
ShellWithSidecar::ShellWithSidecar(std::unique_ptr<HeadlessShell> own_shell, std::string fixture,
                                   sidecar::SidecarOptions options)
    : shell(std::move(own_shell)),
      sidecar(std::make_unique<TestSidecar>(*shell, std::move(fixture), std::move(options))) {}

// Reverse member order would give the same sequence; the explicit resets keep it independent of
// how the members are laid out.
ShellWithSidecar::~ShellWithSidecar() {
    sidecar.reset();
    shell.reset();
}

}  // namespace testing_support
