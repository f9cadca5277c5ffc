#include "deep_link.hpp"

#include "deep_link_state.hpp"
#include "frame.hpp"
#include "log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <exception>

namespace deep_link {

namespace {

// ---- the pickup record -------------------------------------------------------------------------

constexpr std::array<std::string_view, 5> kStringFields = {"generation_id", "api_type", "table_name",
                                                           "artifact_path", "pickup_dir"};

// Maps a member name to the field it fills, or null for a name that is not a string field. The
// names must match kStringFields: read_pickup_payload uses the position in that array as an index
// into `seen`, and a name known only here would index past its end.
std::string* string_field(PickupPayload& p, std::string_view name) {
    if (name == "generation_id") return &p.generation_id;
    if (name == "api_type") return &p.api_type;
    if (name == "table_name") return &p.table_name;
    if (name == "artifact_path") return &p.artifact_path;
    if (name == "pickup_dir") return &p.pickup_dir;
    return nullptr;
}

std::string invalid_type(const Json& given, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(given), expected);
}

// Goes through the JSON writer, so quotes, backslashes and control characters come out escaped and
// the surrounding quotes are included. write_pickup_payload relies on this, as it pastes the
// result straight into its text.
std::string quoted(const std::string& s) { return json_text(Json(s)); }

// ---- URL reading -------------------------------------------------------------------------------

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Changes ASCII letters only, whatever the locale; bytes of international names pass through.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// strchr also matches the terminating NUL; a NUL byte is caught by the C0 test before it.
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
// The sets build on each other: fragment and query on the C0 set, path on query, userinfo on path.
// A character added to the query set is therefore encoded in paths and userinfo too. "%" is in
// none of them, so an escape already present, such as %20, is kept and not turned into %2520.
bool in_fragment_set(unsigned char c) { return in_c0_set(c) || std::strchr(" \"<>`", c); }
bool in_query_set(unsigned char c) { return in_c0_set(c) || std::strchr(" \"#<>", c); }
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || std::strchr("?^`{}", c); }
bool in_userinfo_set(unsigned char c) { return in_path_set(c) || std::strchr("/:;=@[\\]|", c); }

// Works byte by byte, so a character of several UTF-8 bytes gets one escape for each: é, bytes C3
// A9, becomes %C3%A9.
template <class Pred>
std::string percent_encode(std::string_view in, Pred in_set) {
    std::string out;
    out.reserve(in.size());
    for (char ch : in) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c)) out += fmt::format("%{:02X}", c);
        else out += ch;
    }
    return out;
}

// Returns -1 for anything but a hex digit. ipv4_number uses it for all its radixes and rejects
// digits that are too large itself.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Both digits must lie inside the input; a lone "%", "%4" or "%zz" is copied as it stands.
        // "%41" gives 4 * 16 + 1 = 65, the letter A. The output is not decoded again, so "%2541"
        // yields "%41".
        if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// Invalid UTF-8 sequences become U+FFFD, as form decoding asks.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        // The high bits of the first byte give the length of the sequence, and 0 marks a byte that
        // cannot start one. 0xC3 >> 5 is 6, so two bytes; 0x80 is a continuation byte and gets 0.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        bool ok = len > 0 && i + len <= in.size();
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
        for (std::size_t k = 1; ok && k < len; ++k) {
            auto cc = static_cast<unsigned char>(in[i + k]);
            ok = (cc >> 6) == 0x2;
            // Each continuation byte adds six bits: for C3 A9, cp starts as 0x03 and becomes 0x03
            // << 6 | 0x29 = 0xE9.
            cp = (cp << 6) | (cc & 0x3f);
        }
        if (ok) {
            // Bytes of the right shape can still be invalid. C0 AF decodes to 0x2F, which fits in
            // one byte and is rejected as overlong; surrogates and values above U+10FFFF are
            // rejected too.
            const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
            ok = !overlong && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte only, so a valid character right after the bad one is still
            // read: C3 61 gives U+FFFD and then "a".
            ++i;
        }
    }
    return out;
}

// Expects a lower-case scheme, as parse_url stores it. The answer decides whether a backslash
// counts as a slash, whether the host is decoded and checked for an IPv4 address, and which set
// encodes the query.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Forbidden in any host; "%" is not among them.
bool forbidden_host_char(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || std::strchr(" #/:<>?@[\\]^|", c) != nullptr;
}

std::expected<std::string, std::string> parse_ipv6(std::string_view inner) {
    in6_addr addr{};
    // inet_pton needs a NUL-terminated string, which a string_view does not promise.
    const std::string text(inner);
    if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) return std::unexpected("invalid IPv6 address");
    std::array<unsigned, 8> pieces{};
    // The address bytes are in network order, so each pair is joined with the high byte first,
    // independent of the machine's own byte order.
    for (int i = 0; i < 8; ++i) pieces[i] = (addr.s6_addr[2 * i] << 8) | addr.s6_addr[2 * i + 1];
    // The longest run of two or more zero pieces (the first of equal runs) is compressed.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) { best = i; best_len = j - i; }
        i = j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // The piece before the run has already written its colon, so one more completes the
            // pair: 2001:db8:0:0:0:0:0:1 writes "2001:db8:", then ":", then "1". At index 0
            // nothing came before, so both colons are written here.
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i < 7) out += ':';
    }
    return out + "]";
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hexadecimal after "0x".
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // An empty part is no number, but "0x" alone reads as 0 because no digit is left to reject.
    // "010" is octal and gives 8, "08" is refused, and a single "0" stays decimal.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        const int d = hex_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        value = value * radix + static_cast<std::uint64_t>(d);
        if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; no overflow
    }
    return value;
}

std::vector<std::string_view> ipv4_parts(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t dot = host.find('.', pos);
        parts.push_back(host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    // One trailing dot is allowed, so "1.2.3.4." has four parts. The size test keeps at least one
    // part in the list, which ends_in_a_number needs for its back().
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

// Tells parse_host whether the host must be an IPv4 address. Only the last part counts, so "a.b.9"
// is sent to parse_ipv4 and fails there instead of passing as a name. Plain digits count even
// where they are no valid number, as in "08".
bool ends_in_a_number(std::string_view host) {
    const std::string_view last = ipv4_parts(host).back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return (last.starts_with("0x") || last.starts_with("0X")) && ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
    const auto parts = ipv4_parts(host);
    if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::unexpected("invalid IPv4 address");
        numbers.push_back(*n);
    }
    // Each part before the last stands for exactly one byte; the last one fills all the bytes that
    // remain.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
    // With n parts the last covers 5 - n bytes. "127.1" has two, so the limit is 1 << 24, and the
    // address is (127 << 24) + 1, or 127.0.0.1. A single part may use all 32 bits. The check for
    // more than four parts has to come first, or the shift would drop to zero and below.
    const std::uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) return std::unexpected("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

std::expected<std::string, std::string> parse_host(std::string_view in, bool special) {
    if (!in.empty() && in.front() == '[') {
        if (in.back() != ']') return std::unexpected("invalid IPv6 address");
        return parse_ipv6(in.substr(1, in.size() - 2));
    }
    if (!special) {
        for (char c : in)
            if (forbidden_host_char(static_cast<unsigned char>(c))) return std::unexpected("invalid domain character");
        return percent_encode(in, in_c0_set);
    }
    // Special hosts: decoded and lower-cased; international names are kept as given. A host that
    // ends in a number is an IPv4 address in any of its forms, or no host at all.
    std::string host = percent_decode(in);
    // The checks run on the decoded text, so an escaped character is judged like a plain one:
    // "a%2Fb" becomes "a/b" and is refused. A "%" that is still there after decoding is refused as
    // well.
    if (host.empty()) return std::unexpected("empty host");
    if (!ipc::valid_utf8(host)) return std::unexpected("invalid domain character");
    for (char& c : host) {
        auto u = static_cast<unsigned char>(c);
        if (forbidden_host_char(u) || u < 0x20 || u == 0x7f || u == '%') return std::unexpected("invalid domain character");
        c = lower(c);
    }
    if (ends_in_a_number(host)) return parse_ipv4(host);
    return host;
}

// "C:" or "C|": the start of a Windows path in a file URL, never a host.
bool windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Dots written as escapes count too, in either case. The length limits are those of the shortest
// form, "..", and the longest, "%2e%2e".
bool double_dot(std::string_view s) {
    if (s.size() < 2 || s.size() > 6) return false;
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A hierarchical path: dot segments resolved, segments percent-encoded.
std::vector<std::string> path_segments(std::string_view in, bool special) {
    std::vector<std::string> segs;
    if (in.empty()) {
        // A special URL has at least the path "/": the one empty segment returned here gets its
        // slash in parse_url. Other schemes keep an empty path.
        if (special) segs.emplace_back();
        return segs;
    }
    // `in` starts with a slash; each segment follows one.
    std::size_t pos = 1;
    while (true) {
        std::size_t end = pos;
        while (end < in.size() && !(in[end] == '/' || (special && in[end] == '\\'))) ++end;
        const std::string_view seg = in.substr(pos, end - pos);
        const bool last = end >= in.size();
        // At the root there is nothing to pop, and the segment is just dropped. As the last
        // segment it leaves an empty one behind, which keeps the trailing slash: /a/b/.. gives
        // /a/, while /a/../c gives /c.
        if (double_dot(seg)) {
            if (!segs.empty()) segs.pop_back();
            if (last) segs.emplace_back();
        } else if (single_dot(seg)) {
            if (last) segs.emplace_back();
        } else {
            segs.push_back(percent_encode(seg, in_path_set));
        }
        if (last) break;
        pos = end + 1;
    }
    return segs;
}

}  // namespace

// ---- PickupPayload -------------------------------------------------------------------------------

std::string write_pickup_payload(const PickupPayload& p) {
    // The format string fixes the order of the members and leaves the closing brace off, so that
    // db_hint can be appended before it. Without hints that member is left out, not written as
    // null.
    std::string out = fmt::format(R"({{"generation_id":{},"api_type":{},"table_name":{},"artifact_path":{},"pickup_dir":{})",
                                  quoted(p.generation_id), quoted(p.api_type), quoted(p.table_name),
                                  quoted(p.artifact_path), quoted(p.pickup_dir));
    if (p.db_hint) {
        Json hints = Json::object();
        for (const auto& [k, v] : *p.db_hint) hints[k] = v;
        out += ",\"db_hint\":" + json_text(hints);
    }
    return out + "}";
}

// Turns the sidecar's reply into a PickupPayload, or into the text of the first fault found.
// Members with unknown names are skipped, so additions to the reply do not break the reader.
std::expected<PickupPayload, std::string> read_pickup_payload(const Json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct PickupPayload"));
    PickupPayload p;
    // Records presence apart from content, because an empty string is an accepted value and must
    // not be reported as missing.
    std::array<bool, kStringFields.size()> seen{};
    // Members are read in the object's order, so the first ill-typed one is the one reported.
    for (const auto& [name, member] : value.items()) {
        if (std::string* field = string_field(p, name)) {
            if (!member.is_string()) return std::unexpected(invalid_type(member, "a string"));
            *field = member.get<std::string>();
            seen[std::find(kStringFields.begin(), kStringFields.end(), name) - kStringFields.begin()] = true;
        } else if (name == "db_hint") {
            // A null here means the same as an absent member: db_hint stays unset.
            if (member.is_null()) continue;
            if (!member.is_object()) return std::unexpected(invalid_type(member, "a map"));
            std::map<std::string, std::string> hints;
            for (const auto& [k, v] : member.items()) {
                if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
                hints[k] = v.get<std::string>();
            }
            p.db_hint = std::move(hints);
        }
    }
    // Reached only when no member had a wrong type, so a type error is reported ahead of a missing
    // field. The first missing one is named in the order of kStringFields, whatever the order in
    // the reply.
    for (std::size_t i = 0; i < kStringFields.size(); ++i)
        if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", kStringFields[i]));
    return p;
}

// Feeds the log line of dispatch_deep_link. The values go through quoted, so a line break inside
// one is escaped and the entry stays on one line.
std::string debug_text(const PickupPayload& p) {
    std::string hints = "None";
    if (p.db_hint) {
        std::string members;
        for (const auto& [k, v] : *p.db_hint) members += (members.empty() ? "" : ", ") + quoted(k) + ": " + quoted(v);
        hints = "Some({" + members + "})";
    }
    return fmt::format(
        "PickupPayload {{ generation_id: {}, api_type: {}, table_name: {}, artifact_path: {}, pickup_dir: {}, db_hint: {} }}",
        quoted(p.generation_id), quoted(p.api_type), quoted(p.table_name), quoted(p.artifact_path),
        quoted(p.pickup_dir), hints);
}

// ---- URLs ----------------------------------------------------------------------------------------

std::string Url::href() const {
    // The parts were encoded by parse_url and are pasted in as they are.
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += fmt::format(":{}", *port);
    } else if (path.starts_with("//")) {
        // Keeps a path that would otherwise read as an authority.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::expected<Url, std::string> parse_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces are cut; tabs and line breaks anywhere removed.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    // `rest` becomes a view into this string, so it must stay unchanged from then on.
    std::string in;
    for (char c : raw.substr(b, e - b))
        if (c != '\t' && c != '\n' && c != '\r') in += c;

    Url url;
    std::size_t i = 0;
    // There is no base to resolve against, so text without a scheme and a colon, such as
    // "run?x=1", is an error.
    if (in.empty() || !is_alpha(in[0])) return std::unexpected("relative URL without a base");
    while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
    if (i >= in.size() || in[i] != ':') return std::unexpected("relative URL without a base");
    for (std::size_t k = 0; k < i; ++k) url.scheme += lower(in[k]);
    std::string_view rest = std::string_view(in).substr(i + 1);
    const bool special = is_special(url.scheme);
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    // Holds the rebuilt path of a file URL. It is declared out here because `rest` still points
    // into it after the file branch has ended.
    std::string path_buffer;

    // Where the query and the fragment start (they end the path).
    const std::size_t hash = rest.find('#');
    // The fragment is cut first, because a "?" after the "#" belongs to it: "a#b?c" has the
    // fragment "b?c" and no query. Both are gone before the authority is read, so an "@" or ":" in
    // a query cannot be taken for userinfo or a port.
    if (hash != std::string_view::npos) {
        url.fragment = percent_encode(rest.substr(hash + 1), in_fragment_set);
        rest = rest.substr(0, hash);
    }
    const std::size_t qmark = rest.find('?');
    if (qmark != std::string_view::npos) {
        url.query = percent_encode(rest.substr(qmark + 1), special ? in_special_query_set : in_query_set);
        rest = rest.substr(0, qmark);
    }

    bool has_authority = false;
    if (url.scheme == "file") {
        // Exactly two slashes start a file URL's host; any further ones belong to its path.
        std::size_t s = 0;
        while (s < rest.size() && s < 2 && is_slash(rest[s])) ++s;
        std::string_view host_text;
        if (s == 2) {
            std::size_t end = 2;
            while (end < rest.size() && !is_slash(rest[end])) ++end;
            host_text = rest.substr(2, end - 2);
            rest = rest.substr(end);
        } else {
            rest = rest.substr(s);
        }
        // A file URL always has a host, empty unless it names a machine; "localhost" is stored as
        // empty too.
        url.host = "";
        if (windows_drive_letter(host_text)) {
            path_buffer = "/" + std::string(host_text) + std::string(rest);
        } else {
            if (!host_text.empty()) {
                auto host = parse_host(host_text, true);
                if (!host) return std::unexpected(host.error());
                if (*host != "localhost") url.host = *host;
            }
            // path_segments takes the first character for a slash without looking at it, so one is
            // added where the input has none: file:x gets the path /x.
            path_buffer = s == 2 || rest.starts_with("/") || rest.starts_with("\\") ? std::string(rest)
                                                                                     : "/" + std::string(rest);
        }
        rest = path_buffer;
    } else if (special) {
        // Special URLs have an authority after any number of slashes.
        std::size_t s = 0;
        while (s < rest.size() && is_slash(rest[s])) ++s;
        has_authority = true;
        rest = rest.substr(s);
    } else if (rest.starts_with("//")) {
        has_authority = true;
        rest = rest.substr(2);
    }

    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        std::string_view authority = rest.substr(0, end);
        rest = rest.substr(end);
        // The last "@" ends the userinfo, since a password may hold one itself: in u:p@q@h the
        // user is u, the password is stored as p%40q and the host is h. Within the userinfo the
        // first colon separates the two.
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            const std::size_t colon = userinfo.find(':');
            url.username = percent_encode(userinfo.substr(0, colon), in_userinfo_set);
            if (colon != std::string_view::npos)
                url.password = percent_encode(userinfo.substr(colon + 1), in_userinfo_set);
            authority = authority.substr(at + 1);
            if (authority.empty()) return std::unexpected("empty host");
        }
        std::string_view host_text = authority;
        std::optional<std::string_view> port_text;
        // In a bracketed host the search for the port's colon starts at the "]", or the colons in
        // [::1]:8080 would split the address. With no closing bracket it starts at the front, and
        // parse_host then refuses what is left.
        const std::size_t close = authority.starts_with("[") ? authority.find(']') : 0;
        const std::size_t colon = authority.find(':', close == std::string_view::npos ? 0 : close);
        if (colon != std::string_view::npos) {
            host_text = authority.substr(0, colon);
            port_text = authority.substr(colon + 1);
            if (host_text.empty()) return std::unexpected("empty host");
        }
        auto host = parse_host(host_text, special);
        if (!host) return std::unexpected(host.error());
        url.host = *host;
        if (port_text && !port_text->empty()) {
            std::uint32_t port = 0;
            for (char c : *port_text) {
                if (!is_digit(c)) return std::unexpected("invalid port number");
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                // Tested after every digit, so the value is at most 65535 before the next
                // multiplication and cannot overflow.
                if (port > 65535) return std::unexpected("invalid port number");
            }
            // For a scheme without a default port the empty optional differs from every number, so
            // the port is kept.
            if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
        }
    }

    if (url.host || rest.starts_with("/")) {
        for (const auto& seg : path_segments(rest, special)) url.path += "/" + seg;
    } else {
        url.path = percent_encode(rest, in_c0_set);  // an opaque path: corvane:run
    }
    return url;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    // Plus signs become spaces before the escapes are decoded, so an escaped plus survives:
    // "a+b%2Bc" gives "a b+c". The UTF-8 repair comes last, once the escapes are bytes again.
    auto decode = [](std::string_view s) {
        std::string plus(s);
        std::replace(plus.begin(), plus.end(), '+', ' ');
        return utf8_lossy(percent_decode(plus));
    };
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view pair = query.substr(pos, amp - pos);
        // Empty pairs are skipped and a name without "=" gets an empty value: "a=1&&b" gives (a,
        // 1) and (b, ""). Only the first "=" splits, so "x=1=2" has the value "1=2".
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            out.emplace_back(decode(pair.substr(0, eq)),
                             eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
        }
        pos = amp + 1;
    }
    return out;
}

// ---- deep links ----------------------------------------------------------------------------------

std::string DeepLinkError::text() const {
    // Without a default case a compiler can warn when a Kind has no text; the return below is
    // reached only by a value outside the list.
    switch (kind) {
        case Kind::NotOurScheme: return fmt::format("not a corvane:// URL (got scheme {})", value);
        case Kind::MissingCommand: return "URL missing command segment (corvane://<command>?...)";
        case Kind::UrlParse: return fmt::format("URL parse failed: {}", value);
        case Kind::UnknownCommand: return fmt::format("unknown command: {}", value);
        case Kind::MissingParam: return fmt::format("missing required parameter: {}", value);
        case Kind::Ipc: return fmt::format("IPC call failed: {}", value);
        case Kind::PickupDeserialize: return fmt::format("failed to deserialize pickup response: {}", value);
    }
    return value;
}

// Names exactly the kinds that parse_deep_link_url returns, so a kind added there belongs here
// too. The others arise later, while the link is performed.
bool DeepLinkError::is_parse_failure() const {
    return kind == Kind::NotOurScheme || kind == Kind::MissingCommand || kind == Kind::UrlParse;
}

std::expected<ParsedDeepLink, DeepLinkError> parse_deep_link_url(std::string_view text) {
    using K = DeepLinkError::Kind;
    auto url = parse_url(text);
    if (!url) return std::unexpected(DeepLinkError{K::UrlParse, url.error()});
    if (url->scheme != "corvane") return std::unexpected(DeepLinkError{K::NotOurScheme, url->scheme});
    if (!url->host || url->host->empty()) return std::unexpected(DeepLinkError{K::MissingCommand, {}});
    ParsedDeepLink link{*url->host, {}};
    if (url->query)
        for (auto& [name, value] : parse_form(*url->query)) link.params[std::move(name)] = std::move(value);
    return link;
}

// Picks the parameters listed in DB_HINT_KEYS and drops empty ones. With none left it returns
// nullopt instead of an empty map, so write_pickup_payload leaves the member out.
std::optional<std::map<std::string, std::string>> collect_db_hint(const std::map<std::string, std::string>& params) {
    std::map<std::string, std::string> hints;
    for (std::string_view key : DB_HINT_KEYS) {
        auto it = params.find(std::string(key));
        if (it != params.end() && !it->second.empty()) hints.emplace(it->first, it->second);
    }
    if (hints.empty()) return std::nullopt;
    return hints;
}

namespace {

// The first of `names` that the link carries.
const std::string* first_param(const ParsedDeepLink& link, std::initializer_list<std::string_view> names) {
    // The order of `names` is the order of preference, and a parameter with an empty value still
    // counts as carried. The pointer leads into link.params and holds only while the link lives
    // unchanged.
    for (std::string_view n : names) {
        auto it = link.params.find(std::string(n));
        if (it != link.params.end()) return &it->second;
    }
    return nullptr;
}

}  // namespace

// Builds the request for gen.pickup from the link. Each value may come under two names, with the
// first one preferred. Only the download URL is required; the generation id falls back to
// "unknown" and the type to "rest".
std::expected<Json, DeepLinkError> pickup_params(const ParsedDeepLink& link) {
    const std::string* download_url = first_param(link, {"downloadUrl", "download_url"});
    if (!download_url) return std::unexpected(DeepLinkError{DeepLinkError::Kind::MissingParam, "downloadUrl"});
    const std::string* generation_id = first_param(link, {"generationId", "generation_id"});
    const std::string* api_type = first_param(link, {"type", "api_type"});
    return Json{{"download_url", *download_url},
                {"generation_id", generation_id ? *generation_id : "unknown"},
                {"type", api_type ? *api_type : "rest"}};
}

namespace {

// The one failure that perform_deep_link waits out. Any other error, remote or not, ends the
// attempt at once.
bool no_sidecar_yet(const ipc::IpcCallError& e) {
    return e.kind() == ipc::IpcCallError::Kind::remote && e.error().code == "sidecar.no_writer";
}

// The timer runs on the executor of the calling coroutine and lives in this frame until it fires,
// so the wait blocks no thread.
asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Performs a parsed link and returns a pickup or an auth code, without emitting anything. `client`
// and `link` are used across suspensions, so the caller must keep both alive until the end;
// dispatch_deep_link holds them in its own frame. `client` may be null for auth-callback.
asio::awaitable<std::expected<DeepLinkOutcome, DeepLinkError>> perform_deep_link(const ipc::IpcClient* client,
                                                                                 const ParsedDeepLink& link,
                                                                                 DeepLinkOptions options) {
    using K = DeepLinkError::Kind;
    if (link.command == "auth-callback") {
        const std::string* code = first_param(link, {"code"});
        if (!code) co_return std::unexpected(DeepLinkError{K::MissingParam, "code"});
        co_return AuthCallback{*code};
    }
    if (link.command != "run") co_return std::unexpected(DeepLinkError{K::UnknownCommand, link.command});

    auto params = pickup_params(link);
    if (!params) co_return std::unexpected(params.error());
    auto hints = collect_db_hint(link.params);
    if (!client) co_return std::unexpected(DeepLinkError{K::Ipc, "sidecar client not registered"});
    auto reply = co_await client->request("gen.pickup", *params);
    std::chrono::milliseconds waited{0}, pause = options.retry_first;
    // The pause doubles up to retry_max, and a pause that would pass attach_wait is not started.
    // With a first pause of 100 ms, a maximum of 400 and a wait of 1000, it pauses 100, 200 and
    // 400; the next would reach 1100, so it gives up after four requests. Only pauses count
    // towards the limit, not the time the requests take. A first pause of zero turns retrying off.
    while (!reply && no_sidecar_yet(reply.error()) && pause.count() > 0 && waited + pause <= options.attach_wait) {
        co_await pause_for(pause);
        waited += pause;
        pause = std::min(pause * 2, options.retry_max);
        reply = co_await client->request("gen.pickup", *params);
    }
    if (!reply) co_return std::unexpected(DeepLinkError{K::Ipc, reply.error().text()});
    auto payload = read_pickup_payload(*reply);
    if (!payload) co_return std::unexpected(DeepLinkError{K::PickupDeserialize, payload.error()});
    // The link's own hints always win; the sidecar's are dropped.
    payload->db_hint = std::move(hints);
    co_return *payload;
}

// Takes one link from text to event; failures end as a warning in the log. `app` is a reference
// and must outlive the coroutine, while `url` and `options` are held by value because the spawning
// function returns before this finishes.
asio::awaitable<void> dispatch_deep_link(shell::AppHandle& app, std::string url, DeepLinkOptions options) {
    auto& log = logs::app();
    // Setup registers the client before any link arrives; only a pickup needs it.
    const auto client = app.states().get<ipc::IpcClient>();
    auto link = parse_deep_link_url(url);
    if (!link) {
        log.warn("deep_link parse failed ({}): {}", url, link.error().text());
        co_return;
    }
    auto outcome = co_await perform_deep_link(client.get(), *link, options);
    if (!outcome) {
        log.warn("deep_link dispatch failed ({}): {}", url, outcome.error().text());
        co_return;
    }
    if (auto* cb = std::get_if<AuthCallback>(&*outcome)) {
        // The code is a one-time secret: the log line stops before the query.
        log.info("deep_link dispatched (auth-callback): {}", url.substr(0, url.find('?')));
        app.emit("deep-link-auth-callback", Json{{"code", cb->code}});
        co_return;
    }
    const auto& pickup = std::get<PickupPayload>(*outcome);
    log.info("deep_link dispatched: {} → {}", url, debug_text(pickup));
    // Stored before the event goes out, so a listener that reacts to the event finds the pickup
    // already in the buffer. Without a buffer the event is still emitted.
    if (auto buffer = app.states().get<DeepLinkBuffer>()) {
        buffer->set(pickup);
    } else {
        log.warn("deep_link buffer state not registered");
    }
    app.emit_text("deep-link-pickup", write_pickup_payload(pickup));
}

// Works in two passes: the first checks and normalises every element, the second starts the work.
// A bad last element therefore stops the earlier ones from being dispatched as well. The texts
// passed on are the href forms, which dispatch_deep_link parses again.
void on_deep_link_urls(shell::AppHandle& app, const Json& urls, DeepLinkOptions options) {
    if (!urls.is_array()) return;
    std::vector<std::string> texts;
    for (const auto& u : urls) {
        if (!u.is_string()) return;
        auto parsed = parse_url(u.get<std::string>());
        if (!parsed) return;  // one unusable element drops the whole event
        texts.push_back(parsed->href());
    }
    for (auto& text : texts) {
        // The links run as separate coroutines and need not finish in list order. The completion
        // handler receives whatever exception escapes one and logs it, which keeps it from the
        // other links and from the executor.
        asio::co_spawn(app.command_executor(), dispatch_deep_link(app, std::move(text), options), [](std::exception_ptr ep) {
            if (!ep) return;
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                logs::app().warn("deep_link task failed: {}", e.what());
            } catch (...) {
                logs::app().warn("deep_link task failed");
            }
        });
    }
}

void on_deep_link_urls(shell::AppHandle& app, std::string_view payload_text, DeepLinkOptions options) {
    // The last argument turns exceptions off: malformed text comes back as a discarded value, and
    // the event is then dropped without a log entry.
    Json urls = Json::parse(payload_text, nullptr, false);
    if (urls.is_discarded()) return;
    on_deep_link_urls(app, urls, options);
}

}  // namespace deep_link
