#pragma once
// The wire form of the sidecar protocol: one compact JSON frame per line, and the line splitter
// that reads the sidecar's output with its length limit.
#include "ipc/types.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ipc {

inline constexpr std::size_t max_frame_line = 8'388'608;
inline constexpr int max_frame_depth = 127;

// The line of a frame without its line feed. Fails only when a string is not valid UTF-8.
std::expected<std::string, std::string> write_frame(const Frame& frame);

// One line (without its line feed) read back as a frame; the failure is the reader's error text.
std::expected<Frame, std::string> read_frame(std::string_view line);

// The request an unreadable line still names: the string `id` of its top-level object, seen
// once before reading stopped. nullopt when the line names none.
std::optional<std::string> unreadable_frame_id(std::string_view line);

// Cuts a byte stream into lines. A line-level error ends the splitter: every later next() repeats it.
class LineSplitter {
public:
    // `max_line`: the longest line before its line feed (a carriage return counting); 0 = no limit.
    explicit LineSplitter(std::size_t max_line = max_frame_line, bool check_utf8 = true)
        : max_line_(max_line), check_utf8_(check_utf8) {}

    void feed(const char* data, std::size_t size);
    // Marks the end of the stream: a last line without line feed becomes readable.
    void finish() { eof_ = true; }

    // A line (CR before LF removed), an error ("max line length exceeded",
    // "Unable to decode input as UTF8"), or nullopt when more bytes are needed or the stream ended.
    std::optional<std::expected<std::string, std::string>> next();
    bool at_end() const { return eof_ && start_ == buf_.size(); }

private:
    std::size_t max_line_;
    bool check_utf8_;
    std::string buf_;
    std::size_t start_ = 0;    // first unread byte
    std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
    bool eof_ = false;
    std::optional<std::string> error_;
};

}  // namespace ipc
