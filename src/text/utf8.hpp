#pragma once
// The program's one UTF-8 decoder. An ill-formed stretch is read as the Unicode standard and the
// URL and encoding standards do: each maximal subpart (the longest start of a sequence that could
// still have become valid, or else a single byte) counts as one bad unit, so a truncated
// three-byte sequence is one unit while an overlong form or a surrogate is one unit per byte.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text {

inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";  // U+FFFD

// One unit read at a position: a code point, or a maximal ill-formed subpart (then `valid` is
// false and `code_point` is U+FFFD). `length` is at least 1.
struct Utf8Unit {
    char32_t code_point;
    std::size_t length;
    bool valid;
};

// Reads the unit that starts at `pos` (< s.size()).
Utf8Unit decode_utf8_at(std::string_view s, std::size_t pos);

// True when `s` is well-formed UTF-8 (NUL bytes included).
bool valid_utf8(std::string_view s);

// The position of the first byte of the first ill-formed subpart; nullopt for well-formed text.
std::optional<std::size_t> first_invalid_utf8(std::string_view s);

// `s` with each maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// The first `count` units of `s` (a unit being a code point or a maximal ill-formed subpart),
// so that a cut never splits a sequence.
std::string_view first_code_points(std::string_view s, std::size_t count);

}  // namespace text
