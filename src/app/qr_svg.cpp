#include "app/qr_svg.hpp"

#include <fmt/format.h>
#include <qrcodegen.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <vector>

namespace app {

namespace {

constexpr int kQuietZone = 4;
constexpr int kMinWidth = 240;

std::vector<qrcodegen::QrSegment> segments(std::string_view text) {
    // The mixed-mode splitter reads a C string; text with a NUL byte goes in one byte segment.
    if (text.find('\0') != std::string_view::npos) {
        return {qrcodegen::QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end()))};
    }
    return qrcodegen::QrSegment::makeSegments(std::string(text).c_str());
}

}  // namespace

std::expected<std::string, std::string> qr_svg(std::string_view text) {
    std::optional<qrcodegen::QrCode> qr;
    try {
        // Level M exactly: no raising of the level when a version has room to spare.
        qr.emplace(qrcodegen::QrCode::encodeSegments(segments(text), qrcodegen::QrCode::Ecc::MEDIUM,
                                                     qrcodegen::QrCode::MIN_VERSION, qrcodegen::QrCode::MAX_VERSION, -1,
                                                     false));
    } catch (const std::length_error&) {  // data_too_long, or one segment beyond any version
        return std::unexpected("data too long");
    }
    const int w = qr->getSize();
    const int n = w + 2 * kQuietZone;
    const int u = std::max(1, (kMinWidth + n - 1) / n);
    const int px = n * u;

    std::string out = fmt::format(
        R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{0}" height="{0}" viewBox="0 0 {0} {0}" shape-rendering="crispEdges"><rect x="0" y="0" width="{0}" height="{0}" fill="#fff"/><path fill="#000" d=")",
        px);
    for (int r = 0; r < w; ++r) {
        for (int c = 0; c < w; ++c) {
            if (!qr->getModule(c, r)) continue;
            const int x = (c + kQuietZone) * u;
            const int y = (r + kQuietZone) * u;
            fmt::format_to(std::back_inserter(out), "M{0} {1}h{2}v{2}H{0}V{1}", x, y, u);
        }
    }
    out += R"("/></svg>)";
    return out;
}

}  // namespace app
