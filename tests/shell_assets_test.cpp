// The asset protocol's rules on a small fixture site, packed the way the build packs the page.
#include "shell/asset_pack.hpp"
#include "shell/assets.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Packs a small site into compressed entries and checks what each request gets back: which file,
// with which content type and which content security policy. The fixture packs the site once and
// shares the result among its tests, which only read it. Script hashes tie the two halves
// together: they are taken while packing or from a page's inline scripts, and are added to the
// policy when HTML is served. The remaining tests call the packing and policy functions directly
// with small inputs.
const std::filesystem::path site = std::filesystem::path(CORVANE_FIXTURES_DIR) / "asset_site";

using testing_support::read_file;

class ShellAssets : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The table is a view made from the packed data, so it is built second and deleted first.
        packed_ = new shell::PackedAssets(shell::pack_folder(site));
        table_ = new shell::AssetTable(shell::table_view(*packed_));
    }
    static void TearDownTestSuite() {
        delete table_;
        delete packed_;
    }
    static shell::PackedAssets* packed_;
    static shell::AssetTable* table_;
};
shell::PackedAssets* ShellAssets::packed_ = nullptr;
shell::AssetTable* ShellAssets::table_ = nullptr;

// script-src stands in the middle on purpose: hashes simply appended to the end would land in
// style-src and fail the comparison.
constexpr const char* policy = "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'self'";

TEST_F(ShellAssets, EveryFileIsOneBrotliStreamOfItsBytes) {
    ASSERT_EQ(table_->entries.size(), 11u);
    for (const auto& e : table_->entries) {
        auto body = shell::brotli_decompress(e.compressed);
        ASSERT_TRUE(body) << e.path;
        // The leading "/" is removed because joining a path with an absolute one discards the left
        // side, and the file would be sought outside the site.
        EXPECT_EQ(*body, read_file(site / std::string(e.path.substr(1)))) << e.path;
    }
}

TEST_F(ShellAssets, RequestsResolveByTheFallbackChain) {
    struct Case {
        const char* request;
        const char* served;
        const char* type;
    };
    // An exact file wins; otherwise "/about" finds about.html and "/docs" finds docs/index.html,
    // with or without a trailing slash. What is still unmatched gets the root page, even a missing
    // ".js" file, so the page's own routes load. Percent-encoding is decoded first: "%2D" matches
    // the "-" in the file name.
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/about", "/about.html", "text/html"},
        {"/about/", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/kessop", "/index.html", "text/html"},
        {"/history/gen-1/detail", "/index.html", "text/html"},
        {"/docs/monacoeditorwork/json.worker.bundle.js", "/index.html", "text/html"},
        {"/assets/index-a1b2c3d4.js", "/assets/index-a1b2c3d4.js", "text/javascript"},
        {"/assets/worker.js", "/assets/worker.js", "text/javascript"},
        {"/assets/index-a1b2c3d4.css", "/assets/index-a1b2c3d4.css", "text/css"},
        {"/assets/codicon.ttf", "/assets/codicon.ttf", "application/font-sfnt"},
        {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
        {"/favicons/favicon-16.png", "/favicons/favicon-16.png", "image/png"},
        {"/assets/logo.png.js", "/assets/logo.png.js", "image/png"},  // the signature wins
        {"/LICENSE", "/LICENSE", "application/octet-stream"},
        {"/assets/index%2Da1b2c3d4.css", "/assets/index-a1b2c3d4.css", "text/css"},
        {"/../index.html", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        auto r = shell::serve_asset(*table_, c.request, policy);
        ASSERT_TRUE(r) << c.request << ": " << r.error();
        EXPECT_EQ(r->path, c.served) << c.request;
        EXPECT_EQ(r->content_type, c.type) << c.request;
        // Only HTML answers carry a policy; scripts, styles and images have none.
        EXPECT_EQ(r->csp.has_value(), std::string_view(c.served).ends_with(".html")) << c.request;
    }
}

TEST_F(ShellAssets, HtmlCarriesThePolicyWithGlobalThenPageHashes) {
    // Must equal the text of the fixture page's inline script exactly, as one different blank
    // changes the hash.
    const std::string inline_hash = shell::script_hash("window.bootstrapped = true;");
    auto r = shell::serve_asset(*table_, "/", policy);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->csp);
    // Rebuilds the policy by hand: each hash follows a blank inside script-src, first those shared
    // by all pages, then the page's own, and style-src comes after them.
    std::string expected = "default-src 'self'; script-src 'self' 'unsafe-eval'";
    for (const auto& h : packed_->global_hashes) expected += " " + h;
    expected += " " + inline_hash + "; style-src 'self'";
    EXPECT_EQ(*r->csp, expected);
    EXPECT_EQ(packed_->global_hashes.size(), 3u);  // one per ".js" file, sorted by path
    EXPECT_EQ(packed_->global_hashes[0], shell::script_hash(read_file(site / "assets/index-a1b2c3d4.js")));

    // A page without inline scripts gets only the global hashes.
    auto docs = shell::serve_asset(*table_, "/docs", policy);
    ASSERT_TRUE(docs && docs->csp);
    EXPECT_EQ(docs->csp->find(inline_hash), std::string::npos);
}

TEST(ShellAssetPack, InlineScriptsAreThoseWithoutSrc) {
    struct Case {
        const char* html;
        std::vector<std::string> scripts;
    };
    // Only a real src attribute rules a script out, so "data-src" does not count. Tag names match
    // in any case but as whole words, which excludes "<scripts>". Blanks and newlines are kept
    // because the hash covers the exact text, and a script without an end tag is ignored.
    const Case cases[] = {
        {"<script>a()</script>", {"a()"}},
        {"<SCRIPT type=\"text/javascript\">b()</Script>", {"b()"}},
        {"<script src=\"x.js\"></script><script>c()</script>", {"c()"}},
        {"<script type=\"module\" crossorigin src=\"./m.js\"></script>", {}},
        {"<script data-src=\"x\">d()</script>", {"d()"}},
        {"<scripts>no</scripts>", {}},
        {"<script>\n  multi\n  line\n</script>", {"\n  multi\n  line\n"}},
        {"<script>unterminated", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::inline_scripts(c.html), c.scripts) << c.html;
}

// The single quotes belong to the result, since a policy expects them around a hash and the text
// is inserted as it is.
TEST(ShellAssetPack, ScriptHashIsBase64Sha256InQuotes) {
    // printf 'abc' | openssl dgst -sha256 -binary | base64
    EXPECT_EQ(shell::script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(ShellAssetPack, FallbackPageSaysThePageWasNotBuilt) {
    auto packed = shell::pack_fallback();
    auto table = shell::table_view(packed);
    // An arbitrary path still reaches the fallback page, and the policy passed in has no hash, so
    // the one found below was added while serving.
    auto r = shell::serve_asset(table, "/kessop", "script-src 'self'");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("The page was not built"), std::string::npos);
    ASSERT_TRUE(r->csp);
    EXPECT_NE(r->csp->find("'sha256-"), std::string::npos);
}

TEST(ShellAssetPack, EmptyTableAndCorruptAssetsFail) {
    shell::AssetTable empty;
    // With no entries there is not even a root page to fall back on, so the result is an error.
    EXPECT_FALSE(shell::serve_asset(empty, "/", ""));
    const std::uint8_t junk[] = {0xff, 0xff, 0xff, 0xff};
    shell::AssetTable bad;
    // The entry is found, but its bytes do not decompress; that must be an error and not a damaged
    // page.
    bad.entries.push_back(shell::AssetEntry{"/index.html", junk});
    EXPECT_FALSE(shell::serve_asset(bad, "/", ""));
}

TEST(ShellAssetPack, PolicyWithoutScriptSrcGainsOne) {
    std::vector<std::string_view> hashes = {"'sha256-x'"};
    EXPECT_EQ(shell::policy_with_hashes("default-src 'self'", hashes), "default-src 'self'; script-src 'sha256-x'");
    // The directive is matched by its full name: "script-src-elem" begins with the same letters
    // and has to stay unchanged.
    EXPECT_EQ(shell::policy_with_hashes("script-src-elem 'self'; script-src 'self'", hashes),
              "script-src-elem 'self'; script-src 'self' 'sha256-x'");
}

}  // namespace
