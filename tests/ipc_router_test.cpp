// The router through its own queue: a test plays the supervisor (attaching a writer queue it
// reads, and handing in frames as if the sidecar had sent them).
#include "ipc/client.hpp"
#include "ipc/frame.hpp"
#include "ipc/router.hpp"
#include "logs/log.hpp"
#include "support/log_recorder.hpp"
#include "support/test_sidecar.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <future>
#include <regex>
#include <set>

namespace {

using namespace std::chrono_literals;
using ipc::Frame;
using ipc::IpcCallError;
using ipc::IpcError;

using Recorder = testing_support::LogRecorder;

// Lets a plain test body call a coroutine: it runs on the pool while the calling thread blocks in
// get(), and the result or the exception comes back through the promise. A coroutine that does not
// finish therefore hangs the test.
template <class T>
T run_on(asio::thread_pool& pool, asio::awaitable<T> a) {
    std::promise<T> p;
    auto f = p.get_future();
    // The closure is handed over uncalled, so co_spawn keeps it, and the awaitable it captured,
    // for as long as the coroutine runs. p can be held by reference because this function waits
    // for it to be set.
    asio::co_spawn(
        pool,
        [&p, a = std::move(a)]() mutable -> asio::awaitable<void> {
            try {
                p.set_value(co_await std::move(a));
            } catch (...) {
                // With asio::detached nobody else would receive the exception; stored here, it is
                // rethrown by get() in the test's own thread.
                p.set_exception(std::current_exception());
            }
        },
        asio::detached);
    return f.get();
}

// Stands in for everything around the router. A call goes from parts.client through the router's
// queue to the writer's queue, where written() picks it up; incoming() sends the answer back
// through the router's queue to the waiting future or subscription. Messages are handled later on
// another pool, so a test has to wait on a result or call settle() before it looks at the log.
class Router : public ::testing::Test {
protected:
    asio::thread_pool router_pool{2};
    asio::thread_pool callers{4};  // commands run on another pool than the router
    ipc::IpcClient::Parts parts = ipc::IpcClient::create(router_pool.get_executor());
    // Null until attach() runs, which settle() uses to tell whether its request needs an answer;
    // written() must not be called before then.
    std::shared_ptr<ipc::WriterQueue> writer;
    std::shared_ptr<Recorder> log = std::make_shared<Recorder>();

    void SetUp() override { logs::attach_sink(log); }
    // The queue is closed before the joins: join() waits for outstanding work, and a router still
    // waiting for messages would keep its pool from finishing.
    void TearDown() override {
        logs::detach_sink(log);
        parts.supervisor_sender->close();
        router_pool.join();
        callers.join();
    }

    // Returns once the queue has accepted the message, which is earlier than the router handling
    // it. Messages sent one after another from the test keep their order.
    template <class M>
    void to_router(M msg) {
        // The lambda captures nothing and takes its data as parameters, because parameters are
        // moved into the coroutine's frame while the temporary closure is gone before the
        // coroutine first runs.
        EXPECT_TRUE(run_on(callers, [](std::shared_ptr<ipc::RouterQueue> q, M m) -> asio::awaitable<bool> {
            co_return co_await q->send(std::move(m));
        }(parts.supervisor_sender, std::move(msg))));
    }
    // Makes a new queue each time and replaces the fixture's writer, so later written() calls read
    // from the new one. The write-through function is offered before the router hears of the
    // writer, so it is in place for the first call.
    void attach(std::size_t capacity = 100, std::function<bool(const Frame&)> write_through = nullptr) {
        writer = std::make_shared<ipc::WriterQueue>(router_pool.get_executor(), capacity);
        writer->offer_write_through(std::move(write_through));
        to_router(ipc::MsgAttachWriter{writer});
    }
    // The next frame the router handed to the writer, as its line.
    std::string written() {
        // Blocks until a frame comes, so it must be called just when the router is known to write
        // one. A closed channel makes async_receive throw, and run_on passes that on to the test.
        auto f = run_on(callers, [](std::shared_ptr<ipc::WriterQueue> w) -> asio::awaitable<Frame> {
            co_return co_await w->ch.async_receive(asio::use_awaitable);
        }(writer));
        return ipc::write_frame(f).value();
    }
    // A line that read_frame refuses throws from value() here, so a typing error in a test's frame
    // does not pass for a frame the router dropped.
    void incoming(const std::string& line) { to_router(ipc::MsgIncoming{ipc::read_frame(line).value()}); }

    // Gives the future back without waiting for the answer, which lets the test read the frame and
    // reply to it from the same thread.
    std::future<ipc::CallResult> request(std::string method, Json params) {
        return testing_support::start_request(parts.client, callers, std::move(method), std::move(params));
    }
    // Waits until the client has handed back the subscription and throws if it got an error
    // instead; a test that expects the subscribe itself to fail calls parts.client directly.
    ipc::Subscription subscribe(std::string method, Json params) {
        return run_on(callers, [](ipc::IpcClient c, std::string m, Json p) -> asio::awaitable<ipc::Subscription> {
            auto s = co_await c.subscribe(std::move(m), std::move(p));
            co_return std::move(s.value());
        }(parts.client, std::move(method), std::move(params)));
    }
    // Every item until the end of the stream, items as JSON text and errors as "error CODE".
    std::vector<std::string> drain(ipc::Subscription& s) {
        // The subscription may be passed by reference because run_on blocks until the coroutine is
        // done with it.
        return run_on(callers, [](ipc::Subscription& s) -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            // An empty item marks the end of the stream. Without an end frame, a failure or a
            // closed queue on its way, this loop waits forever.
            while (auto item = co_await s.next()) {
                if (auto* j = std::get_if<Json>(&*item)) out.push_back(json_text(*j));
                else out.push_back("error " + std::get<IpcError>(*item).code);
            }
            co_return out;
        }(s));
    }
    // Takes a single item. The bare word end means the stream is over; a JSON string of that text
    // would come back with its quotes, so the two can't be confused.
    std::string item(ipc::Subscription& s) {
        return run_on(callers, [](ipc::Subscription& s) -> asio::awaitable<std::string> {
            auto i = co_await s.next();
            if (!i) co_return "end";
            if (auto* j = std::get_if<Json>(&*i)) co_return json_text(*j);
            co_return "error " + std::get<IpcError>(*i).code;
        }(s));
    }
    static std::string id_of(const std::string& line) { return ipc::read_frame(line).value().id; }
    // A round trip through the router queue: every message sent before it has been handled.
    void settle() {
        // The request queues behind the messages already sent, so its answer shows that they were
        // handled. With a writer attached its frame has to be read and answered, and the writer's
        // queue must be empty beforehand, or written() would take another call's frame. With none,
        // the router fails the request itself and get() returns.
        auto f = request("settle", nullptr);
        if (writer) {
            auto id = id_of(written());
            incoming(R"({"id":")" + id + R"(","kind":"response"})");
        }
        f.get();
    }
    static std::string describe(const ipc::CallResult& r) {
        if (r) return json_text(*r);
        // A remote error is put in a frame with empty id and kind, so its code and details can be
        // compared as one line of JSON. The other kinds have nothing but their text.
        if (r.error().kind() == IpcCallError::Kind::remote)
            return "remote " + ipc::write_frame(Frame{"", "", {}, {}, r.error().error(), false}).value();
        return r.error().text();
    }
};

// attach() is not called. The request fails through its future, while the subscription is still
// handed out and carries the error as its one item before the end.
TEST_F(Router, WithoutAWriterCallsFailAtOnce) {
    EXPECT_EQ(describe(request("m", {}).get()), R"(remote {"id":"","kind":"","error":{"code":"sidecar.no_writer"}})");
    auto s = subscribe("m", {});
    EXPECT_EQ(drain(s), std::vector<std::string>{"error sidecar.no_writer"});
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(Router, RequestWritesItsFrameAndTakesItsResponse) {
    attach();
    struct Case {
        const char* params;
        const char* answer;  // the frame the sidecar sends back, {id} replaced
        const char* result;
    };
    // Besides plain payloads, the cases cover a missing payload, which reads as null, an end flag,
    // which changes nothing for a request, and an error next to a payload, where the error wins.
    // Details that are null are left out of the error.
    const Case cases[] = {
        {R"({"b":1,"a":2})", R"({"id":"{id}","kind":"response","payload":{"z":1,"a":[]}})", R"({"a":[],"z":1})"},
        {"null", R"({"id":"{id}","kind":"response","payload":null})", "null"},
        {"[]", R"({"id":"{id}","kind":"response"})", "null"},
        {"{}", R"({"id":"{id}","kind":"response","payload":1,"end":true})", "1"},
        {"{}", R"({"id":"{id}","kind":"response","payload":1,"error":{"code":"x.y","details":{"b":1,"a":2}}})",
         R"(remote {"id":"","kind":"","error":{"code":"x.y","details":{"a":2,"b":1}}})"},
        {"{}", R"({"id":"{id}","kind":"response","error":{"code":"x.y","details":null}})",
         R"(remote {"id":"","kind":"","error":{"code":"x.y"}})"},
    };
    // The prefix and a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
    // or b.
    const std::regex id_form("req-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> ids;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        auto f = request("drafts.get", Json::parse(c.params));
        const std::string line = written();
        const std::string id = id_of(line);
        EXPECT_TRUE(std::regex_match(id, id_form)) << id;
        // insert() reports false for an id seen before, so a repeated id fails here.
        EXPECT_TRUE(ids.insert(id).second);
        // json_text writes object keys in sorted order: params given as b, a leave as
        // {"a":2,"b":1}.
        EXPECT_EQ(line, R"({"id":")" + id + R"(","kind":"request","cmd":"drafts.get","payload":)" +
                            json_text(Json::parse(c.params)) + "}");
        incoming(std::regex_replace(c.answer, std::regex("\\{id\\}"), id));
        EXPECT_EQ(describe(f.get()), c.result);
    }
}

// A frame of the wrong kind must not use up the waiter: the request frame carrying 1 is dropped,
// and the response carrying 2 still completes the call. That completion removes the waiter, so the
// response carrying 3 is an orphan.
TEST_F(Router, OrphansAndKindMismatchesAreLoggedAndDropped) {
    attach();
    auto f = request("m", {});
    const std::string id = id_of(written());
    incoming(R"({"id":")" + id + R"(","kind":"request","payload":1})");
    incoming(R"({"id":"req-unknown","kind":"response"})");
    incoming(R"({"id":")" + id + R"(","kind":"response","payload":2})");
    EXPECT_EQ(describe(f.get()), "2");
    incoming(R"({"id":")" + id + R"(","kind":"response","payload":3})");  // late answer
    // No future depends on the dropped late answer, so the log can be checked just after this
    // round trip.
    settle();
    EXPECT_EQ(log->count("app_lib::ipc warning frame kind request does not match waiter kind for id=" + id), 1);
    EXPECT_EQ(log->count("app_lib::ipc warning dropping orphan frame for id=req-unknown"), 1);
    EXPECT_EQ(log->count("app_lib::ipc warning dropping orphan frame for id=" + id), 1);
}

TEST_F(Router, StreamItemsArriveInOrderAndEndAfterTheEndFrame) {
    attach();
    struct Case {
        std::vector<std::string> frames;  // {id} replaced
        std::vector<std::string> items;
    };
    // A subscription takes payloads whatever the frame's kind, here also x and response. A null
    // payload gives no item, even on the end frame, whereas a real payload on the end frame is
    // delivered before the stream ends. In the last case the error e2 wins over the payload 9
    // beside it.
    const Case cases[] = {
        {{R"({"id":"{id}","kind":"stream","payload":1})", R"({"id":"{id}","kind":"x","payload":{"b":1,"a":0}})",
          R"({"id":"{id}","kind":"stream","payload":3,"end":true})"},
         {"1", R"({"a":0,"b":1})", "3"}},
        {{R"({"id":"{id}","kind":"stream","payload":1})", R"({"id":"{id}","kind":"stream","end":true})"}, {"1"}},
        {{R"({"id":"{id}","kind":"stream","payload":null})",
          R"({"id":"{id}","kind":"stream","payload":null,"end":true})"},
         {}},
        {{R"({"id":"{id}","kind":"stream","error":{"code":"e1"}})", R"({"id":"{id}","kind":"response","payload":2})",
          R"({"id":"{id}","kind":"stream","error":{"code":"e2"},"payload":9,"end":true})"},
         {"error e1", "2", "error e2"}},
    };
    for (const auto& c : cases) {
        auto s = subscribe("servers.log_tail", Json::object());
        const std::string line = written();
        EXPECT_EQ(line, R"({"id":")" + s.id() + R"(","kind":"request","cmd":"servers.log_tail","payload":{}})");
        EXPECT_EQ(s.id().rfind("sub-", 0), 0u);
        // Four characters of prefix and 36 of UUID.
        EXPECT_EQ(s.id().size(), 40u);
        for (const auto& f : c.frames) incoming(std::regex_replace(f, std::regex("\\{id\\}"), s.id()));
        // Returns because the last frame of every case has end set.
        EXPECT_EQ(drain(s), c.items);
    }
    EXPECT_TRUE(log->lines().empty());
}

// The channel holds 100 items. Of 0 to 100 the last finds no room, is dropped and gives the first
// warning. Reading 0 frees one place, which 101 takes; the end frame's payload then meets a full
// channel, is dropped and gives the second warning, yet the stream still ends.
TEST_F(Router, ASlowSubscriberLosesItemsBeyondAHundred) {
    attach();
    auto s = subscribe("m", {});
    written();
    const std::string frame = R"({"id":")" + s.id() + R"(","kind":"stream","payload":)";
    for (int i = 0; i < 101; ++i) incoming(frame + std::to_string(i) + "}");
    // The router must have tried all 101 items before the first read; a read in between would make
    // room for item 100 and no warning would come.
    settle();
    const std::string warning = "app_lib::ipc warning subscription backpressure on id=" + s.id();
    EXPECT_EQ(log->count(warning), 1);
    EXPECT_EQ(item(s), "0");
    incoming(frame + "101}");  // room again after one read
    incoming(R"({"id":")" + s.id() + R"(","kind":"stream","payload":"last","end":true})");
    settle();  // both handled before anything more is read
    auto rest = drain(s);
    ASSERT_EQ(rest.size(), 100u) << "the end frame's item found the channel full again";
    // What is left is 1 to 99 and then 101, so index 98 holds 99 and index 99 holds 101, with 100
    // missing between them.
    EXPECT_EQ(rest[98], "99");
    EXPECT_EQ(rest[99], "101");
    EXPECT_EQ(log->count(warning), 2);
}

// Closing the subscriber does not remove its entry from the router. The three payloads are still
// matched to it and fail to be delivered, one warning each. The end frame has no payload, so it
// adds no warning but removes the entry, and the frame after it is an orphan.
TEST_F(Router, AClosedSubscriberMakesEveryItemABackpressureWarning) {
    attach();
    auto s = subscribe("m", {});
    written();
    const std::string id = s.id();
    s.close();
    for (int i = 0; i < 3; ++i) incoming(R"({"id":")" + id + R"(","kind":"stream","payload":1})");
    incoming(R"({"id":")" + id + R"(","kind":"stream","end":true})");
    incoming(R"({"id":")" + id + R"(","kind":"stream","payload":1})");
    settle();
    EXPECT_EQ(log->count("app_lib::ipc warning subscription backpressure on id=" + id), 3);
    EXPECT_EQ(log->count("app_lib::ipc warning dropping orphan frame for id=" + id), 1);
}

TEST_F(Router, FailAllCompletesEveryWaiter) {
    attach();
    to_router(ipc::MsgFailAll{IpcError{"sidecar.exited", nullptr}});  // nothing pending: no change
    auto r1 = request("a", {});
    auto r2 = request("b", {});
    auto open = subscribe("c", {});
    auto full = subscribe("d", {});
    // Reading all four frames shows that the router has registered the calls before they are
    // failed, and leaves the writer's queue empty for settle().
    for (int i = 0; i < 4; ++i) written();
    // Exactly as many items as the channel holds, so the error that follows finds no room in this
    // subscription.
    for (int i = 0; i < 100; ++i) incoming(R"({"id":")" + full.id() + R"(","kind":"stream","payload":0})");
    const Json details = Json::parse(R"({"context":{"stderr_tail":"t","reason":"exit code: 3"}})");
    to_router(ipc::MsgFailAll{IpcError{"sidecar.exited", details}});
    // Also shows that failing the waiters leaves the writer attached: this request is still
    // written and answered.
    settle();
    for (auto* f : {&r1, &r2})
        EXPECT_EQ(
            describe(f->get()),
            R"(remote {"id":"","kind":"","error":{"code":"sidecar.exited","details":{"context":{"reason":"exit code: 3","stderr_tail":"t"}}}})");
    EXPECT_EQ(drain(open), std::vector<std::string>{"error sidecar.exited"});
    EXPECT_EQ(drain(full).size(), 100u) << "a full channel gets no error item, only the end";
    // The failed subscription's entry is gone, so a frame for it is treated as an orphan.
    incoming(R"({"id":")" + open.id() + R"(","kind":"stream","payload":1})");
    settle();
    EXPECT_EQ(log->count("app_lib::ipc warning dropping orphan frame for id=" + open.id()), 1);
}

// The id sidecar-ready alone marks a handshake; the kind may be event, response or x. A port
// counts when it is a whole JSON number from 0 to 65535. So -1, 5.0, 1e3, 65536 and the string
// "9000" are passed over, as are a payload that is no object and a missing one, and the port set
// earlier stays.
TEST_F(Router, HandshakeSetsTheProxyPortOnlyWhenUsable) {
    struct Case {
        const char* line;
        std::optional<std::uint16_t> port;
    };
    // The cases build on each other: 8080 from the first is what the unusable ones must leave in
    // place, until 65535 and then 0 replace it. Their order matters.
    const Case cases[] = {
        {R"({"id":"sidecar-ready","kind":"event","payload":{"proxy_port":8080,"pid":12}})", 8080},
        {R"({"id":"sidecar-ready","kind":"event","payload":{"pid":12}})", 8080},
        {R"({"id":"sidecar-ready","kind":"event","payload":{"proxy_port":-1}})", 8080},
        {R"({"id":"sidecar-ready","kind":"event","payload":{"proxy_port":5.0}})", 8080},
        {R"({"id":"sidecar-ready","kind":"event","payload":{"proxy_port":1e3}})", 8080},
        {R"({"id":"sidecar-ready","kind":"event","payload":{"proxy_port":"9000"}})", 8080},
        {R"({"id":"sidecar-ready","kind":"event","payload":{"proxy_port":65536}})", 8080},
        {R"({"id":"sidecar-ready","kind":"event","payload":[9000]})", 8080},
        {R"({"id":"sidecar-ready","kind":"event"})", 8080},
        {R"({"id":"sidecar-ready","kind":"response","payload":{"proxy_port":65535}})", 65535},
        {R"({"id":"sidecar-ready","kind":"x","payload":{"proxy_port":0}})", 0},
    };
    EXPECT_EQ(parts.proxy->get(), std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        incoming(c.line);
        // No writer is attached here, so the settling request fails at once, but still behind the
        // handshake frame.
        settle();
        EXPECT_EQ(run_on(callers, ipc::read_proxy_port(*parts.proxy)), c.port);
    }
    // Three lines for eleven frames: a handshake without a usable port leaves no trace in the log.
    EXPECT_EQ(log->lines(), (std::vector<std::string>{
                                "app_lib::ipc info sidecar handshake: proxy_port=8080 (pid=Some(12))",
                                "app_lib::ipc info sidecar handshake: proxy_port=65535 (pid=None)",
                                "app_lib::ipc info sidecar handshake: proxy_port=0 (pid=None)",
                            }));
}

// The channel is shut without a MsgWriterEnded, so the router finds out by trying to write. The
// call that meets the closed channel gets sidecar.no_writer, those after it get the same, and a
// new attach() makes calls work again.
TEST_F(Router, ADeadWriterIsDetachedByTheNextCall) {
    attach();
    ipc::shut_channel(writer->ch);  // the run's writer task ended
    auto sub = subscribe("s", {});
    ipc::StreamHandle h = sub.handle();
    // True says that the router's queue took the message, not that a frame was written.
    EXPECT_TRUE(run_on(callers, h.send_client_frame(1)));  // dropped silently, writer stays
    EXPECT_EQ(drain(sub), std::vector<std::string>{"error sidecar.no_writer"});
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(describe(request("m", {}).get()),
                  R"(remote {"id":"","kind":"","error":{"code":"sidecar.no_writer"}})");
    attach();
    auto f = request("m", {});
    incoming(R"({"id":")" + id_of(written()) + R"(","kind":"response","payload":"again"})");
    EXPECT_EQ(describe(f.get()), R"("again")");
    EXPECT_TRUE(log->lines().empty());
}

// Calls can be in different places when a writer ends: already taken from its queue, still in it,
// or on their way from the callers' pool. Every one made here, and one made afterwards, must end
// with sidecar.no_writer rather than wait for an answer that can't come.
TEST_F(Router, AnEndedWriterAnswersEveryCallItDidNotWrite) {
    attach();
    auto taken = request("taken", {});  // the writer took it, then its write failed
    const std::string taken_id = id_of(written());
    std::vector<std::future<ipc::CallResult>> queued;
    for (int i = 0; i < 3; ++i) queued.push_back(request("queued", i));
    auto sub = subscribe("s", {});  // surely queued before the writer ends
    writer->ended.store(true);
    // Names just the frame that was taken out, since its id can no longer be found in the channel.
    // The queued calls are not listed and have to be answered all the same.
    to_router(ipc::MsgWriterEnded{writer, {taken_id}});
    const std::string no_writer = R"(remote {"id":"","kind":"","error":{"code":"sidecar.no_writer"}})";
    EXPECT_EQ(describe(taken.get()), no_writer);
    for (auto& f : queued) EXPECT_EQ(describe(f.get()), no_writer);
    EXPECT_EQ(drain(sub), std::vector<std::string>{"error sidecar.no_writer"});
    EXPECT_EQ(describe(request("later", {}).get()), no_writer) << "the ended writer is detached";
}

TEST_F(Router, CallsThatFindTheWriterFullWaitForRoomBehindEachOther) {
    const std::string no_writer = R"(remote {"id":"","kind":"","error":{"code":"sidecar.no_writer"}})";
    for (const bool writer_ends : {false, true}) {
        SCOPED_TRACE(writer_ends ? "the writer ends" : "the writer drains");
        // With room for a single frame, three calls are enough to make the router hold some back.
        // The second round gets a new queue, so nothing is left over from the first.
        attach(1);
        // One fills the writer's queue, one waits in the router for room and one queues behind it.
        std::vector<std::future<ipc::CallResult>> calls;
        for (int i = 0; i < 3; ++i) calls.push_back(request("m", i));
        if (writer_ends) {
            // As the run's writer does: mark, take what is queued, report; whichever road each
            // call is on at that moment, it is answered.
            writer->ended.store(true);
            std::vector<std::string> unwritten;
            // try_receive returns false when nothing is ready, which ends the loop. The ids
            // collected may be fewer than three, as a call can still be waiting in the router or
            // be on its way to it.
            while (writer->ch.try_receive([&](asio::error_code ec, Frame f) {
                if (!ec) unwritten.push_back(f.id);
            })) {}
            to_router(ipc::MsgWriterEnded{writer, unwritten});
            for (auto& c : calls) EXPECT_EQ(describe(c.get()), no_writer);
            EXPECT_EQ(describe(request("later", {}).get()), no_writer);
            continue;
        }
        std::set<std::string> answered;
        // Each read makes room for the next waiting call, so all three frames come through a queue
        // of one.
        for (int i = 0; i < 3; ++i) {
            const std::string id = id_of(written());
            // The id is sent back as the payload, so the results show which frames were answered.
            // Sets are compared because the calls start on a pool of four threads and may arrive
            // in any order.
            incoming(R"({"id":")" + id + R"(","kind":"response","payload":")" + id + R"("})");
            answered.insert(id);
        }
        std::set<std::string> results;
        for (auto& c : calls) {
            auto r = c.get();
            ASSERT_TRUE(r);
            results.insert(r->get<std::string>());
        }
        EXPECT_EQ(results, answered) << "each call got the answer to its own frame";
    }
    EXPECT_TRUE(log->lines().empty());
}

// The function offered with the writer decides the road: returning true means that the frame has
// been written and must not be queued as well, returning false sends it through the queue. The
// answer has to reach the caller either way.
TEST_F(Router, AWriteThroughTheWritersOwnRoadIsNotQueuedAgain) {
    struct Case {
        bool pipe_takes_it;
        const char* road;
    };
    const Case cases[] = {{true, "written through"}, {false, "queued"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        // Shared because std::function needs a copyable callable and a promise can't be copied. A
        // second set_value would throw, so the same frame can't be written through twice
        // unnoticed.
        auto through = std::make_shared<std::promise<std::string>>();
        attach(100, [through, takes = c.pipe_takes_it](const Frame& f) {
            if (!takes) return false;
            through->set_value(ipc::write_frame(f).value());
            return true;
        });
        auto f = request("m", {{"a", 1}});
        const std::string line = c.pipe_takes_it ? through->get_future().get() : written();
        const std::string id = id_of(line);
        EXPECT_EQ(line, R"({"id":")" + id + R"(","kind":"request","cmd":"m","payload":{"a":1}})");
        incoming(R"({"id":")" + id + R"(","kind":"response","payload":"done"})");
        EXPECT_EQ(describe(f.get()), R"("done")");
        EXPECT_FALSE(writer->ch.ready()) << "nothing else reached the writer's queue";
    }
}

// A request written from its caller's thread (the writer idle) is not in the strand's map: each
// way a call can end must still find it, once.
TEST_F(Router, ACallWrittenFromItsCallersThreadEndsOnce) {
    enum class End { response, unreadable, cancelled, child_ended, router_ended };
    struct Case {
        End end;
        std::string expected;
    };
    // router_ended has to stay last: it closes the router's queue for good, and the loop leaves
    // after it.
    const Case cases[] = {
        {End::response, R"("done")"},
        {End::unreadable,
         R"(remote {"id":"","kind":"","error":{"code":"sidecar.unreadable_reply","details":{"context":{"error":"bad"}}}})"},
        {End::cancelled, "sidecar shut down before response arrived"},
        {End::child_ended, R"(remote {"id":"","kind":"","error":{"code":"sidecar.exited"}})"},
        {End::router_ended, "sidecar shut down before response arrived"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        attach();
        settle();  // the writer is attached before the call
        auto through = std::make_shared<std::promise<std::string>>();
        // Offered after settle(), not with attach(): settle's own request would otherwise be
        // written through, fulfil the promise and leave written() waiting on an empty queue.
        writer->offer_write_through([through](const Frame& f) {
            through->set_value(ipc::write_frame(f).value());
            return true;
        });
        auto f = request("m", {});
        const std::string id = id_of(through->get_future().get());
        // Withdrawn before the call is ended, so that the frames which follow, the cancel's and
        // the one settle() sends, go to the queue where written() reads them.
        writer->withdraw_write_through();
        switch (c.end) {
            case End::response: incoming(R"({"id":")" + id + R"(","kind":"response","payload":"done"})"); break;
            case End::unreadable: to_router(ipc::MsgUnreadable{id, "bad"}); break;
            case End::cancelled:
                // A handle is just an id and the queue, so one can be made for a plain request as
                // well.
                EXPECT_TRUE(run_on(callers, ipc::StreamHandle(id, parts.supervisor_sender).send_client_cancel()));
                written();  // the cancel's own frame
                break;
            case End::child_ended: to_router(ipc::MsgFailAll{IpcError{"sidecar.exited", nullptr}}); break;
            case End::router_ended: parts.supervisor_sender->close(); break;
        }
        EXPECT_EQ(describe(f.get()), c.expected);
        // The closed queue would refuse the late answer and the settling request below.
        if (c.end == End::router_ended) break;
        // An answer that comes after the call ended finds nobody.
        incoming(R"({"id":")" + id + R"(","kind":"response","payload":"late"})");
        settle();
        EXPECT_GE(log->count("app_lib::ipc warning dropping orphan frame for id=" + id), 1);
    }
}

// Client frames go out with the handle's id whether or not the router knows it, as sub-gone shows
// at the end. client_end leaves the stream open for items coming in, while client_cancel is
// written and also ends the stream on this side.
TEST_F(Router, ClientFramesAreWrittenWithoutConsultingThePendingMap) {
    attach();
    auto s = subscribe("stream.open", {});
    written();
    auto h = s.handle();
    EXPECT_TRUE(run_on(callers, h.send_client_frame(Json::parse(R"({"b":1,"a":null})"))));
    EXPECT_EQ(written(), R"({"id":")" + s.id() + R"(","kind":"client_frame","payload":{"a":null,"b":1}})");
    EXPECT_TRUE(run_on(callers, h.send_client_frame(nullptr)));
    // A null payload is written out as null, unlike the frames for end and cancel, which have no
    // payload field.
    EXPECT_EQ(written(), R"({"id":")" + s.id() + R"(","kind":"client_frame","payload":null})");
    EXPECT_TRUE(run_on(callers, h.send_client_end()));
    EXPECT_EQ(written(), R"({"id":")" + s.id() + R"(","kind":"client_end"})");
    incoming(R"({"id":")" + s.id() + R"(","kind":"stream","payload":"still open"})");
    EXPECT_EQ(item(s), R"("still open")");
    EXPECT_TRUE(run_on(callers, h.send_client_cancel()));
    EXPECT_EQ(written(), R"({"id":")" + s.id() + R"(","kind":"client_cancel"})");
    EXPECT_EQ(item(s), "end");
    ipc::StreamHandle stale("sub-gone", parts.supervisor_sender);
    EXPECT_TRUE(run_on(callers, stale.send_client_end()));
    EXPECT_EQ(written(), R"({"id":"sub-gone","kind":"client_end"})");
}

// The cancel does two things: it completes the waiting request and sends a frame of its own, which
// has to be read as well.
TEST_F(Router, ACancelNamingARequestEndsItWithShutDown) {
    attach();
    auto f = request("m", {});
    const std::string id = id_of(written());
    EXPECT_TRUE(run_on(callers, ipc::StreamHandle(id, parts.supervisor_sender).send_client_cancel()));
    written();
    EXPECT_EQ(describe(f.get()), "sidecar shut down before response arrived");
}

// Calls already with the router end as shut down, and new ones fail as closed. A new subscribe
// returns that error itself, unlike the case with no writer, where a subscription is given out and
// carries the error.
TEST_F(Router, AClosedQueueFailsCallsAndDropsWaiters) {
    attach();
    auto pending = request("m", {});
    auto sub = subscribe("s", {});
    // Both frames are read before the close, which makes sure that the calls are pending in the
    // router; one still on its way could fail as closed instead.
    written();
    written();
    parts.supervisor_sender->close();
    EXPECT_EQ(describe(pending.get()), "sidecar shut down before response arrived");
    EXPECT_TRUE(drain(sub).empty()) << "an open subscription ends without an error item";
    EXPECT_EQ(describe(request("m", {}).get()), "ipc channel closed");
    auto failed = run_on(callers, parts.client.subscribe("s", {}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "ipc channel closed");
    EXPECT_FALSE(run_on(callers, sub.handle().send_client_end()));
}

// With 500 calls and a writer's queue of 100, some may have to wait for room, so this also runs
// the waiting path under load.
TEST_F(Router, ManyConcurrentCallersEachGetTheirOwnAnswer) {
    attach();
    // A sidecar stand-in on the router's pool: answers every request with its own id.
    asio::co_spawn(
        router_pool,
        [](std::shared_ptr<ipc::WriterQueue> w, std::shared_ptr<ipc::RouterQueue> r) -> asio::awaitable<void> {
            for (;;) {
                // as_tuple returns the error as a value, so shutting the channel ends the loop
                // quietly instead of throwing.
                auto res = co_await w->ch.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
                if (std::get<0>(res)) co_return;
                Frame f = std::move(std::get<1>(res));
                // Answer without blocking the reading, as a sidecar reading its input on its own
                // thread does; a lock-step answerer could fill both queues and stall.
                ipc::MsgIncoming in{Frame{f.id, "response", std::nullopt, Json(f.id), std::nullopt, false}};
                asio::co_spawn(co_await asio::this_coro::executor, r->send(std::move(in)), asio::detached);
            }
        }(writer, parts.supervisor_sender),
        asio::detached);
    std::vector<std::future<ipc::CallResult>> calls;
    for (int i = 0; i < 500; ++i) calls.push_back(request("m", i));
    std::set<std::string> seen;
    for (auto& c : calls) {
        auto r = c.get();
        ASSERT_TRUE(r);
        // Each answer carries its request's id, so an answer given to two callers shows up as a
        // repeated entry.
        EXPECT_TRUE(seen.insert(r->get<std::string>()).second);
    }
    ipc::shut_channel(writer->ch);
}

TEST(IpcCallErrorText, TextAndCommandForms) {
    struct Case {
        IpcCallError error;
        const char* text;
        const char* command;
    };
    // For a remote error the command form is the error as JSON, with sorted keys and null details
    // left out; for the other two it equals the text. The é stays as its two UTF-8 bytes, while
    // the newline is written as an escape. Details may be any JSON value, such as a bare string.
    const Case cases[] = {
        {IpcCallError::shut_down(), "sidecar shut down before response arrived",
         "sidecar shut down before response arrived"},
        {IpcCallError::closed(), "ipc channel closed", "ipc channel closed"},
        {IpcCallError::remote({"sidecar.no_writer", nullptr}), "sidecar returned error: sidecar.no_writer",
         R"({"code":"sidecar.no_writer"})"},
        {IpcCallError::remote({"db.failed", Json::parse(R"({"z":1,"a":{"y":"\n","b":"é"}})")}),
         "sidecar returned error: db.failed",
         "{\"code\":\"db.failed\",\"details\":{\"a\":{\"b\":\"\xC3\xA9\",\"y\":\"\\n\"},\"z\":1}}"},
        {IpcCallError::remote({"x", Json("text")}), "sidecar returned error: x", R"({"code":"x","details":"text"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(ipc::ipc_error_to_command_error(c.error), c.command);
    }
}

}  // namespace
