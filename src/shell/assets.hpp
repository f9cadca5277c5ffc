#pragma once
// The embedded page: a table of brotli-compressed files with the script hashes the page's security
// policy needs, and the rules by which the app-asset protocol answers a request from it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

struct AssetEntry {
    std::string_view path;  // below the front-end folder, with a leading "/"
    std::span<const std::uint8_t> compressed;
};

struct PageHashes {
    std::string_view page;
    std::vector<std::string_view> hashes;
};

struct AssetTable {
    std::vector<AssetEntry> entries;              // sorted by path
    std::vector<std::string_view> global_hashes;  // one per script asset, "'sha256-…'"
    std::vector<PageHashes> page_hashes;          // inline scripts of the pages

    const AssetEntry* find(std::string_view path) const;
    // The global hashes first, then the page's own.
    std::vector<std::string_view> script_hashes(std::string_view page) const;
};

struct AssetResponse {
    std::string path;  // the asset that answered
    std::string content_type;
    std::string body;
    std::optional<std::string> csp;  // the Content-Security-Policy header, on ".html"
};

// `request_path` is the URL's path. Addresses naming no asset are answered with the entry page.
std::expected<AssetResponse, std::string> serve_asset(const AssetTable& table, std::string_view request_path,
                                                      std::string_view csp);

// By signature where the content has one, else by extension.
std::string content_type_for(std::string_view path, std::string_view content);
// Appends the hashes to the policy's script-src directive.
std::string policy_with_hashes(std::string_view csp, const std::vector<std::string_view>& hashes);
std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> data);

// The embedded table of this build (generated from the front end's build folder).
const AssetTable& embedded_assets();

}  // namespace shell
