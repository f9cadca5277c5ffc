// The argument records of the cloud account and the cloud authentication client, against real
// HTTP servers on 127.0.0.1 that record what they receive.
#include "commands/auth.hpp"
#include "support/headless_shell.hpp"
#include "support/http_test_server.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using commands::CommandCall;
using testing_support::HttpTestServer;
using testing_support::RecordedRequest;

// A row of the table for the argument readers. What `expected` means depends on `ok`, and the test
// adds the common prefix of a refusal itself.
struct RecordCase {
    const char* command;
    const char* args;      // the call's whole argument object
    const char* expected;  // the fields joined by "|", or the reason after the common prefix
    bool ok;
};

// Reads the call with the record name and field list that R carries, and flattens the outcome to
// one string, so fields and refusals can be compared in the same way. The bar goes only between
// fields: two empty fields give "|", which differs from an empty result.
template <class R>
std::string read_joined(const CommandCall& call) {
    auto r = commands::read_record(call, R::record, R::fields);
    if (!r) return r.error();
    std::string out;
    for (std::size_t i = 0; i < r->size(); ++i) out += (i ? "|" : "") + (*r)[i];
    return out;
}

// Picks the record type by command name, because a template argument cannot come from a table. The
// last line has no test of its own: a command missing from the list would be read as
// AuthCompleteDesktopExchangeArgs, so a new record needs a line here.
std::string read_for(const RecordCase& c) {
    CommandCall call{c.command, Json::parse(c.args), nullptr};
    std::string cmd = c.command;
    if (cmd == "auth_refresh") return read_joined<commands::AuthRefreshArgs>(call);
    if (cmd == "auth_revoke") return read_joined<commands::AuthRevokeArgs>(call);
    if (cmd == "auth_exchange") return read_joined<commands::AuthExchangeArgs>(call);
    if (cmd == "auth_device_start") return read_joined<commands::AuthDeviceStartArgs>(call);
    if (cmd == "auth_device_poll") return read_joined<commands::AuthDevicePollArgs>(call);
    return read_joined<commands::AuthCompleteDesktopExchangeArgs>(call);
}

TEST(AuthArgsRecords, ObjectAndArrayFormsWithEveryReason) {
    // Values are joined in the record's own field order, whatever the order in the JSON, and a
    // repeated key keeps its last value. The array form is read from left to right, so
    // `["u",[],"extra"]` fails on the type of its second element before its length matters. In the
    // object form a wrong type is reported before a missing field: `{"code":7}` complains about
    // the integer, not about `verifier`.
    const RecordCase cases[] = {
        {"auth_refresh", R"({"args":{"velloc_url":"u","current_jwt":"j","extra":5}})", "u|j", true},
        {"auth_refresh", R"({"args":["u","j"]})", "u|j", true},
        {"auth_refresh", R"({"args":{"velloc_url":"","current_jwt":""}})", "|", true},
        {"auth_refresh", R"({"args":{"velloc_url":"a","velloc_url":"b","current_jwt":"j"}})", "b|j", true},
        {"auth_revoke", R"({"args":["u","j","t"]})", "u|j|t", true},
        {"auth_exchange", R"({"args":{"cognito_refresh_token":"r","velloc_url":"u","cognito_access_token":"a"}})",
         "u|a|r", true},
        {"auth_device_start", R"({"args":{"velloc_url":"u","device_fingerprint":"f"}})", "u|f", true},
        {"auth_device_poll", R"({"args":["u","d"]})", "u|d", true},
        {"auth_complete_desktop_exchange", R"({"args":{"code":"c","verifier":"v"}})", "c|v", true},
        // refusals, in the order the reader checks
        {"auth_revoke", "{}", "command auth_revoke missing required key args", false},
        {"auth_revoke", "[1]", "command auth_revoke missing required key args", false},
        {"auth_device_poll", R"({"args":null})", "invalid type: null, expected struct AuthDevicePollArgs", false},
        {"auth_refresh", R"({"args":"x"})", R"(invalid type: string "x", expected struct AuthRefreshArgs)", false},
        {"auth_refresh", R"({"args":true})", "invalid type: boolean `true`, expected struct AuthRefreshArgs", false},
        {"auth_refresh", R"({"args":2.5})", "invalid type: floating point `2.5`, expected struct AuthRefreshArgs",
         false},
        {"auth_refresh", R"({"args":[]})", "invalid length 0, expected struct AuthRefreshArgs with 2 elements", false},
        {"auth_refresh", R"({"args":["u"]})", "invalid length 1, expected struct AuthRefreshArgs with 2 elements",
         false},
        {"auth_revoke", R"({"args":["u"]})", "invalid length 1, expected struct AuthRevokeArgs with 3 elements", false},
        {"auth_refresh", R"({"args":["a","b","c"]})", "invalid length 3, expected fewer elements in array", false},
        {"auth_refresh", R"({"args":[1]})", "invalid type: integer `1`, expected a string", false},
        {"auth_refresh", R"({"args":["u",[],"extra"]})", "invalid type: sequence, expected a string", false},
        {"auth_complete_desktop_exchange", R"({"args":{}})", "missing field `code`", false},
        {"auth_complete_desktop_exchange", R"({"args":{"code":"c"}})", "missing field `verifier`", false},
        {"auth_complete_desktop_exchange", R"({"args":{"code":7}})", "invalid type: integer `7`, expected a string",
         false},
        {"auth_complete_desktop_exchange", R"({"args":{"verifier":{},"code":null}})",
         "invalid type: null, expected a string", false},  // "code" sorts first
        {"auth_complete_desktop_exchange", R"({"args":{"Code":"c","verifier":"v"}})", "missing field `code`", false},
    };
    for (const auto& c : cases) {
        // Only refusals carry the prefix, which names the argument `args` and the command; the
        // rows hold just the part that differs.
        std::string expected =
            c.ok ? c.expected : "invalid args `args` for command `" + std::string(c.command) + "`: " + c.expected;
        EXPECT_EQ(read_for(c), expected) << c.command << " " << c.args;
    }
}

// The cloud as a test server: answers each path with a scripted raw response.
struct ScriptedCloud {
    std::string reply;
    // The handler captures `this`, so the struct must stay where it was built. `reply` is declared
    // before the server and is therefore destroyed after it, which keeps the string alive while
    // the server can still answer. It is read anew for each request, so a test sets it before the
    // call that should receive it.
    HttpTestServer server{[this](const RecordedRequest&) { return reply; }};
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
};

// The URL is left out of `record` because the server's port is known only at run time; the test
// adds it to each row.
struct ClientCase {
    const char* command;
    const char* record;  // the `args` object without velloc_url
    std::string reply;   // raw HTTP response
    bool ok;
    const char* answer;  // JSON text of the value, or the rejection text
};

// The content type is a parameter so that a row can send an HTML error page, as a proxy in front
// of the cloud might.
std::string raw(int status, const std::string& body, const char* type = "application/json") {
    return HttpTestServer::response(status, body, {{"Content-Type", type}});
}

TEST(AuthCloudClient, StatusesAndRepliesThroughTheCommands) {
    const std::string html = "<html><body>oops</body></html>";
    // Expected texts have sorted keys, as nlohmann's default object stores them. A failed status
    // becomes "HTTP n: " and the body as JSON, or null if it does not parse; auth_revoke gives the
    // status alone. auth_device_poll turns three statuses into successful answers: 428 is pending,
    // 429 is slow_down, and 410 is denied only for the exact text "denied". So "Denied", the
    // number 5 and an empty body all end as expired, while 400 remains an error.
    const ClientCase cases[] = {
        {"auth_refresh", R"({"current_jwt":"J"})", raw(200, R"({"jwt":"n","exp":9,"a":{"z":1,"b":2}})"), true,
         R"({"a":{"b":2,"z":1},"exp":9,"jwt":"n"})"},
        {"auth_refresh", R"({"current_jwt":"J"})", raw(204, ""), true, "null"},
        {"auth_refresh", R"({"current_jwt":"J"})", raw(401, R"({"message":"gone","code":"token-revoked"})"), false,
         R"(HTTP 401: {"code":"token-revoked","message":"gone"})"},
        {"auth_refresh", R"({"current_jwt":"J"})", raw(500, html, "text/html"), false, "HTTP 500: null"},
        {"auth_exchange", R"({"cognito_access_token":"A","cognito_refresh_token":"R"})",
         raw(401, R"({"message":"m","code":"c"})"), false, R"(HTTP 401: {"code":"c","message":"m"})"},
        {"auth_exchange", R"({"cognito_access_token":"A","cognito_refresh_token":"R"})", raw(200, R"({"jwt":"x"})"),
         true, R"({"jwt":"x"})"},
        {"auth_device_start", R"({"device_fingerprint":"F"})", raw(200, R"({"device_code":"d","interval":5})"), true,
         R"({"device_code":"d","interval":5})"},
        {"auth_device_start", R"({"device_fingerprint":"F"})", raw(500, html, "text/html"), false, "HTTP 500: null"},
        {"auth_revoke", R"({"current_jwt":"J","jti":"T"})", raw(204, ""), true, "null"},
        {"auth_revoke", R"({"current_jwt":"J","jti":"T"})", raw(404, R"({"error":"x"})"), false, "HTTP 404"},
        {"auth_device_poll", R"({"device_code":"D"})", raw(410, R"({"error":"denied"})"), true,
         R"({"status":"denied"})"},
        {"auth_device_poll", R"({"device_code":"D"})", raw(410, R"({"error":"Denied"})"), true,
         R"({"status":"expired"})"},
        {"auth_device_poll", R"({"device_code":"D"})", raw(410, R"({"error":"expired"})"), true,
         R"({"status":"expired"})"},
        {"auth_device_poll", R"({"device_code":"D"})", raw(410, R"({"error":5})"), true, R"({"status":"expired"})"},
        {"auth_device_poll", R"({"device_code":"D"})", raw(410, ""), true, R"({"status":"expired"})"},
        {"auth_device_poll", R"({"device_code":"D"})", raw(429, R"({"x":1})"), true, R"({"status":"slow_down"})"},
        {"auth_device_poll", R"({"device_code":"D"})", raw(428, "not json"), true, R"({"status":"pending"})"},
        {"auth_device_poll", R"({"device_code":"D"})", raw(400, R"({"error":"bad"})"), false,
         R"(HTTP 400: {"error":"bad"})"},
        {"auth_device_poll", R"({"device_code":"D"})", raw(200, R"({"status":"pending"})"), true,
         R"({"status":"pending"})"},
        // a body cut off before its announced length counts as no reply
        {"auth_refresh", R"({"current_jwt":"J"})",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"jwt\":", true, "null"},
    };
    // One server and one shell serve the whole table; only the scripted reply changes from row to
    // row.
    ScriptedCloud cloud;
    testing_support::HeadlessShell shell;
    for (const auto& c : cases) {
        cloud.reply = c.reply;
        Json args = Json::parse(c.record);
        // The slashes at the end imitate a base address typed with too many of them; the next test
        // checks the path that results.
        args["velloc_url"] = cloud.base() + "//";
        // The record travels one level down, under the key `args`, as the argument readers expect
        // it.
        auto a = shell.call(c.command, Json{{"args", args}});
        ASSERT_TRUE(a) << c.command;
        EXPECT_EQ(a->ok, c.ok) << c.command << " " << c.reply.substr(0, 12) << ": " << a->error;
        // One column serves both outcomes: the value as JSON text after a success, the plain
        // rejection text after a failure.
        EXPECT_EQ(a->ok ? json_text(a->value) : a->error, c.answer) << c.command << " " << c.reply.substr(0, 12);
    }
}

// Looks at the other direction: what reaches the server, with a reply that is the same for each
// command.
TEST(AuthCloudClient, RequestsCarryThePathHeadersAndBody) {
    struct Case {
        const char* command;
        const char* record;
        const char* path;
        const char* authorization;  // nullptr: no such header
        const char* body;           // nullptr: no body and no content-type
    };
    const Case cases[] = {
        {"auth_refresh", R"({"current_jwt":"J1"})", "/base/api/auth/refresh", "Bearer J1", nullptr},
        // "Bearer " on the wire; the server strips the trailing space like any HTTP parser
        {"auth_refresh", R"({"current_jwt":""})", "/base/api/auth/refresh", "Bearer", nullptr},
        {"auth_revoke", R"({"current_jwt":"J2","jti":"T"})", "/base/api/auth/revoke", "Bearer J2", R"({"jti":"T"})"},
        {"auth_exchange", R"({"cognito_access_token":"A","cognito_refresh_token":"R"})", "/base/api/auth/exchange",
         "Bearer A", R"({"refresh_token":"R"})"},
        {"auth_device_start", R"({"device_fingerprint":"F"})", "/base/api/auth/device/start", nullptr,
         R"({"device_fingerprint":"F"})"},
        {"auth_device_poll", R"({"device_code":"D"})", "/base/api/auth/device/poll", nullptr, R"({"device_code":"D"})"},
    };
    ScriptedCloud cloud;
    cloud.reply = raw(200, "{}");
    testing_support::HeadlessShell shell;
    for (const auto& c : cases) {
        // Forgetting the earlier requests makes the count below belong to this command alone, so a
        // second request for one call would be noticed.
        cloud.server.clear();
        Json args = Json::parse(c.record);
        // The path inside the address must survive while the slashes after it collapse: "/base///"
        // and "/api/auth/refresh" have to meet as "/base/api/auth/refresh".
        args["velloc_url"] = cloud.base() + "/base///";
        auto a = shell.call(c.command, Json{{"args", args}});
        ASSERT_TRUE(a && a->ok) << c.command << ": " << (a ? a->error : "");
        auto reqs = cloud.server.requests();
        ASSERT_EQ(reqs.size(), 1u) << c.command;
        const auto& r = reqs[0];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, c.path);
        // The header lookup gives an empty result for a missing header, so each one is asserted
        // before it is dereferenced.
        ASSERT_TRUE(r.header("user-agent"));
        EXPECT_EQ(*r.header("user-agent"), "Corvane-Pelmora/corvane-shell");
        ASSERT_TRUE(r.header("accept"));
        EXPECT_EQ(*r.header("accept"), "*/*");
        if (c.authorization) {
            ASSERT_TRUE(r.header("authorization")) << c.command;
            EXPECT_EQ(*r.header("authorization"), c.authorization);
        } else {
            // The device commands take no token, so the header must be absent altogether, not
            // merely empty.
            EXPECT_FALSE(r.header("authorization")) << c.command;
        }
        if (c.body) {
            ASSERT_TRUE(r.header("content-type")) << c.command;
            EXPECT_EQ(*r.header("content-type"), "application/json");
            EXPECT_EQ(r.body, c.body);
        } else {
            // auth_refresh sends a POST with nothing in it, and then no content type may be
            // announced either.
            EXPECT_FALSE(r.header("content-type")) << c.command;
            EXPECT_EQ(r.body, "");
        }
    }
}

TEST(AuthCloudClient, RefusesUnsafeRequestsBeforeSending) {
    ScriptedCloud cloud;
    cloud.reply = raw(200, "{}");
    struct Case {
        std::string url;
        const char* jwt;
        const char* message;  // after "network: "
    };
    const Case cases[] = {
        {"", "J", "URL rejected: not an absolute http or https URL"},
        {"///", "J", "URL rejected: not an absolute http or https URL"},
        {"http://example.com", "J", "URL rejected: plain http is only allowed to this machine, not to example.com"},
        {"ftp://127.0.0.1", "J", "URL rejected: unsupported scheme ftp"},
        {cloud.base(), "J\r\nX-Injected: 1", "the credential is not a valid header value"},
        {cloud.base(), "J\n", "the credential is not a valid header value"},
    };
    for (const auto& c : cases) {
        // Calls the client directly, without the shell, so the URL and the token go in by
        // position.
        auto r = commands::cloud_refresh({c.url, c.jwt});
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error(), std::string("network: ") + c.message) << c.url;
    }
    // The two rows with a valid address point at this server, so an empty list proves that the
    // credential is checked before anything is sent.
    EXPECT_TRUE(cloud.server.requests().empty());
    // A refused connection carries the same prefix as the checks above. Only the prefix is
    // compared, since the rest of the text depends on the system and the HTTP library.
    auto unreachable =
        commands::cloud_refresh({"http://127.0.0.1:" + std::to_string(testing_support::unused_local_port()), "J"});
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().starts_with("network: ")) << unreachable.error();
}

TEST(AuthCloudClient, RedirectsKeepTheCredentialOnTheirOwnServer) {
    // Declared before `first`, whose handler uses its address, so that it also outlives that
    // server.
    ScriptedCloud other;
    other.reply = raw(200, R"({"where":"other"})");
    HttpTestServer first([&](const RecordedRequest& r) {
        if (r.target == "/api/auth/refresh") return HttpTestServer::response(307, "", {{"Location", "/moved"}});
        if (r.target == "/moved") return HttpTestServer::response(307, "", {{"Location", other.base() + "/elsewhere"}});
        return HttpTestServer::response(404, "");
    });
    auto r = commands::cloud_refresh({"http://127.0.0.1:" + std::to_string(first.port()), "SECRET"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json_text(*r), R"({"where":"other"})");
    auto here = first.requests();
    // Two requests here and one on the other server account for the whole chain, with no hop
    // repeated.
    ASSERT_EQ(here.size(), 2u);
    ASSERT_TRUE(here[1].header("authorization"));
    EXPECT_EQ(*here[1].header("authorization"), "Bearer SECRET") << "same server: kept";
    auto there = other.server.requests();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0].target, "/elsewhere");
    EXPECT_FALSE(there[0].header("authorization")) << "another server never sees the credential";

    // This server redirects to itself without end, so the client has to give up by its own count
    // and report a network error.
    HttpTestServer loop([](const RecordedRequest&) {
        return HttpTestServer::response(302, "", {{"Location", "/again"}});
    });
    auto looped = commands::cloud_refresh({"http://127.0.0.1:" + std::to_string(loop.port()), "J"});
    ASSERT_FALSE(looped);
    EXPECT_TRUE(looped.error().starts_with("network: ")) << looped.error();
    EXPECT_EQ(loop.requests().size(), 11u) << "the first request and ten redirects";
}

TEST(AuthCloudClient, AStalledServerEndsAtTheTimeLimit) {
    // These three are declared before the server because its handler refers to them; they must
    // still exist while a handler is waiting.
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    HttpTestServer stalled([&](const RecordedRequest&) {
        std::unique_lock lock(m);
        // The handler cannot answer until the test sets the flag, so a return of the call below
        // can only come from the client's own limit. Waiting on a flag also means that a
        // notification sent before the handler gets here is not lost.
        cv.wait(lock, [&] { return released; });
        return HttpTestServer::response(200, "{}");
    });
    commands::CloudAuthOptions quick{std::chrono::milliseconds(200)};
    std::string base = "http://127.0.0.1:" + std::to_string(stalled.port());
    // The limit is cut to 200 milliseconds to keep the test quick. Running into it must give an
    // error, not a poll status such as pending.
    auto r = commands::cloud_device_poll({base, "D"}, quick);
    {
        // The handler is released before the assertions, because a failing ASSERT leaves the
        // function at once and would leave the handler blocked while the server is being
        // destroyed. The inner scope gives the lock back before the notification, so the woken
        // handler can take it straight away.
        std::lock_guard lock(m);
        released = true;
    }
    cv.notify_all();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("network: ")) << r.error();
}

}  // namespace
