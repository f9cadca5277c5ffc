#pragma once
// Runs a real sidecar child (the stand-in, or a fixture script) through the real supervisor and
// registers IpcClient, ProxyState and SidecarHandle in a headless shell.
#include "sidecar.hpp"
#include "support/headless_shell.hpp"

#include "support/lasting_pool.hpp"

#include <chrono>
#include <filesystem>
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

    static std::filesystem::path python();         // build-resources/python/bin/python3
    static std::filesystem::path fixtures_dir();   // tests/fixtures

private:
    asio::thread_pool& runtime_;  // the entry runtime of the test
    std::shared_ptr<sidecar::SidecarHandle> handle_;
};

}  // namespace testing_support
