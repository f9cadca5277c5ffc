/*
 * Checks an event name one UTF-8 character at a time: Unicode letters and digits and the signs - /
 * : _ pass, malformed bytes fail, and an empty name is accepted.
 */
#include "shell/shell.hpp"

#include "text/utf8.hpp"

#include <glib.h>

namespace shell {

bool valid_event_name(std::string_view name) {
    for (std::size_t i = 0; i < name.size();) {
        const text::Utf8Unit u = text::decode_utf8_at(name, i);
        if (!u.valid) return false;
        const char32_t c = u.code_point;
        if (!(g_unichar_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
        i += u.length;
    }
    return true;
}

}  // namespace shell
