// The shared text code on any bytes: the lossy decoder always writes well-formed text and leaves
// well-formed text alone, the validator and the first bad byte agree with it, a cut never splits
// a unit, an encoded text holds no byte of its set, and a normalised path normalises to itself.
#include "fuzz/fuzz.hpp"
#include "text/percent.hpp"
#include "text/url_path.hpp"
#include "text/utf8.hpp"

// Checks the text functions against each other on one input, so no expected results are stored.
// The lossy decoder, the validator and the search for the first bad byte must agree, and a walk
// over the units gives the count used to test cutting. Percent encoding and path normalising are
// then tried on the same bytes.
std::vector<std::string> fuzz_dictionary() {
    return {"%",
            "%2e",
            "%2E%2e",
            "%2F",
            "/",
            "\\",
            "..",
            ".",
            "+",
            "%00",
            "%FF",
            "%E2%82",
            "\xE2\x82",
            "\xED\xA0\x80",
            "\xC0\xAF",
            "\xF4\x90\x80\x80",
            "\xF0\x9F\x98\x80",
            "\xEF\xBF\xBD",
            "\xC3\xA9",
            "\xFF"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view s(reinterpret_cast<const char*>(data), size);

    const std::string lossy = text::utf8_lossy(s);
    const bool valid = text::valid_utf8(s);
    FUZZ_CHECK(text::valid_utf8(lossy));
    // Replacing a bad byte changes the text, so the strings are equal exactly when the input was
    // well formed.
    FUZZ_CHECK(valid == (lossy == s));
    const auto bad = text::first_invalid_utf8(s);
    FUZZ_CHECK(bad.has_value() == !valid);
    if (bad) {
        FUZZ_CHECK(text::valid_utf8(s.substr(0, *bad)));
        FUZZ_CHECK(!text::decode_utf8_at(s, *bad).valid);
    }
    std::size_t pos = 0, units = 0, replaced = 0;
    while (pos < s.size()) {
        const text::Utf8Unit u = text::decode_utf8_at(s, pos);
        // A length of at least 1 keeps the walk moving, and the last condition keeps it inside the
        // input.
        FUZZ_CHECK(u.length >= 1 && u.length <= 4 && pos + u.length <= s.size());
        replaced += !u.valid;
        pos += u.length;
        ++units;
    }
    FUZZ_CHECK(pos == s.size());
    if (valid) FUZZ_CHECK(replaced == 0);
    // Invalid units count too: of 5 units, the first 2 are taken.
    const std::string_view cut = text::first_code_points(s, units / 2);
    FUZZ_CHECK(lossy.starts_with(text::utf8_lossy(cut)));
    FUZZ_CHECK(text::first_code_points(s, units) == s);

    for (auto set : {text::EncodeSet::c0_control, text::EncodeSet::fragment, text::EncodeSet::query,
                     text::EncodeSet::special_query, text::EncodeSet::path, text::EncodeSet::userinfo}) {
        const std::string encoded = text::percent_encode(s, set);
        for (char c : encoded) FUZZ_CHECK(!text::in_encode_set(static_cast<unsigned char>(c), set));
        // The encoder leaves a percent sign alone, so an input of %41 would decode to A; the round
        // trip holds only without one.
        if (s.find('%') == std::string_view::npos) FUZZ_CHECK(text::percent_decode(encoded) == s);
    }
    FUZZ_CHECK(text::valid_utf8(text::form_decode(s)));

    if (s.empty() || s.front() == '/') {
        for (bool special : {true, false}) {
            const std::string path = text::normalise_path(s, special);
            FUZZ_CHECK(text::normalise_path(path, special) == path);
            // Only a non-special path may stay empty; a special one begins with a slash even for
            // empty input.
            FUZZ_CHECK(path.empty() ? !special : path.front() == '/');
            for (char c : path) FUZZ_CHECK(!text::in_encode_set(static_cast<unsigned char>(c), text::EncodeSet::path));
        }
    }
    return 0;
}
