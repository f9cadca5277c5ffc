#pragma once
// The per-user data folder under the application identifier.
#include <filesystem>

namespace platform {

inline constexpr const char* app_identifier = "com.corvane.pelmora";

// $XDG_DATA_HOME/com.corvane.pelmora, or ~/.local/share/com.corvane.pelmora. Not created here.
std::filesystem::path user_data_dir();

}  // namespace platform
