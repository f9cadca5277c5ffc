/*
 * Sends one HTTP request to a server on the loopback address and shapes the outcome into a status,
 * headers and text body, or an error sentence. send_local_request checks the input, sets up a curl
 * handle inside a Transfer and submits it to the one CurlEngine, then waits on a slot without
 * holding a thread. The engine thread runs the transfers, and the callbacks collect headers and
 * body into the Transfer. When a transfer ends, finish builds the outcome and the slot hands it
 * back. Ownership moves with the Transfer, so the caller must not touch it after submitting.
 */
#include "commands/local_http.hpp"

#include "ipc/one_shot.hpp"
#include "text/percent.hpp"
#include "text/url_path.hpp"
#include "text/utf8.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace commands {

std::string with_leading_slash(std::string_view path) {
    if (!path.empty() && path.front() == '/') return std::string(path);
    return fmt::format("/{}", path);
}

std::string url_path_and_query(std::string_view raw) {
    std::string input;
    // Tabs and line breaks go wherever they stand, but spaces and other control bytes only at the
    // end; leading ones stay, behind the added slash.
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.pop_back();
    const std::string prefixed = with_leading_slash(input);
    std::string_view view = prefixed;
    // The fragment is cut before the query is looked for, so a "?" after the "#" does not start
    // one: "/a#b?c" becomes "/a" with no query.
    auto hash = view.find('#');
    if (hash != std::string_view::npos) view = view.substr(0, hash);
    auto qmark = view.find('?');
    std::string_view path = view.substr(0, qmark);
    std::string_view query = qmark == std::string_view::npos ? std::string_view() : view.substr(qmark + 1);

    std::string out = text::normalise_path(path, true);
    // A bare "?" at the end is kept, with an empty query after it.
    if (qmark != std::string_view::npos) {
        out += '?';
        text::percent_encode_into(out, query, text::EncodeSet::special_query);
    }
    return out;
}

std::string local_url(std::uint16_t port, std::string_view path) {
    return fmt::format("http://127.0.0.1:{}{}", port, url_path_and_query(path));
}

bool is_http_token(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char ch) {
        unsigned char c = static_cast<unsigned char>(ch);
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    });
}

namespace {

// Only `a` is lowered, so `b` must already be in lower case: "Content-Type" matches
// "content-type".
bool equals_lower(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return std::tolower((unsigned char)x) == y; });
}

// Refuses control bytes other than tab, since a CR or LF would end the header line early. Bytes
// from 0x80 up and the empty value pass.
bool valid_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char ch) {
        unsigned char c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

// Trims the blanks and line ending around a received value, so " 7\r\n" gives "7". A value holding
// any byte outside tab and printable ASCII becomes the empty string; its name is still reported.
std::string plain_header_value(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    bool plain = std::all_of(v.begin(), v.end(), [](char ch) {
        unsigned char c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
    return plain ? std::string(v) : std::string();
}

using Outcome = std::expected<LocalResponse, std::string>;
// A transfer's outcome, handed from the engine thread to the call that waits for it. The call
// resumes on the engine thread: what is left of it only shapes the answer and hands it to the
// page, and a turn through the command pool would wake one of its threads for that alone.
using OutcomeSlot = ipc::one_shot::Slot<Outcome>;

// One call's transfer; owned by the engine while it runs.
struct Transfer {
    // Owned here, like header_list. libcurl reads the list during the transfer without copying it,
    // so both must live until the transfer is over.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string url;
    std::string body;
    std::vector<std::pair<std::string, std::string>> response_headers;
    // Set at the blank line after the headers; failure_text uses it to tell a failure in the body
    // from one before it.
    bool head_complete = false;
    std::shared_ptr<OutcomeSlot> done;

    ~Transfer() {
        if (header_list) curl_slist_free_all(header_list);
        if (easy) curl_easy_cleanup(easy);
    }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    // libcurl takes any returned count other than the one it passed as an error and aborts the
    // transfer.
    static_cast<Transfer*>(user)->body.append(data, size * count);
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // The buffer is not null-terminated, so its length must come from the arguments.
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {  // a new response (redirect or interim): start over
        t->response_headers.clear();
        t->head_complete = false;
    } else if (line == "\r\n" || line == "\n") {
        t->head_complete = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // Names are lowered here so that finish can treat "X-Id" and "x-id" as the same header.
        // Lines without a colon are ignored.
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        t->response_headers.emplace_back(std::move(name), plain_header_value(line.substr(colon + 1)));
    }
    return size * count;
}

// Picks the wording from the curl code and how far the transfer got. A malformed URL is a "builder
// error" when no redirect was followed, but a redirect error after one. The URL shown is the last
// one curl used, falling back to the requested one.
std::string failure_text(const Transfer& t, CURLcode code) {
    char* effective = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    std::string url = effective ? effective : t.url;
    long redirects = 0;
    curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
    if (code == CURLE_URL_MALFORMAT && redirects == 0) return "builder error";
    if (code == CURLE_TOO_MANY_REDIRECTS ||
        (redirects > 0 && (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT)))
        return fmt::format("error following redirect for url ({})", url);
    if (t.head_complete) return fmt::format("request or response body error for url ({})", url);
    return fmt::format("error sending request for url ({})", url);
}

Outcome finish(Transfer& t, CURLcode code) {
    if (code != CURLE_OK) return std::unexpected(failure_text(t, code));
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    LocalResponse r;
    r.status = static_cast<std::uint16_t>(status);
    auto headers = std::move(t.response_headers);
    // Sorting must be stable: repeated names keep their arrival order, so the assignments below
    // leave the last value. Two "x-a" headers, "1" then "2", give "2".
    std::stable_sort(headers.begin(), headers.end(), [](auto& a, auto& b) { return a.first < b.first; });
    r.headers = Json::object();
    for (auto& [name, value] : headers) r.headers[name] = std::move(value);
    // The body is collected as raw bytes, and made valid UTF-8 only here, once it is complete, so
    // a character split over two chunks is not damaged.
    r.body = text::utf8_lossy(t.body);
    return r;
}

// One thread drives every transfer through a curl multi handle, so a server that never answers
// holds no thread of the command runtime.
class CurlEngine {
public:
    CurlEngine() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        // Started last, since run() uses multi_ at once.
        thread_ = std::thread([this] { run(); });
    }
    ~CurlEngine() {
        stop_ = true;
        curl_multi_wakeup(multi_);
        // Joining first makes it legal to touch running_ and multi_ from this thread. The handles
        // are then detached before clear() destroys their transfers, and the multi handle goes
        // last.
        thread_.join();
        for (auto& [easy, t] : running_) curl_multi_remove_handle(multi_, easy);
        running_.clear();
        curl_multi_cleanup(multi_);
    }

    void submit(std::unique_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(t));
        }
        // curl_multi_wakeup is the one multi call that may be made from another thread while the
        // engine polls. Adding the handle itself is left to run().
        curl_multi_wakeup(multi_);
    }

private:
    void run() {
        while (!stop_) {
            {
                // The lock covers only the move from pending_ to running_, so submitters never
                // wait for network work.
                std::lock_guard lock(mutex_);
                for (auto& t : pending_) {
                    curl_multi_add_handle(multi_, t->easy);
                    running_.emplace_back(t->easy, std::move(t));
                }
                pending_.clear();
            }
            int still = 0;
            curl_multi_perform(multi_, &still);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* easy = msg->easy_handle;
                // Both fields are read before the handle is removed, because removing it
                // invalidates msg.
                CURLcode code = msg->data.result;
                curl_multi_remove_handle(multi_, easy);
                auto it = std::find_if(running_.begin(), running_.end(), [&](auto& p) { return p.first == easy; });
                if (it == running_.end()) continue;
                auto t = std::move(it->second);
                running_.erase(it);
                // The waiting call may resume inside fill(), so the transfer has already left both
                // the multi handle and running_, and mutex_ is not held: a resumed call can submit
                // again without deadlock. Whatever runs here delays the other transfers.
                t->done->fill(finish(*t, code));
            }
            // Sleeps until a socket is ready, a wakeup arrives or a second has passed. A wakeup
            // sent just before the poll still ends it at once.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* multi_ = nullptr;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::unique_ptr<Transfer>> pending_;
    std::vector<std::pair<CURL*, std::unique_ptr<Transfer>>> running_;  // engine thread only
    std::thread thread_;
};

CurlEngine& engine() {
    // Built on first use, which also starts the thread; later calls share the same engine.
    static CurlEngine e;
    return e;
}

}  // namespace

asio::awaitable<std::expected<LocalResponse, std::string>> send_local_request(LocalRequest request) {
    if (!is_http_token(request.method)) co_return std::unexpected(std::string("invalid HTTP method"));
    for (const auto& [name, value] : request.headers)
        if (!is_http_token(name) || !valid_header_value(value)) co_return std::unexpected(std::string("builder error"));

    auto t = std::make_unique<Transfer>();
    t->url = local_url(request.port, request.path);
    t->easy = curl_easy_init();
    if (!t->easy) co_return std::unexpected(std::string("builder error"));
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // already resolved above
    // Keeps libcurl from using signals, which do not suit a program with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // Loopback traffic never goes through a configured proxy.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    // One connection per call, never shared with another call.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    // Leaves a body with a Content-Encoding as it was received.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());

    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        if (equals_lower(name, "content-type")) has_content_type = true;
        // "Name;" is how an empty value is sent; "Name:" would remove the field.
        auto line = value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // The page sets its own content type when it needs one.
    if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    // Stops libcurl from sending "Expect: 100-continue" and waiting for an answer before a larger
    // body.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    const std::string& m = request.method;
    if (request.body) {
        // The size must be set before the copy; otherwise libcurl measures the text itself and
        // stops at the first zero byte.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
        // Giving a body already makes the request a POST, so another method, GET included, only
        // replaces the word sent.
        if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m == "HEAD") {
        // A HEAD sent as a custom word would leave libcurl waiting for the body that
        // Content-Length announces.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    auto done = std::make_shared<OutcomeSlot>(ipc::one_shot::Resume::on_filling_thread);
    // The slot is shared, because the Transfer moves to the engine and may be destroyed while this
    // call still reads the outcome.
    t->done = done;
    engine().submit(std::move(t));
    co_return co_await done->wait();
}

}  // namespace commands
