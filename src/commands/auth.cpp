/*
 * Calls the cloud's authentication API over HTTP and registers the account commands. A cloud
 * command turns the page's arguments into a record checked by `read_record`, then runs one
 * blocking `post`, whose status and JSON become a result or a failure text. During a request
 * `post` and its libcurl callbacks share one `Exchange`, which decides whether a final reply has
 * arrived. The other commands do no HTTP here and go through a forwarding table.
 */
#include "commands/auth.hpp"

#include "commands/blocking.hpp"
#include "commands/families.hpp"
#include "commands/forwarding.hpp"
#include "text/value_text.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <strings.h>
#include <memory>
#include <optional>

namespace commands {

// An array is checked element by element and then for surplus elements; an object is checked for
// wrong types first and missing fields last, and unknown keys are passed over. On success there is
// exactly one string per entry of `fields`, which `read_args` relies on when it indexes.
ArgResult<std::vector<std::string>> read_record(const CommandCall& call, std::string_view record,
                                                std::span<const std::string_view> fields) {
    const Json* v = arg_member(call, "args");
    if (!v) return std::unexpected(missing_key_error(call, "args"));
    auto fail = [&](std::string reason) { return std::unexpected(arg_error(call, "args", reason)); };
    auto not_string = [&](const Json& e) { return fail(text::invalid_type(e, "a string")); };
    std::vector<std::string> out(fields.size());
    if (v->is_array()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // Checking the length inside the loop reports a bad early element before a short
            // array. With two fields, `[5]` gives the type error, while `["x"]` passes i = 0 and
            // fails at i = 1 with "invalid length 1".
            if (v->size() <= i)
                return fail(
                    fmt::format("invalid length {}, expected struct {} with {} elements", i, record, fields.size()));
            if (!(*v)[i].is_string()) return not_string((*v)[i]);
            out[i] = (*v)[i].get<std::string>();
        }
        if (v->size() > fields.size())
            return fail(fmt::format("invalid length {}, expected fewer elements in array", v->size()));
        return out;
    }
    if (!v->is_object()) return fail(text::invalid_type(*v, fmt::format("struct {}", record)));
    // Presence is tracked apart from `out`, because an empty string is an accepted value and must
    // not look like a missing field.
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v->begin(); it != v->end(); ++it) {  // members in byte order of their keys
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (it.key() != fields[i]) continue;
            if (!it.value().is_string()) return not_string(it.value());
            out[i] = it.value().get<std::string>();
            seen[i] = true;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!seen[i]) return fail(fmt::format("missing field `{}`", fields[i]));
    return out;
}

namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Filled while `curl_easy_perform` runs. Redirects and interim replies send several header blocks
// through here; `status` and `saw_location` describe the latest, and `headers_done` marks the end
// of the final one.
struct Exchange {
    bool stop_after_headers = false;
    long status = 0;
    bool saw_location = false;
    bool headers_done = false;
    std::string body;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        auto sp = line.find(' ');
        // In "HTTP/1.1 204 No Content" the first space is at 8, so the three characters from 9
        // give 204. They are copied because atol needs a terminating zero, which the line lacks.
        ex->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
        // Each status line opens a new reply, so a Location from the previous hop must not count
        // for this one.
        ex->saw_location = false;
    } else if (line.size() >= 9 && ::strncasecmp(line.data(), "location:", 9) == 0) {
        ex->saw_location = true;
    } else if (line == "\r\n" || line == "\n") {
        // A blank line ends a header block. 100 is interim and 302 with a Location will be
        // followed, so both wait for another block; 302 without a Location is the final answer.
        bool interim = ex->status < 200;
        bool redirect = ex->status >= 300 && ex->status < 400 && ex->saw_location;
        if (!interim && !redirect) {
            ex->headers_done = true;
            // Returning fewer bytes than given makes libcurl abort with an error, which `post`
            // accepts because `headers_done` is already set.
            if (ex->stop_after_headers) return 0;  // the caller does not want the body
        }
    }
    return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    static_cast<Exchange*>(user)->body.append(data, size * n);
    return size * n;
}

bool is_loopback_host(std::string host) {
    // libcurl's URL parser returns an IPv6 host with its brackets, so `[::1]` has to become `::1`
    // before the comparison.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// Only https reaches the cloud; plain http is allowed to this machine (development servers).
// Sets `https` when the URL is https, so that its redirects may not downgrade.
std::optional<std::string> unsafe_url(const std::string& url, bool& https) {
    // Flags of 0 make a scheme mandatory, so a bare host name with a path is refused here.
    std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::string("URL rejected: not an absolute http or https URL");
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
    std::string s = scheme ? scheme : "", h = host ? host : "";
    curl_free(scheme);
    curl_free(host);
    https = s == "https";
    if (https) return std::nullopt;
    if (s == "http" && is_loopback_host(h)) return std::nullopt;
    if (s == "http") return fmt::format("URL rejected: plain http is only allowed to this machine, not to {}", h);
    return fmt::format("URL rejected: unsupported scheme {}", s);
}

struct Reply {
    long status = 0;
    Json value;  // null when the body was empty, not JSON or cut off
};

// An unexpected result means there is no final reply to judge; an HTTP error status is still a
// `Reply`, left to the caller. With `read_body` false the transfer stops after the final headers
// and `value` is null.
std::expected<Reply, std::string> post(std::string url, const std::optional<std::string>& credential,
                                       const std::optional<Json>& body, bool read_body, const CloudAuthOptions& o) {
    bool https = false;
    if (auto why = unsafe_url(url, https)) return std::unexpected("network: " + *why);
    if (credential) {
        // A line break here would end the Authorization header and start another. The unsigned
        // type matters: as signed chars, bytes from 0x80 up would be negative and fail the first
        // test.
        for (unsigned char c : *credential)
            if (c < 0x20 || c == 0x7f)
                return std::unexpected(std::string("network: the credential is not a valid header value"));
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(std::string("network: could not create the HTTP client"));
    CURL* c = curl.get();
    curl_slist* raw = nullptr;
    // An empty value tells libcurl to leave the header out; otherwise it may hold the body back
    // while waiting for a 100 reply.
    raw = curl_slist_append(raw, "Expect:");
    // Must stay alive until the transfer ends, because CURLOPT_POSTFIELDS keeps the pointer and
    // copies nothing.
    std::string payload = body ? json_text(*body) : std::string();
    // Without a body, this removes the form content type that libcurl adds to a POST by itself.
    raw = curl_slist_append(raw, body ? "Content-Type: application/json" : "Content-Type:");
    std::string auth;
    if (credential) {
        auth = "Authorization: Bearer " + *credential;
        raw = curl_slist_append(raw, auth.c_str());
    }
    std::unique_ptr<curl_slist, CurlDeleter> headers(raw);
    std::string agent = std::string("Corvane-Pelmora/") + shell::shell_name;
    Exchange ex;
    ex.stop_after_headers = !read_body;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.time_limit.count()));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // libcurl drops the authorization header when a redirect leaves the host, port or scheme.
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A request that starts with https stays on https at every hop; a local http start may move to
    // either scheme.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);

    CURLcode rc = curl_easy_perform(c);
    // The headers decide, not `rc`, since the deliberate stop after the headers also leaves an
    // error in `rc`. A timeout before the final headers, an eleventh redirect or a refused
    // redirect scheme all end here.
    if (!ex.headers_done) {
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        if (rc == CURLE_OK) detail = "the reply ended before its headers";
        return std::unexpected("network: " + detail);
    }
    Reply r{ex.status, nullptr};
    // Without exceptions, an empty or malformed body parses to a discarded value, which the next
    // line turns into null. A transfer that breaks off inside the body skips the parse but keeps
    // its status.
    if (read_body && rc == CURLE_OK) r.value = Json::parse(ex.body, nullptr, false);
    if (r.value.is_discarded()) r.value = nullptr;
    return r;
}

bool success(long status) { return status >= 200 && status <= 299; }

// Serves the calls that pass the reply's JSON on unchanged. A failure reads "network: ..." when no
// reply came, or "HTTP 401: ..." followed by the JSON of the reply.
CommandResult reading(std::string url, const std::optional<std::string>& credential, const std::optional<Json>& body,
                      const CloudAuthOptions& o) {
    auto r = post(std::move(url), credential, body, true, o);
    if (!r) return std::unexpected(r.error());
    if (success(r->status)) return std::move(r->value);
    return std::unexpected(fmt::format("HTTP {}: {}", r->status, json_text(r->value)));
}

// The base loses all its trailing slashes because `path` brings its own: "x//" and "/p" give
// "x/p".
std::string endpoint(std::string base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(path);
}

}  // namespace

CommandResult cloud_refresh(const AuthRefreshArgs& a, const CloudAuthOptions& o) {
    return reading(endpoint(a.velloc_url, "/api/auth/refresh"), a.current_jwt, std::nullopt, o);
}

CommandResult cloud_exchange(const AuthExchangeArgs& a, const CloudAuthOptions& o) {
    return reading(endpoint(a.velloc_url, "/api/auth/exchange"), a.cognito_access_token,
                   Json{{"refresh_token", a.cognito_refresh_token}}, o);
}

CommandResult cloud_device_start(const AuthDeviceStartArgs& a, const CloudAuthOptions& o) {
    return reading(endpoint(a.velloc_url, "/api/auth/device/start"), std::nullopt,
                   Json{{"device_fingerprint", a.device_fingerprint}}, o);
}

// The reply's body is not read, so success is null and an HTTP failure names just the status.
CommandResult cloud_revoke(const AuthRevokeArgs& a, const CloudAuthOptions& o) {
    auto r = post(endpoint(a.velloc_url, "/api/auth/revoke"), a.current_jwt, Json{{"jti", a.jti}}, false, o);
    if (!r) return std::unexpected(r.error());
    if (success(r->status)) return Json(nullptr);
    return std::unexpected(fmt::format("HTTP {}", r->status));
}

// Some HTTP errors are ordinary answers to a poll and come back as a status object, not as a
// failure: 428 is pending, 429 is slow_down, 410 is denied or expired. Other statuses are treated
// as in `reading`.
CommandResult cloud_device_poll(const AuthDevicePollArgs& a, const CloudAuthOptions& o) {
    auto r = post(endpoint(a.velloc_url, "/api/auth/device/poll"), std::nullopt, Json{{"device_code", a.device_code}},
                  true, o);
    if (!r) return std::unexpected(r.error());
    if (r->status == 410) {
        const Json& v = r->value;
        // The key must be tested before it is read, as a const JSON object cannot supply a missing
        // one. A null body or another error counts as expired.
        bool denied = v.is_object() && v.contains("error") && v["error"] == "denied";
        return Json{{"status", denied ? "denied" : "expired"}};
    }
    if (r->status == 429) return Json{{"status", "slow_down"}};
    if (r->status == 428) return Json{{"status", "pending"}};
    if (success(r->status)) return std::move(r->value);
    return std::unexpected(fmt::format("HTTP {}: {}", r->status, json_text(r->value)));
}

namespace {

// The type of `Call` ties the record to the client function, so a mismatched pair does not
// compile. Bad arguments are rejected before the blocking work starts.
template <class R, CommandResult (*Call)(const R&, const CloudAuthOptions&)>
asio::awaitable<CommandResult> cloud_command(CommandCall call) {
    CO_TRY(args, read_args<R>(call));
    // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
    auto work = [args = std::move(args)] { return Call(args, CloudAuthOptions{}); };
    co_return co_await run_blocking(std::move(work));
}

const ForwardingCommand auth_commands[] = {
    {"auth_session", "auth.session", {}},
    {"auth_cloud_signin", "auth.cloud_signin", {}},
    {"auth_cloud_signout", "auth.cloud_signout", {}},
    {"auth_logout", "auth.logout", {}},
    {"auth_login",
     "auth.login",
     {{"email", Kind::required_string, "email"}, {"password", Kind::required_string, "password"}}},
    {"auth_open_signin_url", "auth.open_signin_url", {{"url", Kind::required_string, "url"}}},
};

}  // namespace

void register_auth(CommandTable& t) {
    t.add_task("auth_refresh", cloud_command<AuthRefreshArgs, cloud_refresh>);
    t.add_task("auth_revoke", cloud_command<AuthRevokeArgs, cloud_revoke>);
    t.add_task("auth_exchange", cloud_command<AuthExchangeArgs, cloud_exchange>);
    t.add_task("auth_device_start", cloud_command<AuthDeviceStartArgs, cloud_device_start>);
    t.add_task("auth_device_poll", cloud_command<AuthDevicePollArgs, cloud_device_poll>);
    add_forwarding(t, auth_commands);
}

}  // namespace commands
