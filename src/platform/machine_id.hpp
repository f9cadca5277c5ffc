#pragma once
// A stable identifier of this machine, white space trimmed at both ends.
#include <expected>
#include <string>

namespace platform {

std::expected<std::string, std::string> machine_id();

}  // namespace platform
