// servers_proxy_request through the dispatcher beside a direct HTTP request to the same local
// server, and stream items forwarded from a real sidecar child to emitted events.
#include "commands/streaming.hpp"
#include "exposure_registry.hpp"
#include "ipc_router.hpp"
#include "lib.hpp"
#include "sidecar.hpp"

#include "../tests/support/http_test_server.cpp"

#include <asio/thread_pool.hpp>
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

namespace {

// The tests' local HTTP server (not part of app_lib), answering a small JSON body.
std::string json_reply(const testing_support::RecordedRequest&) {
    return testing_support::HttpTestServer::response(200, R"({"ok":true})", {{"Content-Type", "application/json"}});
}

class BenchApp : public shell::AppHandle {
public:
    BenchApp() : pool_(4) {}
    ~BenchApp() override {
        pool_.stop();
        pool_.join();
    }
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

class PromiseResolver : public shell::Resolver {
public:
    std::promise<std::pair<bool, Json>> promise;
    void resolve(Json v) override { promise.set_value({true, std::move(v)}); }
    void reject(std::string t) override { promise.set_value({false, Json(t)}); }
};

std::pair<bool, Json> call(BenchApp& app, const std::string& cmd, Json args) {
    auto r = std::make_shared<PromiseResolver>();
    auto f = r->promise.get_future();
    app::dispatch_command(app, shell::Invoke{cmd, std::move(args), std::make_shared<shell::Reply>(r)});
    return f.get();
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_DirectLocalRequest(benchmark::State& state) {
    testing_support::HttpTestServer server(json_reply);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/items";
    for (auto _ : state) {
        CURL* c = curl_easy_init();  // a new client per call, as the command makes
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1");
        if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("request failed");
        curl_easy_cleanup(c);
    }
}
BENCHMARK(BM_DirectLocalRequest)->UseRealTime();

void BM_ProxyRequestThroughDispatcher(benchmark::State& state) {
    testing_support::HttpTestServer server(json_reply);
    BenchApp app;
    auto registry = std::make_shared<ExposureRegistry>();
    registry->set("gen", server.port(), ExposureMode::local);
    app.states().manage(registry);
    const Json args = {{"generationId", "gen"}, {"method", "GET"}, {"path", "/items"}};
    for (auto _ : state) {
        if (!call(app, "servers_proxy_request", args).first) state.SkipWithError("request failed");
    }
}
BENCHMARK(BM_ProxyRequestThroughDispatcher)->UseRealTime();

// One stream of `range(0)` items per iteration, from the recording sidecar to emitted events.
void BM_StreamForwarding(benchmark::State& state) {
    BenchApp app;
    asio::thread_pool entry(2);
    sidecar::SidecarOptions options;
    options.args_override = {"-u", std::string(CORVANE_FIXTURES_DIR) + "/recording_sidecar.py"};
    auto handle = std::shared_ptr<sidecar::SidecarHandle>(
        sidecar::start_sidecar(sidecar::sidecar_python_paths(CORVANE_SOURCE_DIR), entry.get_executor(), options));
    app.states().manage(std::make_shared<ipc::IpcClient>(handle->client()));
    app.states().manage(std::make_shared<commands::StreamRegistry>());
    while (!handle->proxy()->get()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    Json items = Json::array();
    for (int i = 0; i < state.range(0); ++i) items.push_back(Json{{"i", i}, {"line", "GET /items 200"}});
    const Json args = {{"cmd", "bench.stream"}, {"payload", {{"__emit", items}}}};
    std::size_t forwarded = 0;
    for (auto _ : state) {
        app.reset();
        if (!call(app, "stream_open", args).first) state.SkipWithError("stream_open failed");
        app.wait_end();
        forwarded += app.items();
    }
    state.counters["items_per_second"] = benchmark::Counter(static_cast<double>(forwarded), benchmark::Counter::kIsRate);
    state.counters["forwarded_share"] =
        static_cast<double>(forwarded) / static_cast<double>((state.range(0) + 1) * state.iterations());
    handle->stop_and_wait(std::chrono::seconds(10));
    handle->client().router()->close();
    entry.join();
}
BENCHMARK(BM_StreamForwarding)->Arg(5000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
