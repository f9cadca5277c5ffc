/*
 * Turns link text into a Url whose parts are normalised and percent-encoded, writes such a Url
 * back as text, and splits a query into decoded pairs. parse_url works by shrinking one view:
 * scheme, fragment and query are cut off first, then the authority, and what is left becomes the
 * path. The host goes through parse_host, which tells IPv6, IPv4 and names apart; a bad host fails
 * the whole URL. Nothing here keeps state between calls, and failures come back as short error
 * texts.
 */
#include "deep_link/url.hpp"

#include "text/percent.hpp"
#include "text/url_path.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace deep_link {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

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
    const std::string address(inner);
    if (inet_pton(AF_INET6, address.c_str(), &addr) != 1) return std::unexpected("invalid IPv6 address");
    std::array<unsigned, 8> pieces{};
    for (int i = 0; i < 8; ++i) pieces[i] = (addr.s6_addr[2 * i] << 8) | addr.s6_addr[2 * i + 1];
    // The longest run of two or more zero pieces (the first of equal runs) is compressed.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // A piece before the run has already written its colon, so one more makes the pair; at
            // the very start both are needed. 1:0:0:0:0:0:0:1 is written as "1:", then ":", then
            // "1", which is 1::1.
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
        const int d = text::hex_digit_value(c);
        // The radix sets which digits count: "010" is 8, but "08" is no number at all.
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
    // One trailing dot is dropped, so "1.2.3.4." still has four parts. A sole empty part stays, so
    // the list is never empty and back() is valid for callers.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

// The last part alone decides. "1.2.3.x" stays a name, while "a.1" and "09" count as addresses and
// are then refused by parse_ipv4 instead of passing as names.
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
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
    // The last part fills all the bytes the earlier ones leave: it must be below 2^8 with four
    // parts, 2^16 with three and 2^32 with one. So "1.2.3" has a limit of 65536 and reads as
    // 1.2.0.3.
    const std::uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) return std::unexpected("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                       address & 255);
}

std::expected<std::string, std::string> parse_host(std::string_view in, bool special) {
    if (!in.empty() && in.front() == '[') {
        if (in.back() != ']') return std::unexpected("invalid IPv6 address");
        return parse_ipv6(in.substr(1, in.size() - 2));
    }
    // Under other schemes the host is neither decoded nor lower-cased, and an empty one passes.
    if (!special) {
        for (char c : in)
            if (forbidden_host_char(static_cast<unsigned char>(c))) return std::unexpected("invalid domain character");
        return text::percent_encode(in, text::EncodeSet::c0_control);
    }
    // Special hosts: decoded and lower-cased; international names are kept as given. A host that
    // ends in a number is an IPv4 address in any of its forms, or no host at all.
    std::string host = text::percent_decode(in);
    if (host.empty()) return std::unexpected("empty host");
    if (!text::valid_utf8(host)) return std::unexpected("invalid domain character");
    for (char& c : host) {
        auto u = static_cast<unsigned char>(c);
        // Checked after decoding, so an escape cannot bring in a delimiter: "a%2Fb" becomes "a/b"
        // and is refused. A "%" still present here is refused too.
        if (forbidden_host_char(u) || u < 0x20 || u == 0x7f || u == '%')
            return std::unexpected("invalid domain character");
        c = lower(c);
    }
    if (ends_in_a_number(host)) return parse_ipv4(host);
    return host;
}

// "C:" or "C|": the start of a Windows path in a file URL, never a host.
bool windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

}  // namespace

std::string Url::href() const {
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
    std::string in;
    for (char c : raw.substr(b, e - b))
        if (c != '\t' && c != '\n' && c != '\r') in += c;

    Url url;
    std::size_t i = 0;
    if (in.empty() || !is_alpha(in[0])) return std::unexpected("relative URL without a base");
    while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
    if (i >= in.size() || in[i] != ':') return std::unexpected("relative URL without a base");
    for (std::size_t k = 0; k < i; ++k) url.scheme += lower(in[k]);
    std::string_view rest = std::string_view(in).substr(i + 1);
    const bool special = is_special(url.scheme);
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    std::string path_buffer;

    // Where the query and the fragment start (they end the path).
    const std::size_t hash = rest.find('#');
    // The fragment goes first, because a "?" after the "#" belongs to it: "a#b?c" has the fragment
    // "b?c" and no query.
    if (hash != std::string_view::npos) {
        url.fragment = text::percent_encode(rest.substr(hash + 1), text::EncodeSet::fragment);
        rest = rest.substr(0, hash);
    }
    const std::size_t qmark = rest.find('?');
    if (qmark != std::string_view::npos) {
        const auto set = special ? text::EncodeSet::special_query : text::EncodeSet::query;
        url.query = text::percent_encode(rest.substr(qmark + 1), set);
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
        url.host = "";
        if (windows_drive_letter(host_text)) {
            path_buffer = "/" + std::string(host_text) + std::string(rest);
        } else {
            if (!host_text.empty()) {
                auto host = parse_host(host_text, true);
                if (!host) return std::unexpected(host.error());
                if (*host != "localhost") url.host = *host;
            }
            // The path must begin with a slash, and one is added where the text lacks it: "file:a"
            // and "file:/a" both give "/a". After two slashes the rest is either empty or starts
            // with a slash already.
            path_buffer =
                s == 2 || rest.starts_with("/") || rest.starts_with("\\") ? std::string(rest) : "/" + std::string(rest);
        }
        // From here rest points into path_buffer, which therefore has to outlive this branch and
        // must not change before the path is read.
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
        // The last "@" ends the user info, so "a@b@host" has the user name "a@b" and the host
        // "host". Query and fragment are gone by now, so an "@" in them cannot be taken for this
        // one.
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            const std::size_t colon = userinfo.find(':');
            url.username = text::percent_encode(userinfo.substr(0, colon), text::EncodeSet::userinfo);
            if (colon != std::string_view::npos)
                url.password = text::percent_encode(userinfo.substr(colon + 1), text::EncodeSet::userinfo);
            authority = authority.substr(at + 1);
            if (authority.empty()) return std::unexpected("empty host");
        }
        std::string_view host_text = authority;
        std::optional<std::string_view> port_text;
        // In a bracketed host the search for the port's colon starts at the "]", so "[::1]:80" is
        // not split inside the address. With the bracket unclosed, "[::1" is cut to "[", which
        // parse_host refuses.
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
                if (port > 65535) return std::unexpected("invalid port number");
            }
            if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
        }
    }

    if (url.host || rest.starts_with("/")) {
        url.path = text::normalise_path(rest, special);
    } else {
        url.path = text::percent_encode(rest, text::EncodeSet::c0_control);  // an opaque path: corvane:run
    }
    return url;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    // A text that is empty or ends in "&" runs a round with an empty pair, which is dropped like
    // the gap in "a&&b"; pos then passes the end and the loop stops.
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view pair = query.substr(pos, amp - pos);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            // Split first and decoded after, so an escaped "&" or "=" stays part of its name or
            // value. Only the first "=" separates: "a=b=c" gives "a" and "b=c", and "a" alone gets
            // an empty value.
            out.emplace_back(text::form_decode(pair.substr(0, eq)),
                             eq == std::string_view::npos ? std::string() : text::form_decode(pair.substr(eq + 1)));
        }
        pos = amp + 1;
    }
    return out;
}

}  // namespace deep_link
