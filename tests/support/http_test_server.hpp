#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: one connection at a time, each answered with
// the raw bytes that the test's handler returns, then closed. Every request is recorded.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::string version;                                       // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    // The value of the first field of that (lower-case) name, or nullptr.
    const std::string* header(const std::string& name) const;
    std::size_t count(const std::string& name) const;
};

class HttpTestServer {
public:
    using Handler = std::function<std::string(const RecordedRequest&)>;
    explicit HttpTestServer(Handler handler);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}{path}"
    std::string url(const std::string& path = "") const;
    std::vector<RecordedRequest> requests() const;
    void clear();

    // A complete response with a content-length.
    static std::string response(int status, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers = {});

private:
    void serve();
    Handler handler_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::thread thread_;
};

// A port on 127.0.0.1 that takes connections into its backlog and never answers them; close()
// resets every connection it holds.
class SilentServer {
public:
    SilentServer();
    ~SilentServer() { close(); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    void close();
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/never") const;

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
std::uint16_t unused_local_port();

}  // namespace testing_support
