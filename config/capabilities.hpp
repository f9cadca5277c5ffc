#pragma once
// The page's grants for the shell's own services ("plugin:<service>|<command>") and the check the
// shell runs before a service command. The program's own commands need no grant.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct UrlScope {
    std::vector<std::string> allow;  // glob patterns: "*" within a segment, "**" across
    std::vector<std::string> deny;
};

struct GrantRecord {
    bool local_only = true;
    std::vector<std::string> windows;  // window-label patterns
    std::optional<int> scope;          // id into Authority::scopes
};

struct Authority {
    std::map<std::string, std::vector<GrantRecord>, std::less<>> allowed;
    std::map<std::string, std::vector<GrantRecord>, std::less<>> denied;
    std::map<int, UrlScope> scopes;
};

// Who is calling: the window's label and whether the content is the page served from the assets.
struct CallOrigin {
    std::string window;
    bool local = false;
};

// The resolved grants of the main window's capability.
Authority page_authority();

// The URL scope the call may use (allow entries of the matching records), or the refusal text
// "Command {key} not allowed by ACL".
std::optional<std::string> check_service_command(const Authority& a, std::string_view key, const CallOrigin& origin,
                                                 UrlScope* scope_out = nullptr);

// Glob match where "**" crosses "/" and "*" does not.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace config
