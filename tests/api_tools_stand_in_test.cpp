// The stand-in sidecar's stream, MCP, documentation and gRPC methods, reached through the real
// commands and the real supervisor.
#include "commands/streaming.hpp"
#include "support/headless_shell.hpp"
#include "support/stand_in.hpp"
#include "support/test_sidecar.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <fstream>

namespace {

using testing_support::Event;
using testing_support::TestSidecar;

// One shell and one sidecar serve the whole suite, since the helpers and the setup are static.
// Tests therefore share a single list of events and must pick out their own by subscription id,
// and the data folder made in the setup is still there for the token test to read. Anything a test
// leaves behind, such as an open stream, is visible to the tests after it.
class ApiToolsStandIn : public testing_support::SuiteWithSidecar<ApiToolsStandIn> {
protected:
    // The folder is made first because its path goes into the environment the sidecar is started
    // with. The short connect limit is there for the gRPC test, where a connection is expected to
    // fail.
    static void SetUpTestSuite() {
        data_dir_ = testing_support::fresh_temp_dir("tools");
        sidecar::SidecarOptions options;
        options.extra_env = {{"CORVANE_SIDECAR_DATA_DIR", data_dir_.string()}, {"CORVANE_GRPC_CONNECT_TIMEOUT", "0.2"}};
        start("", options);
        shell_->states().manage(std::make_shared<commands::StreamRegistry>());
        ASSERT_TRUE(ready());
    }
    // The folder goes last: the sidecar was started with it as its data directory, and removing it
    // before the base teardown could pull it from under a running process.
    static void TearDownTestSuite() {
        SuiteWithSidecar::TearDownTestSuite();
        std::filesystem::remove_all(data_dir_);
    }
    // Returns the value of a call that must succeed. It has to use EXPECT, because ASSERT cannot
    // return from a function with a result; so after a failure the caller goes on with a null or
    // partial value, and a later `at` or `get` on it throws, which gtest also reports as a
    // failure.
    static Json ok(const std::string& cmd, Json args) {
        auto a = shell_->call(cmd, std::move(args));
        EXPECT_TRUE(a && a->ok) << cmd << ": " << (a ? a->error : "no handler");
        return a ? a->value : Json();
    }
    static std::filesystem::path mcp_bundle() { return TestSidecar::fixtures_dir() / "mcp_bundle"; }

    static inline std::filesystem::path data_dir_;
};

TEST_F(ApiToolsStandIn, EchoStreamTakesClientFramesUntilTheClientEnds) {
    const std::string id = ok("stream_open", Json{{"cmd", "streams.echo"}, {"payload", {{"p", 1}}}}).get<std::string>();
    ok("stream_send_frame", Json{{"subId", id}, {"payload", "one"}});
    ok("stream_send_frame", Json{{"subId", id}, {"payload", {{"n", 2}}}});
    ok("stream_end", Json{{"subId", id}});
    // The end event is the signal that no more items will follow, so the items are collected only
    // after it has arrived.
    ASSERT_TRUE(shell_->wait_events([&](auto& evs) {
        return std::any_of(evs.begin(), evs.end(), [&](const Event& e) { return e.name == "sub:" + id + ":end"; });
    }));
    // Item events are named "sub:" plus the id, and the end event has ":end" after that, so
    // comparing the full name keeps the end event out. Comparing the whole vector checks order and
    // count together: the opening payload, then one echo for each frame sent, text and object
    // alike.
    std::vector<std::string> items;
    for (auto& e : shell_->events())
        if (e.name == "sub:" + id) items.push_back(json_text(e.payload));
    EXPECT_EQ(items, (std::vector<std::string>{R"({"opened":{"p":1}})", R"({"echo":"one"})", R"({"echo":{"n":2}})"}));
}

TEST_F(ApiToolsStandIn, CancelledEchoStreamEnds) {
    const std::string id = ok("stream_open", Json{{"cmd", "streams.echo"}, {"payload", nullptr}}).get<std::string>();
    ok("stream_cancel", Json{{"subId", id}});
    ASSERT_TRUE(shell_->wait_events([&](auto& evs) {
        return std::any_of(evs.begin(), evs.end(), [&](const Event& e) { return e.name == "sub:" + id + ":end"; });
    }));
}

TEST_F(ApiToolsStandIn, McpClientSnippetNamesThePasswordVariableNeverThePassword) {
    const Json reply = ok(
        "mcp_client_config",
        Json{{"bundleDir", mcp_bundle().string()},
             {"bundleName", "orders"},
             {"dbConfig",
              {{"host", "127.0.0.1"}, {"port", 5432}, {"user", "u"}, {"database", "d"}, {"password", "s3cret-pw"}}}});
    const std::string snippet = reply.at("snippet").get<std::string>();
    // The search covers the whole reply, not just the snippet, so a password leaking through
    // another field would fail here too.
    EXPECT_EQ(json_text(reply).find("s3cret-pw"), std::string::npos);
    EXPECT_NE(snippet.find("${CORVANE_DB_PASSWORD}"), std::string::npos);
    // The snippet is JSON text inside a JSON string, so it needs a parse of its own. Its command
    // must be the very interpreter the reply reports.
    EXPECT_EQ(Json::parse(snippet).at("mcpServers").at("orders").at("command"), reply.at("python_executable"));
    auto missing = shell_->call("mcp_client_config", Json{{"bundleDir", "/nonexistent"}, {"bundleName", "x"}});
    EXPECT_EQ(Json::parse(missing->error).at("code"), "mcp.bundle_not_found");
}

TEST_F(ApiToolsStandIn, DocumentationSources) {
    // In nlohmann's brace syntax a list becomes an object only if each element is a pair that
    // starts with a string. Each column is such a list, while the list around them holds objects
    // and so becomes an array.
    const Json spec =
        ok("kessop_swagger_spec",
           Json{{"tableName", "widgets"},
                {"serverBaseUrl", "http://127.0.0.1:9"},
                {"columnsInfo", {{{"name", "id"}, {"type", "integer"}}, {{"name", "tags"}, {"type", "array"}}}}});
    EXPECT_EQ(spec.at("openapi"), "3.0.3");
    // An array schema without its items is not OpenAPI.
    const Json row = spec.at("paths")
                         .at("/api/widgets")
                         .at("get")
                         .at("responses")
                         .at("200")
                         .at("content")
                         .at("application/json")
                         .at("schema")
                         .at("items");
    EXPECT_EQ(row.at("properties").at("tags"), Json({{"type", "array"}, {"items", Json::object()}}));
    EXPECT_EQ(spec.at("servers")[0].at("url"), "http://127.0.0.1:9");
    EXPECT_TRUE(spec.at("paths").contains("/api/widgets"));
    EXPECT_EQ(ok("kessop_soap_wsdl", Json{{"tableName", "widgets"}}).at("server_running"), false);
    struct Case {
        const char* id;
        const char* code;
    };
    // An id that tries to climb out of the folder gets the same code as one that simply does not
    // exist.
    for (const Case& c : {Case{"no-such", "kessop.manifest_not_found"}, Case{"../etc", "kessop.manifest_not_found"}}) {
        auto a = shell_->call("kessop_read_pickup_manifest", Json{{"generationId", c.id}});
        EXPECT_EQ(Json::parse(a->error).at("code"), c.code) << c.id;
    }
}

// EVP_DecodeBlock knows only the standard base64 alphabet and whole groups of four, so the two URL
// characters are mapped back and the dropped padding is restored first. Text it cannot decode
// gives an empty string.
std::string b64url_decode(std::string text) {
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4) text += '=';
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // The decoder counts the zero bytes that padding stands for, so they are taken off again. A
    // 32-byte value is 43 characters; one "=" makes 44, which decode to 33 bytes, less 1 is 32.
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
    return out;
}

// The token is signed with the install's secret, kept owner-only in the data folder; the reply
// carries the token and its claims, never the secret.
TEST_F(ApiToolsStandIn, PreviewTokenIsSignedWithTheInstallSecret) {
    const Json reply = ok("servers_preview_token", Json{{"claims", {{"role", "admin"}, {"sub", "ada"}, {"org", ""}}}});
    const std::string token = reply.at("token");
    // Equal positions mean one dot or none, so the check stops a malformed token before the
    // substring arithmetic relies on two distinct dots.
    const auto dot1 = token.find('.'), dot2 = token.rfind('.');
    ASSERT_NE(dot1, dot2);
    const Json claims = Json::parse(b64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1)));
    EXPECT_EQ(claims.at("role"), "admin");
    EXPECT_EQ(claims.at("sub"), "ada");
    EXPECT_FALSE(claims.contains("org"));  // an empty claim is left out
    // With no ttlSeconds in the call, the token lives 900 seconds.
    EXPECT_EQ(claims.at("exp").get<long>() - claims.at("iat").get<long>(), 900);
    EXPECT_EQ(claims.at("nbf"), claims.at("iat"));
    EXPECT_EQ(reply.at("expires_at"), claims.at("exp"));

    const auto file = data_dir_ / "preview_jwt_secret";
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::string secret;
    std::getline(std::ifstream(file), secret);
    // The file holds the base64url text of 32 bytes.
    ASSERT_EQ(b64url_decode(secret).size(), 32u);
    EXPECT_EQ(json_text(reply).find(secret), std::string::npos);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const std::string signed_part = token.substr(0, dot2);
    // The HMAC key is the text exactly as it stands in the file, not the 32 bytes it decodes to.
    // The signed part runs up to the second dot and leaves that dot out; decoding the secret first
    // would give another signature.
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &length);
    EXPECT_EQ(b64url_decode(token.substr(dot2 + 1)), std::string(reinterpret_cast<char*>(mac), length));

    // The same secret signs the next token; a lifetime of one minute is taken as asked.
    const Json next = ok("servers_preview_token", Json{{"ttlSeconds", 60}});
    EXPECT_EQ(next.at("expires_at").get<long>() - next.at("claims").at("iat").get<long>(), 60);
    std::string again;
    std::getline(std::ifstream(file), again);
    EXPECT_EQ(again, secret);

    struct Case {
        Json args;
        const char* why;
    };
    // Both lifetimes lie one second outside the accepted range of 1 to 86400, and the five
    // refusals share one code, so `why` tells which case failed.
    for (const Case& c :
         {Case{{{"claims", {{"exp", 1}}}}, "a time claim is ours"},
          Case{{{"claims", {{"role", 5}}}}, "a claim is text"}, Case{{{"claims", "admin"}}, "an object"},
          Case{{{"ttlSeconds", 0}}, "at least a second"}, Case{{{"ttlSeconds", 86401}}, "at most a day"}}) {
        auto a = shell_->call("servers_preview_token", c.args);
        ASSERT_FALSE(a->ok) << c.why;
        EXPECT_EQ(Json::parse(a->error).at("code"), "servers.invalid_claims") << c.why;
    }
}

TEST_F(ApiToolsStandIn, GrpcFailsWithAClearCode) {
    // Nothing listens on port 1; without grpcio the code says so instead.
    auto a = shell_->call("grpc_connect", Json{{"targetUrl", "127.0.0.1:1"}, {"tls", false}});
    ASSERT_FALSE(a->ok);
    const std::string code = Json::parse(a->error).at("code");
    EXPECT_TRUE(code == "grpc.unavailable" || code == "grpc.connect_failed") << code;
    auto b = shell_->call("grpc_list_methods", Json{{"connectionId", "nope"}});
    const std::string code_b = Json::parse(b->error).at("code");
    EXPECT_TRUE(code_b == "grpc.unavailable" || code_b == "grpc.unknown_connection") << code_b;
}

}  // namespace
