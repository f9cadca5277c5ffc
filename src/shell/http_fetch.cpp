// The HTTP service's fetch: one libcurl transfer per call, certificates checked against the
// system's store, only http and https (redirects included). Every transfer runs on one thread of
// its own that drives them all through curl's multi interface, so a server that never answers
// holds neither the command runtime nor a pool thread; each has a time limit.
#include "shell/services.hpp"

#include "args/args.hpp"
#include "shell/grants.hpp"
#include "text/utf8.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <glib.h>

#include <cctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace shell {

namespace {

// The cast matters: std::tolower is undefined for a negative char, which a byte from 0x80 up can
// be.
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

// What the two curl callbacks gather for one transfer. Headers are [name, value] pairs, so a name
// sent twice, such as Set-Cookie, keeps both values.
struct Collected {
    std::string body;
    Json headers = Json::array();
    std::string status_text;
};

// curl hands the body over in pieces, so each call appends. Returning any other count than size *
// n would make curl abort the transfer.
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
        // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the text from 13 on is "Not
        // Found". A status line without a second space gives an empty text.
        auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
        c->status_text = sp2 == std::string_view::npos ? "" : std::string(line.substr(sp2 + 1));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        std::string name(line.substr(0, colon)), val(value);
        if (text::valid_utf8(name) && text::valid_utf8(val)) c->headers.push_back(Json::array({name, val}));
    }
    return size * n;
}

// An HTTP token (a method or a header name): letters, digits and !#$%&'*+-.^_`|~ only.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && !std::string_view("!#$%&'*+-.^_`|~").contains(static_cast<char>(c))) return false;
    return true;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// One fetch with everything curl points into while it runs: the header list, the payload and
// `out`. It lives on the heap and only its unique_ptr is moved, so those addresses hold from
// prepare_fetch until FetchLoop drops it.
struct Transfer {
    CurlHandle curl{nullptr, &curl_easy_cleanup};
    HeaderList headers{nullptr, &curl_slist_free_all};
    std::string url;
    std::string verb;
    std::string payload;
    Collected out;
    std::shared_ptr<Reply> reply;
};

// Answers the page for a transfer that ended. Only a curl failure, such as a time limit, rejects;
// an HTTP status like 404 resolves. The headers are moved out, so it must run once per transfer.
void finish(Transfer& t, CURLcode rc) {
    if (rc != CURLE_OK) return t.reply->reject(curl_easy_strerror(rc));
    long status = 0;
    char* effective = nullptr;
    curl_easy_getinfo(t.curl.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(t.curl.get(), CURLINFO_EFFECTIVE_URL, &effective);
    Json r = Json::object();
    r["status"] = status;
    r["statusText"] = text::valid_utf8(t.out.status_text) ? t.out.status_text : "";
    r["url"] = effective ? std::string(effective) : t.url;
    r["headers"] = std::move(t.out.headers);
    // A NUL byte marks a binary body even when the bytes happen to be well-formed UTF-8.
    const bool is_text = text::valid_utf8(t.out.body) && t.out.body.find('\0') == std::string::npos;
    // The bytes a, NUL, b are valid UTF-8 but give a null body and bodyBase64 "YQBi"; the base64
    // form is filled for text too.
    r["body"] = is_text ? Json(t.out.body) : Json(nullptr);
    r["bodyBase64"] = base64(t.out.body);
    t.reply->resolve(std::move(r));
}

// One thread, started with the first fetch and never stopped, that runs every transfer.
class FetchLoop {
public:
    static FetchLoop& instance() {
        static auto* loop = new FetchLoop();  // never destroyed: transfers may run at exit
        return *loop;
    }

    // Callable from any thread. The lock guards the queue, and curl_multi_wakeup, which libcurl
    // allows from other threads, ends the wait in run so that the new transfer starts at once.
    void add(std::unique_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

private:
    // Members are built in declaration order, so thread_ has to stay the last one: run uses all
    // the others.
    FetchLoop() : multi_(curl_multi_init()), thread_([this] { run(); }) { thread_.detach(); }

    // Each round takes in the queued transfers, lets curl move them on without blocking, answers
    // those that ended, then sleeps. running_ is used by this thread alone and needs no lock.
    void run() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                for (auto& t : incoming_) {
                    CURL* h = t->curl.get();
                    if (CURLMcode rc = curl_multi_add_handle(multi_, h); rc != CURLM_OK) {
                        // A transfer curl will not take is answered here; it stays in incoming_
                        // and is destroyed by the clear below.
                        t->reply->reject(curl_multi_strerror(rc));
                        continue;
                    }
                    running_.emplace(h, std::move(t));
                }
                incoming_.clear();
            }
            int still = 0;
            curl_multi_perform(multi_, &still);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
                if (m->msg != CURLMSG_DONE) continue;
                auto it = running_.find(m->easy_handle);
                if (it == running_.end()) continue;
                curl_multi_remove_handle(multi_, m->easy_handle);
                finish(*it->second, m->data.result);
                running_.erase(it);
            }
            // Sleeps until a socket is ready, a curl timer is due, add wakes it or 1000 ms have
            // passed; without it the loop would spin.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* multi_;
    std::mutex mutex_;
    std::deque<std::unique_ptr<Transfer>> incoming_;
    std::map<CURL*, std::unique_ptr<Transfer>> running_;
    std::thread thread_;
};

}  // namespace

namespace {

// Checks the arguments and builds a transfer on the caller's thread; nothing is sent yet. The
// reply stays null until http_fetch sets it.
std::expected<std::unique_ptr<Transfer>, std::string> prepare_fetch(const Json& args, const config::UrlScope& scope) {
    const args::View call{"plugin:http|fetch", args};
    TRY(url, args::required_string(call, "url"));
    TRY(method, args::optional_string(call, "method"));
    TRY(body, args::optional_string(call, "body"));
    TRY(body64, args::optional_string(call, "bodyBase64"));
    TRY(timeout, args::optional_uint(call, "timeoutMs", 24ull * 3600 * 1000, "u64"));
    TRY(redirects, args::optional_uint(call, "maxRedirections", 100, "u32"));
    // A method goes out as the request line's first word: anything but a token would rewrite it.
    if (method && !is_token(*method))
        return std::unexpected(args::arg_error(call, "method", "not an HTTP method token"));

    // The scheme is what stands before the first colon, in lower case: "HTTPS:" passes, and a url
    // without a colon is refused.
    auto colon = url.find(':');
    std::string scheme = colon == std::string::npos ? std::string() : lower(url.substr(0, colon));
    if (scheme != "http" && scheme != "https") return std::unexpected(fmt::format("scheme {} not supported", scheme));
    // One matching allow pattern is needed and one matching deny pattern overrules it, so an empty
    // allow list refuses every url.
    bool allowed = false;
    for (const auto& p : scope.allow) allowed = allowed || glob_match(p, url);
    for (const auto& p : scope.deny) allowed = allowed && !glob_match(p, url);
    if (!allowed) return std::unexpected(fmt::format("url not allowed on the configured scope: {}", url));

    std::vector<std::pair<std::string, std::string>> headers;
    if (const Json* h = args::arg_member(call, "headers"); h && !h->is_null()) {
        if (h->is_object()) {
            for (auto& [k, v] : h->items()) {
                if (!v.is_string()) return std::unexpected(args::arg_error(call, "headers", "values must be texts"));
                headers.emplace_back(k, v.get<std::string>());
            }
        } else {
            TRY(pairs, args::string_pairs(call, "headers"));
            headers = std::move(pairs);
        }
    }
    // A line break would end the header early and start another, and a colon would move the end of
    // the name. The token test also refuses an empty name.
    for (const auto& [k, v] : headers) {
        if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
            return std::unexpected(args::arg_error(call, "headers", "header names and values must be one line"));
        if (!is_token(k)) return std::unexpected(args::arg_error(call, "headers", "header names must be HTTP tokens"));
    }

    auto t = std::make_unique<Transfer>();
    // bodyBase64 wins when both bodies are given. The decoded length is passed on, so zero bytes
    // inside the payload survive.
    if (body64) {
        gsize len = 0;
        guchar* raw = g_base64_decode(body64->c_str(), &len);
        t->payload.assign(reinterpret_cast<char*>(raw), len);
        g_free(raw);
    } else if (body) {
        t->payload = *body;
    }

    t->curl.reset(curl_easy_init());
    if (!t->curl) return std::unexpected("http: cannot create a transfer");
    for (const auto& [k, v] : headers) {
        curl_slist* grown = curl_slist_append(t->headers.get(), fmt::format("{}: {}", k, v).c_str());
        if (!grown) return std::unexpected("http: out of memory");
        // The grown list contains the old nodes, and from the second header on its head is the old
        // pointer: reset without release would free the list just stored.
        t->headers.release();
        t->headers.reset(grown);
    }

    CURL* h = t->curl.get();
    t->url = url;
    t->verb = method.value_or("GET");
    curl_easy_setopt(h, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(redirects.value_or(20)));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t->out);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t->out);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.value_or(default_fetch_timeout_ms)));
    // HEAD needs NOBODY: with only a custom verb curl would wait for a body that a HEAD response
    // never carries. A body argument is not sent.
    if (t->verb == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (t->verb != "GET" || body || body64) {
        // The verb is set by name because POSTFIELDS alone would turn the request into a POST,
        // even a GET with a body.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, t->verb.c_str());
        if (body || body64) {
            // curl keeps this pointer and copies nothing, so the payload must not change until the
            // transfer ends; the explicit size lets it hold NUL bytes.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->payload.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->payload.size()));
        }
    }
    return t;
}

}  // namespace

// Rejects at once when preparing fails; otherwise it returns without waiting and the loop's thread
// answers. The reply must be set before add, since the transfer may end right after it.
void http_fetch(const Json& args, const config::UrlScope& scope, std::shared_ptr<Reply> reply) {
    auto t = prepare_fetch(args, scope);
    if (!t) return reply->reject(std::move(t.error()));
    (*t)->reply = std::move(reply);
    FetchLoop::instance().add(std::move(*t));
}

}  // namespace shell
