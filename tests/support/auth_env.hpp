#pragma once
// A scratch per-user data folder for the token store, and a D-Bus address where nothing answers,
// so that tests never reach the user's own keyring. The real keyring is used only inside the test
// command's private session (CORVANE_TEST_KEYRING=1).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace testing_support {

class ScratchUserData {
public:
    explicit ScratchUserData(bool keep_session_bus = false);
    ~ScratchUserData();
    ScratchUserData(const ScratchUserData&) = delete;
    ScratchUserData& operator=(const ScratchUserData&) = delete;

    const std::filesystem::path& root() const { return root_; }  // XDG_DATA_HOME
    std::filesystem::path folder() const;                        // the token store's folder

    // True inside the test command's own D-Bus session with a reachable Secret Service.
    static bool private_keyring_available();

private:
    std::filesystem::path root_;
    std::optional<std::string> old_xdg_, old_bus_;
};

}  // namespace testing_support
