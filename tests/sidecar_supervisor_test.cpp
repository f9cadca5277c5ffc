// The supervisor against real misbehaving children (tests/fixtures/mode_sidecar.py), with short
// timings so that back-off and heartbeat run in milliseconds.
#include "ipc/router.hpp"
#include "platform/process.hpp"
#include "sidecar/supervisor.hpp"
#include "support/headless_shell.hpp"
#include "support/log_recorder.hpp"
#include "support/test_sidecar.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include "support/lasting_pool.hpp"

#include <csignal>
#include <future>
#include <regex>

namespace {

using namespace std::chrono_literals;
using testing_support::HeadlessShell;
using testing_support::RecordedLogs;
using testing_support::start_request;
using testing_support::TestSidecar;

// Back-off in milliseconds and no heartbeat: only the heartbeat tests turn it on, so a loaded
// machine cannot fail a run that is about something else.
sidecar::SidecarOptions fast(std::vector<std::string> args, std::chrono::milliseconds backoff = 10ms) {
    sidecar::SidecarOptions o;
    o.timings.initial_backoff = backoff;
    // The pause may grow to four times the first one, so the default of 10 ms stops growing at 40
    // ms.
    o.timings.max_backoff = backoff * 4;
    // A first ping due after a day does not happen within a test run, which is how the heartbeat
    // is kept out of the way.
    o.timings.heartbeat_interval = std::chrono::hours(24);
    o.timings.kill_wait = 10s;
    o.args_override = std::move(args);
    return o;
}

// Pings every 50 ms; `timeout` wide enough that an answering child never misses it under load.
sidecar::SidecarOptions with_heartbeat(sidecar::SidecarOptions o, std::chrono::milliseconds timeout = 1s) {
    o.timings.heartbeat_interval = 50ms;
    o.timings.heartbeat_timeout = timeout;
    return o;
}

// Brings a result and an error to one text form, so a test can compare either with a single
// string.
std::string describe(const ipc::CallResult& r) {
    return r ? json_text(*r) : ipc::ipc_error_to_command_error(r.error());
}

// A call that the current run has taken: asked again while the run has no writer attached yet.
std::future<ipc::CallResult> pending_call(const ipc::IpcClient& client, asio::thread_pool& pool, std::string method,
                                          Json params = Json::object()) {
    // Shared with the completion handler, which runs after this function has returned.
    auto p = std::make_shared<std::promise<ipc::CallResult>>();
    auto f = p->get_future();
    // The lambda has no captures and takes what it needs as parameters: those are kept in the
    // coroutine's frame, while a closure created here would be gone at the first suspension.
    asio::co_spawn(
        pool,
        [](ipc::IpcClient client, std::string method, Json params) -> asio::awaitable<ipc::CallResult> {
            for (;;) {
                // params is not moved, since the same request may have to be sent again on the
                // next turn.
                auto r = co_await client.request(method, params);
                // The loop repeats for one error alone, the remote "sidecar.no_writer". Success
                // and every other failure go back to the caller, so a run that dies during the
                // call is still seen.
                if (r || r.error().kind() != ipc::IpcCallError::Kind::remote ||
                    r.error().error().code != "sidecar.no_writer")
                    co_return r;
                asio::steady_timer pause(co_await asio::this_coro::executor, 5ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
        }(client, std::move(method), std::move(params)),
        [p](std::exception_ptr, ipc::CallResult r) { p->set_value(std::move(r)); });
    return f;
}

// Needs a shell on which the sidecar's states are already registered, since the pointer is used
// unchecked.
bool has_handshake(HeadlessShell& shell) { return shell.states().get<ipc::ProxyState>()->get().has_value(); }

TEST(SidecarSupervisor, ExitsAreReportedWithReasonAndStderrTail) {
    std::string tail_300;
    for (int i = 45; i <= 300; ++i) tail_300 += (i > 45 ? "\n" : "") + fmt::format("line {}", i);
    struct Case {
        std::vector<std::string> args;
        std::string reason;
        std::string tail;
    };
    const Case cases[] = {
        {{"exit_on_request", "3"}, "exit code: 3", "fatal: boom"},
        {{"stderr_300"}, "exit code: 0", tail_300},
    };
    asio::thread_pool& pool = testing_support::lasting_pool(2);  // outlives every reply the router still holds
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RecordedLogs logs;
        HeadlessShell shell;
        TestSidecar sc(shell, "mode_sidecar.py", fast(c.args));
        ASSERT_TRUE(sc.wait_ready());
        // The call must still be open when the child ends, because the failure it then gets is
        // half of what is tested; the other half is the log record with the same reason and tail.
        auto call = pending_call(sc.client(), pool, "work");
        Json details = {{"context", {{"reason", c.reason}, {"stderr_tail", c.tail}}}};
        EXPECT_EQ(describe(call.get()), json_text(Json{{"code", "sidecar.exited"}, {"details", details}}));
        EXPECT_TRUE(logs->wait([&] {
            return logs->count("app_lib::sidecar warning sidecar exited: " + c.reason + "; stderr tail:\n" + c.tail) ==
                   1;
        }));
        // Started again after the pause.
        EXPECT_TRUE(logs->wait([&] { return logs->count_prefix("app_lib::ipc info sidecar handshake") >= 2; }));
        EXPECT_EQ(logs->count_prefix("app_lib::sidecar warning sidecar heartbeat failed"), 0);
    }
}

TEST(SidecarSupervisor, ASignalDeathNamesTheSignal) {
    RecordedLogs logs;
    HeadlessShell shell;
    // A pause of 5 s keeps the child from dying a second time while the log is being watched for
    // exactly one record.
    TestSidecar sc(shell, "mode_sidecar.py", fast({"kill_self", "9"}, 5s));
    EXPECT_TRUE(logs->wait([&] {
        return logs->count("app_lib::sidecar warning sidecar exited: signal: 9 (SIGKILL); stderr tail:\n") == 1;
    }));
}

// Four children that stop answering pings in different ways, or answer them with an error. Each
// must have its run ended by the supervisor, with the open call failed by a heartbeat code and not
// by an exit code.
TEST(SidecarSupervisor, HeartbeatFailuresEndTheRun) {
    struct Case {
        std::vector<std::string> args;
        std::string record;  // one of the three failure records
    };
    const Case cases[] = {
        {{"silent"}, "app_lib::sidecar warning heartbeat timeout"},
        {{"error_ping"}, "app_lib::sidecar warning heartbeat error: sidecar returned error: fixture.down"},
        {{"huge_line"}, "app_lib::sidecar warning heartbeat timeout"},
        {{"stderr_then_wait"}, "app_lib::sidecar warning heartbeat timeout"},
    };
    asio::thread_pool& pool = testing_support::lasting_pool(2);  // outlives every reply the router still holds
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RecordedLogs logs;
        HeadlessShell shell;
        // A 9 MB line takes a while to arrive on a busy machine: the pings wait longer there.
        TestSidecar sc(shell, "mode_sidecar.py", with_heartbeat(fast(c.args, 5s), c.args[0] == "huge_line" ? 3s : 1s));
        // The call is made after the handshake, so it belongs to the run whose heartbeat is about
        // to fail.
        ASSERT_TRUE(logs->wait([&] { return has_handshake(shell); }));
        auto call = pending_call(sc.client(), pool, "work");
        // Whatever the child wrote to stderr before it was ended goes with the failure; the other
        // children leave an empty tail.
        const std::string tail = c.args[0] == "stderr_then_wait" ? "still here" : "";
        EXPECT_EQ(describe(call.get()), json_text(Json{{"code", "sidecar.heartbeat_failed"},
                                                       {"details", {{"context", {{"stderr_tail", tail}}}}}}));
        EXPECT_TRUE(logs->wait([&] {
            return logs->count("app_lib::sidecar warning sidecar heartbeat failed; stderr tail:\n" + tail) == 1;
        }));
        EXPECT_GE(logs->count(c.record), 1);
        // Timeouts and errors are added up because either kind counts as a failed ping, and it
        // takes three to end a run.
        EXPECT_GE(logs->count_prefix("app_lib::sidecar warning heartbeat error: ") +
                      logs->count("app_lib::sidecar warning heartbeat timeout"),
                  3);
        EXPECT_EQ(logs->count_prefix("app_lib::sidecar warning sidecar exited"), 0)
            << "the terminated child is not reported as an exit";
        if (c.args[0] == "huge_line") {
            // The oversized line is reported once as a reading error; the run itself ends through
            // the pings that then go unanswered.
            EXPECT_EQ(logs->count("app_lib::sidecar warning sidecar stdout codec error: max line length exceeded"), 1);
        }
    }
}

TEST(SidecarSupervisor, TwoTimeoutsAndAnAnswerResetTheCount) {
    RecordedLogs logs;
    HeadlessShell shell;
    // The child leaves two pings unanswered and answers the third, over and over. Six timeouts
    // therefore take three rounds, and a count that was not reset by the answer would have ended
    // the run in the second.
    TestSidecar sc(shell, "mode_sidecar.py", with_heartbeat(fast({"ping_pattern", "nny"}, 5s)));
    ASSERT_TRUE(logs->wait([&] { return logs->count("app_lib::sidecar warning heartbeat timeout") >= 6; }));
    EXPECT_EQ(logs->count_prefix("app_lib::sidecar warning sidecar heartbeat failed"), 0);
    // One handshake in the log shows that all of this happened within the same run.
    EXPECT_EQ(logs->count_prefix("app_lib::ipc info sidecar handshake"), 1);
}

TEST(SidecarSupervisor, AClosedStdinDetachesTheWriter) {
    RecordedLogs logs;
    HeadlessShell shell;
    TestSidecar sc(shell, "mode_sidecar.py", with_heartbeat(fast({"close_stdin"}, 5s)));
    asio::thread_pool& pool = testing_support::lasting_pool(2);  // outlives every reply the router still holds
    // A child that closes its stdin stays alive, so the broken pipe is noticed when something is
    // written to it, and that is logged once because the writer is then detached.
    ASSERT_TRUE(
        logs->wait([&] { return logs->count_prefix("app_lib::sidecar warning sidecar stdin write failed: ") == 1; }));
    EXPECT_EQ(logs->count("app_lib::sidecar warning sidecar stdin write failed: Broken pipe"), 1);
    // Uses start_request, since pending_call would take "sidecar.no_writer" as a reason to ask
    // again. Two calls show that the state lasts.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(describe(start_request(sc.client(), pool, "work").get()), R"({"code":"sidecar.no_writer"})");
    // With no writer left the pings cannot succeed, so the heartbeat is what ends this run.
    EXPECT_TRUE(logs->wait(
        [&] { return logs->count("app_lib::sidecar warning sidecar heartbeat failed; stderr tail:\n") == 1; }));
    // The ping whose write failed and every later one fail at once.
    EXPECT_GE(logs->count("app_lib::sidecar warning heartbeat error: sidecar returned error: sidecar.no_writer") +
                  logs->count("app_lib::sidecar warning heartbeat timeout"),
              3);
}

// One child sends a very long line that must still be accepted, the other sends bytes that are not
// UTF-8. Each has its own block, so the first sidecar is gone before the second starts.
TEST(SidecarSupervisor, OutputLineLimits) {
    RecordedLogs logs;
    asio::thread_pool& pool = testing_support::lasting_pool(2);  // outlives every reply the router still holds
    {
        HeadlessShell shell;
        // 8388608 is 8 × 1024 × 1024. The 9 MB line of the heartbeat test is beyond the limit,
        // while this one has to arrive whole.
        TestSidecar sc(shell, "mode_sidecar.py", fast({"exact_line", "8388608"}, 5s));
        ASSERT_TRUE(logs->wait([&] { return has_handshake(shell); }));
        auto r = pending_call(sc.client(), pool, "big").get();
        ASSERT_TRUE(r) << r.error().text();
        // The text is somewhat shorter than the line, because the frame's id, kind and punctuation
        // take up part of it; the bound leaves 608 characters for them.
        EXPECT_GT(r->get<std::string>().size(), 8'388'000u);
    }
    {
        HeadlessShell shell;
        TestSidecar sc(shell, "mode_sidecar.py", fast({"invalid_utf8"}, 5s));
        EXPECT_TRUE(logs->wait([&] {
            return logs->count("app_lib::sidecar warning sidecar stdout codec error: Unable to decode input as UTF8") ==
                   1;
        }));
    }
}

// A child that writes, for each request, the frames its params list ("{id}" replaced by its id).
class RawSidecar : public ::testing::Test {
protected:
    // A failed assertion in SetUp keeps the test body from running, so the tests can rely on a
    // sidecar that is ready.
    void SetUp() override { ASSERT_TRUE(sc.wait_ready()); }
    RecordedLogs logs;
    HeadlessShell shell;
    // Declared after logs and shell: it is built on the shell, and the recorder has to be in place
    // before the child starts. Destruction runs the other way round.
    TestSidecar sc{shell, "mode_sidecar.py", fast({"raw"}, 5s)};
    asio::thread_pool& pool = testing_support::lasting_pool(2);  // outlives every reply the router still holds
};

TEST_F(RawSidecar, UnreadableLinesAreLoggedAndSkipped) {
    // 301 characters long, so that the cut at 200 in the log record can be seen.
    const std::string long_text = "[" + std::string(300, 'x');
    // Two unreadable lines come before the real answer in the same run. Neither names a request,
    // so the call must pass over them and still get its 1.
    Json params = {{"frames", {"not json", long_text, R"({"id":"{id}","kind":"response","payload":1})"}}};
    EXPECT_EQ(describe(pending_call(sc.client(), pool, "m", params).get()), "1");
    auto lines = logs->lines();
    int parse_errors = 0;
    for (auto& l : lines) {
        if (l.rfind("app_lib::sidecar warning sidecar frame parse error: ", 0) != 0) continue;
        ++parse_errors;
        // Tells the two records apart: the long line is logged as its first 200 characters, "["
        // and 199 times x, while the short one is logged in full.
        if (l.find("xxx") != std::string::npos) EXPECT_TRUE(l.ends_with(": " + long_text.substr(0, 200))) << l;
        else EXPECT_TRUE(l.ends_with(": not json")) << l;
    }
    EXPECT_EQ(parse_errors, 2);
}

TEST_F(RawSidecar, AnUnreadableReplyFailsTheRequestItNames) {
    // 200 nested arrays are more than the frame parser follows, yet the id stands before them and
    // can still be read.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    struct Case {
        std::vector<std::string> frames;  // {id} replaced by the request's id
        std::string answer;
    };
    // In the first two cases the frame is unreadable but its id is clear, so that request fails at
    // once instead of waiting for good. A frame that names the id twice is skipped, and the answer
    // is the 2 that follows.
    const Case cases[] = {
        {{R"({"id":"{id}","kind":"response","payload":)" + deep + "}"},
         R"({"code":"sidecar.unreadable_reply","details":{"context":{"error":"recursion limit exceeded"}}})"},
        {{R"({"id":"{id}","kind":"response","end":null})"},
         R"({"code":"sidecar.unreadable_reply","details":{"context":{"error":"invalid type: null, expected a boolean"}}})"},
        // Named twice: no telling whose it is, so the call waits for its real answer.
        {{R"({"id":"{id}","id":"{id}","kind":"response","end":null})",
          R"({"id":"{id}","kind":"response","payload":2})"},
         "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        Json params = {{"frames", c.frames}};
        auto f = pending_call(sc.client(), pool, "m", params);
        ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "the call was left waiting";
        EXPECT_EQ(describe(f.get()), c.answer);
    }
}

// A lone caller may read the pipe on its own thread for its own answer; whatever else it reads
// goes to the reader, in order, and is routed as the reader would have.
TEST_F(RawSidecar, FramesBesideALoneCallsAnswerAreRoutedAsUsual) {
    struct Case {
        std::vector<std::string> frames;  // {id} replaced by the request's id
        std::string answer;
        std::string warning;  // "{id}" replaced likewise
    };
    // A reply to an unknown id, a stream frame for a call that expects a response, and a second
    // response after the first has been taken. In each case the caller gets its proper answer and
    // the odd frame leaves one warning.
    const Case cases[] = {
        {{R"({"id":"req-nobody","kind":"response","payload":0})", R"({"id":"{id}","kind":"response","payload":1})"},
         "1",
         "dropping orphan frame for id=req-nobody"},
        {{R"({"id":"{id}","kind":"stream","payload":0})", R"({"id":"{id}","kind":"response","payload":2})"},
         "2",
         "frame kind stream does not match waiter kind for id={id}"},
        {{R"({"id":"{id}","kind":"response","payload":3})", R"({"id":"{id}","kind":"response","payload":4})"},
         "3",
         "dropping orphan frame for id={id}"},
    };
    // Three rounds over the three cases, which is why each warning is expected three times at the
    // end.
    for (int round = 0; round < 3; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.answer);
            auto f = pending_call(sc.client(), pool, "m", Json{{"frames", c.frames}});
            ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "the call was left waiting";
            EXPECT_EQ(describe(f.get()), c.answer);
        }
    }
    // A frame that comes after every answer, with no call waiting, is read with the next call.
    const Json last = {{"frames", {R"({"id":"{id}","kind":"response","payload":5})"}}};
    EXPECT_EQ(describe(pending_call(sc.client(), pool, "m", last).get()), "5");
    for (const auto& c : cases) {
        // Turns the expected warning into a pattern: "{id}" becomes "req-" and 36 hexadecimal
        // digits or dashes, since the real ids differ from call to call. The whole line has to
        // match.
        const std::regex warning("app_lib::ipc warning " +
                                 std::regex_replace(c.warning, std::regex(R"(\{id\})"), "req-[0-9a-f-]{36}"));
        EXPECT_TRUE(logs->wait([&] {
            int n = 0;
            for (const auto& l : logs->lines()) n += std::regex_match(l, warning);
            return n == 3;
        })) << c.warning;
    }
}

TEST(SidecarSupervisor, LaunchEnvironment) {
    HeadlessShell shell;
    auto options = fast({"env"}, 5s);
    // PYTHONIOENCODING is one of the variables the launch sets itself, so giving it here shows
    // which value wins; the other name is new and must simply be added.
    options.extra_env = {{"CORVANE_FIXTURE_EXTRA", "x"}, {"PYTHONIOENCODING", "latin-1"}};
    TestSidecar sc(shell, "mode_sidecar.py", options);
    asio::thread_pool& pool = testing_support::lasting_pool(2);  // outlives every reply the router still holds
    RecordedLogs logs;
    ASSERT_TRUE(logs->wait([&] { return has_handshake(shell); }));
    auto r = pending_call(sc.client(), pool, "m").get();
    ASSERT_TRUE(r);
    const std::string root = std::string(CORVANE_SOURCE_DIR) + "/build-resources";
    // The child reports its own environment, so this compares what really reached it and not what
    // was asked for.
    EXPECT_EQ((*r)["env"], Json({{"PYTHONUNBUFFERED", "1"},
                                 {"PYTHONIOENCODING", "latin-1"},
                                 {"PYTHONPATH", root},
                                 {"PYTHONSAFEPATH", "1"},
                                 {"CORVANE_FIXTURE_EXTRA", "x"}}))
        << "extra variables are set after the launch contract's";
    // The arguments are exactly those given to fast(), with nothing added by the launch.
    EXPECT_EQ((*r)["argv"], Json({"env"}));
}

TEST(SidecarSupervisor, PathsAndFailedStarts) {
    auto paths = sidecar::sidecar_python_paths("/opt/res");
    EXPECT_EQ(paths.pythonpath, "/opt/res/build-resources");
    EXPECT_EQ(paths.python, "/opt/res/build-resources/python/bin/python3");

    RecordedLogs logs;
    asio::thread_pool runtime(2);
    // Started without TestSidecar and on its own pool, so this test must do the whole shutdown
    // itself at the end.
    auto handle =
        sidecar::start_sidecar(sidecar::sidecar_python_paths("/nonexistent"), runtime.get_executor(), fast({}, 5ms));
    const std::string record = "app_lib::sidecar error sidecar spawn failed: No such file or directory (os error 2)";
    // The pauses begin at 5 ms and stop growing at 20 ms, so three failed starts follow one
    // another quickly.
    EXPECT_TRUE(logs->wait([&] { return logs->count(record) >= 3; })) << "started again after each pause";
    // No run has ever attached a writer, so a request is refused at once instead of being left to
    // wait for a start.
    EXPECT_EQ(describe(start_request(handle->client(), runtime, "m").get()), R"({"code":"sidecar.no_writer"})");
    EXPECT_TRUE(handle->stop_and_wait(60s));
    // Comes after the supervisor has stopped and before join(), which waits for the work still
    // outstanding on the pool.
    handle->client().router()->close();
    runtime.join();
}

// Reads the child's process id from the first handshake record that has one, and gives -1 when
// there is none. A caller must check for that before passing it to kill().
int handshake_pid(testing_support::LogRecorder& rec) {
    std::smatch m;
    for (auto& l : rec.lines()) {
        static const std::regex pid("pid=Some\\((\\d+)\\)");
        if (std::regex_search(l, m, pid)) return std::stoi(m[1]);
    }
    return -1;
}

TEST(SidecarSupervisor, ShutdownDuringARunStopsTheChildWithoutFailingCalls) {
    RecordedLogs logs;
    HeadlessShell shell;
    auto options = fast({}, 5s);
    // Tells the fixture to leave the "hang" request unanswered, so that a call is still open at
    // shutdown.
    options.extra_env = {{"RECORDING_SILENT", "hang"}};
    TestSidecar sc(shell, "recording_sidecar.py", options);
    asio::thread_pool& pool = testing_support::lasting_pool(2);  // outlives every reply the router still holds
    ASSERT_TRUE(sc.wait_ready());
    const int pid = handshake_pid(*logs.rec);
    // Guards the kill() below: -1 there would address every process the user may signal, not one
    // child.
    ASSERT_GT(pid, 0);
    auto waiting = pending_call(sc.client(), pool, "hang");
    // Waits until the child has the request in hand, so the shutdown really falls in the middle of
    // a call.
    ASSERT_TRUE(
        logs->wait([&] { return logs->count("app_lib::sidecar debug sidecar stderr: silent request: hang") == 1; }));
    EXPECT_TRUE(shell.states().get<sidecar::SidecarHandle>()->stop_and_wait(60s));
    EXPECT_EQ(logs->count("app_lib::sidecar info sidecar supervisor exiting on shutdown"), 1);
    // Signal 0 sends nothing and just tests whether the process exists. A child that had died but
    // was not reaped would still be found, so -1 shows both.
    EXPECT_EQ(::kill(pid, 0), -1) << "the child was terminated and reaped";
    EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout) << "calls still waiting are not failed";
    EXPECT_EQ(describe(start_request(sc.client(), pool, "m").get()), R"({"code":"sidecar.no_writer"})");
}

TEST(SidecarSupervisor, ShutdownDuringAPauseEndsSilently) {
    RecordedLogs logs;
    HeadlessShell shell;
    // The child exits at once and the next start is a minute away, so the stop below comes during
    // the pause and not during a run.
    TestSidecar sc(shell, "mode_sidecar.py", fast({"exit_at_once", "3"}, 60s));
    ASSERT_TRUE(
        logs->wait([&] { return logs->count_prefix("app_lib::sidecar warning sidecar exited: exit code: 3") == 1; }));
    EXPECT_TRUE(shell.states().get<sidecar::SidecarHandle>()->stop_and_wait(60s));
    // The record about exiting on shutdown belongs to a stop during a run, as in the test above;
    // during a pause nothing is logged at this level.
    EXPECT_EQ(logs->count_prefix("app_lib::sidecar info"), 0);
}

TEST(ExitStatusReason, CodesAndSignals) {
    struct Case {
        platform::ExitStatus status;
        const char* reason;
    };
    // Codes with the top bit set are negative as an int and are written in hexadecimal; small ones
    // stay decimal. A death by signal has no exit code and gives the number and the name, and the
    // third field adds the note on the core dump.
    const Case cases[] = {
        {{3, std::nullopt}, "exit code: 3"},
        {{0, std::nullopt}, "exit code: 0"},
        {{static_cast<int>(0xC0000005u), std::nullopt}, "exit code: 0xc0000005"},
        {{static_cast<int>(0x80000000u), std::nullopt}, "exit code: 0x80000000"},
        {{std::nullopt, SIGKILL}, "signal: 9 (SIGKILL)"},
        {{std::nullopt, SIGSEGV, true}, "signal: 11 (SIGSEGV) (core dumped)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status.reason(), c.reason);
}

}  // namespace
