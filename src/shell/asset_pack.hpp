#pragma once
// Turning the front end's build folder into asset-table contents. Used by the build-time asset
// tool and by tests that build a table from a fixture folder.
#include "shell/assets.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct PackedAsset {
    std::string path;        // "/index.html"
    std::string compressed;  // one brotli stream
};

struct PackedAssets {
    std::vector<PackedAsset> assets;  // sorted by path
    std::vector<std::string> global_hashes;
    std::map<std::string, std::vector<std::string>> page_hashes;
};

std::string brotli_compress(std::string_view data, int quality = 9);
// "'sha256-" + base64 of the digest + "'"
std::string script_hash(std::string_view bytes);
// The texts of the page's inline scripts (script elements without a src attribute), in order.
std::vector<std::string> inline_scripts(std::string_view html);

// Every regular file below `dir`; throws std::runtime_error when a file cannot be read.
PackedAssets pack_folder(const std::filesystem::path& dir, int quality = 9);
// The page shown when the front end was not built.
PackedAssets pack_fallback();
// The contents of files given as (path, bytes).
PackedAssets pack_files(const std::vector<std::pair<std::string, std::string>>& files, int quality = 9);

// A table whose views point into `packed` (which must outlive it).
AssetTable table_view(const PackedAssets& packed);

}  // namespace shell
