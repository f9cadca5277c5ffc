// Request round trips through the real router and a real child against a raw pipe round trip to
// the same child, and frame reading and writing against a plain parse of the same bytes.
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
#include <map>
#include <thread>
#include <unistd.h>

namespace {

const std::string fixture = std::string(CORVANE_FIXTURES_DIR) + "/recording_sidecar.py";
const std::filesystem::path python = std::filesystem::path(CORVANE_SOURCE_DIR) / "build-resources/python/bin/python3";

std::map<std::string, double> ns_per_request;

struct Sidecar {
    asio::thread_pool runtime{4};
    asio::thread_pool callers{4};
    std::unique_ptr<sidecar::SidecarHandle> handle;
    Sidecar() {
        sidecar::SidecarOptions o;
        o.args_override = {"-u", fixture};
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
            asio::co_spawn(callers, handle->client().request("bench", Json::object()),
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
    RawChild() {
        child = platform::ChildProcess::spawn(io.get_executor(), {python, {"-u", fixture}, {}}).value();
        read_line();  // handshake
    }
    void write_lines(int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += R"({"id":"req-00000000-0000-4000-8000-000000000000","kind":"request","cmd":"bench","payload":{}})"
                   "\n";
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

void record(benchmark::State& state, const std::string& name, std::chrono::steady_clock::duration total, int per_iter) {
    const double n = static_cast<double>(state.iterations()) * per_iter;
    ns_per_request[name] = std::chrono::duration<double, std::nano>(total).count() / n;
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

void BM_RouterRoundTrip(benchmark::State& state) {
    const int callers = static_cast<int>(state.range(0));
    Sidecar sc;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (!sc.call_many(callers)) state.SkipWithError("a call failed");
    record(state, fmt::format("router/{}", callers), std::chrono::steady_clock::now() - start, callers);
}

void BM_RawPipeRoundTrip(benchmark::State& state) {
    const int callers = static_cast<int>(state.range(0));
    RawChild raw;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        raw.write_lines(callers);
        for (int i = 0; i < callers; ++i) raw.read_line();
    }
    record(state, fmt::format("raw/{}", callers), std::chrono::steady_clock::now() - start, callers);
}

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

BENCHMARK(BM_RouterRoundTrip)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(BM_RawPipeRoundTrip)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(BM_FrameRead)->Arg(1 << 20)->Arg(8 << 20);
BENCHMARK(BM_PlainParse)->Arg(1 << 20)->Arg(8 << 20);
BENCHMARK(BM_FrameWrite)->Arg(1 << 20)->Arg(8 << 20);
BENCHMARK(BM_PlainDump)->Arg(1 << 20)->Arg(8 << 20);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int callers : {1, 64}) {
        const auto r = ns_per_request.find(fmt::format("router/{}", callers));
        const auto p = ns_per_request.find(fmt::format("raw/{}", callers));
        if (r == ns_per_request.end() || p == ns_per_request.end()) continue;
        fmt::print("callers={}: router {:.1f} us/request, raw pipe {:.1f} us/request, ratio {:.2f} (target <= 2.00); "
                   "router {:.0f} requests/s\n",
                   callers, r->second / 1000, p->second / 1000, r->second / p->second, 1e9 / r->second);
    }
    return 0;
}
