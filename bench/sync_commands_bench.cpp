// The synchronous commands run on the UI thread: how long a QR code and a deep-link parse take.
#include "app/qr_svg.hpp"
#include "deep_link/dispatch.hpp"

#include <benchmark/benchmark.h>

#include <string>

static void BM_QrSvg(benchmark::State& state) {
    const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
    for (auto _ : state) benchmark::DoNotOptimize(app::qr_svg(text));
}
// A sign-in page address, a long one, and the most version 40 holds.
BENCHMARK(BM_QrSvg)->Arg(60)->Arg(400)->Arg(2331);

static void BM_ParseDeepLink(benchmark::State& state) {
    const std::string url =
        "corvane://run?downloadUrl=https%3A%2F%2Fcloud.example%2Fbundles%2Fg-1.zip&generationId=g-1&type=rest"
        "&dbKind=postgres&dbHost=db.internal&dbPort=5432&dbDatabase=app&dbUser=reader&dbUseSsl=true";
    for (auto _ : state) benchmark::DoNotOptimize(deep_link::parse_deep_link_url(url));
}
BENCHMARK(BM_ParseDeepLink);

BENCHMARK_MAIN();
