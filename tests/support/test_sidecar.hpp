#pragma once
// Runs a real sidecar child (the stand-in, or a fixture script) through the real supervisor and
// registers IpcClient, ProxyState and SidecarHandle in a headless shell.
#include "sidecar/supervisor.hpp"
#include "support/headless_shell.hpp"

#include "support/lasting_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

namespace testing_support {

class TestSidecar {
public:
    // `fixture`: a python file under tests/fixtures (for example "recording_sidecar.py"), or empty
    // for the stand-in sidecar package in build-resources/.
    TestSidecar(HeadlessShell& shell, std::string fixture = {}, sidecar::SidecarOptions options = {});
    ~TestSidecar();

    // Waits until the handshake has set the proxy port and a request can be answered.
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    const ipc::IpcClient& client() const;

    static std::filesystem::path python();        // build-resources/python/bin/python3
    static std::filesystem::path fixtures_dir();  // tests/fixtures

private:
    asio::thread_pool& runtime_;  // the entry runtime of the test
    std::shared_ptr<sidecar::SidecarHandle> handle_;
};

// Starts `client.request(method, params)` on `pool`; the future holds its result.
std::future<ipc::CallResult> start_request(const ipc::IpcClient& client, asio::thread_pool& pool, std::string method,
                                           Json params = Json::object());

// A headless shell with a sidecar registered in it, torn down in the one safe order: the sidecar
// first, so that its router ends every waiting call and open stream while the shell's pool still
// runs them (a forwarder left on a stopped pool would never see its stream end); then the shell,
// whose states still hold the client (its runtime is a lasting pool, so that is harmless).
struct ShellWithSidecar {
    explicit ShellWithSidecar(std::string fixture = {}, sidecar::SidecarOptions options = {});
    // With a shell of the test's own (a HeadlessShell that records more).
    ShellWithSidecar(std::unique_ptr<HeadlessShell> own_shell, std::string fixture,
                     sidecar::SidecarOptions options = {});
    ~ShellWithSidecar();
    ShellWithSidecar(const ShellWithSidecar&) = delete;
    ShellWithSidecar& operator=(const ShellWithSidecar&) = delete;

    std::unique_ptr<HeadlessShell> shell;
    std::unique_ptr<TestSidecar> sidecar;
};

// One shell with a sidecar for all the tests of a suite: `Suite` derives from this, calls start()
// in its SetUpTestSuite, and the rig goes when the suite ends.
template <class Suite>
class SuiteWithSidecar : public ::testing::Test {
protected:
    static void start(std::string fixture, sidecar::SidecarOptions options = {}) {
        rig_ = std::make_unique<ShellWithSidecar>(std::move(fixture), std::move(options));
        shell_ = rig_->shell.get();
    }
    static bool ready() { return rig_->sidecar->wait_ready(); }
    static void TearDownTestSuite() {
        shell_ = nullptr;
        rig_.reset();
    }
    static inline std::unique_ptr<ShellWithSidecar> rig_;
    static inline HeadlessShell* shell_ = nullptr;
};

}  // namespace testing_support
