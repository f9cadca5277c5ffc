/*
 * Builds a shell and sidecar pair whose environment points into one data folder, and turns command
 * answers into test expectations. The constructor blocks until the sidecar answers or the wait
 * runs out, and leaves the result in ready_. After that, call() goes through the shell, and ok()
 * and failure() check its outcome with non-fatal expectations, so they return a value even after a
 * failed check.
 */
#include "support/stand_in.hpp"

#include <gtest/gtest.h>

namespace testing_support {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> stand_in_env(const fs::path& data_dir) {
    return {{"XDG_DATA_HOME", (data_dir / "xdg").string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (data_dir / "no-bus").string()},
            {"CORVANE_SIDECAR_DATA_DIR", (data_dir / "sidecar").string()}};
}

StandInSidecar::StandInSidecar(const fs::path& data_dir, std::vector<std::pair<std::string, std::string>> env) {
    sidecar::SidecarOptions options;
    options.timings.initial_backoff = std::chrono::milliseconds(10);
    options.extra_env = stand_in_env(data_dir);
    options.extra_env.insert(options.extra_env.end(), env.begin(), env.end());
    rig_ = std::make_unique<ShellWithSidecar>("", options);
    ready_ = rig_->sidecar->wait_ready();
}

StandInSidecar::~StandInSidecar() = default;

Answer StandInSidecar::call(const std::string& cmd, const Json& args) {
    auto a = rig_->shell->call(cmd, args);
    // An empty result means that nothing took the command; it becomes a failed Answer.
    return a ? *a : Answer{false, nullptr, "no handler for " + cmd};
}

Json StandInSidecar::ok(const std::string& cmd, const Json& args) {
    Answer a = call(cmd, args);
    EXPECT_TRUE(a.ok) << cmd << " " << args.dump() << ": " << a.error;
    return a.value;
}

Json StandInSidecar::failure(const std::string& cmd, const Json& args) {
    Answer a = call(cmd, args);
    EXPECT_FALSE(a.ok) << cmd << " " << args.dump() << " answered " << a.value.dump().substr(0, 200);
    if (a.ok) return Json::object();
    // Parsing without exceptions: error text that is not JSON comes back as a JSON string.
    Json parsed = Json::parse(a.error, nullptr, false);
    return parsed.is_discarded() ? Json(a.error) : parsed;
}

}  // namespace testing_support
