#pragma once
// A child process with its three standard streams as pipes, driven by asio.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// How a child ended: its exit code, or on this platform the signal that killed it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
    bool core_dumped = false;
    // "exit code: 3", "exit code: 0xc0000005" for a code with its high bit set, or a text naming the signal.
    std::string reason() const;
};

struct SpawnOptions {
    std::filesystem::path program;
    std::vector<std::string> args;  // without the program itself
    // Set on top of the inherited environment, replacing inherited values.
    std::vector<std::pair<std::string, std::string>> env;
};

class ChildProcess {
public:
    // The error is the operating system's message for the failed start.
    static std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(asio::any_io_executor ex,
                                                                           const SpawnOptions& options);
    // Kills the child if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    // The pipes; each may be moved out by its reader or writer.
    asio::posix::stream_descriptor& stdin_pipe() { return in_; }
    asio::posix::stream_descriptor& stdout_pipe() { return out_; }
    asio::posix::stream_descriptor& stderr_pipe() { return err_; }

    // Waits for the child to end and reaps it. The error is the text of a failed wait.
    asio::awaitable<std::expected<ExitStatus, std::string>> wait();
    // SIGKILL; false when the child is already reaped or the signal failed.
    bool kill();
    bool running() const;

private:
    struct Reaper;
    ChildProcess(asio::any_io_executor ex, int pid, int in, int out, int err, std::shared_ptr<Reaper> reaper);

    int pid_;
    asio::posix::stream_descriptor in_, out_, err_;
    std::shared_ptr<Reaper> reaper_;
};

}  // namespace platform
