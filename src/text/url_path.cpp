/*
 * Rebuilds a URL path with a vector used as a stack: ordinary segments are pushed, double dots pop
 * one, and the rest are joined with a slash before each, so /a/b/../c gives /a/c. Dot segments are
 * recognised in the raw text, before encoding.
 */
#include "text/url_path.hpp"

#include "text/percent.hpp"

#include <vector>

namespace text {

namespace {

bool equals_lower(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
        if (c != lower[i]) return false;
    }
    return true;
}

bool single_dot(std::string_view s) { return s == "." || equals_lower(s, "%2e"); }
bool double_dot(std::string_view s) {
    return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") || equals_lower(s, "%2e%2e");
}

}  // namespace

std::string normalise_path(std::string_view in, bool special) {
    if (in.empty()) return special ? "/" : "";
    std::vector<std::string> segs;
    // `in` starts with a slash; each segment follows one.
    std::size_t pos = 1;
    while (true) {
        std::size_t end = pos;
        while (end < in.size() && !(in[end] == '/' || (special && in[end] == '\\'))) ++end;
        const std::string_view seg = in.substr(pos, end - pos);
        const bool last = end >= in.size();
        if (double_dot(seg)) {
            // With nothing left to pop the segment is just dropped, so /../a gives /a.
            if (!segs.empty()) segs.pop_back();
            // The empty segment keeps the trailing slash: /a/b/.. gives /a/, not /a.
            if (last) segs.emplace_back();
        } else if (single_dot(seg)) {
            if (last) segs.emplace_back();
        } else {
            // Empty segments land here too, so /a//b keeps both slashes.
            segs.push_back(percent_encode(seg, EncodeSet::path));
        }
        if (last) break;
        pos = end + 1;
    }
    std::string out;
    for (const auto& s : segs) out += "/" + s;
    return out;
}

}  // namespace text
