#include "platform/opener.hpp"

namespace platform {

std::expected<void, std::string> open_url(const std::string&) { return std::unexpected("not implemented"); }

}  // namespace platform
