/*
 * Answers requests for front-end files from a table of brotli-compressed assets. serve_asset()
 * normalises the requested path, looks it up with a few fallbacks, decompresses the entry and
 * derives the content type from the bytes and the stored path. For HTML pages it also extends the
 * given content security policy with the script hashes recorded for that page. Failures come back
 * as error texts.
 */
#include "shell/assets.hpp"

#include "logs/log.hpp"
#include "text/percent.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace shell {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with_bytes(std::string_view content, std::string_view sig) {
    return content.size() >= sig.size() && content.substr(0, sig.size()) == sig;
}

}  // namespace

const AssetEntry* AssetTable::find(std::string_view path) const {
    // Needs entries sorted by path. The search yields the first entry not less than the path,
    // which may be a different one, hence the equality test.
    auto it = std::lower_bound(entries.begin(), entries.end(), path,
                               [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    return it != entries.end() && it->path == path ? &*it : nullptr;
}

// Global hashes come first, then those of the given page. The views point into the table's data
// and must not outlive it.
std::vector<std::string_view> AssetTable::script_hashes(std::string_view page) const {
    std::vector<std::string_view> out(global_hashes.begin(), global_hashes.end());
    for (const auto& ph : page_hashes)
        if (ph.page == page) out.insert(out.end(), ph.hashes.begin(), ph.hashes.end());
    return out;
}

std::string content_type_for(std::string_view path, std::string_view content) {
    // Signatures are tried before extensions, so the content wins over a misleading name. Those
    // that contain zero bytes need an explicit length, as a plain literal would end at the first
    // zero.
    static const std::array<std::pair<std::string_view, const char*>, 6> signatures = {{
        {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
        {std::string_view("\0\0\1\0", 4), "image/vnd.microsoft.icon"},
        {std::string_view("\0\1\0\0", 4), "application/font-sfnt"},
        {"OTTO", "application/font-sfnt"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
    }};
    for (const auto& [sig, type] : signatures)
        if (starts_with_bytes(content, sig)) return type;
    static const std::array<std::pair<std::string_view, const char*>, 13> extensions = {{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/vnd.microsoft.icon"},
        {".ttf", "application/font-sfnt"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
        {".webmanifest", "application/manifest+json"},
    }};
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The comparison is case-sensitive: "a.html" is text/html, but "A.HTML" falls through to the
    // generic type.
    for (const auto& [ext, type] : extensions)
        if (ends_with(name, ext)) return type;
    return "application/octet-stream";
}

// Copies the policy directive by directive and appends the hashes to the first script-src.
// "default-src 'self'; script-src 'self'" with one hash H becomes "default-src 'self'; script-src
// 'self' H". The other directives keep their text and order.
std::string policy_with_hashes(std::string_view csp, const std::vector<std::string_view>& hashes) {
    std::string out;
    bool found = false;
    std::size_t start = 0;
    while (start <= csp.size()) {
        std::size_t end = csp.find(';', start);
        if (end == std::string_view::npos) end = csp.size();
        std::string_view directive = csp.substr(start, end - start);
        out.append(directive);
        std::string_view trimmed = directive;
        while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
        // The space in the prefix matters: without it "script-src-elem" would match as well.
        if (!found && (trimmed == "script-src" || trimmed.starts_with("script-src "))) {
            found = true;
            for (auto h : hashes) out.append(" ").append(h);
        }
        if (end == csp.size()) break;
        out.push_back(';');
        start = end + 1;
    }
    // No script-src was present, so one is added at the end. Without hashes the policy stays as it
    // was.
    if (!found && !hashes.empty()) {
        out.append(out.empty() ? "script-src" : "; script-src");
        for (auto h : hashes) out.append(" ").append(h);
    }
    return out;
}

std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> data) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!st) return std::unexpected("brotli: out of memory");
    std::string out;
    std::array<std::uint8_t, 65536> buf;
    std::size_t avail_in = data.size();
    const std::uint8_t* next_in = data.data();
    // Each round decodes up to 64 KiB into the buffer and appends what was produced. The one
    // outcome that loops again is a full output buffer, so a 150000-byte asset takes at least
    // three rounds.
    for (;;) {
        std::size_t avail_out = buf.size();
        std::uint8_t* next_out = buf.data();
        auto r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
        if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
        if (r == BROTLI_DECODER_RESULT_ERROR)
            return std::unexpected(std::string("brotli: ") +
                                   BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st.get())));
        // All the input was supplied at the start, so a request for more means that the stream is
        // cut short.
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::unexpected("brotli: truncated asset");
    }
}

std::expected<AssetResponse, std::string> serve_asset(const AssetTable& table, std::string_view request_path,
                                                      std::string_view csp) {
    std::string path = text::percent_decode(request_path);
    // One trailing slash is dropped: "/docs/" becomes "/docs", and "/" becomes empty and then
    // "/index.html".
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) path = "index.html";
    if (path.front() != '/') path.insert(path.begin(), '/');

    const AssetEntry* entry = table.find(path);
    // For "/docs" the order is "/docs", "/docs.html", "/docs/index.html", "/index.html". The last
    // one answers unknown paths with the start page, so the error below occurs only when the table
    // lacks that page too.
    for (const std::string& candidate : {path + ".html", path + "/index.html", std::string("/index.html")}) {
        if (entry) break;
        entry = table.find(candidate);
    }
    if (!entry) return std::unexpected("asset not found: " + path);
    if (entry->path != path) logs::app().debug("asset {} not found, answering with {}", path, entry->path);

    auto body = brotli_decompress(entry->compressed);
    if (!body) return std::unexpected(body.error());
    AssetResponse r;
    r.path = std::string(entry->path);
    // The type follows the entry actually served, not the requested path. It is worked out before
    // the body is moved away, because it inspects the body's first bytes.
    r.content_type = content_type_for(entry->path, *body);
    r.body = std::move(*body);
    if (ends_with(entry->path, ".html")) r.csp = policy_with_hashes(csp, table.script_hashes(entry->path));
    return r;
}

}  // namespace shell
