/*
 * Reads the machine's identifier from the first candidate file that has one, or returns an error
 * text.
 */
#include "platform/machine_id.hpp"

#include <fstream>
#include <sstream>

namespace platform {

std::expected<std::string, std::string> machine_id() {
    // systemd's id first; older systems only have the D-Bus copy.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::ostringstream ss;
        ss << in.rdbuf();
        std::string id = ss.str();
        const char* ws = " \t\r\n\v\f";
        auto b = id.find_first_not_of(ws);
        // An empty or blank file counts as absent, so the next path gets its turn.
        if (b == std::string::npos) continue;
        id = id.substr(b, id.find_last_not_of(ws) - b + 1);
        return id;
    }
    return std::unexpected(std::string("no machine identifier in /etc/machine-id"));
}

}  // namespace platform
