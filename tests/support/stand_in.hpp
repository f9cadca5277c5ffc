#pragma once
// The stand-in sidecar behind a headless shell, with a data folder of its own and no keyring or
// token file of the session.
#include "support/files.hpp"
#include "support/headless_shell.hpp"
#include "support/test_sidecar.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// The stand-in's environment: its data, the keyring's and the session bus all under `data_dir`.
std::vector<std::pair<std::string, std::string>> stand_in_env(const std::filesystem::path& data_dir);

class StandInSidecar {
public:
    explicit StandInSidecar(const std::filesystem::path& data_dir,
                            std::vector<std::pair<std::string, std::string>> env = {});
    ~StandInSidecar();

    bool ready() const { return ready_; }
    Answer call(const std::string& cmd, const Json& args = Json::object());
    // The value of a call that must succeed; the {"code","details"} of one that must fail.
    Json ok(const std::string& cmd, const Json& args = Json::object());
    Json failure(const std::string& cmd, const Json& args = Json::object());

    HeadlessShell& shell() { return *rig_->shell; }

private:
    std::unique_ptr<ShellWithSidecar> rig_;
    bool ready_ = false;
};

}  // namespace testing_support
