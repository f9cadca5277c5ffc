// The app-asset protocol: any request path is answered with a file of the table, or refused;
// compressed streams and pages of any bytes are read without harm.
#include "fuzz/fuzz.hpp"
#include "shell/asset_pack.hpp"
#include "shell/assets.hpp"

#include <span>

std::vector<std::string> fuzz_dictionary() {
    return {"/",       "..",  "%2e",   "%2f",      "%00",       "index.html",
            "assets/", ".js", ".html", "<script>", "</script>", "<script src=x>",
            "<!--",    "-->", "?",     "#",        "\\"};
}

namespace {

const shell::AssetTable& table() {
    static const auto* packed = new shell::PackedAssets(shell::pack_folder(CORVANE_FIXTURES_DIR "/asset_site"));
    static const auto* t = new shell::AssetTable(shell::table_view(*packed));
    return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto r = shell::serve_asset(table(), text, "script-src 'self'")) {
        FUZZ_CHECK(table().find(r->path) != nullptr);
        FUZZ_CHECK(r->csp.has_value() == r->path.ends_with(".html"));
    }
    (void)shell::brotli_decompress(std::span(data, size));
    (void)shell::inline_scripts(text);
    (void)shell::content_type_for(text, text);
    return 0;
}
