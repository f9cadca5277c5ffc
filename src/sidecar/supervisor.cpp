#include "sidecar/supervisor.hpp"

#include "ipc/frame.hpp"
#include "ipc/router.hpp"
#include "logs/log.hpp"
#include "platform/process.hpp"
#include "text/utf8.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <unistd.h>

namespace sidecar {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

enum class RunEvent { exited, shutdown, heartbeat_ended };
using EventChannel = ipc::Channel<RunEvent>;

// The last lines of one run's standard error.
class StderrTail {
public:
    static constexpr std::size_t limit = 256;
    void push(std::string line) {
        std::lock_guard lock(mutex_);
        if (lines_.size() == limit) lines_.pop_front();
        lines_.push_back(std::move(line));
    }
    std::string joined() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (i) out += '\n';
            out += lines_[i];
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
};

// Writes as much of `out` as the pipe takes without waiting; a failure is left to the
// asynchronous write of the rest, which reports it.
std::size_t write_now(asio::posix::stream_descriptor& pipe, const std::string& out) {
    std::size_t off = 0;
    while (off < out.size()) {
        const ssize_t n = ::write(pipe.native_handle(), out.data() + off, out.size() - off);
        if (n > 0) off += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    return off;
}

// `stopped` is the run's stop mark: the run's tasks share the supervisor's strand, so a task that
// starts after its stop signal was emitted (and missed it) sees the mark instead.
asio::awaitable<void> stdin_writer(asio::posix::stream_descriptor& pipe, std::shared_ptr<ipc::WriterQueue> queue,
                                   std::shared_ptr<ipc::RouterQueue> router, const bool& stopped) {
    std::string out;
    std::vector<std::string> batch;  // request ids in `out`
    asio::error_code nb;
    pipe.native_non_blocking(true, nb);  // write_now must never block the strand
    if (nb) logs::sidecar().warn("sidecar stdin: cannot make the pipe non-blocking: {}", nb.message());
    auto add = [&](const ipc::Frame& frame) {
        auto text = ipc::write_frame(frame);
        if (!text) {
            logs::sidecar().error("outgoing frame serialization failed: {}", text.error());
            return;
        }
        out += *text;
        out += '\n';
        if (frame.kind == "request") batch.push_back(frame.id);
    };
    // A line of at most PIPE_BUF bytes goes into a pipe whole or not at all.
    // Also called from a caller's thread: the run withdraws it before it stops and closes the pipe.
    const std::function<bool(const ipc::Frame&)> direct = [&pipe](const ipc::Frame& frame) {
        auto text = ipc::write_frame(frame);
        if (!text || text->size() >= PIPE_BUF) return false;
        *text += '\n';
        return ::write(pipe.native_handle(), text->data(), text->size()) == static_cast<ssize_t>(text->size());
    };
    struct Withdraw {  // the lambda refers to this frame's arguments
        ipc::WriterQueue& q;
        ~Withdraw() { q.withdraw_write_through(); }
    } withdraw{*queue};
    while (!stopped) {
        queue->offer_write_through(direct);
        auto res_ec = co_await queue->ch.async_receive(use_tuple);
        queue->withdraw_write_through();
        auto ec = std::move(std::get<0>(res_ec));
        if (ec) break;
        out.clear();
        batch.clear();
        add(std::get<1>(res_ec));
        // Frames already queued go out with the same write: one system call under load.
        while (out.size() < (1u << 20) && queue->ch.try_receive([&](asio::error_code e, ipc::Frame f) {
            if (!e) add(f);
        })) {}
        if (out.empty()) continue;
        // What the pipe takes at once is written here: an asynchronous write that completes at
        // once would still post its completion and wake another thread. Only the rest waits.
        const std::size_t taken = write_now(pipe, out);
        if (taken == out.size()) {
            batch.clear();
            continue;
        }
        auto res_wec =
            co_await asio::async_write(pipe, asio::buffer(out.data() + taken, out.size() - taken), use_tuple);
        auto wec = std::move(std::get<0>(res_wec));
        if (wec) {
            if (wec != asio::error::operation_aborted)
                logs::sidecar().warn("sidecar stdin write failed: {}", wec.message());
            // A stopped run may have written them; a failed write did not.
            if (wec == asio::error::operation_aborted) batch.clear();
            break;
        }
        batch.clear();
    }
    // The router answers what this run can no longer write. Draining after `ended` also frees a
    // router that waits for room; at most one more frame can follow, and the router drains it.
    // Reported from a task of its own: this one may have been cancelled.
    queue->ended.store(true);
    while (queue->ch.try_receive([&](asio::error_code e, ipc::Frame f) {
        if (!e && f.kind == "request") batch.push_back(std::move(f.id));
    })) {}
    asio::co_spawn(
        pipe.get_executor(),
        [router, ended = ipc::MsgWriterEnded{queue, std::move(batch)}]() mutable -> asio::awaitable<void> {
            co_await router->send(std::move(ended));
        },
        asio::detached);
}

// One read into the splitter; the end of the stream marks it finished. Returns a read error.
asio::awaitable<asio::error_code> fill(asio::posix::stream_descriptor& pipe, std::vector<char>& buf,
                                       ipc::LineSplitter& lines) {
    auto res = co_await pipe.async_read_some(asio::buffer(buf), use_tuple);
    const auto ec = std::get<0>(res);
    if (ec == asio::error::eof) lines.finish();
    else if (!ec) lines.feed(buf.data(), std::get<1>(res));
    co_return ec == asio::error::eof ? asio::error_code{} : ec;
}

// One line of the sidecar's output; false when reading ends (a line-level error, the router gone).
asio::awaitable<bool> take_line(std::expected<std::string, std::string>& line, ipc::OutputLead& lead,
                                const std::shared_ptr<ipc::RouterQueue>& router) {
    if (!line) {
        logs::sidecar().warn("sidecar stdout codec error: {}", line.error());
        co_return false;
    }
    auto frame = ipc::read_frame(*line);
    if (!frame) {
        logs::sidecar().warn("sidecar frame parse error: {}: {}", frame.error(), text::first_code_points(*line, 200));
        if (auto id = ipc::unreadable_frame_id(*line)) {
            ipc::MsgUnreadable failed{std::move(*id), std::move(frame.error())};
            co_return co_await router->send(std::move(failed));
        }
        co_return true;
    }
    if (frame->id == "sidecar-ready") lead.handshaken = true;
    // An answer goes to its caller in this turn when the router has nothing queued.
    if (router->answer_now(*frame)) co_return true;
    ipc::MsgIncoming msg{std::move(*frame)};
    co_return co_await router->send(std::move(msg));
}

// The lines a leading caller left, then those already read, then the pipe's next.
std::optional<std::expected<std::string, std::string>> next_line(ipc::OutputLead& lead) {
    {
        std::lock_guard lock(lead.mutex);
        if (!lead.handed.empty()) {
            std::expected<std::string, std::string> line(std::move(lead.handed.front()));
            lead.handed.pop_front();
            return line;
        }
    }
    return lead.lines.next();
}

asio::awaitable<void> stdout_reader(std::shared_ptr<ipc::OutputLead> lead, std::shared_ptr<ipc::RouterQueue> router) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
        while (auto line = next_line(*lead))
            if (!co_await take_line(*line, *lead, router)) co_return;
        if (lead->lines.at_end() || lead->stopped()) co_return;
        if (router->park_reader(*lead)) {
            auto woke = co_await lead->wake.async_receive(use_tuple);
            if (std::get<0>(woke) || lead->stopped()) co_return;
            lead->watch.assign(lead->fd);
            continue;
        }
        if (auto ec = co_await fill(lead->watch, buf, lead->lines)) {
            if (ec != asio::error::operation_aborted && !lead->stopped())
                logs::sidecar().warn("sidecar stdout codec error: {}", ec.message());
            co_return;
        }
    }
}

asio::awaitable<void> stderr_reader(asio::posix::stream_descriptor& pipe, std::shared_ptr<StderrTail> tail) {
    ipc::LineSplitter lines(0);
    std::vector<char> buf(8192);
    for (;;) {
        while (auto line = lines.next()) {
            if (!*line) co_return;
            logs::sidecar().debug("sidecar stderr: {}", **line);
            tail->push(std::move(**line));
        }
        if (lines.at_end() || co_await fill(pipe, buf, lines)) co_return;
    }
}

// True when the pings failed often enough to end the run; false when stopped.
asio::awaitable<bool> heartbeat(ipc::IpcClient client, SupervisorTimings t, const bool& stopped) {
    auto ex = co_await asio::this_coro::executor;
    int failures = 0;
    asio::steady_timer sleep(ex);
    for (;;) {
        if (stopped) co_return false;
        sleep.expires_after(t.heartbeat_interval);
        auto res_ec = co_await sleep.async_wait(use_tuple);
        auto ec = std::move(std::get<0>(res_ec));
        if (ec || stopped) co_return false;
        asio::steady_timer limit(ex, t.heartbeat_timeout);
        auto outcome = co_await (client.request("ping", Json::object()) || limit.async_wait(asio::use_awaitable));
        if (outcome.index() == 0) {
            auto& r = std::get<0>(outcome);
            if (r) failures = 0;
            else {
                logs::sidecar().warn("heartbeat error: {}", r.error().text());
                ++failures;
            }
        } else {
            logs::sidecar().warn("heartbeat timeout");
            ++failures;
        }
        if (failures >= t.heartbeat_failures) co_return !stopped;
    }
}

}  // namespace

// Wakes only the waits registered at the moment it is signalled.
struct Shutdown {
    void signal() {
        std::lock_guard lock(mutex);
        for (auto& w : waiters)
            if (auto ch = w.lock()) ch->try_send(asio::error_code{}, RunEvent::shutdown);
    }
    void add(const std::shared_ptr<EventChannel>& ch) {
        std::lock_guard lock(mutex);
        waiters.push_back(ch);
    }
    void remove(const std::shared_ptr<EventChannel>& ch) {
        std::lock_guard lock(mutex);
        std::erase_if(waiters, [&](const std::weak_ptr<EventChannel>& w) { return w.expired() || w.lock() == ch; });
    }

    void mark_ended() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        ended_cv.notify_all();
    }

    std::mutex mutex;
    std::vector<std::weak_ptr<EventChannel>> waiters;
    bool ended = false;
    std::condition_variable ended_cv;
};

namespace {

class ShutdownWatch {
public:
    ShutdownWatch(std::shared_ptr<Shutdown> s, std::shared_ptr<EventChannel> ch)
        : s_(std::move(s)), ch_(std::move(ch)) {
        s_->add(ch_);
    }
    ~ShutdownWatch() { s_->remove(ch_); }

private:
    std::shared_ptr<Shutdown> s_;
    std::shared_ptr<EventChannel> ch_;
};

// {"context": {...}} of a failure report. Built outside coroutines: g++ 12 mishandles
// initializer lists in coroutine frames.
Json context_details(Json context) {
    Json out = Json::object();
    out["context"] = std::move(context);
    return out;
}
Json spawn_failed_details(const std::string& error) { return context_details({{"error", error}}); }
Json exited_details(const std::string& reason, const std::string& tail) {
    return context_details({{"reason", reason}, {"stderr_tail", tail}});
}
Json heartbeat_details(const std::string& tail) { return context_details({{"stderr_tail", tail}}); }

// One run of the sidecar: the child, its writer queue and tail, and the stop signals of its tasks.
struct Run {
    std::unique_ptr<platform::ChildProcess> child;
    std::shared_ptr<ipc::WriterQueue> writer;
    std::shared_ptr<ipc::OutputLead> output;
    std::shared_ptr<StderrTail> tail;
    std::shared_ptr<EventChannel> events;
    std::optional<std::expected<platform::ExitStatus, std::string>> exit;
    std::shared_ptr<ipc::Channel<bool>> exited;
    std::shared_ptr<ipc::Channel<bool>> drained;  // one message per output reader that ended
    asio::cancellation_signal stop_stdout, stop_stderr, stop_stdin, stop_heartbeat, stop_waiter;
    bool stopped = false;  // set with the stop signals, on the supervisor's strand
};

// Tells the run that one of its output readers has ended, however it ended.
struct Drained {
    ipc::Channel<bool>& ch;
    ~Drained() { ch.try_send(asio::error_code{}, true); }
};

struct Supervisor {
    SidecarPaths paths;
    SidecarOptions options;
    ipc::IpcClient client;
    std::shared_ptr<ipc::RouterQueue> router;
    std::shared_ptr<Shutdown> shutdown;

    platform::SpawnOptions spawn_options() const {
        platform::SpawnOptions o;
        o.program = paths.python;
        o.args =
            options.args_override.empty() ? std::vector<std::string>{"-u", "-m", "sidecar"} : options.args_override;
        // PYTHONSAFEPATH: "-m" would otherwise put the folder we were started from first on the
        // module path, and a file there named like a sidecar module would be run.
        o.env = {{"PYTHONUNBUFFERED", "1"},
                 {"PYTHONIOENCODING", "utf-8"},
                 {"PYTHONPATH", paths.pythonpath.string()},
                 {"PYTHONSAFEPATH", "1"}};
        o.env.insert(o.env.end(), options.extra_env.begin(), options.extra_env.end());
        return o;
    }

    static void stop_tasks(Run& run) {
        run.stopped = true;
        // No caller's thread may write to the pipe once it closes.
        if (run.writer) run.writer->withdraw_write_through();
        for (auto* s : {&run.stop_stdout, &run.stop_stderr, &run.stop_stdin, &run.stop_heartbeat})
            s->emit(asio::cancellation_type::terminal);
        if (run.output) run.output->stop();
        asio::error_code ignored;
        run.child->stderr_pipe().close(ignored);
        run.child->stdin_pipe().close(ignored);
    }

    // Terminates the child and waits for it at most kill_wait.
    asio::awaitable<void> end_child(Run& run) {
        run.child->kill();
        if (!run.exit) {
            asio::steady_timer t(co_await asio::this_coro::executor, options.timings.kill_wait);
            co_await (run.exited->async_receive(use_tuple) || t.async_wait(use_tuple));
        }
        run.stop_waiter.emit(asio::cancellation_type::terminal);
    }

    // Waits for both output readers to end, for at most kill_wait (a grandchild may hold a pipe).
    asio::awaitable<void> await_drained(Run& run) {
        asio::steady_timer limit(co_await asio::this_coro::executor, options.timings.kill_wait);
        for (int ended = 0; ended < 2; ++ended) {
            auto r = co_await (run.drained->async_receive(use_tuple) || limit.async_wait(use_tuple));
            if (r.index() == 1) co_return;
        }
    }

    asio::awaitable<bool> fail_all(std::string code, Json details) {
        ipc::IpcError error{std::move(code), std::move(details)};
        ipc::MsgFailAll msg{error};
        const bool sent = co_await router->send(std::move(msg));
        if (options.on_failure) options.on_failure(error);
        co_return sent;
    }

    // One start and, when it succeeds, the run until it ends. False when the supervisor ends.
    asio::awaitable<bool> run_once(std::chrono::milliseconds& backoff) {
        auto ex = co_await asio::this_coro::executor;
        auto tail = std::make_shared<StderrTail>();
        auto spawned = platform::ChildProcess::spawn(ex, spawn_options());
        if (!spawned) {
            logs::sidecar().error("sidecar spawn failed: {}", spawned.error());
            co_await fail_all("sidecar.spawn_failed", spawn_failed_details(spawned.error()));
            co_return true;
        }
        backoff = options.timings.initial_backoff;

        auto run = std::make_shared<Run>();
        run->child = std::move(*spawned);
        run->writer = std::make_shared<ipc::WriterQueue>(ex);
        run->output = std::make_shared<ipc::OutputLead>(ex, run->child->stdout_pipe().release());
        run->writer->lead = run->output;
        run->tail = tail;
        run->events = std::make_shared<EventChannel>(ex, 4);
        run->exited = std::make_shared<ipc::Channel<bool>>(ex, 1);
        run->drained = std::make_shared<ipc::Channel<bool>>(ex, 2);

        auto spawn_task = [&](asio::cancellation_signal& sig, auto body) {
            asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(sig.slot(), asio::detached));
        };
        spawn_task(run->stop_stdout, [run, r = router]() -> asio::awaitable<void> {
            Drained done{*run->drained};
            co_await stdout_reader(run->output, r);
        });
        spawn_task(run->stop_stderr, [run]() -> asio::awaitable<void> {
            Drained done{*run->drained};
            co_await stderr_reader(run->child->stderr_pipe(), run->tail);
        });
        spawn_task(run->stop_stdin, [run, r = router]() -> asio::awaitable<void> {
            co_await stdin_writer(run->child->stdin_pipe(), run->writer, r, run->stopped);
        });
        spawn_task(run->stop_waiter, [run]() -> asio::awaitable<void> {
            auto status = co_await run->child->wait();
            run->exit = std::move(status);
            run->exited->try_send(asio::error_code{}, true);
            run->events->try_send(asio::error_code{}, RunEvent::exited);
        });

        ipc::MsgAttachWriter attach{run->writer};
        if (!co_await router->send(std::move(attach))) {
            run->child->kill();
            stop_tasks(*run);
            run->stop_waiter.emit(asio::cancellation_type::terminal);
            co_return false;
        }
        spawn_task(run->stop_heartbeat, [run, c = client, t = options.timings]() -> asio::awaitable<void> {
            bool failed = false;
            try {
                failed = co_await heartbeat(c, t, run->stopped);
            } catch (const std::exception&) {
                co_return;  // stopped
            }
            if (failed) run->events->try_send(asio::error_code{}, RunEvent::heartbeat_ended);
        });

        RunEvent event;
        {
            ShutdownWatch watch(shutdown, run->events);
            auto res_ec = co_await run->events->async_receive(use_tuple);
            auto ec = std::move(std::get<0>(res_ec));
            auto e = std::move(std::get<1>(res_ec));
            event = ec ? RunEvent::shutdown : e;
        }

        // A child that exited has written its last answers and error lines: read them to the end
        // before its calls fail and its tail is reported.
        if (event == RunEvent::exited) {
            run->output->drain();
            co_await await_drained(*run);
        }
        co_await end_child(*run);
        stop_tasks(*run);
        const std::string stderr_tail = tail->joined();

        switch (event) {
            case RunEvent::exited: {
                const std::string reason = run->exit && *run->exit ? (*run->exit)->reason()
                                           : run->exit             ? run->exit->error()
                                                                   : std::string("exit status unknown");
                logs::sidecar().warn("sidecar exited: {}; stderr tail:\n{}", reason, stderr_tail);
                co_await fail_all("sidecar.exited", exited_details(reason, stderr_tail));
                break;
            }
            case RunEvent::heartbeat_ended:
                logs::sidecar().warn("sidecar heartbeat failed; stderr tail:\n{}", stderr_tail);
                co_await fail_all("sidecar.heartbeat_failed", heartbeat_details(stderr_tail));
                break;
            case RunEvent::shutdown: logs::sidecar().info("sidecar supervisor exiting on shutdown"); co_return false;
        }
        co_return true;
    }

    asio::awaitable<void> run() {
        struct Ended {
            Shutdown& s;
            ~Ended() { s.mark_ended(); }
        } ended{*shutdown};
        auto ex = co_await asio::this_coro::executor;
        auto backoff = options.timings.initial_backoff;
        for (;;) {
            if (!co_await run_once(backoff)) co_return;
            auto events = std::make_shared<EventChannel>(ex, 1);
            ShutdownWatch watch(shutdown, events);
            asio::steady_timer pause(ex, backoff);
            auto woke = co_await (pause.async_wait(use_tuple) || events->async_receive(use_tuple));
            if (woke.index() == 1) co_return;
            backoff = std::min(backoff * 2, options.timings.max_backoff);
        }
    }
};

}  // namespace

SidecarPaths sidecar_python_paths(const std::filesystem::path& resource_dir) {
    SidecarPaths p;
    p.pythonpath = resource_dir / "build-resources";
    p.python = p.pythonpath / "python" / "bin" / "python3";
    return p;
}

SidecarHandle::SidecarHandle(ipc::IpcClient client, std::shared_ptr<ipc::ProxyState> proxy,
                             std::shared_ptr<Shutdown> shutdown)
    : client_(std::move(client)), proxy_(std::move(proxy)), shutdown_(std::move(shutdown)) {}

bool SidecarHandle::stop_and_wait(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        shutdown_->signal();
        std::unique_lock lock(shutdown_->mutex);
        // Signals are not remembered, so repeat until a wait of the supervisor has seen one.
        if (shutdown_->ended_cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return shutdown_->ended; }))
            return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

SidecarHandle::~SidecarHandle() {
    if (shutdown_) shutdown_->signal();
}

std::unique_ptr<SidecarHandle> start_sidecar(const SidecarPaths& paths, asio::any_io_executor executor,
                                             SidecarOptions options) {
    auto parts = ipc::IpcClient::create(executor);
    auto shutdown = std::make_shared<Shutdown>();
    auto sup = std::shared_ptr<Supervisor>(
        new Supervisor{paths, std::move(options), parts.client, parts.supervisor_sender, shutdown});
    // On the router's strand: the run's reader and writer share it with the router.
    asio::co_spawn(
        parts.supervisor_sender->executor, [sup]() -> asio::awaitable<void> { co_await sup->run(); }, asio::detached);
    return std::make_unique<SidecarHandle>(parts.client, parts.proxy, shutdown);
}

}  // namespace sidecar
