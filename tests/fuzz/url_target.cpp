// The URL reader and the deep-link parser: any text; a URL that reads writes a text that reads
// back to itself, and form values are always well-formed UTF-8.
#include "deep_link/dispatch.hpp"
#include "deep_link/url.hpp"
#include "fuzz/fuzz.hpp"
#include "text/utf8.hpp"

// Pieces that can be spliced in whole: schemes, deep-link parts, host and drive spellings, and dot
// segments written both plainly and percent-encoded.
std::vector<std::string> fuzz_dictionary() {
    return {"corvane://",
            "run?",
            "auth-callback?code=",
            "downloadUrl=",
            "generationId=",
            "&",
            "=",
            "%",
            "%2e",
            "%2E%2e",
            "..",
            "./",
            "/",
            "\\",
            "file:",
            "file:///",
            "//",
            "http://",
            "https://",
            "@",
            ":",
            "[::1]",
            "[",
            "]",
            "0x",
            "0",
            ".",
            "#",
            "?",
            "C:",
            "C|",
            "localhost",
            "%41",
            "%zz",
            "+",
            "\t"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The view covers exactly size bytes, with no terminator and possibly none at all, so embedded
    // zero bytes reach both parsers.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto url = deep_link::parse_url(text)) {
        const std::string href = url->href();
        auto again = deep_link::parse_url(href);
        // Comes before the dereference below: what href() wrote has to parse again and give the
        // same text, so one pass reaches the final form.
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->href() == href);
        if (url->query)
            for (const auto& [k, v] : deep_link::parse_form(*url->query))
                FUZZ_CHECK(text::valid_utf8(k) && text::valid_utf8(v));
    }
    // Runs on the raw input whether or not parse_url took it; the results are dropped, as the
    // calls themselves are what is exercised.
    if (auto link = deep_link::parse_deep_link_url(text)) {
        (void)deep_link::pickup_params(*link);
        (void)deep_link::collect_db_hint(link->params);
    }
    return 0;
}
