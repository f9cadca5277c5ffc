// Request round trips through the real router and a real child against a raw pipe round trip to
// the same child, interleaved round by round so that both sides see the same machine load; and
// frame reading and writing against a plain parse of the same bytes.
// The children: the recording fixture (answers at once) and the real stand-in ("echo").
#include "frame.hpp"
#include "ipc_router.hpp"
#include "platform/process.hpp"
#include "sidecar.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <filesystem>
#include <thread>
#include <unistd.h>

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

struct Sidecar {
    asio::thread_pool runtime{4};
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
        line = fmt::format(R"({{"id":"req-00000000-0000-4000-8000-000000000000","kind":"request","cmd":"{}","payload":{{}}}})",
                           kind.method) + "\n";
        read_line();  // handshake
    }
    void write_lines(int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += line;
        for (std::size_t off = 0; off < out.size();)
            off += static_cast<std::size_t>(::write(child->stdin_pipe().native_handle(), out.data() + off, out.size() - off));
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

int thread_count() {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Round by round: `calls` requests through the router, then as many over the raw pipe.
void interleaved(const ChildKind& kind, int callers, std::chrono::seconds budget) {
    RawChild raw(kind);
    Sidecar sc(kind);
    using Clock = std::chrono::steady_clock;
    Clock::duration router{}, pipe{};
    long requests = 0;
    int threads = 0;
    const auto until = Clock::now() + budget;
    const int per_round = callers == 1 ? 200 : 20;
    while (Clock::now() < until) {
        auto t0 = Clock::now();
        for (int i = 0; i < per_round; ++i)
            if (!sc.call_many(callers)) throw std::runtime_error("a call failed");
        auto t1 = Clock::now();
        threads = std::max(threads, thread_count());
        for (int i = 0; i < per_round; ++i) {
            raw.write_lines(callers);
            for (int k = 0; k < callers; ++k) raw.read_line();
        }
        auto t2 = Clock::now();
        router += t1 - t0;
        pipe += t2 - t1;
        requests += static_cast<long>(per_round) * callers;
    }
    const double r_us = std::chrono::duration<double, std::micro>(router).count() / requests;
    const double p_us = std::chrono::duration<double, std::micro>(pipe).count() / requests;
    fmt::print("{} child, {} caller(s): router {:.1f} us/request ({:.0f}/s), raw pipe {:.1f} us/request ({:.0f}/s), "
               "ratio {:.2f}; program threads {}\n",
               kind.name, callers, r_us, 1e6 / r_us, p_us, 1e6 / p_us, r_us / p_us, threads);
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Targets: ratio <= 2 with one caller and >= 20,000 requests/s with 64 (fixture child).
    for (const ChildKind* kind : {&fixture_child, &stand_in_child})
        for (int callers : {1, 64}) interleaved(*kind, callers, std::chrono::seconds(5));
    return 0;
}
