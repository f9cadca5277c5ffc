#pragma once
// The page's grants for the shell's own services ("plugin:<service>|<command>"), as data; the shell
// checks them (shell/grants.hpp). The program's own commands need no grant.
#include <map>
#include <optional>
#include <string>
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

// The resolved grants of the main window's capability.
Authority page_authority();

}  // namespace config
