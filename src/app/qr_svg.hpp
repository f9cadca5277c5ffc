#pragma once
// A QR code (level M, smallest version 1..40) of a text, drawn as one-line SVG at least 240
// pixels wide with a quiet zone of 4 modules.
#include <expected>
#include <string>
#include <string_view>

namespace app {

// Fails only with "data too long" when the text does not fit version 40.
std::expected<std::string, std::string> qr_svg(std::string_view text);

}  // namespace app
