// The dispatcher: exact names, synchronous commands answered before it returns, task commands on
// the shell's runtime, each answered once and independently.
#include "app/lib.hpp"
#include "support/headless_shell.hpp"

#include <gtest/gtest.h>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using testing_support::HeadlessShell;

// Keeps the latest answer and how many arrived, so a test can check both the content and that a
// call was answered once. Answers may come from a runtime thread while the test thread reads,
// hence the locking. The "value:" and "error:" prefixes let one string comparison cover the
// outcome and its text.
class Recorder : public shell::Resolver {
public:
    void resolve(Json value) override { record("value:" + json_text(value)); }
    void reject(std::string text) override { record("error:" + text); }
    int count() const { return count_; }
    // Waits for the first answer (the limit only guards against a call never answered).
    bool wait() {
        std::unique_lock lock(mutex_);
        // The predicate is checked before sleeping, so an answer that came earlier returns at
        // once. The result is false only if the limit passes with no answer.
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ > 0; });
    }
    std::string last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    void record(std::string s) {
        {
            std::lock_guard lock(mutex_);
            last_ = std::move(s);
            // Raised under the same lock as the text, so a waiter that sees a count above zero
            // also finds the answer stored, and no wakeup falls between its check and its sleep.
            ++count_;
        }
        cv_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::string last_;
    // Atomic so that count() can read it without taking the lock.
    std::atomic<int> count_{0};
};

// The caller keeps its own share of the recorder, so it can still be read after the invocation has
// been consumed.
shell::Invoke invoke(std::string cmd, const std::shared_ptr<Recorder>& r, Json args = Json::object()) {
    return shell::Invoke{std::move(cmd), std::move(args), std::make_shared<shell::Reply>(r)};
}

TEST(Dispatcher, NamesMatchExactly) {
    HeadlessShell shell;
    struct Case {
        std::string name;
        bool taken;
    };
    // The last name is built with an explicit length of 7 to keep its trailing NUL. Without the
    // length the string would stop at six characters and equal the accepted name.
    const Case cases[] = {
        {"qr_svg", true},
        {"Qr_svg", false},
        {"QR_SVG", false},
        {"qr_svg ", false},
        {" qr_svg", false},
        {"qr_sv", false},
        {"qr_svg_x", false},
        {"", false},
        {"nope", false},
        {"plugin:qr_svg", false},
        {std::string("qr_svg\0", 7), false},
    };
    for (const auto& c : cases) {
        auto r = std::make_shared<Recorder>();
        EXPECT_EQ(app::dispatch_command(shell, invoke(c.name, r, {{"url", "x"}})), c.taken) << '"' << c.name << '"';
        // A name no handler takes is left to the shell to answer.
        EXPECT_EQ(r->count(), c.taken ? 1 : 0) << c.name;
    }
}

// A small table of our own, to watch where and when each kind of command runs.
struct Fixture {
    commands::CommandTable table;
    // Written on the runtime's thread and read on the test's, so it is atomic.
    std::atomic<std::thread::id> task_thread{};
    using Gate = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
    std::shared_ptr<Gate> gate;

    // The gate runs on the shell's executor, so the shell must be declared before the fixture and
    // outlive it. The capacity of 1 lets the test open the gate even if task_slow has not started
    // waiting yet: the message is buffered.
    explicit Fixture(HeadlessShell& shell) : gate(std::make_shared<Gate>(shell.command_executor(), 1)) {
        table.add_sync("sync_echo", [](const commands::CommandCall& c) -> commands::CommandResult { return c.args; });
        table.add_sync("sync_fail", [](const commands::CommandCall&) -> commands::CommandResult {
            return std::unexpected("sync failed");
        });
        table.add_sync("sync_throw", [](const commands::CommandCall&) -> commands::CommandResult {
            throw std::runtime_error("sync threw");
        });
        table.add_sync_text("sync_text", [](const commands::CommandCall&) -> std::expected<std::string, std::string> {
            return std::string(R"({"b":1,"a":2})");
        });
        // Captures this, so the fixture must stay alive until the task has answered.
        table.add_task("task_echo", [this](commands::CommandCall c) -> asio::awaitable<commands::CommandResult> {
            task_thread = std::this_thread::get_id();
            co_return Json{{"name", c.name}, {"args", c.args}};
        });
        table.add_task("task_throw", [](commands::CommandCall) -> asio::awaitable<commands::CommandResult> {
            throw std::runtime_error("task threw");
            // Never reached, but it makes the lambda a coroutine. Without it the exception would
            // leave the call itself instead of surfacing when the task is awaited.
            co_return nullptr;
        });
        // Waits until the test opens the gate.
        table.add_task("task_slow", [g = gate](commands::CommandCall) -> asio::awaitable<commands::CommandResult> {
            // Suspends without occupying a runtime thread. The captured gate lives in the lambda
            // object, not in the coroutine's frame, so that object must outlast the wait.
            co_await g->async_receive(asio::use_awaitable);
            co_return "slow";
        });
    }
};

TEST(Dispatcher, SynchronousCommandsAnswerBeforeReturning) {
    HeadlessShell shell;
    Fixture f(shell);
    struct Case {
        std::string name;
        std::string answer;
    };
    const Case cases[] = {
        {"sync_echo", R"(value:{"k":1})"},
        {"sync_fail", "error:sync failed"},
        {"sync_throw", "error:sync threw"},
        {"sync_text", R"(value:{"a":2,"b":1})"},
    };
    for (const auto& c : cases) {
        auto r = std::make_shared<Recorder>();
        ASSERT_TRUE(app::dispatch_command(f.table, shell, invoke(c.name, r, {{"k", 1}})));
        // Checked without waiting: a count of 1 here proves the answer was given inside the
        // dispatch call.
        EXPECT_EQ(r->count(), 1) << c.name;
        EXPECT_EQ(r->last(), c.answer);
    }
}

TEST(Dispatcher, TaskCommandsRunOnTheShellRuntime) {
    HeadlessShell shell;
    Fixture f(shell);
    auto echo = shell.call(f.table, "task_echo", {{"k", 1}});
    ASSERT_TRUE(echo && echo->ok);
    EXPECT_EQ(echo->value, (Json{{"name", "task_echo"}, {"args", {{"k", 1}}}}));
    // A different thread id shows that the body ran on the runtime and not inside the caller.
    EXPECT_NE(f.task_thread.load(), std::this_thread::get_id());

    // An exception that escapes the task becomes a rejection carrying its what() text.
    auto thrown = shell.call(f.table, "task_throw", Json::object());
    ASSERT_TRUE(thrown);
    EXPECT_FALSE(thrown->ok);
    EXPECT_EQ(thrown->error, "task threw");
}

TEST(Dispatcher, ASlowTaskHoldsUpNoOther) {
    HeadlessShell shell;
    Fixture f(shell);
    auto slow = std::make_shared<Recorder>();
    ASSERT_TRUE(app::dispatch_command(f.table, shell, invoke("task_slow", slow)));
    // Taken at once, answered later.
    EXPECT_EQ(slow->count(), 0);
    auto echo = shell.call(f.table, "task_echo", Json::object());
    ASSERT_TRUE(echo && echo->ok);
    // Still zero after another task has completed, because only the gate can release the slow one.
    // The order is fixed by the gate and needs no sleeps.
    EXPECT_EQ(slow->count(), 0);
    ASSERT_TRUE(f.gate->try_send(asio::error_code{}, 1));
    ASSERT_TRUE(slow->wait());
    EXPECT_EQ(slow->count(), 1);
    EXPECT_EQ(slow->last(), R"(value:"slow")");
}

}  // namespace
