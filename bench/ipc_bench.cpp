// Request round trips through the real router and a real child against a raw pipe round trip to
// the same child, interleaved round by round so that both sides see the same machine load; and
// frame reading and writing against a plain parse of the same bytes.
// The children: the recording fixture (answers at once) and the real stand-in ("echo").
#include "ipc/frame.hpp"
#include "ipc/router.hpp"
#include "platform/process.hpp"
#include "process_stats.hpp"
#include "sidecar/supervisor.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

namespace {

const std::string fixture = std::string(CORVANE_FIXTURES_DIR) + "/recording_sidecar.py";
const std::filesystem::path python = std::filesystem::path(CORVANE_SOURCE_DIR) / "build-resources/python/bin/python3";

// The child's command line after the interpreter, and the method to call.
struct ChildKind {
    const char* name;
    std::vector<std::string> args;
    const char* method;
};
const ChildKind fixture_child{"fixture", {"-u", fixture}, "bench"};
const ChildKind stand_in_child{"stand-in", {"-u", "-m", "sidecar"}, "echo"};

// Workers of the entry runtime (the program gives it one per core).
int runtime_workers = 4;

struct Sidecar {
    asio::thread_pool runtime{static_cast<std::size_t>(runtime_workers)};
    asio::thread_pool callers{4};
    std::unique_ptr<sidecar::SidecarHandle> handle;
    const char* method;
    explicit Sidecar(const ChildKind& kind = fixture_child) : method(kind.method) {
        sidecar::SidecarOptions o;
        o.args_override = kind.args;
        o.timings.heartbeat_interval = std::chrono::hours(1);
        handle = sidecar::start_sidecar(sidecar::sidecar_python_paths(CORVANE_SOURCE_DIR), runtime.get_executor(), o);
        while (!handle->proxy()->get()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        while (!call_many(1)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Sidecar() {
        handle->stop_and_wait(std::chrono::seconds(10));
        handle->client().router()->close();
        runtime.join();
        callers.join();
    }
    // `n` concurrent requests; true when all were answered.
    bool call_many(int n) {
        std::latch done(n);
        std::atomic<int> ok{0};
        for (int i = 0; i < n; ++i)
            asio::co_spawn(callers, handle->client().request(method, Json::object()),
                           [&](std::exception_ptr, ipc::CallResult r) {
                               ok += r.has_value();
                               done.count_down();
                           });
        done.wait();
        return ok == n;
    }
};

// The same child driven by hand: write request lines, read answer lines.
struct RawChild {
    asio::io_context io;
    std::unique_ptr<platform::ChildProcess> child;
    std::string buf;
    std::string line;
    explicit RawChild(const ChildKind& kind = fixture_child) {
        const std::string root = std::string(CORVANE_SOURCE_DIR) + "/build-resources";
        child = platform::ChildProcess::spawn(io.get_executor(), {python, kind.args, {{"PYTHONPATH", root}}}).value();
        line = fmt::format(
                   R"({{"id":"req-00000000-0000-4000-8000-000000000000","kind":"request","cmd":"{}","payload":{{}}}})",
                   kind.method) +
               "\n";
        read_line();  // handshake
    }
    void write_lines(int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += line;
        for (std::size_t off = 0; off < out.size();)
            off += static_cast<std::size_t>(
                ::write(child->stdin_pipe().native_handle(), out.data() + off, out.size() - off));
    }
    void read_line() {
        for (;;) {
            auto lf = buf.find('\n');
            if (lf != std::string::npos) {
                buf.erase(0, lf + 1);
                return;
            }
            char tmp[65536];
            auto n = ::read(child->stdout_pipe().native_handle(), tmp, sizeof tmp);
            if (n <= 0) throw std::runtime_error("child gone");
            buf.append(tmp, static_cast<std::size_t>(n));
        }
    }
};

std::string big_line(std::size_t payload) {
    return R"({"id":"req-1","kind":"response","payload":{"data":")" + std::string(payload, 'x') +
           R"(","list":[1,2,3]}})";
}

void BM_FrameRead(benchmark::State& state) {
    const std::string line = big_line(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(ipc::read_frame(line));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

void BM_PlainParse(benchmark::State& state) {
    const std::string line = big_line(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Json::parse(line));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

void BM_FrameWrite(benchmark::State& state) {
    const ipc::Frame f = ipc::read_frame(big_line(static_cast<std::size_t>(state.range(0)))).value();
    for (auto _ : state) benchmark::DoNotOptimize(ipc::write_frame(f));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * static_cast<int64_t>(state.range(0))));
}

void BM_PlainDump(benchmark::State& state) {
    const Json v = Json::parse(big_line(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(v.dump());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * static_cast<int64_t>(state.range(0))));
}

BENCHMARK(BM_FrameRead)->Arg(1 << 20)->Arg(8 << 20);
BENCHMARK(BM_PlainParse)->Arg(1 << 20)->Arg(8 << 20);
BENCHMARK(BM_FrameWrite)->Arg(1 << 20)->Arg(8 << 20);
BENCHMARK(BM_PlainDump)->Arg(1 << 20)->Arg(8 << 20);

}  // namespace

using bench_stats::thread_count;

namespace {

// Context switches of every thread of the program, ended ones included: each is a thread that
// went to sleep waiting for another (or was put aside), so per request they count the hand-offs.
long context_switches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

// Instructions the program's threads retire in user space, counted by the processor; threads
// made after the counter opened are counted with it. Many virtual machines have no such counter:
// then `counted()` is false.
class Instructions {
public:
    Instructions() {
        perf_event_attr a{};
        a.type = PERF_TYPE_HARDWARE;
        a.size = sizeof a;
        a.config = PERF_COUNT_HW_INSTRUCTIONS;
        a.inherit = 1;
        a.exclude_kernel = 1;
        a.exclude_hv = 1;
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
    }
    ~Instructions() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool counted() const { return fd_ >= 0; }
    long long now() const {
        long long n = 0;
        if (fd_ < 0 || ::read(fd_, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return 0;
        return n;
    }

private:
    int fd_ = -1;
};

// Opened in main before any thread of the benchmark is made.
Instructions* instructions = nullptr;

}  // namespace

// Where the calling coroutines run: a pool of their own (the shell's command pool) or the entry
// runtime that also runs the router, reader and writer.
enum class CallersOn { own_pool, entry_runtime };

// One round of `callers` coroutines, each making `calls` requests one after another; true when
// every request was answered.
bool router_round(Sidecar& sc, asio::any_io_executor on, int callers, int calls) {
    std::latch done(callers);
    std::atomic<int> failed{0};
    for (int i = 0; i < callers; ++i)
        asio::co_spawn(
            on,
            [&sc, &failed, calls]() -> asio::awaitable<void> {
                for (int k = 0; k < calls; ++k)
                    if (!co_await sc.handle->client().request(sc.method, Json::object())) ++failed;
            },
            [&](std::exception_ptr e) {
                if (e) ++failed;
                done.count_down();
            });
    done.wait();
    return failed == 0;
}

// The raw side of a round: `callers` requests in flight at a time, `calls` times.
void pipe_round(RawChild& raw, int callers, int calls) {
    for (int k = 0; k < calls; ++k) {
        raw.write_lines(callers);
        for (int i = 0; i < callers; ++i) raw.read_line();
    }
}

struct RoadFigure {
    double router_us = 0, pipe_us = 0;
    double router_switches = 0, pipe_switches = 0;          // per request
    double router_instructions = 0, pipe_instructions = 0;  // per request, 0 when not counted
    int threads = 0;
};

// Round by round: a round through the router, then the same number of requests over the raw pipe
// to a second child of the same kind, so that both sides see the same machine load.
RoadFigure interleaved(const ChildKind& kind, int callers, CallersOn on, std::chrono::milliseconds budget) {
    RawChild raw(kind);
    Sidecar sc(kind);
    const asio::any_io_executor ex = on == CallersOn::own_pool ? sc.callers.get_executor() : sc.runtime.get_executor();
    using Clock = std::chrono::steady_clock;
    Clock::duration router{}, pipe{};
    long router_cs = 0, pipe_cs = 0;
    long long router_in = 0, pipe_in = 0;
    long requests = 0;
    int threads = 0;
    const int calls = callers == 1 ? 200 : 20;
    router_round(sc, ex, callers, calls);  // warm up both sides
    pipe_round(raw, callers, calls);
    const auto until = Clock::now() + budget;
    while (Clock::now() < until) {
        const long c0 = context_switches();
        const long long i0 = instructions->now();
        auto t0 = Clock::now();
        if (!router_round(sc, ex, callers, calls)) throw std::runtime_error("a call failed");
        auto t1 = Clock::now();
        const long c1 = context_switches();
        const long long i1 = instructions->now();
        pipe_round(raw, callers, calls);
        auto t2 = Clock::now();
        const long c2 = context_switches();
        const long long i2 = instructions->now();
        threads = std::max(threads, thread_count());
        router += t1 - t0;
        pipe += t2 - t1;
        router_cs += c1 - c0;
        pipe_cs += c2 - c1;
        router_in += i1 - i0;
        pipe_in += i2 - i1;
        requests += static_cast<long>(calls) * callers;
    }
    const auto n = static_cast<double>(requests);
    return {std::chrono::duration<double, std::micro>(router).count() / n,
            std::chrono::duration<double, std::micro>(pipe).count() / n,
            static_cast<double>(router_cs) / n,
            static_cast<double>(pipe_cs) / n,
            static_cast<double>(router_in) / n,
            static_cast<double>(pipe_in) / n,
            threads};
}

void print_road(const ChildKind& kind, int callers, CallersOn on, const RoadFigure& f) {
    const std::string counted =
        instructions->counted()
            ? fmt::format("instructions per request {:.0f} vs {:.0f}", f.router_instructions, f.pipe_instructions)
            : std::string("instructions not counted (no processor counter here)");
    fmt::print(
        "{:8} child, {:2} caller(s) on {:13}: router {:6.1f} us ({:6.0f}/s), raw pipe {:6.1f} us ({:6.0f}/s), "
        "ratio {:.2f}; context switches per request {:.1f} vs {:.1f}; {}; program threads {}\n",
        kind.name, callers, on == CallersOn::own_pool ? "their own pool" : "entry runtime", f.router_us,
        1e6 / f.router_us, f.pipe_us, 1e6 / f.pipe_us, f.router_us / f.pipe_us, f.router_switches, f.pipe_switches,
        counted, f.threads);
    std::fflush(stdout);
}

// ipc_bench [--road-only] [--seconds=S] [--child=fixture|stand-in] [--callers=N] [--on=pool|entry]
//           [--workers=N]
int main(int argc, char** argv) {
    Instructions counter;
    instructions = &counter;
    benchmark::Initialize(&argc, argv);
    bool road_only = false;
    double seconds = 5;
    std::vector<const ChildKind*> kinds{&fixture_child, &stand_in_child};
    std::vector<int> caller_counts{1, 64};
    std::vector<CallersOn> places{CallersOn::own_pool, CallersOn::entry_runtime};
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--road-only") road_only = true;
        else if (a.starts_with("--seconds=")) seconds = std::stod(std::string(a.substr(10)));
        else if (a == "--child=fixture") kinds = {&fixture_child};
        else if (a == "--child=stand-in") kinds = {&stand_in_child};
        else if (a.starts_with("--callers=")) caller_counts = {std::stoi(std::string(a.substr(10)))};
        else if (a.starts_with("--workers=")) runtime_workers = std::stoi(std::string(a.substr(10)));
        else if (a == "--on=pool") places = {CallersOn::own_pool};
        else if (a == "--on=entry") places = {CallersOn::entry_runtime};
        else {
            fmt::print(stderr, "unknown argument {}\n", a);
            return 2;
        }
    }
    if (!road_only) {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    // Targets: ratio <= 2 with one caller and >= 20,000 requests/s with 64 (fixture child).
    const auto budget = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        fmt::print("load average {:.1f} {:.1f} {:.1f} on {} processors\n", load[0], load[1], load[2],
                   std::thread::hardware_concurrency());
    for (const ChildKind* kind : kinds)
        for (int callers : caller_counts)
            for (CallersOn on : places) print_road(*kind, callers, on, interleaved(*kind, callers, on, budget));
    return 0;
}
