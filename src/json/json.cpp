/*
 * Writes JSON text, checks nesting and parses with a depth limit. For parsing, the library's
 * parser sends its events to BoundedSax, which counts the open arrays and objects and passes the
 * events on to the builder that fills the root value. An event answered with false stops the
 * parse, and the recorded failure becomes the error result.
 */
#include "json/json.hpp"

#include <fmt/format.h>

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool json_deeper_than(const Json& value, int limit) {
    if (!value.is_structured()) return false;
    // [[1]] with limit 1 reaches the inner array with limit 0 and gives true; with limit 2 it ends
    // at the scalar 1 and gives false.
    if (limit < 1) return true;
    for (const auto& child : value)
        if (json_deeper_than(child, limit - 1)) return true;
    return false;
}

namespace {

// The library's own DOM builder, with a depth count in front of it.
class BoundedSax {
public:
    // The false makes the builder report errors by return value instead of throwing; it writes
    // into `root`, which must outlive this object.
    BoundedSax(Json& root, int max_depth) : dom_(root, false), max_depth_(max_depth) {}

    std::string failure;

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
    bool string(std::string& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool key(std::string& k) { return dom_.key(k); }
    // enter() comes first, so a level too deep never reaches the builder.
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool end_object() { return --depth_, dom_.end_object(); }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() { return --depth_, dom_.end_array(); }
    bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& e) {
        if (failure.empty()) failure = e.what();
        return dom_.parse_error(pos, token, e);
    }

private:
    bool enter() {
        if (++depth_ <= max_depth_) return true;
        if (failure.empty()) failure = fmt::format("nested deeper than {} levels", max_depth_);
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    int max_depth_;
    int depth_ = 0;
};

}  // namespace

std::expected<Json, std::string> parse_json_bounded(std::string_view text, int max_depth) {
    Json root;
    BoundedSax sax(root, max_depth);
    // The final true also rejects text after the value, as in "1 2".
    if (!Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true))
        return std::unexpected(sax.failure.empty() ? std::string("not a JSON text") : sax.failure);
    return root;
}
