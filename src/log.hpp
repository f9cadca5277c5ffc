#pragma once
// Logging facade. Records go to spdlog loggers named after their targets; by default no sink is
// attached, so records are discarded. CORVANE_LOG=<level> (error, warn, info, debug) adds a
// standard-error sink. Tests attach a sink of their own to assert on records.
#include <spdlog/spdlog.h>

#include <memory>

namespace logs {

spdlog::logger& app();      // "app_lib"
spdlog::logger& sidecar();  // "app_lib::sidecar"
spdlog::logger& ipc();      // "app_lib::ipc"
spdlog::logger& auth();     // "app_lib::commands::auth"

// Adds a sink to every target (and sets the targets to debug level so the sink sees all).
void attach_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void detach_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace logs
