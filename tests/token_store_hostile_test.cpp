// The token store under pressure: a credential store that never answers, and the program and the
// stand-in sidecar storing and clearing the token file at the same time.
#include "commands/auth_token.hpp"
#include "logs/log.hpp"
#include "support/auth_env.hpp"
#include "support/headless_shell.hpp"
#include "support/http_test_server.hpp"
#include "support/log_recorder.hpp"
#include "support/test_sidecar.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using commands::TokenStore;
using testing_support::ScratchUserData;

// Two threads work through the program's own token functions and two through sidecar calls, all
// unsynchronised. The test first collects failures, then checks that the store still works and
// that no temporary files remain.
TEST(TokenStoreShared, StoresAndClearsOnBothSidesNeverBreakEachOther) {
    ScratchUserData data;
    const char* jwt = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1LTEifQ.";
    // Answers each request with the same token, whatever was asked. It has to exist before the
    // options below, because its port goes into the URL handed to the sidecar.
    testing_support::HttpTestServer cloud([&](const testing_support::RecordedRequest&) {
        return testing_support::HttpTestServer::response(200,
                                                         std::string(R"({"jwt":")") + jwt + R"(","exp":4102444800})");
    });
    sidecar::SidecarOptions options;
    options.extra_env = {{"CORVANE_SIDECAR_DATA_DIR", (data.root() / "sidecar").string()},
                         {"CORVANE_VELLOC_URL", "http://127.0.0.1:" + std::to_string(cloud.port())}};
    testing_support::ShellWithSidecar s("", options);
    ASSERT_TRUE(s.sidecar->wait_ready());
    // The null pointer takes the place of the credential store that the keyring test passes, so
    // this test is about the token file alone.
    const TokenStore store{data.folder(), nullptr};
    ASSERT_TRUE(commands::token_store_set(store, "first"));

    // Each side stores and clears in a loop of its own; every call must succeed.
    constexpr int rounds = 150;
    std::vector<std::string> failures;
    std::mutex failed;
    // Called from all four threads, so the lock guards the vector. The failures are only read
    // after the joins, where no lock is needed.
    auto record = [&](std::string what) {
        std::lock_guard lock(failed);
        failures.push_back(std::move(what));
    };
    struct Side {
        const char* name;
        std::function<std::optional<std::string>()> step;  // the failure, if any
    } sides[] = {
        {"program store",
         [&]() -> std::optional<std::string> {
             auto r = commands::token_store_set(store, "from-program");
             return r ? std::nullopt : std::optional(r.error().text());
         }},
        {"program clear",
         [&]() -> std::optional<std::string> {
             // This side never reports a failure; its part is to clear the token while the others
             // are storing it.
             commands::token_store_clear(store);
             return std::nullopt;
         }},
        {"stand-in store",
         [&]() -> std::optional<std::string> {
             auto a = s.shell->call("auth_login", {{"email", "a@example.com"}, {"password", "pw"}});
             // Two failures are told apart: an empty result means no answer came, while an answer
             // with ok unset carries its own error text.
             return a && a->ok ? std::nullopt : std::optional(a ? a->error : "no answer");
         }},
        {"stand-in clear",
         [&]() -> std::optional<std::string> {
             auto a = s.shell->call("auth_clear_jwt");
             return a && a->ok ? std::nullopt : std::optional(a ? a->error : "no answer");
         }},
    };
    std::vector<std::thread> threads;
    // The lambda refers to an element of the sides array, which outlives the threads because they
    // are joined below. With 150 rounds on each of four sides, 600 steps interleave in whatever
    // order the scheduler gives.
    for (auto& side : sides)
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i)
                if (auto f = side.step()) record(std::string(side.name) + ": " + *f);
        });
    for (auto& t : threads) t.join();
    // The streamed message is evaluated only when the check fails, so front() is never called on
    // an empty vector.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();

    // Whatever the last step was, the store still reads and writes.
    ASSERT_TRUE(commands::token_store_set(store, "last"));
    // The result has two layers: the outer one says whether reading worked, the inner optional
    // whether a token was there.
    auto got = commands::token_store_get(store);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, std::optional<std::string>("last"));
    for (const auto& e : fs::directory_iterator(data.folder()))
        EXPECT_FALSE(e.path().extension() == ".tmp") << "left behind: " << e.path();
}

// A private message bus on which the Secret Service's name is owned by a connection that drops
// every call it gets: the keyring that never answers.
class SilentSecretService {
public:
    SilentSecretService() {
        FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        char line[512] = {};
        // The daemon prints its address on the first line and its process id on the second, hence
        // two reads in this order. The newline is cut off so that the address can be used as it
        // is. If nothing is printed, the address stays empty and the id stays 0.
        if (p && std::fgets(line, sizeof line, p)) address_ = std::string(line, std::strcspn(line, "\n"));
        if (p && std::fgets(line, sizeof line, p)) pid_ = std::atoi(line);
        if (p) ::pclose(p);
        GError* err = nullptr;
        conn_ =
            g_dbus_connection_new_for_address_sync(address_.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &err);
        if (!conn_) {
            ADD_FAILURE() << "private bus: " << (err ? err->message : "no address");
            if (err) g_error_free(err);
            return;
        }
        GVariant* owned =
            g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
        if (owned) g_variant_unref(owned);
        else ADD_FAILURE() << "cannot own the Secret Service name: " << err->message;
        if (err) g_error_free(err);
        // GDBus would by itself answer a call to an unknown object with an error at once, and the
        // caller would never have to wait. Dropping the call in a filter leaves it unanswered.
        // Replies, signals and outgoing messages pass through, so the connection still works with
        // the bus.
        g_dbus_connection_add_filter(
            conn_,
            [](GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer self) -> GDBusMessage* {
                if (!incoming || g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return m;
                ++static_cast<SilentSecretService*>(self)->dropped;
                // The filter owns the message it is given, so returning null to drop it means
                // releasing it here.
                g_object_unref(m);
                return nullptr;
            },
            this, nullptr);
    }
    ~SilentSecretService() {
        if (conn_) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
        // The daemon has forked away from popen, so it must be stopped by its id. The guard
        // matters: kill with 0 would signal the test's own process group.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    const std::string& address() const { return address_; }
    // Atomic because GDBus runs filters on its worker thread while the test reads the count from
    // its own.
    std::atomic<int> dropped{0};

private:
    std::string address_;
    int pid_ = 0;
    GDBusConnection* conn_ = nullptr;
};

// The process keeps its bus connection once made: the silent bus is used in a child process.
TEST(TokenStoreKeyring, AKeyringThatNeverAnswersFallsBackToTheFile) {
    // Resolved here, not in the command, because inside the shell /proc/self would mean another
    // process.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string cmd = "CORVANE_SILENT_KEYRING_CHILD=1 '" + self +
                            "' --gtest_filter=TokenStoreKeyring.SilentKeyringChild > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "run " << cmd << " to see why";
}

TEST(TokenStoreKeyring, SilentKeyringChild) {
    // The variable is set only on the child's command line, so an ordinary run of the whole suite
    // skips this test.
    if (!std::getenv("CORVANE_SILENT_KEYRING_CHILD")) GTEST_SKIP() << "runs as a child of the test above";
    ScratchUserData data(/*keep_session_bus=*/true);
    SilentSecretService silent;
    ASSERT_FALSE(silent.address().empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", silent.address().c_str(), 1);
    testing_support::RecordedLogs log;

    // Made after the bus address is set, so that the keyring is looked up on the silent bus. The
    // 300 ms limit is the one named in the log message checked at the end.
    const TokenStore store{data.folder(), platform::system_credential_store(std::chrono::milliseconds(300))};
    ASSERT_TRUE(commands::token_store_set(store, "tok"));
    EXPECT_TRUE(fs::exists(data.folder() / "auth_token.enc")) << "the file took the token";
    // Shows that the file was used because calls went unanswered, and not because no keyring was
    // tried.
    EXPECT_GT(silent.dropped.load(), 0) << "the store never asked the silent keyring";
    // Several callers at once: each waits for its own bounded call, none for ever.
    std::vector<std::thread> readers;
    std::atomic<int> read_back{0};
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            auto got = commands::token_store_get(store);
            if (got && *got == std::optional<std::string>("tok")) ++read_back;
        });
    for (auto& t : readers) t.join();
    EXPECT_EQ(read_back.load(), 4);
    commands::token_store_clear(store);
    EXPECT_FALSE(fs::exists(data.folder() / "auth_token.enc"));
    // Exactly one, because the test stores once; the four reads and the clear must not log a
    // failed set.
    EXPECT_EQ(log->count_containing("keyring set failed, falling back to file: the credential store did not answer "
                                    "within 300 ms"),
              1)
        << log->text();
}

}  // namespace
