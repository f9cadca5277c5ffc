#include "shell/shell.hpp"

#include <glib.h>

namespace shell {

bool valid_event_name(std::string_view name) {
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return false;
    const char* p = name.data();
    const char* end = p + name.size();
    while (p < end) {
        gunichar c = g_utf8_get_char(p);
        if (!(g_unichar_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
        p = g_utf8_next_char(p);
    }
    return true;
}

}  // namespace shell
