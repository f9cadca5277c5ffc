/*
 * Builds four named loggers on first use and hands out references to them. Attaching or detaching
 * a sink goes through every logger's sink list under one mutex, which keeps such calls from
 * interleaving.
 */
#include "log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

namespace logs {
namespace {

struct Targets {
    std::array<std::shared_ptr<spdlog::logger>, 4> loggers;
    std::mutex mutex;

    Targets() {
        // The order matters: the accessors below pick their loggers by index.
        const char* names[] = {"app_lib", "app_lib::sidecar", "app_lib::ipc", "app_lib::commands::auth"};
        for (std::size_t i = 0; i < loggers.size(); ++i) {
            loggers[i] = std::make_shared<spdlog::logger>(names[i]);
            loggers[i]->set_level(spdlog::level::off);
        }
        if (const char* level = std::getenv("CORVANE_LOG"); level && *level) {
            auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
            auto lvl = spdlog::level::from_str(level);
            for (auto& l : loggers) {
                l->sinks().push_back(sink);
                // from_str gives off for a name it does not know, so an unknown level, like "off"
                // itself, logs at info.
                l->set_level(lvl == spdlog::level::off ? spdlog::level::info : lvl);
            }
        }
    }
};

Targets& targets() {
    static Targets t;
    return t;
}

}  // namespace

spdlog::logger& app() { return *targets().loggers[0]; }
spdlog::logger& sidecar() { return *targets().loggers[1]; }
spdlog::logger& ipc() { return *targets().loggers[2]; }
spdlog::logger& auth() { return *targets().loggers[3]; }

void attach_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    auto& t = targets();
    std::lock_guard lock(t.mutex);
    for (auto& l : t.loggers) {
        l->sinks().push_back(sink);
        // This replaces a level chosen through the environment.
        l->set_level(spdlog::level::debug);
    }
}

void detach_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    auto& t = targets();
    std::lock_guard lock(t.mutex);
    for (auto& l : t.loggers) {
        auto& s = l->sinks();
        // Erases every copy, so a sink attached twice is gone after one call.
        s.erase(std::remove(s.begin(), s.end(), sink), s.end());
        if (s.empty()) l->set_level(spdlog::level::off);
    }
}

}  // namespace logs
