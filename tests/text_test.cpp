// The shared text code on malformed input: UTF-8 (validation, the lossy decoder, cutting by code
// points), percent coding in URLs and forms, path normalising, and the "invalid type" texts.
#include "text/percent.hpp"
#include "text/url_path.hpp"
#include "text/utf8.hpp"
#include "text/value_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

using namespace std::string_literals;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Cases are named in test names and in failure output (not dumped as bytes).
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    // GoogleTest accepts only letters, digits and underscores here and needs each name to be
    // unique in its suite, so a new case must follow that.
    return info.param.name;
}
// GoogleTest finds this overload through the case type's namespace. The constraint limits it to
// types with a name member and leaves other types to the default printer.
template <class Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// ---- UTF-8 ---------------------------------------------------------------------------------------

struct Utf8Case {
    const char* name;
    std::string in;
    std::string lossy;                  // each maximal ill-formed subpart one U+FFFD
    std::optional<std::size_t> bad_at;  // first byte of the first ill-formed subpart
};

class Utf8Malformed : public ::testing::TestWithParam<Utf8Case> {};

// Runs three functions over the same input, so that they cannot disagree on what is well formed.
TEST_P(Utf8Malformed, LossyValidAndFirstBadByteAgree) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(text::utf8_lossy(c.in), c.lossy);
    EXPECT_EQ(text::first_invalid_utf8(c.in), c.bad_at);
    // Validity has no column of its own: the input is valid exactly when no bad byte is expected.
    EXPECT_EQ(text::valid_utf8(c.in), !c.bad_at.has_value());
    // The replacement must itself leave well-formed text, whatever the input was.
    EXPECT_TRUE(text::valid_utf8(text::utf8_lossy(c.in)));
}

// Some literals are split, as in "\xE2\x82" "c", because a hex escape takes in every hex digit
// that follows and would swallow the c. The s suffix keeps text after a NUL byte. As an example of
// the columns, "ab\xF0\x9F" is two good letters and one truncated sequence: one U+FFFD, first bad
// byte at 2.
INSTANTIATE_TEST_SUITE_P(
    Text, Utf8Malformed,
    ::testing::Values(Utf8Case{"empty", "", "", std::nullopt}, Utf8Case{"ascii", "plain", "plain", std::nullopt},
                      Utf8Case{"nul_is_well_formed", "a\0b"s, "a\0b"s, std::nullopt},
                      Utf8Case{"two_byte", "h\xC3\xA9", "h\xC3\xA9", std::nullopt},
                      Utf8Case{"three_byte", "\xE2\x82\xAC", "\xE2\x82\xAC", std::nullopt},
                      Utf8Case{"four_byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", std::nullopt},
                      Utf8Case{"highest_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", std::nullopt},
                      Utf8Case{"noncharacter_is_well_formed", "\xEF\xBF\xBF", "\xEF\xBF\xBF", std::nullopt},
                      // A truncated sequence is one subpart, whatever follows it.
                      Utf8Case{"truncated_two_byte", "\xC3", R, 0}, Utf8Case{"truncated_three_byte", "\xE2\x82", R, 0},
                      Utf8Case{"truncated_three_byte_then_ascii",
                               "\xE2\x82"
                               "c",
                               R + "c", 0},
                      Utf8Case{"truncated_three_byte_then_sequence", "\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC", 0},
                      Utf8Case{"truncated_four_byte", "\xF0\x9F\x98", R, 0},
                      Utf8Case{"truncated_four_byte_after_text", "ab\xF0\x9F", "ab" + R, 2},
                      Utf8Case{"lone_continuation", "\x80", R, 0},
                      Utf8Case{"continuation_run", "\x80\xBF\x80", R + R + R, 0},
                      Utf8Case{"continuation_after_sequence", "\xC3\xA9\xA9", "\xC3\xA9" + R, 2},
                      // Overlong forms, surrogates and values above U+10FFFF fail at their second byte, so
                      // every byte is a subpart of its own.
                      Utf8Case{"overlong_c0", "\xC0\xAF", R + R, 0}, Utf8Case{"overlong_c1", "\xC1\xBF", R + R, 0},
                      Utf8Case{"overlong_three_byte", "\xE0\x80\xAF", R + R + R, 0},
                      Utf8Case{"overlong_four_byte", "\xF0\x80\x80\xAF", R + R + R + R, 0},
                      Utf8Case{"high_surrogate", "\xED\xA0\x80", R + R + R, 0},
                      Utf8Case{"low_surrogate", "\xED\xBF\xBF", R + R + R, 0},
                      Utf8Case{"last_before_surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF", std::nullopt},
                      Utf8Case{"above_10FFFF", "\xF4\x90\x80\x80", R + R + R + R, 0},
                      Utf8Case{"lead_f5", "\xF5\x80\x80\x80", R + R + R + R, 0}, Utf8Case{"byte_fe", "\xFE", R, 0},
                      Utf8Case{"byte_ff",
                               "a\xFF"
                               "b",
                               "a" + R + "b", 1},
                      Utf8Case{"mixed_valid_and_invalid",
                               "a\xFF"
                               "b\xC3\xA9\xE2\x82"
                               "c\xED\xA0\x80",
                               "a" + R + "b\xC3\xA9" + R + "c" + R + R + R, 1},
                      // Past the eight-byte ASCII stride and at its edge.
                      Utf8Case{"bad_byte_after_long_ascii_run", "abcdefghij\xFFkl", "abcdefghij" + R + "kl", 10},
                      Utf8Case{"sequence_across_stride_edge", "abcdefg\xC3\xA9xyz", "abcdefg\xC3\xA9xyz",
                               std::nullopt}),
    case_name<Utf8Case>);

TEST(Utf8Decode, UnitsCarryTheirCodePointAndLength) {
    struct Case {
        std::string in;
        // U+FFFD stands in for the value when the unit is ill-formed.
        char32_t code_point;
        // Bytes the unit takes up, and so how far a caller has to advance. A truncated E2 82 is
        // one unit of 2 bytes, while ED A0 80 gives a unit of 1, since A0 cannot follow ED.
        std::size_t length;
        // Tells a replacement apart from a U+FFFD that is really in the text.
        bool valid;
    };
    const Case cases[] = {
        {"A", U'A', 1, true},
        {"\xC3\xA9", 0xE9, 2, true},
        {"\xE2\x82\xAC", 0x20AC, 3, true},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        {"\xE2\x82", 0xFFFD, 2, false},
        {"\xF0\x9F\x98"
         "x",
         0xFFFD, 3, false},
        {"\xED\xA0\x80", 0xFFFD, 1, false},
        {"\xFF", 0xFFFD, 1, false},
    };
    for (const auto& c : cases) {
        // Prints the input in a readable form, so a failure shows which case it belongs to.
        SCOPED_TRACE(testing::PrintToString(c.in));
        const text::Utf8Unit u = text::decode_utf8_at(c.in, 0);
        EXPECT_EQ(u.code_point, c.code_point);
        EXPECT_EQ(u.length, c.length);
        EXPECT_EQ(u.valid, c.valid);
    }
}

TEST(Utf8FirstCodePoints, NeverCutsASequence) {
    struct Case {
        std::string in;
        // Counted in code points, not bytes: 2 of "h\xC3\xA9llo" are three bytes.
        std::size_t count;
        std::string out;
    };
    const Case cases[] = {
        {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
        {"\xF0\x9F\x98\x80"
         "ab",
         1, "\xF0\x9F\x98\x80"},
        {"ab", 5, "ab"},
        {"ab", 0, ""},
        // An ill-formed subpart counts as one, as its replacement would.
        {"\xE2\x82"
         "abc",
         2,
         "\xE2\x82"
         "a"},
        {"\xF0\x9F", 1, "\xF0\x9F"},
    };
    // A count beyond the end returns the whole text. Ill-formed bytes that fall within the count
    // are returned as they were, not replaced.
    for (const auto& c : cases) EXPECT_EQ(text::first_code_points(c.in, c.count), c.out) << c.in;
}

// ---- percent coding ------------------------------------------------------------------------------

struct DecodeCase {
    const char* name;
    std::string in;
    std::string bytes;  // percent_decode
    std::string form;   // form_decode
};

class PercentDecode : public ::testing::TestWithParam<DecodeCase> {};

// Decodes each input both ways. The results differ where a plus sign or ill-formed UTF-8 is
// involved: "%E2%82" gives two raw bytes in one and a single U+FFFD in the other.
TEST_P(PercentDecode, BytesAndFormValues) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(text::percent_decode(c.in), c.bytes);
    EXPECT_EQ(text::form_decode(c.in), c.form);
}

// A percent sign without two hex digits after it is kept as it is and decoding goes on with the
// next character. So "%%41" keeps the first sign, then turns "%41" into A.
INSTANTIATE_TEST_SUITE_P(
    Text, PercentDecode,
    ::testing::Values(DecodeCase{"plain", "abc", "abc", "abc"}, DecodeCase{"upper_and_lower_hex", "%4a%4A", "JJ", "JJ"},
                      DecodeCase{"bad_hex_kept", "%zz%4g", "%zz%4g", "%zz%4g"},
                      DecodeCase{"truncated_percent_at_end", "a%4", "a%4", "a%4"},
                      DecodeCase{"lone_percent", "%", "%", "%"},
                      DecodeCase{"percent_before_escape", "%%41", "%A", "%A"},
                      DecodeCase{"nul_byte", "a%00b", "a\0b"s, "a\0b"s},
                      DecodeCase{"encoded_slash", "a%2Fb", "a/b", "a/b"},
                      // '+' is a space in form values only; an encoded plus stays a plus.
                      DecodeCase{"plus_in_form_only", "a+b", "a+b", "a b"}, DecodeCase{"encoded_plus", "%2B", "+", "+"},
                      DecodeCase{"utf8_sequence", "%C3%A9", "\xC3\xA9", "\xC3\xA9"},
                      // Bytes stay bytes; a form value is text, with one U+FFFD per ill-formed subpart.
                      DecodeCase{"truncated_sequence", "%E2%82", "\xE2\x82", R},
                      DecodeCase{"truncated_sequence_then_text", "%E2%82x", "\xE2\x82x", R + "x"},
                      DecodeCase{"invalid_byte", "%FF", "\xFF", R}, DecodeCase{"raw_invalid_byte", "\xFF", "\xFF", R},
                      DecodeCase{"encoded_surrogate", "%ED%A0%80", "\xED\xA0\x80", R + R + R}),
    case_name<DecodeCase>);

TEST(PercentEncode, EachSetEncodesItsBytes) {
    // Every byte that some set encodes (and a few none does), through each set.
    const std::string in = "a \"#<>'?^`{}/:;=@[\\]|%\x01\x7F\xC3\xA9";
    struct Case {
        text::EncodeSet set;
        std::string out;
    };
    // Control bytes and non-ASCII bytes are encoded by each set. The apostrophe is encoded by
    // special_query alone, and the backquote by fragment, path and userinfo but not by the two
    // query sets. The percent sign is in none of them, so text that is already encoded is not
    // encoded twice.
    const Case cases[] = {
        {text::EncodeSet::c0_control, "a \"#<>'?^`{}/:;=@[\\]|%%01%7F%C3%A9"},
        {text::EncodeSet::fragment, "a%20%22#%3C%3E'?^%60{}/:;=@[\\]|%%01%7F%C3%A9"},
        {text::EncodeSet::query, "a%20%22%23%3C%3E'?^`{}/:;=@[\\]|%%01%7F%C3%A9"},
        {text::EncodeSet::special_query, "a%20%22%23%3C%3E%27?^`{}/:;=@[\\]|%%01%7F%C3%A9"},
        {text::EncodeSet::path, "a%20%22%23%3C%3E'%3F%5E%60%7B%7D/:;=@[\\]|%%01%7F%C3%A9"},
        {text::EncodeSet::userinfo, "a%20%22%23%3C%3E'%3F%5E%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C%%01%7F%C3%A9"},
    };
    for (const auto& c : cases) {
        // Shows the set as its number when a check fails.
        SCOPED_TRACE(static_cast<int>(c.set));
        EXPECT_EQ(text::percent_encode(in, c.set), c.out);
        // The text already in the target must survive, which shows that this variant appends.
        std::string appended = "x";
        text::percent_encode_into(appended, in, c.set);
        EXPECT_EQ(appended, "x" + c.out);
    }
    // NUL is checked separately, because the plain literal above would end at it.
    EXPECT_EQ(text::percent_encode("\0"s, text::EncodeSet::c0_control), "%00");
}

// ---- path segments -------------------------------------------------------------------------------

struct PathCase {
    const char* name;
    std::string in;
    // Chooses the rules: a special path treats a backslash as a slash and turns an empty path into
    // "/", while the other kind leaves both alone.
    bool special;
    std::string out;
};

class PathNormalise : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathNormalise, DotSegmentsResolvedAndSegmentsEncoded) {
    const PathCase& c = GetParam();
    EXPECT_EQ(text::normalise_path(c.in, c.special), c.out);
}

// Dot segments are recognised in encoded form too: in "/a/b/.%2E/%2e./d" the first pair removes b,
// the second removes a, and "/d" is left. A dot segment at the end leaves a trailing slash, and
// going above the root stops there. An encoded slash does not separate, so in "/a%2Fb/.." the two
// dots remove "a%2Fb" as a whole.
INSTANTIATE_TEST_SUITE_P(
    Text, PathNormalise,
    ::testing::Values(
        PathCase{"empty_special", "", true, "/"}, PathCase{"empty_opaque", "", false, ""},
        PathCase{"root", "/", true, "/"}, PathCase{"single_dot", "/a/./b", true, "/a/b"},
        PathCase{"single_dot_last", "/a/.", true, "/a/"}, PathCase{"double_dot", "/a/../b", true, "/b"},
        PathCase{"double_dot_last", "/a/b/..", true, "/a/"}, PathCase{"double_dot_above_root", "/../../a", true, "/a"},
        PathCase{"only_double_dot", "/..", false, "/"}, PathCase{"encoded_dots", "/a/%2e/b/%2E%2e/c", true, "/a/c"},
        PathCase{"half_encoded_double_dots", "/a/b/.%2E/%2e./d", true, "/d"},
        PathCase{"dots_within_a_name", "/..a/a../.../", true, "/..a/a../.../"},
        PathCase{"empty_segments_kept", "/a//b/", true, "/a//b/"},
        PathCase{"encoded_slash_stays_in_segment", "/a%2Fb/..", true, "/"},
        PathCase{"encoded_slash_not_a_separator", "/a%2F..%2Fb", true, "/a%2F..%2Fb"},
        PathCase{"backslash_special", "/a\\..\\b", true, "/b"}, PathCase{"backslash_opaque", "/a\\b", false, "/a\\b"},
        PathCase{"segments_encoded", "/a b/\xC3\xA9/{x}?", true, "/a%20b/%C3%A9/%7Bx%7D%3F"},
        PathCase{"percent_kept", "/100%/%zz", true, "/100%/%zz"}),
    case_name<PathCase>);

// ---- the type texts ------------------------------------------------------------------------------

TEST(ValueText, DescribesEachKindOfValue) {
    struct Case {
        nlohmann::json value;
        std::string description;
    };
    // The number cases fix the border between the kinds: the largest unsigned 64-bit value is
    // still an integer, and 5.0 keeps its ".0", so it cannot be mistaken for the integer 5. Quotes
    // inside a string are escaped.
    const Case cases[] = {
        {nullptr, "null"},
        {true, "boolean `true`"},
        {-3, "integer `-3`"},
        {18446744073709551615ull, "integer `18446744073709551615`"},
        {2.5, "floating point `2.5`"},
        {5.0, "floating point `5.0`"},
        {1e20, "floating point `1e+20`"},
        {"x", "string \"x\""},
        {"a\"b", "string \"a\\\"b\""},
        {"\xFF", "string \"" + R + "\""},  // never throws on ill-formed text
        {nlohmann::json::array(), "sequence"},
        {nlohmann::json::object(), "map"},
    };
    // Failure output names the kind of value instead of dumping it, because dump() throws on the
    // ill-formed string.
    for (const auto& c : cases) EXPECT_EQ(text::describe_value(c.value), c.description) << c.value.type_name();
    // Both wrappers put the description of the value before the expectation; only their opening
    // words differ.
    EXPECT_EQ(text::invalid_type(5, "a string"), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(text::invalid_value(nlohmann::json::object(), "map with a single key"),
              "invalid value: map, expected map with a single key");
}

}  // namespace
