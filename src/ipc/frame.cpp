/*
 * Translates between Frame and one line of JSON, and cuts an incoming byte stream into such lines.
 * LineSplitter is fed raw pieces and asked for lines; read_frame parses a line through FrameSax,
 * which refuses repeated names and deep nesting while the tree is built, and then checks the types
 * of the members. For a line that fails, unreadable_frame_id can still recover the id with the
 * lighter IdSax. Errors are returned as text, and a LineSplitter that has failed stays failed.
 */
#include "ipc/frame.hpp"

#include "text/utf8.hpp"
#include "text/value_text.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace ipc {

namespace {

using Sax = nlohmann::detail::json_sax_dom_parser<Json>;

// A name's position here is its bit in FrameSax::seen_.
constexpr std::array<std::string_view, 6> frame_members = {"id", "kind", "cmd", "payload", "error", "end"};

// Builds the value like the library's own parser, and checks what a map cannot show afterwards:
// nesting depth and repeated names of the frame and of its error object.
class FrameSax {
public:
    explicit FrameSax(Json& root) : dom_(root, false) {}

    std::string failure;

    bool null() { return value() && dom_.null(); }
    bool boolean(bool v) { return value() && dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return value() && dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return value() && dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const std::string& s) { return value() && dom_.number_float(v, s); }
    bool string(std::string& v) { return value() && dom_.string(v); }
    bool binary(Json::binary_t& v) { return value() && dom_.binary(v); }

    bool start_object(std::size_t n) {
        // Read before value() clears the mark and enter() raises the depth.
        const bool is_error_object = depth_ == 1 && error_next_;
        if (!value() || !enter()) return false;
        if (is_error_object) error_depth_ = depth_;
        return dom_.start_object(n);
    }
    bool end_object() {
        // Once the error object closes, later objects at the same depth, such as a payload, may
        // repeat "code" freely. Zero matches no open object, as the depth is at least 1 inside
        // one.
        if (error_depth_ == depth_) error_depth_ = 0;
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return value() && enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }

    bool key(std::string& k) {
        if (depth_ == 1) {
            for (std::size_t i = 0; i < frame_members.size(); ++i) {
                // Names outside the list are not tracked, so they may repeat.
                if (k != frame_members[i]) continue;
                if (seen_ & (1u << i)) return fail(fmt::format("duplicate field `{}`", k));
                seen_ |= 1u << i;
            }
            error_next_ = k == "error";
        } else if (depth_ == error_depth_) {
            // Other names give bit 0, which is never refused. The bits need no reset, because a
            // second "error" member already fails at the frame's own level.
            const unsigned bit = k == "code" ? 1u : k == "details" ? 2u : 0u;
            if (bit && (error_seen_ & bit)) return fail(fmt::format("duplicate field `{}`", k));
            error_seen_ |= bit;
        }
        return dom_.key(k);
    }

    bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& e) {
        if (failure.empty()) failure = e.what();
        return dom_.parse_error(pos, token, e);
    }

private:
    // Every value at the frame's own level clears the "next object is the error" mark.
    bool value() {
        if (depth_ == 1) error_next_ = false;
        return true;
    }
    bool enter() {
        if (++depth_ > max_frame_depth) return fail("recursion limit exceeded");
        return true;
    }
    bool fail(std::string text) {
        if (failure.empty()) failure = std::move(text);
        return false;
    }

    Sax dom_;
    int depth_ = 0;
    int error_depth_ = 0;
    bool error_next_ = false;
    unsigned seen_ = 0;
    unsigned error_seen_ = 0;
};

// Follows only the top level of a line, with the reader's depth limit, noting its `id` strings.
class IdSax {
public:
    std::optional<std::string> id;
    int ids = 0;  // top-level members named "id"

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(Json::number_integer_t) { return value(); }
    bool number_unsigned(Json::number_unsigned_t) { return value(); }
    bool number_float(Json::number_float_t, const std::string&) { return value(); }
    bool binary(Json::binary_t&) { return value(); }
    bool string(std::string& v) {
        // Tested before value() clears the mark, and at the top level only, so
        // {"payload":{"id":"x"}} yields no id.
        if (depth_ == 1 && id_next_) id = v;
        return value();
    }
    bool start_object(std::size_t) {
        value();
        return ++depth_ <= max_frame_depth;
    }
    bool end_object() { return --depth_, true; }
    bool start_array(std::size_t) {
        value();
        if (depth_ == 0) return false;  // not a frame
        return ++depth_ <= max_frame_depth;
    }
    bool end_array() { return --depth_, true; }
    bool key(std::string& k) {
        if (depth_ == 1) {
            id_next_ = k == "id";
            // Counts the name whatever its value is, so {"id":1} leaves ids at 1 and the id itself
            // unset.
            ids += id_next_;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool value() {
        if (depth_ == 1) id_next_ = false;
        return true;
    }
    int depth_ = 0;
    bool id_next_ = false;
};

std::expected<IpcError, std::string> read_error(const Json& v) {
    if (!v.is_object()) return std::unexpected(text::invalid_type(v, "struct IpcError"));
    auto code = v.find("code");
    if (code == v.end()) return std::unexpected("missing field `code`");
    if (!code->is_string()) return std::unexpected(text::invalid_type(*code, "a string"));
    IpcError e{code->get<std::string>(), nullptr};
    if (auto d = v.find("details"); d != v.end()) e.details = *d;
    return e;
}

void dump_into(std::string& out, const Json& value) {
    // Writes straight onto the end of out, without a temporary string for each member. The strict
    // handler throws on text that is not UTF-8, which write_frame turns into an error.
    nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char>(out), ' ',
                                         nlohmann::detail::error_handler_t::strict);
    s.dump(value, false, false, 0);
}

}  // namespace

// Writes the members in a fixed order and leaves out the unset ones, so a frame with just the id
// "a" and the kind "request" becomes {"id":"a","kind":"request"}. A payload that holds null is
// written as null, but read_frame takes it for absent.
std::expected<std::string, std::string> write_frame(const Frame& frame) {
    std::string out;
    out.reserve(64 + frame.id.size() + frame.kind.size());
    try {
        out += "{\"id\":";
        dump_into(out, Json(frame.id));
        out += ",\"kind\":";
        dump_into(out, Json(frame.kind));
        if (frame.cmd) {
            out += ",\"cmd\":";
            dump_into(out, Json(*frame.cmd));
        }
        if (frame.payload) {
            out += ",\"payload\":";
            dump_into(out, *frame.payload);
        }
        if (frame.error) {
            out += ",\"error\":{\"code\":";
            dump_into(out, Json(frame.error->code));
            if (!frame.error->details.is_null()) {
                out += ",\"details\":";
                dump_into(out, frame.error->details);
            }
            out += '}';
        }
        if (frame.end) out += ",\"end\":true";
        out += '}';
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return out;
}

std::expected<Frame, std::string> read_frame(std::string_view line) {
    Json root;
    FrameSax sax(root);
    // The last argument demands that the line end after the value, so an object followed by more
    // text is an error.
    const bool ok = Json::sax_parse(line.begin(), line.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (!ok) return std::unexpected(sax.failure.empty() ? std::string("unreadable frame") : sax.failure);
    if (!root.is_object()) return std::unexpected(text::invalid_type(root, "struct Frame"));

    Frame f;
    auto id = root.find("id");
    if (id == root.end()) return std::unexpected("missing field `id`");
    if (!id->is_string()) return std::unexpected(text::invalid_type(*id, "a string"));
    auto kind = root.find("kind");
    if (kind == root.end()) return std::unexpected("missing field `kind`");
    if (!kind->is_string()) return std::unexpected(text::invalid_type(*kind, "a string"));
    f.id = id->get<std::string>();
    f.kind = kind->get<std::string>();
    // Null counts as absent for cmd, payload and error; a null id, kind or end is refused as a
    // wrong type.
    if (auto cmd = root.find("cmd"); cmd != root.end() && !cmd->is_null()) {
        if (!cmd->is_string()) return std::unexpected(text::invalid_type(*cmd, "a string"));
        f.cmd = cmd->get<std::string>();
    }
    if (auto p = root.find("payload"); p != root.end() && !p->is_null()) f.payload = std::move(*p);
    if (auto e = root.find("error"); e != root.end() && !e->is_null()) {
        auto err = read_error(*e);
        if (!err) return std::unexpected(err.error());
        f.error = std::move(*err);
    }
    if (auto end = root.find("end"); end != root.end()) {
        if (!end->is_boolean()) return std::unexpected(text::invalid_type(*end, "a boolean"));
        f.end = end->get<bool>();
    }
    return f;
}

std::optional<std::string> unreadable_frame_id(std::string_view line) {
    IdSax sax;
    // The result is not needed: an id seen before the parse broke off still counts, so the cut
    // line {"id":"a","payload": gives "a".
    Json::sax_parse(line.begin(), line.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (sax.ids != 1) return std::nullopt;  // named twice: no telling which
    return sax.id;
}

void LineSplitter::feed(const char* data, std::size_t size) {
    if (error_) return;
    // Used-up bytes are simply cleared when nothing is left over. Otherwise the rest is moved down
    // only once more than 64 KiB, and over half of the buffer, is used up, so fewer bytes are
    // moved than dropped. scanned_ counts from start_ and stays right either way.
    if (start_ > 0 && start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
    } else if (start_ > (1u << 16) && start_ * 2 > buf_.size()) {
        buf_.erase(0, start_);
        start_ = 0;
    }
    buf_.append(data, size);
}

std::optional<std::expected<std::string, std::string>> LineSplitter::next() {
    if (error_) return std::unexpected(*error_);
    const char* base = buf_.data() + start_;
    const std::size_t avail = buf_.size() - start_;
    // The first scanned_ bytes are known to hold no line feed, so a long line arriving in pieces
    // is not searched from its start each time.
    const void* lf = scanned_ < avail ? std::memchr(base + scanned_, '\n', avail - scanned_) : nullptr;
    std::size_t len;
    std::size_t consumed;
    if (lf) {
        len = static_cast<const char*>(lf) - base;
        consumed = len + 1;
    } else {
        scanned_ = avail;
        // An unfinished line already over the limit fails now instead of growing until a line feed
        // turns up. A max_line_ of 0 means no limit.
        if (max_line_ && avail > max_line_) {
            error_ = "max line length exceeded";
            return std::unexpected(*error_);
        }
        // At the end of input the unterminated rest counts as a last line; before that it waits
        // for more data.
        if (!eof_ || avail == 0) return std::nullopt;
        len = avail;
        consumed = avail;
    }
    // The length still includes a "\r": with a limit of 5, "hello\r\n" counts as 6 and fails.
    if (max_line_ && len > max_line_) {
        error_ = "max line length exceeded";
        return std::unexpected(*error_);
    }
    std::string_view line(base, len);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (check_utf8_ && !text::valid_utf8(line)) {
        error_ = "Unable to decode input as UTF8";
        return std::unexpected(*error_);
    }
    // Copied, because line points into buf_, which the next feed() may move or clear. An empty
    // line comes back as an empty string, while nullopt means that no line is ready.
    std::string out(line);
    start_ += consumed;
    scanned_ = 0;
    return out;
}

}  // namespace ipc
