#include "logs/log.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace logs {
namespace {

struct TargetRow {
    Target target;
    const char* name;
};

// The one table of targets: a row's place is its target's index.
constexpr std::array kTargets{
    TargetRow{Target::app, "app_lib"},
    TargetRow{Target::sidecar, "app_lib::sidecar"},
    TargetRow{Target::ipc, "app_lib::ipc"},
    TargetRow{Target::auth, "app_lib::commands::auth"},
};

constexpr bool rows_in_order() {
    for (std::size_t i = 0; i < kTargets.size(); ++i)
        if (static_cast<std::size_t>(kTargets[i].target) != i) return false;
    return true;
}
static_assert(rows_in_order(), "each target's row stands at its index");

struct Targets {
    // Loggers iterate their own sink list without a lock, so that list never changes after
    // construction: it holds only `fan_out`, whose list is changed under its mutex.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> fan_out = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::array<std::shared_ptr<spdlog::logger>, kTargets.size()> loggers;
    std::mutex mutex;                                         // guards the two below
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;  // what fan_out holds
    spdlog::level::level_enum start_level = spdlog::level::off;
    std::size_t start_sinks = 0;  // the standard-error sink, when asked for

    Targets() {
        if (const char* level = std::getenv("CORVANE_LOG"); level && *level) {
            auto lvl = spdlog::level::from_str(level);
            start_level = lvl == spdlog::level::off ? spdlog::level::info : lvl;
            sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
            start_sinks = 1;
            fan_out->set_sinks(sinks);
        }
        for (std::size_t i = 0; i < loggers.size(); ++i) {
            loggers[i] = std::make_shared<spdlog::logger>(kTargets[i].name, fan_out);
            loggers[i]->set_level(start_level);
        }
    }

    void set_level(spdlog::level::level_enum level) {
        for (auto& l : loggers) l->set_level(level);
    }
};

Targets& targets() {
    static Targets t;
    return t;
}

}  // namespace

spdlog::logger& logger(Target target) { return *targets().loggers.at(static_cast<std::size_t>(target)); }

std::string_view target_name(Target target) { return kTargets.at(static_cast<std::size_t>(target)).name; }

void attach_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    auto& t = targets();
    std::lock_guard lock(t.mutex);
    t.sinks.push_back(std::move(sink));
    t.fan_out->set_sinks(t.sinks);
    t.set_level(spdlog::level::debug);
}

void detach_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    auto& t = targets();
    std::lock_guard lock(t.mutex);
    t.sinks.erase(std::remove(t.sinks.begin(), t.sinks.end(), sink), t.sinks.end());
    // Taking fan_out's mutex also waits for a record that is being written to `sink` right now.
    t.fan_out->set_sinks(t.sinks);
    if (t.sinks.size() == t.start_sinks) t.set_level(t.start_level);
}

}  // namespace logs
