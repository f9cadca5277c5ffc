// The shell's deep-link service and the hand-over from a second process over the local socket.
#include "shell/deep_links.hpp"
#include "shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;

TEST(ShellDeepLinks, UrlsOfOurSchemeAmongTheArguments) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> urls;
    };
    // The scheme must match in full up to a colon, though no slashes need follow it. The last row
    // drops links with control or non-ASCII bytes; a line feed inside a link would otherwise read
    // as two links on the socket, where each link takes one line.
    const Case cases[] = {
        {{"corvane_pelmora"}, {}},
        {{"corvane_pelmora", "corvane://auth-callback?code=abc"}, {"corvane://auth-callback?code=abc"}},
        {{"x", "--automation", "CORVANE://run?u=1", "https://corvane.dev"}, {"CORVANE://run?u=1"}},
        {{"x", "corvanex://run", "corvan://run", ":corvane", "corvane"}, {}},
        {{"x", "corvane:run", "corvane://a", "corvane://b"}, {"corvane:run", "corvane://a", "corvane://b"}},
        {{"x", "corvane://a\nb", "corvane://\x01", "corvane://\xff"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::DeepLinkService::urls_in(c.args, {"corvane"}), c.urls);
}

// Links raised before ready() are held, whether or not a handler is set yet, and then arrive
// together in one call. After that each raise is delivered at once.
TEST(ShellDeepLinks, HeldUntilReadyThenDeliveredOnceEach) {
    shell::DeepLinkService links({"corvane"});
    std::vector<Json> seen;
    links.raise({"corvane://early"});
    links.on_open_urls([&](const Json& urls) { seen.push_back(urls); });
    links.raise({"https://not-ours", "corvane://also-early"});
    EXPECT_TRUE(seen.empty());
    links.ready();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], Json::array({"corvane://early", "corvane://also-early"}));
    links.raise({"corvane://later"});
    // With no link of our scheme in the list the handler is not called at all, so two raises add
    // only one entry to seen.
    links.raise({"mailto:x@y"});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], Json::array({"corvane://later"}));
    // Nothing is held any more, so a repeated ready() must neither repeat links nor deliver an
    // empty array.
    links.ready();
    EXPECT_EQ(seen.size(), 2u);
}

// Gives each test its own folder and socket path, so tests cannot meet each other's listeners.
// Handlers run on the pool's threads, so received_ is shared with the test's thread and guarded by
// mutex_.
class ShellSingleInstance : public ::testing::Test {
protected:
    ShellSingleInstance() {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/corvane-instance-XXXXXX";
        dir_ = mkdtemp(tmpl);
        socket_ = shell::instance_socket_path(dir_ / "data");
    }
    ~ShellSingleInstance() override {
        // The pool is stopped and joined first: a handler still running would use the mutex and
        // the vector, which are destroyed before the pool because they are declared after it.
        pool_.stop();
        pool_.join();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The string a handler returns is its verdict: empty accepts the links, any other text is the
    // reason for refusing them.
    shell::InstanceListener::Handler recorder() {
        return [this](std::vector<std::string> urls) {
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(urls));
            cv_.notify_all();
            return refusal_;
        };
    }
    std::vector<std::vector<std::string>> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        // On a timeout this returns whatever has arrived, so the caller's check of the size fails
        // with a count instead of the test hanging.
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= n; });
        return received_;
    }

    fs::path dir_, socket_;
    asio::thread_pool pool_{2};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::vector<std::string>> received_;
    // Set it before the listener starts, since the handler reads it on a pool thread.
    std::string refusal_;
};

TEST_F(ShellSingleInstance, SecondProcessHandsItsUrlsToTheFirst) {
    // hand_over has three outcomes: true when the links were taken, false when nobody listens, and
    // an error text otherwise. False is no failure; it tells a process that it is the first.
    EXPECT_EQ(shell::hand_over(socket_, {"corvane://nobody-listens"}), false);
    auto listener = shell::InstanceListener::start(socket_, pool_.get_executor(), recorder());
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(fs::status(socket_).permissions() & fs::perms::others_all, fs::perms::none);

    EXPECT_EQ(shell::hand_over(socket_, {"corvane://auth-callback?code=1", "corvane://run?x=2"}), true);
    // A start without links still reaches the first process, as an empty list.
    EXPECT_EQ(shell::hand_over(socket_, {}), true);
    auto got = wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (std::vector<std::string>{"corvane://auth-callback?code=1", "corvane://run?x=2"}));
    EXPECT_TRUE(got[1].empty());

    // The first listener is still in scope, so its socket is live and must not be replaced as a
    // stale one would be.
    auto again = shell::InstanceListener::start(socket_, pool_.get_executor(), recorder());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "another instance is running");
}

// An answer ends at its line feed, so one inside the reason would cut it short. It is turned into
// a space: "a\nb" arrives as "a b".
TEST_F(ShellSingleInstance, ARefusalReachesTheHandingProcessOnOneLine) {
    refusal_ = "unknown API type: a\nb";
    auto listener = shell::InstanceListener::start(socket_, pool_.get_executor(), recorder());
    ASSERT_TRUE(listener) << listener.error();
    auto handed = shell::hand_over(socket_, {"corvane://run?downloadUrl=x&type=a%0Ab"});
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error(), "the running instance refused the links: unknown API type: a b");
    EXPECT_EQ(wait_for(1).size(), 1u);
}

TEST_F(ShellSingleInstance, StaleSocketOfACrashedInstanceIsReplaced) {
    fs::create_directories(socket_.parent_path());
    {
        asio::io_context io;
        asio::local::stream_protocol::acceptor stale(io, asio::local::stream_protocol::endpoint(socket_.native()));
    }  // closed without removing the file, as a crash leaves it
    ASSERT_TRUE(fs::exists(socket_));
    // The file exists but nothing accepts on it, which counts the same as no socket at all.
    EXPECT_EQ(shell::hand_over(socket_, {"corvane://x"}), false);
    auto listener = shell::InstanceListener::start(socket_, pool_.get_executor(), recorder());
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(shell::hand_over(socket_, {"corvane://x"}), true);
    EXPECT_EQ(wait_for(1).size(), 1u);
}

TEST_F(ShellSingleInstance, AHandOverTooLargeIsRefusedWhole) {
    auto listener = shell::InstanceListener::start(socket_, pool_.get_executor(), recorder());
    ASSERT_TRUE(listener) << listener.error();
    const std::string too_large = "the links are larger than 1048576 bytes";
    const std::string refused = "the running instance refused the links: " + too_large;
    auto link = [](std::size_t bytes) { return "corvane://run?u=" + std::string(bytes - 16, 'a'); };
    struct Case {
        std::vector<std::string> urls;
        bool delivered;
    };
    // The limit covers the whole hand-over, with one line feed per link. Ten links of 200,000
    // bytes are each well below it but make 2,000,010 together. The last row shows that the
    // listener still works after refusals.
    const Case cases[] = {
        {{link(shell::max_hand_over - 1)}, true},  // with its line feed exactly at the limit
        {{link(shell::max_hand_over)}, false},
        {std::vector<std::string>(10, link(200'000)), false},
        {{"corvane://auth-callback?code=after"}, true},
    };
    std::size_t delivered = 0;
    for (const auto& c : cases) {
        auto r = shell::hand_over(socket_, c.urls);
        if (c.delivered) {
            EXPECT_EQ(r, true);
            ++delivered;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), refused);
        }
    }
    // A sender that skips the check is refused by the listener, which acts on no part of it.
    asio::io_context io;
    asio::local::stream_protocol::socket raw(io);
    raw.connect(asio::local::stream_protocol::endpoint(socket_.native()));
    // The first line is already one byte over the limit with its line feed. The short link after
    // it is valid by itself and would show up in received_ if the listener acted on parts.
    std::string big = link(shell::max_hand_over) + "\ncorvane://run?u=tail\n";
    asio::error_code ec;
    asio::write(raw, asio::buffer(big), ec);
    // Closing only the sending side marks the end of the links and leaves the socket open for the
    // answer.
    raw.shutdown(asio::local::stream_protocol::socket::shutdown_send, ec);
    std::string answer;
    asio::read_until(raw, asio::dynamic_buffer(answer), '\n', ec);
    EXPECT_EQ(answer, "refused: " + too_large + "\n");

    auto got = wait_for(delivered);
    ASSERT_EQ(got.size(), delivered);
    EXPECT_EQ(got[0], std::vector<std::string>{link(shell::max_hand_over - 1)});
    EXPECT_EQ(got[1], std::vector<std::string>{"corvane://auth-callback?code=after"});
}

// A holder of the socket that takes one connection and then either holds it without a word or
// goes away (closing its socket and removing the path), as a hung or an ending first instance.
TEST_F(ShellSingleInstance, AHolderThatDoesNotAnswerIsGivenUpOn) {
    using local = asio::local::stream_protocol;
    const auto limit = std::chrono::milliseconds(300);
    for (const bool goes_away : {false, true}) {
        fs::create_directories(socket_.parent_path());
        asio::io_context io;
        // The socket listens from here on, so hand_over can connect even before the thread reaches
        // accept.
        local::acceptor holder(io, local::endpoint(socket_.native()));
        std::promise<void> given_up;
        std::thread taker([&] {
            local::socket held(io);
            holder.accept(held);
            // The acceptor and the path go before `held` closes, so once the sender sees its
            // connection end there is no holder left to find.
            if (goes_away) {
                holder.close();
                fs::remove(socket_);
                return;  // `held` closes here
            }
            given_up.get_future().wait();  // holds the connection, never a word
        });
        auto r = shell::hand_over(socket_, {"corvane://x"}, limit);
        // This has to come before join: in the silent round the thread waits for it and would
        // otherwise not end.
        given_up.set_value();
        taker.join();
        if (goes_away) {
            EXPECT_EQ(r, false) << "a holder that went away leaves this start as the first";
        } else {
            ASSERT_FALSE(r);
            // The holder is a thread of this test, so the process named is our own; the 300 ms
            // limit is shown as 0.3 s.
            EXPECT_NE(r.error().find("process " + std::to_string(getpid()) + " holds " + socket_.string() +
                                     " but did not answer within 0.3 s"),
                      std::string::npos)
                << r.error();
        }
        std::error_code ec;
        // After the silent round the socket file is still there and would make the next bind fail.
        // In the other round it is already gone, which the error code absorbs.
        fs::remove(socket_, ec);
    }
}

// Unlike a stale socket, a folder or an ordinary file may be somebody's data, so both the sender
// and the listener report it and leave it in place.
TEST_F(ShellSingleInstance, APathThatIsNoSocketIsReportedAndKept) {
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a folder", [&] { fs::create_directories(socket_ / "inside"); }},
        {"a file", [&] { std::ofstream(socket_) << "notes"; }},
    };
    for (const auto& c : cases) {
        fs::create_directories(socket_.parent_path());
        c.make();
        const std::string expected =
            socket_.string() + " should be the running instance's socket but is " + c.what + "; move it away";
        auto r = shell::hand_over(socket_, {"corvane://x"});
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().starts_with(expected)) << r.error();
        auto listener = shell::InstanceListener::start(socket_, pool_.get_executor(), recorder());
        ASSERT_FALSE(listener) << c.what;
        EXPECT_TRUE(listener.error().starts_with(expected)) << listener.error();
        EXPECT_TRUE(fs::exists(socket_)) << c.what << " was removed";
        // Clears the path so that the next case can put something of another kind there.
        fs::remove_all(socket_);
    }
}

}  // namespace
