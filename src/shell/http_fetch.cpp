// The HTTP service's fetch: one libcurl transfer per call, certificates checked against the
// system's store, only http and https (redirects included).
#include "shell/services.hpp"

#include "commands/args.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <glib.h>

#include <cctype>
#include <memory>

namespace shell {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string base64(std::string_view bytes) {
    gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(enc);
    g_free(enc);
    return out;
}

struct Collected {
    std::string body;
    Json headers = Json::array();
    std::string status_text;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<Collected*>(user)->body.append(data, size * n);
    return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* c = static_cast<Collected*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or a 100): keep only the last one's headers.
        c->headers = Json::array();
        auto sp = line.find(' ');
        auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
        c->status_text = sp2 == std::string_view::npos ? "" : std::string(line.substr(sp2 + 1));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        std::string name(line.substr(0, colon)), val(value);
        if (g_utf8_validate(name.data(), -1, nullptr) && g_utf8_validate(val.data(), -1, nullptr))
            c->headers.push_back(Json::array({name, val}));
    }
    return size * n;
}

}  // namespace

std::expected<Json, std::string> http_fetch(const Json& args, const config::UrlScope& scope) {
    const commands::CommandCall call{"plugin:http|fetch", args.is_object() ? args : Json::object(), nullptr};
    TRY(url, commands::required_string(call, "url"));
    TRY(method, commands::optional_string(call, "method"));
    TRY(body, commands::optional_string(call, "body"));
    TRY(body64, commands::optional_string(call, "bodyBase64"));
    TRY(timeout, commands::optional_uint(call, "timeoutMs", 24ull * 3600 * 1000, "u64"));
    TRY(redirects, commands::optional_uint(call, "maxRedirections", 100, "u32"));

    auto colon = url.find(':');
    std::string scheme = colon == std::string::npos ? std::string() : lower(url.substr(0, colon));
    if (scheme != "http" && scheme != "https") return std::unexpected(fmt::format("scheme {} not supported", scheme));
    bool allowed = false;
    for (const auto& p : scope.allow) allowed = allowed || config::glob_match(p, url);
    for (const auto& p : scope.deny) allowed = allowed && !config::glob_match(p, url);
    if (!allowed) return std::unexpected(fmt::format("url not allowed on the configured scope: {}", url));

    std::vector<std::pair<std::string, std::string>> headers;
    if (const Json* h = commands::arg_member(call, "headers"); h && !h->is_null()) {
        if (h->is_object()) {
            for (auto& [k, v] : h->items()) {
                if (!v.is_string()) return std::unexpected(commands::arg_error(call, "headers", "values must be texts"));
                headers.emplace_back(k, v.get<std::string>());
            }
        } else {
            TRY(pairs, commands::string_pairs(call, "headers"));
            headers = std::move(pairs);
        }
    }
    for (const auto& [k, v] : headers)
        if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
            return std::unexpected(commands::arg_error(call, "headers", "header names and values must be one line"));

    std::string payload;
    if (body64) {
        gsize len = 0;
        guchar* raw = g_base64_decode(body64->c_str(), &len);
        payload.assign(reinterpret_cast<char*>(raw), len);
        g_free(raw);
    } else if (body) {
        payload = *body;
    }

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::unexpected("http: cannot create a transfer");
    curl_slist* list = nullptr;
    for (const auto& [k, v] : headers) list = curl_slist_append(list, fmt::format("{}: {}", k, v).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list, &curl_slist_free_all);

    Collected out;
    CURL* h = curl.get();
    const std::string verb = method.value_or("GET");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(redirects.value_or(20)));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &out);
    if (timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(*timeout));
    if (verb == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (verb != "GET" || body || body64) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
        if (body || body64) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        }
    }
    if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) return std::unexpected(curl_easy_strerror(rc));

    long status = 0;
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    Json r = Json::object();
    r["status"] = status;
    r["statusText"] = g_utf8_validate(out.status_text.data(), -1, nullptr) ? out.status_text : "";
    r["url"] = effective ? std::string(effective) : url;
    r["headers"] = std::move(out.headers);
    bool text = g_utf8_validate(out.body.data(), static_cast<gssize>(out.body.size()), nullptr);
    r["body"] = text ? Json(out.body) : Json(nullptr);
    r["bodyBase64"] = base64(out.body);
    return r;
}

}  // namespace shell
