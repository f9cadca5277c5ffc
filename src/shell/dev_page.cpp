/*
 * Answers page requests from a folder on disk, packed in memory and served through the same
 * serve_asset() as the embedded table. from_environment() decides whether a DevPage exists at all.
 * serve() holds its lock from the possible reread to the finished answer, so the table cannot be
 * swapped under a request.
 */
#include "shell/dev_page.hpp"

#include "logs/log.hpp"

#include <cstdlib>
#include <system_error>

namespace shell {

namespace {

// Goes by the ending alone, case included: "/app.js" reuses the last pack, while "/index.html" and
// "/settings" cause a reread.
bool is_subresource(std::string_view path) {
    for (std::string_view ext : {".js", ".css", ".woff", ".woff2", ".png", ".svg", ".ico", ".json", ".map"})
        if (path.ends_with(ext)) return true;
    return false;
}

}  // namespace

bool dev_page_built() {
#ifdef CORVANE_DEV_PAGE
    return true;
#else
    return false;
#endif
}

std::unique_ptr<DevPage> DevPage::from_environment() {
    const char* dir = std::getenv("CORVANE_DEV_PAGE_DIR");
    if (!dir || !*dir) return nullptr;
    if (!dev_page_built()) {
        logs::app().warn("CORVANE_DEV_PAGE_DIR is ignored: this build has no development switch");
        return nullptr;
    }
    std::error_code ec;
    const auto path = std::filesystem::canonical(dir, ec);
    if (ec || !std::filesystem::is_regular_file(path / "index.html", ec)) {
        logs::app().warn("CORVANE_DEV_PAGE_DIR refused: {} is not a page build folder (no index.html)", dir);
        return nullptr;
    }
    logs::app().info("serving the page from {} (development switch)", path.string());
    return std::make_unique<DevPage>(path);
}

DevPage::DevPage(std::filesystem::path dir) : dir_(std::move(dir)) {}

std::expected<AssetResponse, std::string> DevPage::serve(std::string_view request_path, std::string_view csp) {
    std::lock_guard lock(mutex_);
    // A request for a script or a style reuses the folder as read for its page, so one load sees
    // one build even while the watcher writes the next.
    if (!packed_ || !is_subresource(request_path)) {
        try {
            auto fresh = std::make_unique<PackedAssets>(pack_folder(dir_, 1));
            // AssetEntry holds only views, so table_ is replaced before the old pack is freed;
            // moving the pointer leaves the new pack at its address.
            table_ = table_view(*fresh);
            packed_ = std::move(fresh);
        } catch (const std::exception& e) {
            // Only the first read has nothing to fall back on.
            if (!packed_) return std::unexpected(std::string("page folder unreadable: ") + e.what());
            logs::app().warn("page folder unreadable, serving the last read: {}", e.what());
        }
    }
    return serve_asset(table_, request_path, csp);
}

}  // namespace shell
