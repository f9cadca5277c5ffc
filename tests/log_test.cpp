// The logging facade: the targets' names, and sinks attached and detached while other threads log.
#include "logs/log.hpp"
#include "support/log_recorder.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using testing_support::LogRecorder;

TEST(LogTargets, EachTargetLogsUnderItsName) {
    struct Case {
        logs::Target target;
        spdlog::logger& (*accessor)();
        const char* name;
    };
    const Case cases[] = {
        {logs::Target::app, logs::app, "app_lib"},
        {logs::Target::sidecar, logs::sidecar, "app_lib::sidecar"},
        {logs::Target::ipc, logs::ipc, "app_lib::ipc"},
        {logs::Target::auth, logs::auth, "app_lib::commands::auth"},
    };
    testing_support::RecordedLogs recorded;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logs::target_name(c.target), c.name);
        // Compares addresses: the accessor and the lookup by target must give the same logger
        // object, not two that share a name.
        EXPECT_EQ(&logs::logger(c.target), &c.accessor());
        c.accessor().info("hello");
    }
    EXPECT_EQ(recorded->lines(),
              (std::vector<std::string>{"app_lib info hello", "app_lib::sidecar info hello", "app_lib::ipc info hello",
                                        "app_lib::commands::auth info hello"}));
}

// With no sink attached even warnings are off; the first sink turns debug on, and it stays on
// until the last one is detached. Detaching a twice must therefore not count against b.
TEST(LogTargets, LevelFollowsTheAttachedSinks) {
    if (std::getenv("CORVANE_LOG")) GTEST_SKIP() << "CORVANE_LOG sets a start level of its own";
    auto a = std::make_shared<LogRecorder>();
    auto b = std::make_shared<LogRecorder>();
    EXPECT_FALSE(logs::ipc().should_log(spdlog::level::warn));
    logs::attach_sink(a);
    logs::attach_sink(b);
    EXPECT_TRUE(logs::ipc().should_log(spdlog::level::debug));
    logs::detach_sink(a);
    EXPECT_TRUE(logs::ipc().should_log(spdlog::level::debug)) << "b is still attached";
    logs::detach_sink(a);  // twice is harmless
    logs::ipc().info("only b");
    logs::detach_sink(b);
    EXPECT_FALSE(logs::ipc().should_log(spdlog::level::warn));
    EXPECT_TRUE(a->records().empty());
    EXPECT_EQ(b->lines(), std::vector<std::string>{"app_lib::ipc info only b"});
}

// Counts records without keeping them: the loggers below write as fast as they can.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Uses the mutex that base_sink holds around sink_it_, so the plain counter needs no atomic.
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return n_;
    }
    // Waits until more than `n` records have come.
    void wait_beyond(std::size_t n) {
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping, so a count already past n returns at once.
        // There is no timeout: some thread has to keep logging.
        cv_.wait(lock, [&] { return n_ > n; });
    }

protected:
    // base_sink calls this with mutex_ held; locking it again here would deadlock.
    void sink_it_(const spdlog::details::log_msg&) override {
        ++n_;
        cv_.notify_all();
    }
    void flush_() override {}

private:
    std::size_t n_ = 0;
    std::condition_variable cv_;
};

// One thread per target logs without pause while a recorder comes and goes 200 times. Each round
// checks that an attached sink does get records and that a detached one gets no more.
TEST(LogSinks, AttachAndDetachWhileOtherThreadsLog) {
    auto witness = std::make_shared<CountingSink>();
    logs::attach_sink(witness);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
        writers.emplace_back([&, i] {
            // The cast relies on the four targets having the values 0 to 3.
            auto& target = logs::logger(static_cast<logs::Target>(i));
            while (!stop.load()) target.info("record from writer {}", i);
        });
    for (int round = 0; round < 200; ++round) {
        auto rec = std::make_shared<LogRecorder>();
        logs::attach_sink(rec);
        ASSERT_TRUE(rec->wait([&] { return !rec->records().empty(); })) << "round " << round;
        logs::detach_sink(rec);
        // Read after the detach, so records that arrived up to that point are allowed.
        const std::size_t kept = rec->records().size();
        // Records the witness gets from now on were written after the detach returned.
        witness->wait_beyond(witness->count() + 8);
        ASSERT_EQ(rec->records().size(), kept) << "a detached sink got a record, round " << round;
    }
    stop = true;
    // The threads use stop by reference, so they are joined before it goes out of scope.
    for (auto& t : writers) t.join();
    logs::detach_sink(witness);
}

}  // namespace
