/*
 * Turns built front-end files into compressed assets plus the script hashes that a content
 * security policy needs. pack_folder() and pack_fallback() both gather (path, bytes) pairs for
 * pack_files(), which compresses each file and hashes scripts from the uncompressed bytes. Hashes
 * of .js files apply to all pages, while those of inline scripts are kept under their own page.
 * table_view() then exposes the result as an AssetTable without copying the compressed data.
 */
#include "shell/asset_pack.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace shell {

namespace {

// The word must be in lower case, since only the text is folded. `at` must not exceed text.size(),
// or the subtraction would wrap around.
bool iequals_prefix(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    return true;
}

std::size_t ifind(std::string_view text, std::string_view word, std::size_t from) {
    for (std::size_t i = from; i + word.size() <= text.size(); ++i)
        if (iequals_prefix(text, i, word)) return i;
    return std::string_view::npos;
}

// Whether the attribute list of a start tag names a src attribute.
bool has_src_attribute(std::string_view attrs) {
    for (std::size_t i = ifind(attrs, "src", 0); i != std::string_view::npos; i = ifind(attrs, "src", i + 1)) {
        // The name must stand alone: "data-src" fails here because a hyphen comes before it, and
        // "srcset" fails the end test below. "src = x" passes, as white space before the equals
        // sign is skipped.
        bool starts = i == 0 || std::isspace(static_cast<unsigned char>(attrs[i - 1]));
        std::size_t j = i + 3;
        while (j < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[j]))) ++j;
        bool ends = j == attrs.size() || attrs[j] == '=' || attrs[j] == '/' || attrs[j] == '>';
        if (starts && ends) return true;
    }
    return false;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const char* fallback_page =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n"
    "<script>document.documentElement.dataset.fallback = \"1\";</script>\n"
    "<meta charset=\"UTF-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
    "<title>Corvane Pelmora</title>\n</head>\n<body>\n<div id=\"root\">\n"
    "<h1>Corvane Pelmora</h1>\n"
    "<p>The page was not built. Run <code>npm run build</code> in <code>web/</code> and build the program "
    "again.</p>\n</div>\n</body>\n</html>\n";

}  // namespace

std::string brotli_compress(std::string_view data, int quality) {
    // Sized for the worst case first; the encoder then sets `size` to the real length and the rest
    // is cut off.
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

std::string script_hash(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // Base64 turns each 3 bytes into 4 characters: 32 digest bytes need 4 * 11 = 44, plus one for
    // the terminating zero. The returned n leaves that zero out.
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Scans for start tags without regard to case. In "<script>a</script>" the tag ends at 7 and the
// closing tag starts at 9, so the text is "a" and the search resumes at 17. The text is kept byte
// for byte, white space included, because a browser hashes exactly that. An unfinished tag or a
// script that is never closed ends the scan.
std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = ifind(html, "<script", pos)) != std::string_view::npos) {
        std::size_t after = pos + 7;
        // Rejects longer names such as "<scripts>", where another letter follows the word.
        if (after < html.size() && !std::isspace(static_cast<unsigned char>(html[after])) && html[after] != '>') {
            pos = after;
            continue;
        }
        std::size_t tag_end = html.find('>', after);
        if (tag_end == std::string_view::npos) break;
        std::size_t close = ifind(html, "</script", tag_end + 1);
        if (close == std::string_view::npos) break;
        if (!has_src_attribute(html.substr(after, tag_end - after)))
            out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close + 8;
    }
    return out;
}

PackedAssets pack_files(const std::vector<std::pair<std::string, std::string>>& files, int quality) {
    PackedAssets packed;
    for (const auto& [path, bytes] : files) {
        packed.assets.push_back(PackedAsset{path, brotli_compress(bytes, quality)});
        if (ends_with(path, ".js")) packed.global_hashes.push_back(script_hash(bytes));
        if (ends_with(path, ".html")) {
            std::vector<std::string> hashes;
            for (const auto& s : inline_scripts(bytes)) hashes.push_back(script_hash(s));
            // A page without inline scripts gets no entry, so a lookup finds just the global
            // hashes for it.
            if (!hashes.empty()) packed.page_hashes[path] = std::move(hashes);
        }
    }
    // AssetTable::find() does a binary search, so the order by path is required and not cosmetic.
    std::sort(packed.assets.begin(), packed.assets.end(),
              [](const PackedAsset& a, const PackedAsset& b) { return a.path < b.path; });
    return packed;
}

PackedAssets pack_folder(const std::filesystem::path& dir, int quality) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        // Paths become absolute within the site, with forward slashes: dist/js/a.js below dist is
        // stored as "/js/a.js".
        files.emplace_back("/" + e.path().lexically_relative(dir).generic_string(), read_file(e.path()));
    }
    // A stable order keeps the hash list, and so the policy text, the same from build to build.
    std::sort(files.begin(), files.end());
    return pack_files(files, quality);
}

PackedAssets pack_fallback() { return pack_files({{"/index.html", fallback_page}}); }

AssetTable table_view(const PackedAssets& packed) {
    // Entries are added in the order of packed.assets, so the sorting done by pack_files() carries
    // over to the table.
    AssetTable t;
    for (const auto& a : packed.assets)
        t.entries.push_back(
            AssetEntry{a.path, {reinterpret_cast<const std::uint8_t*>(a.compressed.data()), a.compressed.size()}});
    for (const auto& h : packed.global_hashes) t.global_hashes.push_back(h);
    for (const auto& [page, hashes] : packed.page_hashes) {
        PageHashes ph{page, {}};
        for (const auto& h : hashes) ph.hashes.push_back(h);
        t.page_hashes.push_back(std::move(ph));
    }
    return t;
}

}  // namespace shell
