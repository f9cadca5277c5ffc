// Streams and log tails against scripted fixture sidecars: the order of items and end, errors as
// items, a sidecar that dies mid-stream, client frames, cancel twice, the registry left behind, and
// the real stand-in's stream at a realistic rate arriving whole.
#include "commands/streaming.hpp"
#include "ipc/router.hpp"
#include "support/headless_shell.hpp"
#include "support/test_sidecar.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

namespace {

using testing_support::Event;
using testing_support::HeadlessShell;
using testing_support::ShellWithSidecar;

// rfind with position 0 matches only at the start of the name, so the prefix "sub:{id}" selects a
// stream's items and its "sub:{id}:end" event alike. The copies keep the order in which the shell
// recorded them.
std::vector<Event> events_named(const HeadlessShell& shell, const std::string& prefix) {
    std::vector<Event> out;
    for (auto& e : shell.events())
        if (e.name.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
}

// Cuts the restart delay to 50 ms at first and 200 ms at most, so cases whose script ends the
// sidecar do not hold up the run. Everything else keeps its default.
sidecar::SidecarOptions short_timings(std::vector<std::pair<std::string, std::string>> env = {}) {
    sidecar::SidecarOptions o;
    o.timings.initial_backoff = std::chrono::milliseconds(50);
    o.timings.max_backoff = std::chrono::milliseconds(200);
    o.extra_env = std::move(env);
    return o;
}

class StreamsTest : public ::testing::Test {
protected:
    // The registry has to be managed before a test calls a stream command. If the sidecar does not
    // become ready, the fatal assertion makes the framework skip the test body, so tests may
    // assume it is up.
    void SetUp() override {
        shell_.states().manage(registry_);
        ASSERT_TRUE(rig_->sidecar->wait_ready());
    }
    // Tears down the sidecar and shell while the registry is still alive. From here on shell_
    // refers to a destroyed object and must not be used.
    void TearDown() override { rig_.reset(); }

    // The script travels as the payload of the command test.stream, and the fixture plays it back
    // frame by frame. The returned subscription id is what event names and later calls are built
    // from.
    std::string open(Json script) {
        auto answer = shell_.call("stream_open", Json{{"cmd", "test.stream"}, {"payload", {{"script", script}}}});
        EXPECT_TRUE(answer && answer->ok) << (answer ? answer->error : "");
        return answer->value.get<std::string>();
    }
    // The predicate looks through all events recorded so far, not just new ones, so an end that
    // came before this call is found too.
    bool wait_end(const std::string& id) {
        return shell_.wait_events([&](const std::vector<Event>& evs) {
            return std::any_of(evs.begin(), evs.end(), [&](auto& e) { return e.name == "sub:" + id + ":end"; });
        });
    }
    std::unique_ptr<ShellWithSidecar> rig_ = std::make_unique<ShellWithSidecar>("scripted_sidecar.py", short_timings());
    // Bound to the shell inside rig_, so it must stay declared after it: members are initialized
    // in the order of declaration.
    HeadlessShell& shell_ = *rig_->shell;
    // The test keeps its own share to look at the entries directly, since the page only sees
    // events.
    std::shared_ptr<commands::StreamRegistry> registry_ = std::make_shared<commands::StreamRegistry>();
};

TEST_F(StreamsTest, ItemsThenEndInOrderAndNoEntryLeft) {
    struct Case {
        const char* name;
        const char* script;
        std::vector<const char*> items;  // payloads of "sub:{id}", in order
    };
    // Expected texts are written with sorted keys, so the payload {"b":2,"a":1} is listed as
    // {"a":1,"b":2}. A payload or error on the end frame counts as one more item before the end
    // event, an error without details gets null, and a frame with neither payload nor error gives
    // no event.
    const Case cases[] = {
        {"payloads",
         R"([{"payload":1},{"payload":{"b":2,"a":1}},{"payload":[]},{"end":true}])",
         {"1", R"({"a":1,"b":2})", "[]"}},
        {"end frame carries a payload", R"([{"payload":"x"},{"end":true,"payload":"last"}])", {R"("x")", R"("last")"}},
        {"error item without details",
         R"([{"payload":1},{"error":{"code":"grpc.unavailable"}},{"end":true}])",
         {"1", R"({"error":{"code":"grpc.unavailable","details":null}})"}},
        {"error end with details",
         R"([{"end":true,"error":{"code":"e.x","details":{"n":1}}}])",
         {R"({"error":{"code":"e.x","details":{"n":1}}})"}},
        {"frame without payload or error", R"([{"bare":true},{"payload":2},{"end":true}])", {"2"}},
        {"nothing", R"([{"end":true}])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = open(Json::parse(c.script));
        EXPECT_EQ(id.rfind("sub-", 0), 0u);
        ASSERT_TRUE(wait_end(id));
        // All rows run on one shell, so the events of earlier rows are still there and have to be
        // filtered out by id.
        auto evs = events_named(shell_, "sub:" + id);
        // One more than the items, for the end event. Being fatal, it also keeps the indexing
        // below within bounds.
        ASSERT_EQ(evs.size(), c.items.size() + 1);
        for (std::size_t i = 0; i < c.items.size(); ++i) {
            EXPECT_EQ(evs[i].name, "sub:" + id);
            EXPECT_EQ(json_text(evs[i].payload), c.items[i]);
        }
        EXPECT_EQ(evs.back().name, "sub:" + id + ":end");
        EXPECT_TRUE(evs.back().payload.is_null());
        // The forwarder removes the entry right after the end event.
        for (int i = 0; i < 200 && registry_->find(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The loop above waits at most 200 times 5 ms, one second, and stops as soon as the entry
        // is gone; this line then decides.
        EXPECT_FALSE(registry_->find(id));
        EXPECT_EQ(shell_.call("stream_end", Json{{"subId", id}})->error, "no such subscription: " + id);
    }
}

// The sidecar writes 2,000 items as fast as it can: far more than the subscriber's queue holds
// arrive before the forwarder can have taken them, and every one still reaches the page.
TEST_F(StreamsTest, ABurstWrittenAtOnceArrivesWhole) {
    // Each payload is its own position, so the final loop detects a lost, doubled or swapped item
    // at the index where it happens.
    Json script = Json::array();
    for (int i = 0; i < 2000; ++i) script.push_back(Json{{"payload", i}});
    script.push_back(Json{{"end", true}});
    const std::string id = open(script);
    ASSERT_TRUE(wait_end(id));
    auto evs = events_named(shell_, "sub:" + id);
    // 2000 items and the end event.
    ASSERT_EQ(evs.size(), 2001u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(evs[i].payload, Json(i));
}

TEST_F(StreamsTest, ClientFramesEndAndCancel) {
    const std::string id = open(Json::parse(R"([{"payload":"open"},{"echo":true}])"));
    EXPECT_EQ(registry_->size(), 1u);
    EXPECT_TRUE(shell_.call("stream_send_frame", Json{{"subId", id}, {"payload", {{"n", 1}}}})->ok);
    // An explicit null is a valid payload and is sent on, while leaving the key out, as in the
    // next call, is refused before anything is sent.
    EXPECT_TRUE(shell_.call("stream_send_frame", Json{{"subId", id}, {"payload", nullptr}})->ok);
    auto missing = shell_.call("stream_send_frame", Json{{"subId", id}});
    EXPECT_EQ(missing->error,
              "invalid args `payload` for command `stream_send_frame`: command stream_send_frame missing required key "
              "payload");
    // Waits for "open" and both echoes before cancelling. Without this the cancel could overtake
    // an echo still on its way, and the count of four below would not be reliable.
    ASSERT_TRUE(shell_.wait_events([&](auto& evs) { return evs.size() >= 3; }));
    EXPECT_TRUE(shell_.call("stream_cancel", Json{{"subId", id}})->ok);
    // No wait in between: the first cancel must have removed the entry by the time it answers, and
    // not only once the end event is out.
    EXPECT_EQ(shell_.call("stream_cancel", Json{{"subId", id}})->error, "no such subscription: " + id);
    ASSERT_TRUE(wait_end(id));
    auto evs = events_named(shell_, "sub:" + id);
    ASSERT_EQ(evs.size(), 4u);
    EXPECT_EQ(json_text(evs[0].payload), R"("open")");
    EXPECT_EQ(json_text(evs[1].payload), R"({"client":"client_frame","payload":{"n":1}})");
    EXPECT_EQ(json_text(evs[2].payload), R"({"client":"client_frame","payload":null})");
    EXPECT_EQ(evs[3].name, "sub:" + id + ":end");
    // No polling here, unlike after a normal end, because the cancel itself took the entry out.
    EXPECT_EQ(registry_->size(), 0u);
}

TEST_F(StreamsTest, EndKeepsTheStreamOpenForFramesUntilTheSidecarEnds) {
    const std::string id = open(Json::parse(R"([{"echo":true}])"));
    EXPECT_TRUE(shell_.call("stream_end", Json{{"subId", id}})->ok);
    // The fixture ends the stream on client_end; a second end may still find the entry.
    ASSERT_TRUE(wait_end(id));
    auto evs = events_named(shell_, "sub:" + id);
    // The echo of client_end arrives as an item after stream_end was called, which shows that
    // ending the client's side does not cut off what the sidecar still sends.
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(json_text(evs[0].payload), R"({"client":"client_end","payload":null})");
}

TEST_F(StreamsTest, UnknownIdsAreRefused) {
    for (const char* cmd : {"stream_send_frame", "stream_end", "stream_cancel"}) {
        for (const char* id : {"", "sub-never"}) {
            // The payload is there for stream_send_frame, which would otherwise complain about the
            // missing key and not get as far as the id. The other two commands answer with the
            // same id error despite the extra key.
            auto a = shell_.call(cmd, Json{{"subId", id}, {"payload", 1}});
            EXPECT_EQ(a->error, std::string("no such subscription: ") + id) << cmd;
        }
    }
}

TEST_F(StreamsTest, TwoOpensAreTwoStreams) {
    const std::string a = open(Json::parse(R"([{"echo":true}])"));
    const std::string b = open(Json::parse(R"([{"echo":true}])"));
    // Identical command and script, yet separate ids and entries: nothing is shared between equal
    // requests.
    EXPECT_NE(a, b);
    EXPECT_EQ(registry_->size(), 2u);
    shell_.call("stream_cancel", Json{{"subId", a}});
    shell_.call("stream_cancel", Json{{"subId", b}});
}

TEST_F(StreamsTest, ASidecarKilledMidStreamGivesOneErrorThenTheEnd) {
    const std::string id = open(Json::parse(R"([{"payload":1},{"exit":3}])"));
    ASSERT_TRUE(wait_end(id));
    auto evs = events_named(shell_, "sub:" + id);
    // One item, one error and the end. A second error for the same exit would make this four.
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(json_text(evs[0].payload), "1");
    EXPECT_EQ(evs[1].payload.at("error").at("code"), "sidecar.exited");
    // Only the presence of the key is checked, which leaves the content of the details open.
    EXPECT_TRUE(evs[1].payload.at("error").contains("details"));
    EXPECT_EQ(evs[2].name, "sub:" + id + ":end");
}

// With a client but no process behind it, stream_open still succeeds and returns an id. The
// failure reaches the page as an error item followed by the end, so a page needs only one way to
// handle a broken stream.
TEST(StreamsNoSidecar, OpenAnswersThenOneNoWriterErrorAndTheEnd) {
    asio::thread_pool runtime(1);
    HeadlessShell shell;
    auto parts = ipc::IpcClient::create(runtime.get_executor());
    auto registry = std::make_shared<commands::StreamRegistry>();
    shell.states().manage(std::make_shared<ipc::IpcClient>(parts.client));
    shell.states().manage(registry);
    auto answer = shell.call("stream_open", Json{{"cmd", ""}, {"payload", nullptr}});
    ASSERT_TRUE(answer->ok) << answer->error;
    const std::string id = answer->value.get<std::string>();
    ASSERT_TRUE(shell.wait_events([&](auto& evs) { return evs.size() == 2; }));
    auto evs = shell.events();
    EXPECT_EQ(evs[0].name, "sub:" + id);
    EXPECT_EQ(json_text(evs[0].payload), R"({"error":{"code":"sidecar.no_writer","details":null}})");
    EXPECT_EQ(evs[1].name, "sub:" + id + ":end");
    for (int i = 0; i < 200 && registry->size(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(registry->size(), 0u);
    // Sender and router are closed before the join, since join waits for the pool's outstanding
    // work and could wait forever on something still reading from them.
    parts.supervisor_sender->close();
    parts.client.router()->close();
    runtime.join();
}

// The stand-in's own paced stream through stream_open: every item reaches the page, in order,
// however the subscriber's queue of 100 is met by the bursts of a stream at a realistic rate.
TEST(StreamsStandIn, ABurstAtARealisticRateArrivesCompleteAndInOrder) {
    // The counts and rates give about half a second of traffic for the first row (10000 / 20000)
    // and 0.15 seconds for the second (300 / 2000).
    struct Case {
        const char* name;
        int count;
        double rate;  // items per second
    };
    const Case cases[] = {
        {"20,000 items/s", 10000, 20000},
        {"a short stream at 2,000 items/s", 300, 2000},
    };
    // The shell is made here and not by the rig, so that the registry is in place before the rig
    // takes the shell over.
    auto own = std::make_unique<HeadlessShell>();
    own->states().manage(std::make_shared<commands::StreamRegistry>());
    ShellWithSidecar rig(std::move(own), {});
    HeadlessShell& shell = *rig.shell;
    ASSERT_TRUE(rig.sidecar->wait_ready());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = shell.events().size();
        auto answer = shell.call("stream_open",
                                 Json{{"cmd", "stream_test"}, {"payload", {{"count", c.count}, {"rate", c.rate}}}});
        ASSERT_TRUE(answer && answer->ok) << (answer ? answer->error : "");
        const std::string item = "sub:" + answer->value.get<std::string>();
        // The size check comes first because back() on an empty list is undefined, and in the
        // first row the list may be empty. The end event must be the latest of all, which holds as
        // no other stream is open.
        ASSERT_TRUE(shell.wait_events(
            [&](const std::vector<Event>& evs) { return evs.size() > before && evs.back().name == item + ":end"; },
            std::chrono::seconds(120)));
        auto all = shell.events();
        // Skips the events of earlier rows at the front and the end event at the back, which
        // leaves exactly the items of this stream.
        std::vector<Event> evs(all.begin() + static_cast<long>(before), all.end() - 1);
        ASSERT_EQ(evs.size(), static_cast<std::size_t>(c.count));
        for (int i = 0; i < c.count; ++i) {
            ASSERT_EQ(evs[i].name, item);
            // Doubled braces are literal ones in a fmt pattern, so index 7 gives {"index":7}.
            ASSERT_EQ(json_text(evs[i].payload), fmt::format(R"({{"index":{}}})", i));
        }
    }
}

// servers_log_tail: payloads as "log-tail-{id}", one error line, null once the tail has ended.
TEST(LogTailTest, LinesErrorsAndTheAnswer) {
    struct Case {
        const char* generation_id;
        const char* script;
        std::vector<const char*> payloads;
        bool emits = true;
    };
    // Payloads are passed on as they are, even [1,2], which holds no lines. An error becomes a
    // single line with its code and without details, and what follows it is dropped. An id with a
    // dot gives no events at all, yet the command still answers null.
    const Case cases[] = {
        {"lines",
         R"([{"payload":{"lines":["a","b"]}},{"end":true,"payload":{"lines":["c"]}}])",
         {R"({"lines":["a","b"]})", R"({"lines":["c"]})"}},
        {"not-lines", R"([{"payload":[1,2]},{"bare":true},{"end":true}])", {"[1,2]"}},
        {"error-stops",
         R"([{"payload":{"lines":["a"]}},{"error":{"code":"servers.log_missing","details":{"x":1}}},{"payload":{"lines":["never"]}},{"end":true}])",
         {R"({"lines":["a"]})", R"({"lines":["[error: servers.log_missing]"]})"}},
        {"", R"([{"payload":{"lines":["root"]}},{"end":true}])", {R"({"lines":["root"]})"}},
        {"has.dot", R"([{"payload":{"lines":["hidden"]}},{"end":true}])", {}, false},
        {"exits",
         R"([{"payload":{"lines":["a"]}},{"exit":1}])",
         {R"({"lines":["a"]})", R"({"lines":["[error: sidecar.exited]"]})"}},
    };
    // The fixture gets its scripts through one environment variable, fixed when the process
    // starts. So all of them are collected first, under the generation id by which each row asks
    // for its own.
    Json scripts = Json::object();
    for (const auto& c : cases) scripts[c.generation_id] = Json::parse(c.script);
    ShellWithSidecar rig("scripted_sidecar.py", short_timings({{"SCRIPTS", json_text(scripts)}}));
    auto& shell = *rig.shell;
    auto& sc = rig.sidecar;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.generation_id);
        ASSERT_TRUE(sc->wait_ready());
        const std::size_t before = shell.events().size();
        auto answer = shell.call("servers_log_tail", Json{{"generationId", c.generation_id}});
        ASSERT_TRUE(answer->ok) << answer->error;
        EXPECT_TRUE(answer->value.is_null());
        // No wait is needed: the command answers only after the tail has ended, so all its events
        // are recorded by now.
        auto all = shell.events();
        std::vector<Event> evs(all.begin() + static_cast<long>(before), all.end());
        ASSERT_EQ(evs.size(), c.payloads.size());
        for (std::size_t i = 0; i < evs.size(); ++i) {
            EXPECT_EQ(evs[i].name, std::string("log-tail-") + c.generation_id);
            EXPECT_EQ(json_text(evs[i].payload), c.payloads[i]);
        }
    }
}

TEST(LogTailTest, TailLinesDefaultAndLimits) {
    ShellWithSidecar rig("recording_sidecar.py");
    auto& shell = *rig.shell;
    auto& sc = rig.sidecar;
    ASSERT_TRUE(sc->wait_ready());
    struct Case {
        const char* args;
        const char* params;  // empty when rejected
        const char* error;
    };
    // A missing or null tailLines gives 200, but 0 is a value of its own and is sent as 0.
    // 4294967296 is one more than the largest u32, and a number in quotes is refused and not
    // converted.
    const Case cases[] = {
        {R"({"generationId":"g"})", R"({"generation_id":"g","tail_lines":200})", ""},
        {R"({"generationId":"g","tailLines":null})", R"({"generation_id":"g","tail_lines":200})", ""},
        {R"({"generationId":"g","tailLines":0})", R"({"generation_id":"g","tail_lines":0})", ""},
        {R"({"generationId":"g","tailLines":-1})", "",
         "invalid args `tailLines` for command `servers_log_tail`: invalid value: integer `-1`, expected u32"},
        {R"({"generationId":"g","tailLines":4294967296})", "",
         "invalid args `tailLines` for command `servers_log_tail`: invalid value: integer `4294967296`, expected u32"},
        {R"({"generationId":"g","tailLines":"5"})", "",
         "invalid args `tailLines` for command `servers_log_tail`: invalid type: string \"5\", expected u32"},
        {R"({"tailLines":5})", "",
         "invalid args `generationId` for command `servers_log_tail`: command servers_log_tail missing required key "
         "generationId"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // Taken anew in each row, because the events of earlier rows stay in the shell's list.
        const std::size_t before = shell.events().size();
        auto answer = shell.call("servers_log_tail", Json::parse(c.args));
        // Tests the first character, so an empty string marks a row that must be rejected.
        if (*c.params) {
            ASSERT_TRUE(answer->ok) << answer->error;
            auto evs = shell.events();
            ASSERT_EQ(evs.size(), before + 1);
            // The recording sidecar's first item holds the raw request line.
            const Json frame = Json::parse(evs.back().payload.at("line").get<std::string>());
            // The page's command servers_log_tail goes to the sidecar as servers.log_tail, and its
            // camel-case arguments as generation_id and tail_lines.
            EXPECT_EQ(frame.at("cmd"), "servers.log_tail");
            EXPECT_EQ(json_text(frame.at("payload")), c.params);
        } else {
            EXPECT_EQ(answer->error, c.error);
        }
    }
}

}  // namespace
