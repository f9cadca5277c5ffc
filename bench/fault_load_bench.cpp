// 64 callers against the real stand-in sidecar for a bounded time while the child is killed
// every few seconds and the supervisor starts it again. Every call must get exactly one answer,
// its own; the program's memory must not grow from one run of the child to the next.
//   fault_load_bench [SECONDS=30] [KILL_EVERY_MS=3000] [CALLERS=64]
// Exits non-zero when a call is lost or answered with another call's result.
#include "ipc/client.hpp"
#include "ipc/router.hpp"
#include "logs/log.hpp"
#include "sidecar/supervisor.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Watches the handshake records for the child's pid.
class PidSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns the latest pid either way: a new one once it has been logged, or the unchanged old
    // value when the deadline passes first. Passing -1 accepts the first pid ever seen.
    int wait_new_pid(int old, Clock::time_point deadline) {
        std::unique_lock lock(pid_mutex_);
        pid_cv_.wait_until(lock, deadline, [&] { return pid_ != old && pid_ > 0; });
        return pid_;
    }

protected:
    // base_sink calls this with its own mutex held, so the pid has a separate one and a waiter
    // never blocks logging. A payload containing "pid=Some(4242)" stores 4242; a record without
    // such a number leaves the pid alone.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        static const std::regex pid("pid=Some\\((\\d+)\\)");
        std::string text(msg.payload.data(), msg.payload.size());
        std::smatch m;
        if (!std::regex_search(text, m, pid)) return;
        {
            std::lock_guard lock(pid_mutex_);
            pid_ = std::stoi(m[1]);
        }
        pid_cv_.notify_all();
    }
    void flush_() override {}

private:
    std::mutex pid_mutex_;
    std::condition_variable pid_cv_;
    int pid_ = -1;
};

// The first two fields of statm are total and resident size in pages. With 4096-byte pages the
// factor is 4, so 2500 resident pages give 10000 KiB. An unreadable file gives 0.
long resident_kib() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Shared by the callers on several pool threads: the counters are atomic, the map needs the mutex.
// Each answered call lands in exactly one of ok, wrong or failures.
struct Tally {
    std::atomic<long> started{0}, answered{0}, ok{0}, wrong{0};
    std::mutex mutex;
    std::map<std::string, long> failures;  // by error text
};

// The client is taken by value, so the coroutine frame holds its own copy; the tally is a
// reference and must outlive the coroutine. Each caller has at most one request in flight.
asio::awaitable<void> caller(ipc::IpcClient client, int index, Clock::time_point until, Tally& t) {
    for (long seq = 0; Clock::now() < until; ++seq) {
        // Unique per caller and call, for example "3-17" for the 18th call of caller 3, so an echo
        // meant for another call cannot match.
        const std::string nonce = fmt::format("{}-{}", index, seq);
        Json params = Json::object();
        params["nonce"] = nonce;
        ++t.started;
        auto r = co_await client.request("echo", std::move(params));
        // An error counts as an answer too. Only a call that never resumes leaves started ahead of
        // answered.
        ++t.answered;
        if (!r) {
            std::lock_guard lock(t.mutex);
            ++t.failures[ipc::ipc_error_to_command_error(r.error())];
        } else if (r->is_object() && r->value("nonce", "") == nonce) {
            ++t.ok;
        } else {
            ++t.wrong;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const int kill_every_ms = argc > 2 ? std::atoi(argv[2]) : 3000;
    const int callers = argc > 3 ? std::atoi(argv[3]) : 64;

    // Attached before the child starts, so that its first handshake record is not missed.
    auto sink = std::make_shared<PidSink>();
    logs::attach_sink(sink);
    asio::thread_pool runtime(4);
    asio::thread_pool commands(4);
    sidecar::SidecarOptions options;
    // Equal initial and maximum backoff keep repeated kills from stretching the restart delay.
    options.timings.initial_backoff = std::chrono::milliseconds(100);
    options.timings.max_backoff = std::chrono::milliseconds(100);
    auto handle =
        sidecar::start_sidecar(sidecar::sidecar_python_paths(CORVANE_SOURCE_DIR), runtime.get_executor(), options);
    int pid = sink->wait_new_pid(-1, Clock::now() + std::chrono::seconds(60));
    if (pid <= 0) {
        fmt::print(stderr, "the stand-in did not start\n");
        return 2;
    }

    Tally tally;
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    // Set to the full count before the first spawn, so callers that finish early cannot bring it
    // to zero too soon.
    std::atomic<int> running{callers};
    std::mutex done_mutex;
    std::condition_variable done_cv;
    for (int i = 0; i < callers; ++i)
        asio::co_spawn(commands, caller(handle->client(), i, until, tally), [&](std::exception_ptr) {
            // Changing the count under the mutex keeps the last notification from falling between
            // the waiter's check and its sleep.
            std::lock_guard lock(done_mutex);
            if (--running == 0) done_cv.notify_all();
        });

    std::vector<long> rss_per_run{resident_kib()};
    int kills = 0;
    // Another kill is planned only if it falls before the end: with 30 s and 3000 ms there are at
    // most nine.
    while (Clock::now() + std::chrono::milliseconds(kill_every_ms) < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kill_every_ms));
        ::kill(pid, SIGKILL);
        ++kills;
        pid = sink->wait_new_pid(pid, Clock::now() + std::chrono::seconds(60));
        rss_per_run.push_back(resident_kib());
    }
    bool all_done;
    {
        std::unique_lock lock(done_mutex);
        // Calls begun just before the end get another 60 seconds to be answered.
        all_done = done_cv.wait_until(lock, until + std::chrono::seconds(60), [&] { return running == 0; });
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    const long lost = tally.started - tally.answered;
    fmt::print("fault load: {} callers, {:.1f} s, child killed {} times (every {} ms)\n", callers, elapsed, kills,
               kill_every_ms);
    fmt::print("calls {}  answered {}  ok {}  lost {}  wrong {}  ({:.0f} calls/s)\n", tally.started.load(),
               tally.answered.load(), tally.ok.load(), lost, tally.wrong.load(), tally.answered / elapsed);
    for (const auto& [text, n] : tally.failures) fmt::print("  failed {:>7}  {}\n", n, text);
    fmt::print("resident memory per run of the child (KiB): first {}  last {}  max {}\n", rss_per_run.front(),
               rss_per_run.back(), *std::max_element(rss_per_run.begin(), rss_per_run.end()));
    std::string series;
    for (long kib : rss_per_run) series += fmt::format(" {}", kib);
    fmt::print("  series:{}\n", series);

    // join() waits for outstanding work, so the supervisor is stopped and the router closed before
    // either pool is joined.
    handle->stop_and_wait(std::chrono::seconds(30));
    handle->client().router()->close();
    runtime.join();
    commands.join();
    logs::detach_sink(sink);
    // Failed calls do not affect the exit code, since errors are expected while the child is down.
    return all_done && lost == 0 && tally.wrong == 0 ? 0 : 1;
}
