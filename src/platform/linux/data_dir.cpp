/*
 * Builds the per-user data path from the environment, then the password database, then /tmp.
 */
#include "platform/data_dir.hpp"

#include "config/identity.hpp"

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>

namespace platform {

std::filesystem::path user_data_dir() {
    std::filesystem::path base;
    // A relative value such as "data" is ignored, since the XDG specification requires absolute
    // paths.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
        }
        base = std::filesystem::path(home ? home : "/tmp") / ".local" / "share";
    }
    return base / config::app_identifier;
}

}  // namespace platform
