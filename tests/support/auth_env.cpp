/*
 * Points XDG_DATA_HOME at a new temporary folder, and by default the session bus address at a path
 * inside it, for the lifetime of one object. The environment belongs to the whole process, so
 * overlapping objects must go in reverse order of creation for the first values to return.
 */
#include "support/auth_env.hpp"

#include "platform/data_dir.hpp"
#include "support/files.hpp"

#include <unistd.h>
#include <cstdlib>

namespace testing_support {

namespace {

std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// A variable that was unset before is unset again, not left as an empty string.
void restore(const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
}

}  // namespace

ScratchUserData::ScratchUserData(bool keep_session_bus)
    : old_xdg_(get_env("XDG_DATA_HOME")), old_bus_(get_env("DBUS_SESSION_BUS_ADDRESS")) {
    root_ = fresh_temp_dir("auth");
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    if (!keep_session_bus)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
}

ScratchUserData::~ScratchUserData() {
    restore("XDG_DATA_HOME", old_xdg_);
    restore("DBUS_SESSION_BUS_ADDRESS", old_bus_);
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::filesystem::path ScratchUserData::folder() const { return platform::user_data_dir(); }

bool ScratchUserData::private_keyring_available() {
    auto marker = get_env("CORVANE_TEST_KEYRING");
    return marker && *marker == "1" && get_env("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace testing_support
