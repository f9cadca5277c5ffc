// servers_proxy_request through the dispatcher against a direct HTTP request to the same local
// server, interleaved, and stream items forwarded from a real sidecar child to emitted events.
#include "app/lib.hpp"
#include "commands/exposure_registry.hpp"
#include "commands/streaming.hpp"
#include "ipc/router.hpp"
#include "process_stats.hpp"
#include "sidecar/supervisor.hpp"

#include "../tests/support/http_test_server.cpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

namespace {

using commands::ExposureMode;
using commands::ExposureRegistry;

// The tests' local HTTP server (not part of app_lib), answering a small JSON body.
std::string json_reply(const testing_support::RecordedRequest&) {
    return testing_support::HttpTestServer::response(200, R"({"ok":true})", {{"Content-Type", "application/json"}});
}

class BenchApp : public shell::AppHandle {
public:
    BenchApp() : pool_(4) {}
    ~BenchApp() override {
        // The pool is declared first and so destroyed last. Joining it here ends its threads while
        // the state registry, mutex and condition variable they may use still exist.
        pool_.stop();
        pool_.join();
    }
    // Only the end of the event name is looked at: ":end" wakes the waiter, and every other event
    // counts as one item whatever its payload. The relaxed increment is enough because the mutex
    // taken for the end event makes the counts before it visible to the waiter.
    void emit(std::string_view event, const Json&) override {
        if (event.ends_with(":end")) {
            std::lock_guard lock(mutex_);
            ended_ = true;
            cv_.notify_all();
        } else {
            items_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void exit(int) override {}
    shell::StateRegistry& states() override { return states_; }
    asio::any_io_executor command_executor() override { return pool_.get_executor(); }

    void reset() {
        std::lock_guard lock(mutex_);
        ended_ = false;
        items_ = 0;
    }
    // The flag is kept until reset(), so an end event that came before this call is still seen.
    // There is no timeout.
    void wait_end() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return ended_; });
    }
    std::size_t items() const { return items_.load(); }

private:
    asio::thread_pool pool_;
    shell::StateRegistry states_;
    std::atomic<std::size_t> items_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
};

// Turns a command's reply into a future: true with the value, or false with the error text as a
// JSON string. It can be settled once only; a second set_value would throw.
class PromiseResolver : public shell::Resolver {
public:
    std::promise<std::pair<bool, Json>> promise;
    void resolve(Json v) override { promise.set_value({true, std::move(v)}); }
    void reject(std::string t) override { promise.set_value({false, Json(t)}); }
};

// Makes a dispatched command look synchronous: the future is taken before dispatch, then the
// calling thread blocks until the reply arrives. A rejection is returned, not thrown, so callers
// must check the first member.
std::pair<bool, Json> call(BenchApp& app, const std::string& cmd, Json args) {
    auto r = std::make_shared<PromiseResolver>();
    auto f = r->promise.get_future();
    app::dispatch_command(app, shell::Invoke{cmd, std::move(args), std::make_shared<shell::Reply>(r)});
    return f.get();
}

// libcurl takes any count other than the full size as a write error and fails the transfer, so the
// body is dropped but reported as consumed.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The same request made directly: a new client and connection per call, as the command makes.
bool direct_request(const std::string& url) {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    // Keeps proxy settings from the environment from diverting the loopback request.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1");
    // These two options rule out taking a connection from the cache and leaving one there, so each
    // call pays for its own connect.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    const bool ok = curl_easy_perform(c) == CURLE_OK;
    curl_easy_cleanup(c);
    return ok;
}

// servers_proxy_request through the dispatcher against the same request made directly to the
// same local server, round by round so that both see the same machine load. Target: <= 1.5x.
void proxy_interleaved(std::chrono::milliseconds budget) {
    testing_support::HttpTestServer server(json_reply);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/items";
    BenchApp app;
    auto registry = std::make_shared<ExposureRegistry>();
    // The name "gen" must match the generationId in the arguments below; it ties the request to
    // this server's port.
    registry->set("gen", server.port(), ExposureMode::local);
    app.states().manage(registry);
    const Json args = {{"generationId", "gen"}, {"method", "GET"}, {"path", "/items"}};
    using Clock = std::chrono::steady_clock;
    Clock::duration proxy{}, direct{};
    long proxy_cs = 0, direct_cs = 0;
    long requests = 0;
    int threads = 0;
    const int per_round = 50;
    // Results are ignored here, and nothing from these calls enters the totals.
    for (int i = 0; i < per_round; ++i) {  // warm up both sides
        direct_request(url);
        call(app, "servers_proxy_request", args);
    }
    const auto until = Clock::now() + budget;
    while (Clock::now() < until) {
        const long c0 = bench_stats::context_switches();
        const auto t0 = Clock::now();
        for (int i = 0; i < per_round; ++i)
            if (!call(app, "servers_proxy_request", args).first) throw std::runtime_error("a proxy request failed");
        const auto t1 = Clock::now();
        const long c1 = bench_stats::context_switches();
        for (int i = 0; i < per_round; ++i)
            if (!direct_request(url)) throw std::runtime_error("a direct request failed");
        const auto t2 = Clock::now();
        const long c2 = bench_stats::context_switches();
        // Sampled once per round, keeping the highest count seen.
        threads = std::max(threads, bench_stats::thread_count());
        proxy += t1 - t0;
        direct += t2 - t1;
        proxy_cs += c1 - c0;
        direct_cs += c2 - c1;
        // Both sides make the same number of requests in a round, so one count divides both
        // totals.
        requests += per_round;
    }
    // Mean time per request: ten rounds are 500 requests, and 0.25 s spent on them gives 500 us,
    // printed as 2000/s.
    const double p_us = std::chrono::duration<double, std::micro>(proxy).count() / static_cast<double>(requests);
    const double d_us = std::chrono::duration<double, std::micro>(direct).count() / static_cast<double>(requests);
    const auto n = static_cast<double>(requests);
    // The local server's own threads are in this program too: the switches count both sides.
    fmt::print(
        "proxy request: servers_proxy_request {:.1f} us ({:.0f}/s), direct {:.1f} us ({:.0f}/s), ratio {:.2f}; "
        "context switches per request {:.1f} vs {:.1f}; program threads {}\n",
        p_us, 1e6 / p_us, d_us, 1e6 / d_us, p_us / d_us, static_cast<double>(proxy_cs) / n,
        static_cast<double>(direct_cs) / n, threads);
}

// One stream of `range(0)` items per iteration, from the recording sidecar to emitted events.
void BM_StreamForwarding(benchmark::State& state) {
    BenchApp app;
    // Runs the sidecar's side of the work, apart from the pool on which the app runs commands.
    asio::thread_pool entry(2);
    sidecar::SidecarOptions options;
    options.args_override = {"-u", std::string(CORVANE_FIXTURES_DIR) + "/recording_sidecar.py"};
    auto handle = std::shared_ptr<sidecar::SidecarHandle>(
        sidecar::start_sidecar(sidecar::sidecar_python_paths(CORVANE_SOURCE_DIR), entry.get_executor(), options));
    // The client and the stream registry are put in the app's state before the first stream_open
    // is dispatched.
    app.states().manage(std::make_shared<ipc::IpcClient>(handle->client()));
    app.states().manage(std::make_shared<commands::StreamRegistry>());
    while (!handle->proxy()->get()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // Built once, outside the measured loop: for an argument of 5000 the items carry i from 0 to
    // 4999.
    Json items = Json::array();
    for (int i = 0; i < state.range(0); ++i) items.push_back(Json{{"i", i}, {"line", "GET /items 200"}});
    const Json args = {{"cmd", "bench.stream"}, {"payload", {{"__emit", items}}}};
    std::size_t forwarded = 0;
    for (auto _ : state) {
        // Must come before stream_open: clearing the flag afterwards could wipe out an end event
        // that had already arrived, and wait_end() would then block for good.
        app.reset();
        if (!call(app, "stream_open", args).first) state.SkipWithError("stream_open failed");
        // The iteration lasts until the end event, so it covers the forwarding of the items and
        // not just the reply to stream_open.
        app.wait_end();
        forwarded += app.items();
    }
    // kIsRate divides the total by the elapsed time.
    state.counters["items_per_second"] =
        benchmark::Counter(static_cast<double>(forwarded), benchmark::Counter::kIsRate);
    // The divisor allows one event more than the items: with 5000 items and 10 iterations, a share
    // of 1.0 means 50010 events other than the end.
    state.counters["forwarded_share"] =
        static_cast<double>(forwarded) / static_cast<double>((state.range(0) + 1) * state.iterations());
    // The child is stopped and the router closed first, because join() returns only when the pool
    // has no work left.
    handle->stop_and_wait(std::chrono::seconds(10));
    handle->client().router()->close();
    entry.join();
}
// Real time is used because the main thread mostly sleeps while other threads forward the items;
// its CPU time would say little.
BENCHMARK(BM_StreamForwarding)->Arg(5000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// servers_bench [--proxy-only] [--seconds=S] and Google Benchmark's own flags.
int main(int argc, char** argv) {
    // Removes the flags Google Benchmark recognises from argv, so the loop below sees only the
    // rest and can reject what it does not know.
    benchmark::Initialize(&argc, argv);
    bool proxy_only = false;
    double seconds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--proxy-only") proxy_only = true;
        else if (a.starts_with("--seconds=")) seconds = std::stod(std::string(a.substr(10)));
        else {
            fmt::print(stderr, "unknown argument {}\n", a);
            return 2;
        }
    }
    if (!proxy_only) {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    // Converted to whole milliseconds, so --seconds=0.5 gives a budget of 500 ms.
    proxy_interleaved(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    return 0;
}
