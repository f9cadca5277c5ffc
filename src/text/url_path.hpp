#pragma once
// The one normaliser of hierarchical URL paths.
#include <string>
#include <string_view>

namespace text {

// `path` ("/" first, or empty) as URL readers write it: "." and ".." segments (also spelt with
// %2e) resolved, never above the root; a dot segment at the end leaves an empty last segment;
// each segment encoded with the path set. A special URL (http, file, ...) also splits at '\' and
// has "/" for an empty path. An encoded slash (%2F) stays inside its segment.
std::string normalise_path(std::string_view path, bool special);

}  // namespace text
