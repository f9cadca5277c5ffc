/*
 * Decides whether a caller may run a command, from the allow and deny records kept under the
 * command's key. One matching deny record refuses whatever the allow records say; otherwise at
 * least one allow record has to match, and the URL scopes of the matching ones are merged for the
 * caller. Both kinds of record are tested by record_matches(), which compares window labels
 * through glob_match().
 */
#include "shell/grants.hpp"

#include <fmt/format.h>

#include <utility>

namespace shell {

namespace {

// A record that lists no windows matches no caller.
bool record_matches(const config::GrantRecord& r, const CallOrigin& origin) {
    if (r.local_only && !origin.local) return false;
    for (const auto& w : r.windows)
        if (glob_match(w, origin.window)) return true;
    return false;
}

}  // namespace

std::optional<std::string> check_service_command(const config::Authority& a, std::string_view key,
                                                 const CallOrigin& origin, config::UrlScope* scope_out) {
    auto refusal = [&] { return fmt::format("Command {} not allowed by ACL", key); };
    auto it = a.allowed.find(key);
    if (it == a.allowed.end()) return refusal();
    if (auto d = a.denied.find(key); d != a.denied.end()) {
        for (const auto& r : d->second)
            if (record_matches(r, origin)) return refusal();
    }
    bool matched = false;
    config::UrlScope scope;
    for (const auto& r : it->second) {
        if (!record_matches(r, origin)) continue;
        matched = true;
        // A record without a scope, or with one missing from the table, still grants the command
        // but adds no URL entries.
        if (!r.scope) continue;
        if (auto s = a.scopes.find(*r.scope); s != a.scopes.end()) {
            scope.allow.insert(scope.allow.end(), s->second.allow.begin(), s->second.allow.end());
            scope.deny.insert(scope.deny.end(), s->second.deny.begin(), s->second.deny.end());
        }
    }
    if (!matched) return refusal();
    // Written on success only; after a refusal the caller's scope is as it was.
    if (scope_out) *scope_out = std::move(scope);
    return std::nullopt;
}

bool glob_match(std::string_view p, std::string_view t) {
    // Iterative matcher with one backtrack point per kind of star.
    std::size_t pi = 0, ti = 0;
    std::size_t star_p = std::string_view::npos, star_t = 0;
    bool star_crosses = false;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star_crosses = pi + 1 < p.size() && p[pi + 1] == '*';
            pi += star_crosses ? 2 : 1;
            star_p = pi;
            star_t = ti;
            continue;
        }
        if (pi < p.size() && (p[pi] == '?' ? t[ti] != '/' : p[pi] == t[ti])) {
            ++pi;
            ++ti;
            continue;
        }
        // On a mismatch the latest star takes one more character and matching resumes behind it.
        // For "*b" against "ab", the star takes "a" and "b" then matches; against "/b" it may not
        // take the slash and the match fails.
        if (star_p != std::string_view::npos && (star_crosses || t[star_t] != '/')) {
            pi = star_p;
            ti = ++star_t;
            continue;
        }
        return false;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

}  // namespace shell
