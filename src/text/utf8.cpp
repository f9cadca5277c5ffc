#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace text {

namespace {

// Where the ASCII stretch that starts at `pos` ends; runs go eight bytes at a time.
std::size_t skip_ascii(std::string_view s, std::size_t pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (pos + 8 <= s.size()) {
        std::uint64_t w;
        std::memcpy(&w, p + pos, 8);
        if (w & 0x8080808080808080ULL) break;
        pos += 8;
    }
    while (pos < s.size() && p[pos] < 0x80) ++pos;
    return pos;
}

}  // namespace

Utf8Unit decode_utf8_at(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[pos + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};
    // The lead byte fixes the length and the range of the second byte: the narrower ranges are
    // what exclude overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    std::size_t length;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, lo = 0xA0;
    else if (lead == 0xED) length = 3, hi = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, lo = 0x90;
    else if (lead == 0xF4) length = 4, hi = 0x8F;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else return {0xFFFD, 1, false};  // a continuation byte, C0, C1 or F5..FF
    char32_t cp = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < length; ++k) {
        if (pos + k >= s.size()) return {0xFFFD, k, false};
        const unsigned char c = byte(k);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {0xFFFD, k, false};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, length, true};
}

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
    std::size_t pos = 0;
    while ((pos = skip_ascii(s, pos)) < s.size()) {
        const Utf8Unit u = decode_utf8_at(s, pos);
        if (!u.valid) return pos;
        pos += u.length;
    }
    return std::nullopt;
}

bool valid_utf8(std::string_view s) { return !first_invalid_utf8(s); }

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t run = skip_ascii(s, pos);
        out.append(s.substr(pos, run - pos));
        if ((pos = run) >= s.size()) break;
        const Utf8Unit u = decode_utf8_at(s, pos);
        if (u.valid) out.append(s.substr(pos, u.length));
        else out.append(replacement_character);
        pos += u.length;
    }
    return out;
}

std::string_view first_code_points(std::string_view s, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < s.size(); ++n) pos += decode_utf8_at(s, pos).length;
    return s.substr(0, pos);
}

}  // namespace text
