#pragma once
// Logging facade. Records go to spdlog loggers named after their targets; by default no sink is
// attached, so records are discarded. CORVANE_LOG=<level> (error, warn, info, debug) adds a
// standard-error sink. Tests attach a sink of their own to assert on records.
//
// Sinks may be attached and detached while other threads log: every target writes through one
// distributing sink that guards its list with a mutex. Once detach_sink returns, the sink receives
// no further record.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace logs {

// The log targets; their names are in the table in log.cpp.
enum class Target : std::size_t { app, sidecar, ipc, auth };

spdlog::logger& logger(Target target);
std::string_view target_name(Target target);

inline spdlog::logger& app() { return logger(Target::app); }          // "app_lib"
inline spdlog::logger& sidecar() { return logger(Target::sidecar); }  // "app_lib::sidecar"
inline spdlog::logger& ipc() { return logger(Target::ipc); }          // "app_lib::ipc"
inline spdlog::logger& auth() { return logger(Target::auth); }        // "app_lib::commands::auth"

// Adds a sink to every target (and sets the targets to debug level so the sink sees all).
void attach_sink(std::shared_ptr<spdlog::sinks::sink> sink);
// Removes it again; with no sink of the caller's left, the targets fall back to their start level.
void detach_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace logs
