// servers_proxy_request against real HTTP servers on 127.0.0.1, and how a page's path becomes the
// request target.
#include "commands/exposure_registry.hpp"
#include "commands/local_http.hpp"
#include "ipc/client.hpp"
#include "support/headless_shell.hpp"
#include "support/http_test_server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace {

using commands::ExposureMode;
using commands::ExposureRegistry;

using testing_support::HeadlessShell;
using testing_support::HttpTestServer;
using testing_support::RecordedRequest;

// Checks how a page's request is turned into a real HTTP exchange and how the outcome is reported
// back. One test covers the path encoding alone. ProxyRequestTest then sends commands through a
// shell whose registry maps "gen-1" to a local server; route() picks the reply from the request
// target, and the server's record shows what was really sent. Further cases cover failures and
// calls that wait for a long time. The last test is separate: it checks the commands that report
// the sidecar's port and URL, which follow the shared ProxyState.
TEST(LocalUrlTest, PathsAreEncodedAsAStandardParserWould) {
    struct Case {
        const char* path;
        const char* target;
    };
    // A missing leading slash is added, so "8080/x" cannot extend the port and "@..." cannot turn
    // the host into user information. Dot segments are resolved even when percent-encoded: in
    // "/a/%2E%2e/b" the middle part counts as ".." and removes "a". Tabs and newlines vanish,
    // trailing blanks and fragments are cut, and a backslash becomes a slash. A single quote is
    // encoded in the query but not in the path, and a lone "%" is kept.
    const Case cases[] = {
        {"", "/"},
        {"?q=1", "/?q=1"},
        {"items", "/items"},
        {"/items?id=3&x=y", "/items?id=3&x=y"},
        {"8080/x", "/8080/x"},
        {"@evil.example/x", "/@evil.example/x"},
        {"//x", "//x"},
        {"/a b", "/a%20b"},
        {"/a/../b", "/b"},
        {"/a/./b/.", "/a/b/"},
        {"/a/%2E%2e/b", "/b"},
        {"/..", "/"},
        {"/x#frag", "/x"},
        {"/x?q=1#frag", "/x?q=1"},
        {"/\xC3\xA9t\xC3\xA9", "/%C3%A9t%C3%A9"},
        {"/a?b c&d=\"e\"", "/a?b%20c&d=%22e%22"},
        {"/q?x='1'", "/q?x=%271%27"},
        {"/p'q", "/p'q"},
        {"/{a}`^", "/%7Ba%7D%60%5E"},
        {"/a\tb\nc", "/abc"},
        {"/a\\b", "/a/b"},
        {"/trail  ", "/trail"},
        {"/100%", "/100%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(commands::url_path_and_query(c.path), c.target);
    }
}

// Chooses the reply from the target alone, so a test selects a behaviour by its path. Unlisted
// targets echo the request body and name the method in a header, which lets a test match a reply
// to its request.
std::string route(const RecordedRequest& req) {
    const std::string& t = req.target;
    if (t == "/redirect") return HttpTestServer::response(302, "", {{"Location", "/final?from=redirect"}});
    // Redirects to itself, so a client that follows redirects has to give up at some point.
    if (t == "/loop") return HttpTestServer::response(302, "", {{"Location", "/loop"}});
    if (t == "/missing") return HttpTestServer::response(404, "not here", {{"Content-Type", "text/plain"}});
    if (t == "/boom") return HttpTestServer::response(500, R"({"error":"boom"})");
    // Repeated names and non-ASCII values are there to show which value survives. The second
    // X-Last is the one that is not plain text.
    if (t == "/headers")
        return HttpTestServer::response(200, "h",
                                        {{"Set-Cookie", "a=1"},
                                         {"Set-Cookie", "b=2"},
                                         {"X-Utf8", "h\xC3\xA9llo"},
                                         {"X-Tab", "a\tb"},
                                         {"X-Plain", "ok"},
                                         {"X-Last", "fine"},
                                         {"X-Last", "caf\xC3\xA9"}});
    // The literal is split because a hex escape takes every hex digit after it: "\xFFb" would be
    // read as one number. The bytes are an invalid 0xFF and a three-byte character missing its
    // last byte.
    if (t == "/bad-utf8")
        return HttpTestServer::response(200,
                                        "a\xFF"
                                        "b\xE2\x82"
                                        "c");
    // Announces 100 bytes but sends 9, so the headers arrive intact and reading the body fails.
    if (t == "/cut") return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part";
    if (t == "/garbage") return "not http at all\r\n\r\n";
    // A reply to HEAD must carry no body, so the echo is left out.
    return HttpTestServer::response(200, req.method == "HEAD" ? "" : "echo:" + req.body, {{"X-Method", req.method}});
}

// Members are destroyed in reverse order, so the shell goes before the server it sends requests
// to. The registry is shared with the shell, which lets a test add entries after the set-up.
class ProxyRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry_ = std::make_shared<ExposureRegistry>();
        shell_.states().manage(registry_);
        registry_->set("gen-1", server_.port(), ExposureMode::local);
    }
    // Fills in "gen-1" unless the case names its own generationId. The result of the shell's call
    // is dereferenced unchecked, so the command has to be registered.
    testing_support::Answer call(Json args) {
        args["generationId"] = args.value("generationId", "gen-1");
        return *shell_.call("servers_proxy_request", std::move(args));
    }
    HttpTestServer server_{route};
    HeadlessShell shell_;
    std::shared_ptr<ExposureRegistry> registry_;
};

TEST_F(ProxyRequestTest, RequestsReachTheServerAsWritten) {
    struct Case {
        const char* name;
        const char* args;
        const char* method;  // what the server saw
        const char* target;
        const char* body;
        int status;
        const char* reply_body;
    };
    // Methods go out as written: "get" is not folded to "GET". Error statuses such as 404 and 500
    // still count as successful commands, because the server did answer. A null "headers" is
    // accepted like an absent one.
    const Case cases[] = {
        {"get", R"({"method":"GET","path":"/items"})", "GET", "/items", "", 200, "echo:"},
        {"post with body",
         R"({"method":"POST","path":"/items","body":"{\"a\":1}","headers":{"Content-Type":"application/json"}})",
         "POST", "/items", R"({"a":1})", 200, R"(echo:{"a":1})"},
        {"put with empty body", R"({"method":"PUT","path":"/items/1","body":""})", "PUT", "/items/1", "", 200, "echo:"},
        {"head", R"({"method":"HEAD","path":"/h"})", "HEAD", "/h", "", 200, ""},
        {"lower-case method is an extension", R"({"method":"get","path":"/x"})", "get", "/x", "", 200, "echo:"},
        {"extension method", R"({"method":"PURGE","path":"/x"})", "PURGE", "/x", "", 200, "echo:"},
        {"delete", R"({"method":"DELETE","path":"/items/1","headers":null})", "DELETE", "/items/1", "", 200, "echo:"},
        {"path without slash", R"({"method":"GET","path":"items"})", "GET", "/items", "", 200, "echo:"},
        {"empty path", R"({"method":"GET","path":""})", "GET", "/", "", 200, "echo:"},
        {"bare query", R"({"method":"GET","path":"?q=1"})", "GET", "/?q=1", "", 200, "echo:"},
        {"another host in the path", R"({"method":"GET","path":"@example.com/x"})", "GET", "/@example.com/x", "", 200,
         "echo:"},
        {"blanks are encoded", R"({"method":"GET","path":"/a b?c d"})", "GET", "/a%20b?c%20d", "", 200, "echo:"},
        {"404 passes through", R"({"method":"GET","path":"/missing"})", "GET", "/missing", "", 404, "not here"},
        {"500 passes through", R"({"method":"GET","path":"/boom"})", "GET", "/boom", "", 500, R"({"error":"boom"})"},
        {"redirect followed", R"({"method":"GET","path":"/redirect"})", "GET", "/final?from=redirect", "", 200,
         "echo:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets the previous case's requests, so that the record below belongs to this case
        // alone.
        server_.clear();
        auto answer = call(Json::parse(c.args));
        ASSERT_TRUE(answer.ok) << answer.error;
        EXPECT_EQ(answer.value.at("status"), c.status);
        EXPECT_EQ(answer.value.at("body"), c.reply_body);
        auto seen = server_.requests();
        ASSERT_FALSE(seen.empty());
        // The last request is the one to compare: the redirect case makes two, first /redirect and
        // then /final?from=redirect.
        const auto& req = seen.back();
        EXPECT_EQ(req.method, c.method);
        EXPECT_EQ(req.target, c.target);
        EXPECT_EQ(req.body, c.body);
        ASSERT_TRUE(req.header("accept"));
        EXPECT_EQ(*req.header("accept"), "*/*");
        // The client must not add headers of its own beyond the default Accept, as the page did
        // not ask for them.
        EXPECT_FALSE(req.header("accept-encoding"));
        EXPECT_FALSE(req.header("expect"));
        // Without headers from the page no content type may be made up, even for a request with a
        // body. The null "headers" case contains the key and so skips this check.
        if (!Json::parse(c.args).contains("headers")) {
            EXPECT_FALSE(req.header("content-type"));
        }
    }
}

TEST_F(ProxyRequestTest, PageHeadersAreSentAsGiven) {
    auto answer = call(Json::parse(
        R"({"method":"GET","path":"/h","headers":{"X-One":"1","x-one":"2","Accept":"text/plain","X-Empty":""}})"));
    ASSERT_TRUE(answer.ok) << answer.error;
    const auto req = server_.requests().back();
    EXPECT_EQ(req.count("x-one"), 2u);
    EXPECT_EQ(*req.header("accept"), "text/plain");
    ASSERT_TRUE(req.header("x-empty"));
    EXPECT_EQ(*req.header("x-empty"), "");
}

// Values that are not plain ASCII become "". This happens before the last value is chosen: X-Last
// is "fine" and then a non-ASCII text, and the result is "", not "fine".
TEST_F(ProxyRequestTest, ResponseHeadersAreLowerCasePlainTextLastValueWins) {
    auto answer = call(Json::parse(R"({"method":"GET","path":"/headers"})"));
    ASSERT_TRUE(answer.ok) << answer.error;
    const Json& h = answer.value.at("headers");
    EXPECT_EQ(h.at("set-cookie"), "b=2");
    EXPECT_EQ(h.at("x-utf8"), "");
    EXPECT_EQ(h.at("x-tab"), "a\tb");
    EXPECT_EQ(h.at("x-plain"), "ok");
    EXPECT_EQ(h.at("x-last"), "");
    EXPECT_EQ(h.at("content-length"), "1");
    // Compares the complete set of keys, so an extra field in the answer fails as well as a
    // missing one.
    EXPECT_EQ(json_text(Json::array({"body", "headers", "status"})), json_text([&] {
                  Json keys = Json::array();
                  for (auto& [k, v] : answer.value.items()) keys.push_back(k);
                  return keys;
              }()));
}

TEST_F(ProxyRequestTest, BodiesAreDecodedAsLossyUtf8) {
    auto answer = call(Json::parse(R"({"method":"GET","path":"/bad-utf8"})"));
    ASSERT_TRUE(answer.ok) << answer.error;
    // Each broken sequence becomes one U+FFFD: the single 0xFF gives one, and the two bytes E2 82
    // of the cut character also give one, not two.
    EXPECT_EQ(answer.value.at("body"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD"
              "c");
}

TEST_F(ProxyRequestTest, FailuresAreOneLineOfText) {
    const std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
    const std::uint16_t gone = testing_support::unused_local_port();
    // The entry exists but nothing listens on its port, so the lookup succeeds and the connection
    // fails.
    registry_->set("gone", gone, ExposureMode::local);
    struct Case {
        const char* name;
        Json args;
        std::string error;
    };
    // The "no entry" case also has a bad method, which pins the order: the registry is consulted
    // before the method is checked. Messages for requests that were attempted carry the full URL;
    // those for input that cannot form a request do not.
    const Case cases[] = {
        {"no entry", Json::parse(R"({"generationId":"nope","method":"GET BAD","path":"/"})"),
         "no registry entry for nope"},
        {"method with a blank", Json::parse(R"({"method":"GET ","path":"/"})"), "invalid HTTP method"},
        {"empty method", Json::parse(R"({"method":"","path":"/"})"), "invalid HTTP method"},
        {"non-ASCII method", Json::parse(R"({"method":"G\u00c9T","path":"/"})"), "invalid HTTP method"},
        {"header value with newline", Json::parse(R"({"method":"GET","path":"/","headers":{"X-A":"a\r\nX-B: b"}})"),
         "builder error"},
        {"header name with a blank", Json::parse(R"({"method":"GET","path":"/","headers":{"X A":"a"}})"),
         "builder error"},
        {"redirect loop", Json::parse(R"({"method":"GET","path":"/loop"})"),
         "error following redirect for url (" + base + "/loop)"},
        {"server went away", Json::parse(R"({"generationId":"gone","method":"GET","path":"/x"})"),
         "error sending request for url (http://127.0.0.1:" + std::to_string(gone) + "/x)"},
        {"not HTTP", Json::parse(R"({"method":"GET","path":"/garbage"})"),
         "error sending request for url (" + base + "/garbage)"},
        {"body cut off", Json::parse(R"({"method":"GET","path":"/cut"})"),
         "request or response body error for url (" + base + "/cut)"},
        {"headers not strings", Json::parse(R"({"method":"GET","path":"/","headers":{"X":1}})"),
         "invalid args `headers` for command `servers_proxy_request`: invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.clear();
        auto answer = call(c.args);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error, c.error);
        // Both errors must arise before anything is sent, so the server may not have seen a
        // request.
        if (c.error == "builder error" || c.error == "invalid HTTP method") {
            EXPECT_TRUE(server_.requests().empty());
        }
    }
}

// Calls to a server that never answers wait without a command worker each (the shell runtime has
// four), so others are answered meanwhile; and many calls at once each get their own answer, once.
TEST_F(ProxyRequestTest, WaitingCallsHoldNoCommandWorker) {
    testing_support::SilentServer silent;
    registry_->set("silent", silent.port(), ExposureMode::local);
    std::vector<std::future<testing_support::Answer>> held, quick;
    // Eight calls are twice the number of workers, so if each waiting call held one, the quick
    // calls below could not run.
    for (int i = 0; i < 8; ++i)
        held.push_back(*shell_.start("servers_proxy_request",
                                     {{"generationId", "silent"}, {"method", "GET"}, {"path", "/never"}}));
    for (int i = 0; i < 64; ++i)
        quick.push_back(*shell_.start(
            "servers_proxy_request",
            {{"generationId", "gen-1"}, {"method", "POST"}, {"path", "/q"}, {"body", std::to_string(i)}}));
    // Each body carries its index, so call 5 must get "echo:5"; a swapped answer shows up as a
    // mismatch.
    for (std::size_t i = 0; i < quick.size(); ++i) {
        ASSERT_EQ(quick[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto a = quick[i].get();
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_EQ(a.value.at("body"), "echo:" + std::to_string(i));
    }
    // Has to be checked before close(), which is what ends these calls. A wait of zero seconds
    // only asks for the current state.
    for (auto& f : held)  // the silent server's calls are still waiting
        EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    silent.close();  // resets the connections it held
    // Despite its name this holds the whole expected error text, with the URL inside.
    const std::string url = "error sending request for url (" + silent.url("/never") + ")";
    for (auto& f : held) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto a = f.get();
        ASSERT_FALSE(a.ok);
        EXPECT_EQ(a.error, url);
    }
}

}  // namespace

namespace {

TEST(SidecarProxyTest, PortAndUrlFollowTheLastHandshake) {
    HeadlessShell shell;
    // Kept here as well as in the shell, so the test can change the port between calls.
    auto proxy = std::make_shared<ipc::ProxyState>();
    shell.states().manage(proxy);
    const std::string none = "sidecar handshake not received yet";
    EXPECT_EQ(shell.call("proxy_port")->error, none);
    EXPECT_EQ(shell.call("proxy_url", Json{{"path", "/x"}})->error, none);
    // No port is set yet, but the missing argument is what gets reported, so arguments are checked
    // before the handshake.
    EXPECT_EQ(shell.call("proxy_url")->error,
              "invalid args `path` for command `proxy_url`: command proxy_url missing required key path");

    proxy->set(8123);
    EXPECT_EQ(shell.call("proxy_port")->value, 8123);
    // Only a missing leading slash is added. Unlike the paths of servers_proxy_request, nothing is
    // encoded: the blank in "/a b" stays.
    const std::pair<const char*, const char*> urls[] = {
        {"", "http://127.0.0.1:8123/"},
        {"api/x", "http://127.0.0.1:8123/api/x"},
        {"/api/x", "http://127.0.0.1:8123/api/x"},
        {"//x", "http://127.0.0.1:8123//x"},
        {"?q=1", "http://127.0.0.1:8123/?q=1"},
        {"/a b", "http://127.0.0.1:8123/a b"},
    };
    for (auto [path, url] : urls) EXPECT_EQ(shell.call("proxy_url", Json{{"path", path}})->value, url) << path;

    // A second handshake replaces the port, and both commands must follow it at once instead of
    // keeping 8123.
    proxy->set(9000);
    EXPECT_EQ(shell.call("proxy_port")->value, 9000);
    EXPECT_EQ(shell.call("proxy_url", Json{{"path", "x"}})->value, "http://127.0.0.1:9000/x");
}

}  // namespace
