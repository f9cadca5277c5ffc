/*
 * Starts a child process with pipes on its standard streams and tracks it until it is reaped.
 * spawn() prepares pipes, arguments, environment and signal state, then hands the parent's pipe
 * ends and a shared Reaper to the ChildProcess. running(), wait() and the destructor all learn of
 * the exit through Reaper::try_reap(), which stores the status once under a mutex. kill() takes
 * the same mutex, so it cannot signal a pid that has already been released.
 */
#include "platform/process.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

extern char** environ;

namespace platform {

namespace {

std::string os_error(int err) { return std::system_category().message(err) + fmt::format(" (os error {})", err); }

// With SIGPIPE ignored, writing to a child that has closed its input fails with an error instead
// of ending this process.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

ExitStatus decode(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
        s.core_dumped = WCOREDUMP(status);
    }
    return s;
}

// A pipe pair that closes whatever is still in it. take() hands one end to a new owner and leaves
// -1 behind, so the destructor skips it.
struct Fds {
    int fd[2] = {-1, -1};
    ~Fds() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    int take(int i) { return std::exchange(fd[i], -1); }
};

}  // namespace

std::string ExitStatus::reason() const {
    if (code) {
        // The unsigned view makes negative codes readable: -1 prints as 0xffffffff, while 3 prints
        // as 3.
        const auto u = static_cast<std::uint32_t>(*code);
        if (u & 0x80000000u) return fmt::format("exit code: {:#x}", u);
        return fmt::format("exit code: {}", *code);
    }
    if (signal) {
        // Null for a number without a known abbreviation. Signal 9 gives "signal: 9 (SIGKILL)".
        const char* abbrev = sigabbrev_np(*signal);
        return fmt::format("signal: {} (SIG{}){}", *signal, abbrev ? abbrev : "?", core_dumped ? " (core dumped)" : "");
    }
    return "exit status unknown";
}

// Owns the pid until it is reaped; a pidfd makes the exit awaitable without a thread.
struct ChildProcess::Reaper {
    Reaper(asio::any_io_executor ex, int pid, int pidfd) : pid(pid), pidfd(ex) {
        // A negative pidfd leaves the descriptor closed, which wait() takes as the sign to poll.
        if (pidfd >= 0) this->pidfd.assign(pidfd);
    }
    int pid;
    asio::posix::stream_descriptor pidfd;
    std::mutex mutex;
    std::optional<int> status;  // set once reaped

    // Reaps the child when it has exited; `block` waits for it.
    bool try_reap(bool block) {
        std::lock_guard lock(mutex);
        // A child can be reaped just once; another waitpid would fail, so later callers rely on
        // the stored status.
        if (status) return true;
        int st = 0;
        pid_t r;
        do r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == pid) {
            status = st;
            return true;
        }
        return false;
    }
};

ChildProcess::ChildProcess(asio::any_io_executor ex, int pid, int in, int out, int err, std::shared_ptr<Reaper> reaper)
    : pid_(pid), in_(ex, in), out_(ex, out), err_(ex, err), reaper_(std::move(reaper)) {}

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::spawn(asio::any_io_executor ex,
                                                                              const SpawnOptions& options) {
    ignore_sigpipe_once();
    Fds in, out, err;
    // Close-on-exec keeps all six original descriptors out of the child; the copies made by dup2
    // below do not carry the flag. If a later pipe fails, the earlier ones are closed by Fds.
    if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)
        return std::unexpected(os_error(errno));

    const std::string program = options.program.string();
    std::vector<std::string> argv_s;
    argv_s.push_back(program);
    argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
    // These pointers lead into the strings of argv_s, which must not change from here until the
    // spawn. The same holds for envp and env_s.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        const std::string_view key = entry.substr(0, eq);
        bool replaced = false;
        for (const auto& [k, v] : options.env) replaced = replaced || key == k;
        if (!replaced) env_s.emplace_back(entry);
    }
    // A variable named twice takes its last value.
    for (std::size_t i = 0; i < options.env.size(); ++i) {
        // With {A=1, B=2, A=3} the first A is skipped, and the child gets B=2 and A=3.
        bool later = false;
        for (std::size_t j = i + 1; j < options.env.size(); ++j)
            later = later || options.env[j].first == options.env[i].first;
        if (!later) env_s.push_back(options.env[i].first + "=" + options.env[i].second);
    }
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    // Worker threads run with every signal blocked and SIGPIPE ignored; the child starts clean.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, deflt;
    sigemptyset(&none);
    sigemptyset(&deflt);
    sigaddset(&deflt, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &deflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) return std::unexpected(os_error(rc));

    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto reaper = std::make_shared<Reaper>(ex, pid, pidfd);
    // The parent keeps the writing end of stdin and the reading ends of the other two. The child's
    // ends close on return; a copy left open here would keep readers from ever seeing end of file.
    return std::unique_ptr<ChildProcess>(new ChildProcess(ex, pid, in.take(1), out.take(0), err.take(0), reaper));
}

ChildProcess::~ChildProcess() {
    // A child that has already ended is reaped without a signal. Otherwise the blocking reap
    // follows SIGKILL, so no zombie stays behind.
    if (!reaper_->try_reap(false)) {
        kill();
        reaper_->try_reap(true);
    }
    asio::error_code ignored;
    in_.close(ignored);
    out_.close(ignored);
    err_.close(ignored);
}

bool ChildProcess::running() const { return !reaper_->try_reap(false); }

bool ChildProcess::kill() {
    std::lock_guard lock(reaper_->mutex);
    if (reaper_->status) return false;
    // Not reaped yet, so the pid still names our child (at worst a zombie).
    return ::kill(pid_, SIGKILL) == 0;
}

asio::awaitable<std::expected<ExitStatus, std::string>> ChildProcess::wait() {
    auto reaper = reaper_;  // the object may go away while this waits
    for (;;) {
        if (reaper->try_reap(false)) co_return decode(*reaper->status);
        if (!reaper->pidfd.is_open()) {
            // No pidfd on this kernel: poll rarely rather than block a worker thread.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
            co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            continue;
        }
        // A pidfd turns readable when its process ends. Nothing is read from it; the next round of
        // the loop reaps the child.
        auto res_ec = co_await reaper->pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                                        asio::experimental::as_tuple(asio::use_awaitable));
        auto ec = std::move(std::get<0>(res_ec));
        if (ec == asio::error::operation_aborted) {
            // The exit may coincide with the cancellation, so a status that is already available
            // is preferred to an error.
            if (reaper->try_reap(false)) co_return decode(*reaper->status);
            co_return std::unexpected(ec.message());
        }
        if (ec) co_return std::unexpected(ec.message());
    }
}

}  // namespace platform
