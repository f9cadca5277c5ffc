#pragma once
// The per-user data folder under the application identifier.
#include <filesystem>

namespace platform {

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>. Not created here.
std::filesystem::path user_data_dir();

}  // namespace platform
