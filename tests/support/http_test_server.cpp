/*
 * Serves requests with blocking sockets on one background thread: serve accepts a connection, has
 * read_request parse it, calls the handler, records the request, sends the returned bytes and
 * closes. The handler runs on that thread without the lock, so state it shares with the test needs
 * its own protection. mutex_ guards only the recorded requests. The same binding helper also backs
 * a listener that never accepts and the search for an unused port.
 */
#include "http_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace testing_support {

namespace {

int bind_local(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed port asks the kernel to pick a free one, which getsockname then reports in
    // network byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

std::string lower(std::string s) {
    // Taking unsigned char matters because tolower is undefined for negative values other than
    // EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Reads one request; false when the peer closed before a complete head.
bool read_request(int fd, RecordedRequest& req) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    // Searching all the data gathered so far finds the blank line even when it is split between
    // two reads.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
    // This view points into data, so data must not change while the head is being parsed.
    std::string_view head(data.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    auto sp1 = request_line.find(' ');
    // Splitting at the first and last space, "GET /a?b=1 HTTP/1.1" has them at 3 and 10, so the
    // target is the 6 characters from 4.
    auto sp2 = request_line.rfind(' ');
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(request_line.substr(sp2 + 1));
    std::size_t content_length = 0;
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        // The last field has no line break after it within head, so it runs to the end, and next +
        // 2 then ends the loop.
        if (next == std::string_view::npos) next = head.size();
        std::string_view field = head.substr(pos, next - pos);
        auto colon = field.find(':');
        if (colon != std::string_view::npos) {
            std::string name = lower(std::string(field.substr(0, colon)));
            std::string_view value = field.substr(colon + 1);
            // Field values carry no surrounding whitespace.
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            if (name == "content-length") content_length = std::stoul(std::string(value));
            req.headers.emplace_back(name, std::string(value));
        }
        pos = next + 2;
    }
    // Part of the body may have arrived with the head: with a length of 10 and 6 bytes already
    // here, the loop below waits for the other 4. A peer that closes early leaves a shorter body,
    // and the request still counts as read.
    req.body = data.substr(head_end + 4);
    while (req.body.size() < content_length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// Names are compared exactly, so pass them in lower case. The pointer refers into headers and
// lasts only as long as they stay unchanged.
const std::string* RecordedRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return &v;
    return nullptr;
}

std::size_t RecordedRequest::count(const std::string& name) const {
    return std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

HttpTestServer::HttpTestServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = bind_local(port_);
    ::listen(listener_, 16);
    // Started only once the socket listens, because serve ends at the first failed accept.
    thread_ = std::thread([this] { serve(); });
}

HttpTestServer::~HttpTestServer() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes accept
    // Joining before the close keeps the descriptor number from being reused while accept may
    // still be using it.
    thread_.join();
    ::close(listener_);
}

void HttpTestServer::serve() {
    while (true) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        RecordedRequest req;
        if (read_request(fd, req)) {
            std::string out = handler_(req);
            {
                // Recording comes before sending, so a client that has its answer will find its
                // request in requests().
                std::lock_guard lock(mutex_);
                requests_.push_back(std::move(req));
            }
            std::string_view rest = out;
            while (!rest.empty()) {
                // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL makes a
                // closed peer an error instead of a SIGPIPE that would end the process.
                ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
}

std::string HttpTestServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpTestServer::clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Status 200 with body "ok" gives the status line "HTTP/1.1 200 X", then the given headers,
// Content-Length: 2 and Connection: close. Passing either of those two in headers would send it
// twice.
std::string HttpTestServer::response(int status, const std::string& body,
                                     const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return out;
}

SilentServer::SilentServer() {
    fd_ = bind_local(port_);
    ::listen(fd_, 256);
}

void SilentServer::close() {
    if (fd_ >= 0) ::close(fd_);
    // The -1 makes a second close, such as the destructor's after an explicit one, do nothing.
    fd_ = -1;
}

std::string SilentServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Nothing reserves the port after the return, so another socket can take it later.
std::uint16_t unused_local_port() {
    std::uint16_t port = 0;
    int fd = bind_local(port);
    ::close(fd);
    return port;
}

}  // namespace testing_support
