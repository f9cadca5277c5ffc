// The sidecar's output: lines cut from any bytes, each read as a frame; a frame that reads
// writes back to a line that reads as the same frame.
#include "fuzz/fuzz.hpp"
#include "ipc/frame.hpp"

std::vector<std::string> fuzz_dictionary() {
    return {"{",
            "}",
            "[",
            "]",
            "\"",
            ",",
            ":",
            "\n",
            "\"id\":",
            "\"kind\":\"response\"",
            "\"payload\":",
            "\"error\":{\"code\":\"x\"}",
            "\"end\":true",
            "\"cmd\":",
            "null",
            "1e999",
            "-0",
            "\\u00e9"};
}

namespace {

bool same(const ipc::Frame& a, const ipc::Frame& b) {
    auto error_text = [](const ipc::Frame& f) {
        return f.error ? json_text(Json{{"code", f.error->code}, {"details", f.error->details}}) : std::string();
    };
    return a.id == b.id && a.kind == b.kind && a.cmd == b.cmd && a.end == b.end &&
           (a.payload.has_value() == b.payload.has_value()) && (!a.payload || *a.payload == *b.payload) &&
           error_text(a) == error_text(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Fed in two pieces cut where the first byte says: the lines must not depend on the cut.
    ipc::LineSplitter whole(4096), pieces(4096);
    whole.feed(bytes.data(), bytes.size());
    const std::size_t cut = size ? data[0] % (size + 1) : 0;
    pieces.feed(bytes.data(), cut);
    // A line-level error ends a splitter, which repeats it from then on: take lines up to it.
    std::vector<std::expected<std::string, std::string>> from_pieces;
    auto drain = [&] {
        while (from_pieces.empty() || from_pieces.back().has_value()) {
            auto l = pieces.next();
            if (!l) return;
            from_pieces.push_back(*l);
        }
    };
    drain();
    pieces.feed(bytes.data() + cut, size - cut);
    whole.finish();
    pieces.finish();
    drain();
    std::size_t i = 0;
    while (auto line = whole.next()) {
        FUZZ_CHECK(i < from_pieces.size());
        FUZZ_CHECK(line->has_value() == from_pieces[i].has_value());
        if (!line->has_value()) break;
        FUZZ_CHECK(**line == *from_pieces[i]);
        ++i;
        auto frame = ipc::read_frame(**line);
        if (!frame) continue;
        auto written = ipc::write_frame(*frame);
        FUZZ_CHECK(written.has_value());
        auto again = ipc::read_frame(*written);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(same(*frame, *again));
    }
    return 0;
}
