// QR codes of any text: an SVG document or a refusal, never a crash.
#include "app/qr_svg.hpp"
#include "fuzz/fuzz.hpp"

std::vector<std::string> fuzz_dictionary() { return {"https://", "corvane://run?", "\xf0\x9f\x98\x80", "0123456789"}; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto svg = app::qr_svg(std::string_view(reinterpret_cast<const char*>(data), size));
    if (svg) FUZZ_CHECK(svg->find("<svg") != std::string::npos);
    else FUZZ_CHECK(!svg.error().empty());
    return 0;
}
