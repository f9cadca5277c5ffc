#pragma once
// The page's quick loop for its developers: a build configured with -DCORVANE_DEV_PAGE=ON serves
// the page from the folder named by CORVANE_DEV_PAGE_DIR (a page build folder, such as the one
// `npm run build -- --watch` keeps writing) instead of the embedded one, read again on every page
// load, so an edit shows after a reload (F5). Every other build ignores the variable, and the
// page keeps its own origin either way: nothing is loaded from anywhere else.
#include "shell/asset_pack.hpp"
#include "shell/assets.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace shell {

class DevPage {
public:
    // Null unless this build has the switch and the variable names a folder holding index.html;
    // a variable that names anything else is refused with a log line.
    static std::unique_ptr<DevPage> from_environment();
    explicit DevPage(std::filesystem::path dir);

    // Serves `request_path` as serve_asset does, from the folder as it is now: the folder is
    // read again whenever a page (an .html file, or an address answered with one) is asked for.
    std::expected<AssetResponse, std::string> serve(std::string_view request_path, std::string_view csp);

private:
    std::filesystem::path dir_;
    std::mutex mutex_;
    std::unique_ptr<PackedAssets> packed_;
    AssetTable table_;
};

// Whether this build has the switch at all.
bool dev_page_built();

}  // namespace shell
