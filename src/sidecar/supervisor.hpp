#pragma once
// Launch and supervision of the Python sidecar: start, heartbeat, failure reports, back-off restart.
#include "ipc/client.hpp"

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sidecar {

struct SidecarPaths {
    std::filesystem::path python;      // the interpreter: build-resources/python/bin/python3
    std::filesystem::path pythonpath;  // the module root: <resources>/build-resources
};

SidecarPaths sidecar_python_paths(const std::filesystem::path& resource_dir);

// Durations of the supervisor; the defaults are the product's. Tests shorten them.
struct SupervisorTimings {
    std::chrono::milliseconds initial_backoff{1000};
    std::chrono::milliseconds max_backoff{30000};
    std::chrono::milliseconds heartbeat_interval{5000};
    std::chrono::milliseconds heartbeat_timeout{5000};
    std::chrono::milliseconds kill_wait{5000};
    int heartbeat_failures = 3;
};

struct SidecarOptions {
    SupervisorTimings timings;
    // Replaces "-u -m sidecar" (tests run fixture scripts through the same supervisor).
    std::vector<std::string> args_override;
    // Extra environment variables set on the child besides the three of the launch contract.
    std::vector<std::pair<std::string, std::string>> extra_env;
    // Told of each failure report (spawn failure, exit, heartbeat) after the waiting calls were
    // failed with it, so that someone who had no call waiting still learns why. Must not block.
    std::function<void(const ipc::IpcError&)> on_failure;
};

struct Shutdown;  // the shutdown notifier, defined by the supervisor

// Held as managed state for the application's life. Dropping it wakes the shutdown notifier
// first; a supervisor waiting on it then stops the child and ends without failing waiting calls.
class SidecarHandle {
public:
    SidecarHandle(ipc::IpcClient client, std::shared_ptr<ipc::ProxyState> proxy, std::shared_ptr<Shutdown> shutdown);
    ~SidecarHandle();
    SidecarHandle(const SidecarHandle&) = delete;
    SidecarHandle& operator=(const SidecarHandle&) = delete;

    const ipc::IpcClient& client() const { return client_; }
    const std::shared_ptr<ipc::ProxyState>& proxy() const { return proxy_; }
    // Signals the notifier until the supervisor task has ended, for at most `timeout`; true when
    // it ended. For an orderly teardown (tests): dropping the handle signals only once.
    bool stop_and_wait(std::chrono::milliseconds timeout) const;

private:
    ipc::IpcClient client_;
    std::shared_ptr<ipc::ProxyState> proxy_;
    std::shared_ptr<Shutdown> shutdown_;
};

// Creates the IPC client and router and launches the supervisor on `executor` (the entry runtime).
// Returns at once; nothing waits for the sidecar to be ready.
std::unique_ptr<SidecarHandle> start_sidecar(const SidecarPaths& paths, asio::any_io_executor executor,
                                             SidecarOptions options = {});

}  // namespace sidecar
