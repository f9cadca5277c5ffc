// ping and stream_test end to end: the stand-in sidecar, the recording sidecar, and no sidecar.
#include "ipc/client.hpp"
#include "ipc/router.hpp"
#include "support/headless_shell.hpp"
#include "support/test_sidecar.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>

#include <future>

namespace {

using testing_support::HeadlessShell;
using testing_support::TestSidecar;

// One command call and its exact expected outcome. Both outcomes are compared as whole strings, so
// key order, spacing and escaping in the answer all matter.
struct Case {
    const char* command;
    const char* args;
    bool ok;
    const char* answer;  // the value as JSON text, or the rejection text
};

// Runs the cases in order on one shell, waiting for each answer before sending the next. A failed
// ASSERT_TRUE leaves only this helper: the remaining cases are skipped, but the calling test
// carries on.
void run_cases(HeadlessShell& shell, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        auto a = shell.call(c.command, Json::parse(c.args));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->ok, c.ok) << a->error << json_text(a->value);
        // ping resolves to a string that itself holds JSON, so json_text escapes it a second time:
        // the text {"message":""} is compared as "{\"message\":\"\"}". Rejections are compared
        // raw, without quotes.
        EXPECT_EQ(a->ok ? json_text(a->value) : a->error, c.answer);
    }
}

TEST(Diagnostics, AgainstTheStandInSidecar) {
    HeadlessShell shell;
    TestSidecar sc(shell);
    ASSERT_TRUE(sc.wait_ready());
    // A missing or null message becomes an empty one, a missing count gives five items, and
    // unknown keys are ignored. The rejected counts sit just outside the u32 range: -1 is one
    // below zero, and 4294967296 is one above the maximum of 4294967295.
    run_cases(shell,
              {
                  {"ping", "{}", true, R"("{\"message\":\"\"}")"},
                  {"ping", R"({"message":null})", true, R"("{\"message\":\"\"}")"},
                  {"ping", R"({"message":"hi \"there\"\n"})", true, R"("{\"message\":\"hi \\\"there\\\"\\n\"}")"},
                  {"stream_test", "{}", true, R"([{"index":0},{"index":1},{"index":2},{"index":3},{"index":4}])"},
                  {"stream_test", R"({"count":0})", true, "[]"},
                  {"stream_test", R"({"count":2,"other":1})", true, R"([{"index":0},{"index":1}])"},
                  {"ping", R"({"message":5})", false,
                   "invalid args `message` for command `ping`: invalid type: integer `5`, expected a string"},
                  {"stream_test", R"({"count":-1})", false,
                   "invalid args `count` for command `stream_test`: invalid value: integer `-1`, expected u32"},
                  {"stream_test", R"({"count":4294967296})", false,
                   "invalid args `count` for command `stream_test`: invalid value: integer `4294967296`, expected u32"},
                  {"stream_test", R"({"count":2.5})", false,
                   "invalid args `count` for command `stream_test`: invalid type: floating point `2.5`, expected u32"},
                  {"stream_test", R"({"count":"5"})", false,
                   "invalid args `count` for command `stream_test`: invalid type: string \"5\", expected u32"},
              });
}

// Nesting that Python cannot read is answered by the frame's id, and the stand-in goes on.
TEST(Diagnostics, TheStandInAnswersAFrameTooDeepToRead) {
    HeadlessShell shell;
    TestSidecar sc(shell);
    ASSERT_TRUE(sc.wait_ready());
    asio::thread_pool& pool = testing_support::lasting_pool(2);  // outlives every reply the router still holds
    // Sends straight through the client rather than through a shell command, so the structured
    // error can be inspected. The get() blocks until the reply arrives, which keeps one request in
    // flight at a time.
    auto call = [&](std::string method, Json params) {
        return testing_support::start_request(sc.client(), pool, std::move(method), std::move(params)).get();
    };
    // Python gives up near 1000 levels; deeper would only test this process's own stack.
    for (int depth : {1000, 1200}) {
        SCOPED_TRACE(depth);
        for (const char* method : {"echo", "stream_test"}) {
            Json deep = Json::array();
            // Starts at 1 because the empty array is already the first level. Each turn wraps the
            // previous value in a new array, so depth 3 would go from [] to [[]] to [[[]]]. Moving
            // avoids copying the whole nest at every level.
            for (int i = 1; i < depth; ++i) {
                Json outer = Json::array();
                outer.push_back(std::move(deep));
                deep = std::move(outer);
            }
            auto r = call(method, std::move(deep));
            ASSERT_FALSE(r);
            // The remote kind shows that the sidecar itself answered, rather than the client
            // failing locally.
            EXPECT_EQ(r.error().kind(), ipc::IpcCallError::Kind::remote);
            EXPECT_EQ(r.error().error().code, "sidecar.unreadable_frame");
        }
        // An ordinary request on the same connection must still succeed after the two unreadable
        // ones, before the next depth is tried.
        auto ping = call("ping", Json::object());
        ASSERT_TRUE(ping) << ping.error().text();
        EXPECT_EQ((*ping)["pong"], true);
    }
}

TEST(Diagnostics, RepliesAndStreamsFromTheRecordingSidecar) {
    // Groups the cases that share one sidecar environment. The scripted replies are chosen through
    // environment variables, so a different reply needs a new process.
    struct Setup {
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<Case> cases;
    };
    // ping returns the reply's JSON text as a string, so a null reply becomes the four letters
    // "null", and object keys come out sorted: z before a is answered as a before z. A remote
    // error is prefixed for ping but is the bare code for stream_test. In the last setup the items
    // 1 and 2 are dropped, because a stream that ends in an error rejects the whole call.
    const Setup setups[] = {
        {{{"RECORDING_REPLIES", R"({"echo":{"z":1,"a":{"d":null,"c":[2.5]}}})"}},
         {{"ping", "{}", true, R"("{\"a\":{\"c\":[2.5],\"d\":null},\"z\":1}")"}}},
        {{{"RECORDING_REPLIES", R"({"echo":"a\"b"})"}}, {{"ping", "{}", true, R"("\"a\\\"b\"")"}}},
        {{{"RECORDING_REPLIES", R"({"echo":null})"}}, {{"ping", "{}", true, R"("null")"}}},
        {{{"RECORDING_ERRORS", R"({"echo":{"code":"x.failed","details":{"a":1}}})"}},
         {{"ping", "{}", false, "sidecar returned error: x.failed"}}},
        {{},
         {{"stream_test", "{}", true,
           R"([{"line":"{\"id\":\"@\",\"kind\":\"request\",\"cmd\":\"stream_test\",\"payload\":{\"count\":5}}"}])"}}},
        {{{"RECORDING_END_PAYLOAD", R"({"last":true})"}},
         {{"stream_test", R"({"count":0})", true,
           R"([{"line":"{\"id\":\"@\",\"kind\":\"request\",\"cmd\":\"stream_test\",\"payload\":{\"count\":0}}"},{"last":true}])"}}},
        {{{"RECORDING_STREAM_ITEMS", "[1,2]"}, {"RECORDING_STREAM_ERROR", R"({"code":"x.broken","details":1})"}},
         {{"stream_test", "{}", false, "x.broken"}}},
    };
    for (const auto& s : setups) {
        HeadlessShell shell;
        sidecar::SidecarOptions options;
        // Must be filled in before the sidecar is constructed from these options.
        options.extra_env = s.env;
        TestSidecar sc(shell, "recording_sidecar.py", options);
        ASSERT_TRUE(sc.wait_ready());
        // Written out instead of using run_cases, because the answer has to be normalised before
        // it is compared.
        for (const auto& c : s.cases) {
            SCOPED_TRACE(std::string(c.command) + " " + c.args);
            auto a = shell.call(c.command, Json::parse(c.args));
            ASSERT_TRUE(a);
            EXPECT_EQ(a->ok, c.ok) << a->error;
            std::string got = a->ok ? json_text(a->value) : a->error;
            // The recorded line holds a fresh "sub-" id; compare it as "@".
            const auto at = got.find("sub-");
            // Covers the four characters of "sub-" and the 36 after them, so an id of another
            // length would leave stray characters and fail the comparison. Only the first
            // occurrence is replaced.
            if (at != std::string::npos) got.replace(at, 40, "@");
            EXPECT_EQ(got, c.answer);
        }
    }
}

// Takes one shell through three states in a fixed order: no client managed, a client with nothing
// to write to, and a closed channel. Each state builds on the one before, so the blocks cannot be
// reordered.
TEST(Diagnostics, WithoutASidecar) {
    asio::thread_pool runtime(1);  // outlives the shell, which holds a client made on it
    HeadlessShell shell;
    // The count "x" is invalid, yet the answer names the missing state, which pins down that the
    // client is looked up before the arguments are checked.
    run_cases(shell, {
                         {"ping", "{}", false,
                          "state not managed for field `client` on command `ping`. You must call `.manage()` before "
                          "using this command"},
                         {"stream_test", R"({"count":"x"})", false,
                          "state not managed for field `client` on command `stream_test`. You must call `.manage()` "
                          "before using this command"},
                     });
    // Keep parts alive through the test: its sender is needed below to close the channel.
    auto parts = ipc::IpcClient::create(runtime.get_executor());
    shell.states().manage(std::make_shared<ipc::IpcClient>(parts.client));
    run_cases(shell, {
                         {"ping", "{}", false, "sidecar returned error: sidecar.no_writer"},
                         {"stream_test", "{}", false, "sidecar.no_writer"},
                     });
    // The managed client stays in place, so the same two calls now reach a closed channel and get
    // a different rejection.
    parts.supervisor_sender->close();
    run_cases(shell, {
                         {"ping", "{}", false, "ipc channel closed"},
                         {"stream_test", "{}", false, "ipc channel closed"},
                     });
    // Blocks until the pool has run out of work, so a task still pending after the close would
    // hang the test here.
    runtime.join();
}

}  // namespace
