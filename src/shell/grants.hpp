#pragma once
// The check the shell runs before a service command: whether the calling window and page hold a
// grant for it. The grants themselves are data, in config/capabilities.hpp.
#include "config/capabilities.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// Who is calling: the window's label and whether the content is the page served from the assets.
struct CallOrigin {
    std::string window;
    bool local = false;
};

// The URL scope the call may use (allow entries of the matching records), or the refusal text
// "Command {key} not allowed by ACL".
std::optional<std::string> check_service_command(const config::Authority& a, std::string_view key,
                                                 const CallOrigin& origin, config::UrlScope* scope_out = nullptr);

// Glob match where "**" crosses "/" and "*" does not.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace shell
