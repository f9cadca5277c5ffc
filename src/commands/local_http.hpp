#pragma once
// HTTP to the generated servers on this machine, on behalf of the page: one new client and
// connection per call, no time limit, redirects followed (at most 10), no compression asked for.
#include "json/json.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace commands {

struct LocalRequest {
    std::string method;
    std::uint16_t port = 0;
    std::string path;  // path and query as the page wrote them
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
};

struct LocalResponse {
    std::uint16_t status = 0;
    Json headers;  // lower-case name -> value text; a repeated name keeps its last value
    std::string body;
};

// "/" put in front of a path that does not begin with one (the empty path included).
std::string with_leading_slash(std::string_view path);

// The path and query as a standard URL parser writes them: tabs and newlines removed, dot segments
// resolved, disallowed bytes percent-encoded, a "#" fragment dropped.
std::string url_path_and_query(std::string_view path);

// "http://127.0.0.1:{port}{path}" with the path encoded as above.
std::string local_url(std::uint16_t port, std::string_view path);

// RFC 9110 token: letters, digits and !#$%&'*+-.^_`|~, at least one.
bool is_http_token(std::string_view text);

// Fails with "invalid HTTP method", "builder error", "error sending request for url (...)",
// "error following redirect for url (...)" or "request or response body error for url (...)".
asio::awaitable<std::expected<LocalResponse, std::string>> send_local_request(LocalRequest request);

}  // namespace commands
