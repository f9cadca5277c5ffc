#pragma once
// The page's own scheme: the embedded assets served to the web view with their content type and
// the content security policy.
#include "config/app_config.hpp"

#include <webkit2/webkit2.h>

namespace shell::gtk {

// Registers the asset scheme on `web` as secure and CORS-enabled. `context` outlives `web`.
void register_asset_scheme(WebKitWebContext* web, const config::AppContext& context);

// Whether the page comes from a development folder (shell/dev_page.hpp) instead of the build.
bool dev_page_active();

}  // namespace shell::gtk
