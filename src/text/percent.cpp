/*
 * Percent-encodes bytes by looking them up in a table built at compile time, and decodes them from
 * their hex digits without any set. The percent sign is in no set, so an escape already in the
 * input passes through encoding unchanged: %20 stays %20. Form decoding builds on the percent
 * decoder and repairs UTF-8 last.
 */
#include "text/percent.hpp"

#include "text/utf8.hpp"

#include <array>
#include <cstdint>

namespace text {

namespace {

// The enumerator's value is the shift: six sets fit the table's eight-bit entries, a ninth would
// not.
constexpr unsigned bit(EncodeSet s) { return 1u << static_cast<unsigned>(s); }

// One bit per encode set for each byte.
constexpr std::array<std::uint8_t, 256> encode_sets = [] {
    std::array<std::uint8_t, 256> t{};
    auto add = [&](std::string_view chars, unsigned bits) {
        for (char c : chars) t[static_cast<unsigned char>(c)] |= bits;
    };
    const unsigned all = bit(EncodeSet::c0_control) | bit(EncodeSet::fragment) | bit(EncodeSet::query) |
                         bit(EncodeSet::special_query) | bit(EncodeSet::path) | bit(EncodeSet::userinfo);
    // Leaves out the fragment bit, so space, quote and angle brackets, which belong to both
    // groups, are added twice below.
    const unsigned query_on =
        bit(EncodeSet::query) | bit(EncodeSet::special_query) | bit(EncodeSet::path) | bit(EncodeSet::userinfo);
    const unsigned path_on = bit(EncodeSet::path) | bit(EncodeSet::userinfo);
    for (unsigned c = 0; c < 256; ++c)
        if (c < 0x20 || c > 0x7E) t[c] = static_cast<std::uint8_t>(all);
    add(" \"<>`", bit(EncodeSet::fragment));
    add(" \"#<>", query_on);
    add("'", bit(EncodeSet::special_query));
    add("?^`{}", path_on);
    add("/:;=@[\\]|", bit(EncodeSet::userinfo));
    return t;
}();

constexpr std::string_view hex_digits = "0123456789ABCDEF";

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) { return (encode_sets[c] & bit(set)) != 0; }

void percent_encode_into(std::string& out, std::string_view in, EncodeSet set) {
    out.reserve(out.size() + in.size());
    for (char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_encode_set(c, set)) {
            out += '%';
            out += hex_digits[c >> 4];
            out += hex_digits[c & 0x0F];
        } else {
            out += ch;
        }
    }
}

std::string percent_encode(std::string_view in, EncodeSet set) {
    std::string out;
    percent_encode_into(out, in, set);
    return out;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Output is not scanned again, so %2541 gives %41 and not A. After a bad escape only the
        // percent sign is copied, so %%41 gives %A.
        if (in[i] == '%' && i + 2 < in.size()) {
            const int hi = hex_digit_value(in[i + 1]), lo = hex_digit_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += in[i];
    }
    return out;
}

std::string form_decode(std::string_view in) {
    std::string plus(in);
    // Must come before percent decoding: a+b%2Bc gives "a b+c", whereas the other order would turn
    // the escaped plus into a space too.
    for (char& c : plus)
        if (c == '+') c = ' ';
    return utf8_lossy(percent_decode(plus));
}

}  // namespace text
