// The token store on its file road (and on the credential-store road inside the test command's own
// D-Bus session), the three token commands, and a token shared with a real stand-in sidecar.
#include "commands/auth_token.hpp"
#include "config/identity.hpp"
#include "logs/log.hpp"
#include "support/auth_env.hpp"
#include "support/files.hpp"
#include "support/headless_shell.hpp"
#include "support/http_test_server.hpp"
#include "support/log_recorder.hpp"
#include "support/test_sidecar.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>

namespace {

using testing_support::read_file;
using testing_support::write_file;
namespace fs = std::filesystem;
using commands::TokenStore;
using testing_support::HeadlessShell;
using testing_support::ScratchUserData;

// The mask 0777 drops the file-type bits, so a private folder compares as plain 0700. The struct
// starts zeroed, so a path that stat cannot read gives 0, which matches none of the modes the
// tests expect.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Folds the three outcomes of a read into one string, so that a single comparison covers them: a
// failure becomes "error: " and its text, an absent token becomes the none marker, and a stored
// token comes back as it is. An empty stored token gives "", which stays distinct from the marker.
std::string get_text(const TokenStore& s) {
    auto r = commands::token_store_get(s);
    if (!r) return "error: " + r.error().text();
    return *r ? **r : "<none>";
}

// An in-memory credential store whose failures the test chooses.
struct MemoryCredentials : platform::CredentialStore {
    // Keyed by service, a slash and the user name, so a test can look an entry up without going
    // through get().
    std::map<std::string, std::string> entries;
    // Read at the start of each operation, so a test can flip it between two calls. While it is
    // set, entries are neither read nor changed.
    bool failing = false;
    // The first field of the error separates two kinds of failure: false with "locked" for a store
    // that cannot be used, true with "no entry" for one that works but holds nothing under the
    // key.
    std::expected<std::string, platform::CredentialError> get(const std::string& s, const std::string& u) override {
        if (failing) return std::unexpected(platform::CredentialError{false, "locked"});
        auto it = entries.find(s + "/" + u);
        if (it == entries.end()) return std::unexpected(platform::CredentialError{true, "no entry"});
        return it->second;
    }
    std::expected<void, platform::CredentialError> set(const std::string& s, const std::string& u,
                                                       const std::string& v) override {
        if (failing) return std::unexpected(platform::CredentialError{false, "locked"});
        entries[s + "/" + u] = v;
        return {};
    }
    // erase() returns the number of entries removed, so removing the same key twice succeeds once
    // and then gives "no entry". EntryFirstFileAsFallBack relies on that second result for its log
    // line.
    std::expected<void, platform::CredentialError> remove(const std::string& s, const std::string& u) override {
        if (failing) return std::unexpected(platform::CredentialError{false, "locked"});
        return entries.erase(s + "/" + u) ? std::expected<void, platform::CredentialError>{}
                                          : std::unexpected(platform::CredentialError{true, "no entry"});
    }
};

// Fixture for the file road. gtest builds a new one for each test, so a test may damage or delete
// the store's files without putting them back for the next.
class TokenStoreFile : public ::testing::Test {
protected:
    ScratchUserData data;
    // With a null credential store, the files are the only road. The store is initialised from
    // data, so data has to stay declared above it.
    TokenStore store{data.folder(), nullptr};
    // Begins with the nonce, then the ciphertext, then the tag. Nonce and tag take 28 bytes
    // together, which is the figure the size checks below add to the token's length.
    fs::path enc() const { return store.folder / "auth_token.enc"; }
    fs::path salt() const { return store.folder / "auth_token.salt"; }
};

TEST_F(TokenStoreFile, StoresTrimmedTextAndRefusesBlankOnes) {
    struct Case {
        const char* given;
        const char* stored;  // nullptr: refused with "token is empty"
    };
    // The refused texts have to stay in front: their check demands that the store's folder does
    // not exist, and the first accepted token creates it. White space is cut at both ends only, so
    // the two spaces inside "two  words" survive.
    const Case cases[] = {
        {"\t\xE3\x80\x80", nullptr},  // refused ones first: nothing exists yet
        {"", nullptr},
        {" {\"jwt\":\"a\",\"exp\":1}\n", "{\"jwt\":\"a\",\"exp\":1}"},
        {"  two  words  ", "two  words"},
        {"\xE3\x80\x80tok\xC2\xA0", "tok"},  // U+3000 and U+00A0 are white space too
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        auto set = commands::token_store_set(store, c.given);
        if (!c.stored) {
            ASSERT_FALSE(set) << c.given;
            EXPECT_EQ(set.error().text(), "token is empty");
            EXPECT_FALSE(fs::exists(store.folder)) << "a refused token touches nothing";
            continue;
        }
        ASSERT_TRUE(set) << set.error().text();
        EXPECT_EQ(get_text(store), c.stored);
        // The ciphertext is as long as the stored text in bytes, not characters: "tok" gives 3 +
        // 28 = 31, and the accented word, whose last letter takes two bytes, gives 5 + 28 = 33.
        EXPECT_EQ(fs::file_size(enc()), std::string(c.stored).size() + 28);
    }
}

TEST_F(TokenStoreFile, NothingStoredReadsNoneAndCreatesNothing) {
    EXPECT_EQ(get_text(store), "<none>");
    // A read must not prepare the folder or a salt for later; only a write may do that.
    EXPECT_FALSE(fs::exists(store.folder));
}

TEST_F(TokenStoreFile, DamagedFilesFailWithCryptoTexts) {
    ASSERT_TRUE(commands::token_store_set(store, "secret-token"));
    // Each damage starts from this copy, so the cases do not pile up on one another. The token has
    // 12 bytes, so the whole file has 40.
    const std::string good = read_file(enc());
    struct Case {
        const char* what;
        std::function<void()> damage;
        const char* prefix;
    };
    const Case cases[] = {
        {"one byte of the ciphertext",
         [&] {
             auto s = good;
             // Position 14 lies past the nonce and well before the tag, so only the encrypted text
             // changes. Decryption still has to fail, since the tag covers it.
             s[14] ^= 1;
             write_file(enc(), s);
         },
         "crypto: decrypt: "},
        {"one byte of the nonce",
         [&] {
             auto s = good;
             s[0] ^= 0x80;
             write_file(enc(), s);
         },
         "crypto: decrypt: "},
        {"one byte of the tag",
         [&] {
             auto s = good;
             s.back() ^= 1;
             write_file(enc(), s);
         },
         "crypto: decrypt: "},
        {"27 bytes", [&] { write_file(enc(), good.substr(0, 27)); }, "crypto: file too short"},
        {"a replaced salt",
         [&] {
             // The case before this one left a file of 27 bytes, which would fail as too short
             // before the salt mattered. The good file is put back so that the salt alone is
             // wrong.
             write_file(enc(), good);
             // Has the 32 bytes of a real salt, so only its content differs. Nothing restores the
             // old salt afterwards, so this case has to remain the last one.
             write_file(salt(), std::string(32, 'x'));
         },
         "crypto: decrypt: "},
    };
    for (const auto& c : cases) {
        c.damage();
        // Only the start of the text is compared, which leaves the wording after "crypto: decrypt:
        // " open.
        EXPECT_TRUE(get_text(store).starts_with(std::string("error: ") + c.prefix))
            << c.what << ": " << get_text(store);
    }
}

TEST_F(TokenStoreFile, EmptyCiphertextAndFreshNonces) {
    // Goes below token_store_set, which refuses an empty token, to reach the shortest valid file:
    // 28 bytes with no ciphertext between nonce and tag. One byte less is the "too short" case
    // above.
    ASSERT_TRUE(commands::write_token_file(store.folder, ""));
    EXPECT_EQ(fs::file_size(enc()), 28u);
    // An empty token that was really stored reads as "", not as absent.
    EXPECT_EQ(get_text(store), "");
    ASSERT_TRUE(commands::token_store_set(store, "same"));
    std::string first = read_file(enc());
    ASSERT_TRUE(commands::token_store_set(store, "same"));
    // The same text is written twice under the same salt, so the bytes can differ only if each
    // write takes a new nonce. Reusing a nonce under one key would show that two tokens are equal.
    EXPECT_NE(read_file(enc()), first);
    EXPECT_EQ(read_file(enc()).size(), 4u + 28);
}

TEST_F(TokenStoreFile, KeepsFilesPrivateAndTheSaltAcrossClear) {
    ASSERT_TRUE(commands::token_store_set(store, "t"));
    EXPECT_EQ(mode_of(store.folder), 0700u);
    EXPECT_EQ(mode_of(enc()), 0600u);
    EXPECT_EQ(mode_of(salt()), 0600u);
    EXPECT_EQ(fs::file_size(salt()), 32u);
    const std::string salt_before = read_file(salt());
    // Temporary files come in two name forms, one fixed and one with a part in the middle that
    // varies. Both are planted here because clearing has to find each of them; either could still
    // hold a token.
    write_file(store.folder / "auth_token.enc.tmp", "left over");
    write_file(store.folder / "auth_token.enc.0123abcd.tmp", "left over");

    commands::token_store_clear(store);
    EXPECT_EQ(get_text(store), "<none>");
    EXPECT_FALSE(fs::exists(enc()));
    EXPECT_FALSE(fs::exists(store.folder / "auth_token.enc.tmp"));
    EXPECT_FALSE(fs::exists(store.folder / "auth_token.enc.0123abcd.tmp"));
    // Clearing removes the token but leaves the salt, so the next write goes on with the same 32
    // bytes.
    EXPECT_EQ(read_file(salt()), salt_before);

    ASSERT_TRUE(commands::token_store_set(store, "again"));
    EXPECT_EQ(read_file(salt()), salt_before) << "the salt is never rewritten";
    commands::token_store_clear(store);
    commands::token_store_clear(store);  // nothing stored: still fine
}

TEST_F(TokenStoreFile, ASaltOfTheWrongLengthIsReplacedByTheNextWrite) {
    fs::create_directories(store.folder);
    // An existing but empty salt file. A check for mere existence would accept it, so the write
    // has to look at the length as well.
    write_file(salt(), "");
    ASSERT_TRUE(commands::token_store_set(store, "tok"));
    EXPECT_EQ(fs::file_size(salt()), 32u);
    // Reading back shows that the token was encrypted under the new salt and not under the empty
    // one.
    EXPECT_EQ(get_text(store), "tok");
    // Neither the replaced salt nor the new token may leave a temporary file behind.
    for (const auto& e : fs::directory_iterator(store.folder))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST(TokenStoreCredentials, EntryFirstFileAsFallBack) {
    ScratchUserData data;
    // The test keeps its own pointer to the store's credentials, so it can switch failures on and
    // off and look at the entries while the store is in use.
    auto creds = std::make_shared<MemoryCredentials>();
    TokenStore store{data.folder(), creds};
    testing_support::RecordedLogs log;

    creds->failing = true;  // the fall-back writes the file and says why
    ASSERT_TRUE(commands::token_store_set(store, "from-file"));
    EXPECT_TRUE(fs::exists(store.folder / "auth_token.enc"));
    EXPECT_EQ(log->count_containing("token-storage: keyring set failed, falling back to file: locked"), 1);
    EXPECT_EQ(get_text(store), "from-file");
    EXPECT_EQ(log->count_containing("token-storage: keyring get failed, falling back to file: locked"), 1);

    creds->failing = false;  // a later write to the entry drops the stale file
    ASSERT_TRUE(commands::token_store_set(store, " from-entry "));
    // The same key that MemoryCredentials builds from service and user. The value shows that
    // trimming applies on this road too.
    EXPECT_EQ(creds->entries[std::string(config::app_identifier) + "/auth_token"], "from-entry");
    EXPECT_FALSE(fs::exists(store.folder / "auth_token.enc"));
    // If the read went to this file, get_text would return a crypto error, so the right answer
    // proves that the entry is asked first.
    write_file(store.folder / "auth_token.enc", "damaged but never read");
    EXPECT_EQ(get_text(store), "from-entry");

    commands::token_store_clear(store);
    EXPECT_TRUE(creds->entries.empty());
    // The damaged file was still there before the clear, so reading nothing, rather than an error,
    // shows that it no longer counts either.
    EXPECT_EQ(get_text(store), "<none>");
    commands::token_store_clear(store);
    // Clearing twice gives one line: the first clear found an entry to delete, the second did not.
    // Clearing reports this only in the log and does not fail.
    EXPECT_EQ(log->count_containing("token-storage: keyring delete failed: no entry"), 1);
}

constexpr const char* kJwt =
    "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1c2VyLTciLCJlbWFpbCI6ImFkYUBleGFtcGxlLmNvbSIsImV4cCI6NDEwMjQ0NDgwMH0.sig";

TEST(TokenCommands, StoreReadAndClearThroughTheTable) {
    ScratchUserData data;
    HeadlessShell shell;
    struct Step {
        const char* command;
        const char* args;
        bool ok;
        const char* expected;  // the value as JSON text, or the rejection text
    };
    // The steps share one store and depend on their order: each read shows what the steps before
    // it left behind.
    const Step steps[] = {
        {"auth_get_token", "{}", true, "null"},
        {"auth_store_token", R"({"jwt":"  tok en  "})", true, "null"},
        {"auth_get_token", R"({"ignored":1})", true, R"("tok en")"},
        {"auth_store_token", R"({"jwt":""})", false, "token is empty"},
        {"auth_store_token", R"({"jwt":" \t\n"})", false, "token is empty"},
        {"auth_store_token", "{}", false,
         "invalid args `jwt` for command `auth_store_token`: command auth_store_token missing required key jwt"},
        {"auth_store_token", R"({"jwt":null})", false,
         "invalid args `jwt` for command `auth_store_token`: invalid type: null, expected a string"},
        {"auth_store_token", R"({"jwt":[1]})", false,
         "invalid args `jwt` for command `auth_store_token`: invalid type: sequence, expected a string"},
        {"auth_get_token", "{}", true, R"("tok en")"},  // refused stores changed nothing
        {"auth_clear_token", "{}", true, "null"},
        {"auth_get_token", "{}", true, "null"},
        {"auth_clear_token", "{}", true, "null"},
    };
    for (const auto& s : steps) {
        auto a = shell.call(s.command, Json::parse(s.args));
        // An empty answer means that no handler took the command, which is different from a
        // handler that refused it.
        ASSERT_TRUE(a) << s.command;
        EXPECT_EQ(a->ok, s.ok) << s.command << " " << s.args << ": " << a->error;
        EXPECT_EQ(a->ok ? json_text(a->value) : a->error, s.expected) << s.command << " " << s.args;
    }
    // Forty bytes are more than the 28 that nonce and tag need, so the length alone does not rule
    // the file out. It is written past the commands, straight into the folder they use.
    write_file(data.folder() / "auth_token.enc", std::string(40, 'z'));
    auto damaged = shell.call("auth_get_token");
    ASSERT_TRUE(damaged);
    EXPECT_FALSE(damaged->ok);
    EXPECT_TRUE(damaged->error.starts_with("crypto: ")) << damaged->error;
}

// The program and the stand-in sidecar agree on the token store: what one writes, the other reads.
class TokenSharedWithSidecar : public ::testing::Test {
protected:
    // Starts the shell and its sidecar as a pair and waits until the sidecar is ready. The sidecar
    // keeps its other data under the scratch root, and callers add further environment variables
    // through env, which must be complete here because the process receives it at launch.
    void start(ScratchUserData& data, std::vector<std::pair<std::string, std::string>> env = {}) {
        sidecar::SidecarOptions options;
        env.emplace_back("CORVANE_SIDECAR_DATA_DIR", (data.root() / "sidecar").string());
        options.extra_env = std::move(env);
        s_ = std::make_unique<testing_support::ShellWithSidecar>("", options);
        ASSERT_TRUE(s_->sidecar->wait_ready());
    }
    // Runs a command that is expected to succeed and returns its value. A refusal marks the test
    // as failed but does not stop it, so commands that should be refused go through shell->call
    // directly.
    Json ok(const std::string& cmd, Json args = Json::object()) {
        auto a = s_->shell->call(cmd, std::move(args));
        EXPECT_TRUE(a && a->ok) << cmd << ": " << (a ? a->error : "no answer");
        return a ? a->value : Json();
    }
    template <class A>
    auto run(A aw) {
        // On the shell's runtime, which outlives whatever the client still holds of the call.
        auto f = asio::co_spawn(s_->shell->command_executor(), std::move(aw), asio::use_future);
        // Blocks the test's thread until the coroutine is done, and throws again here whatever it
        // threw.
        return f.get();
    }
    // Asks the sidecar itself, past the command table, so the answer shows what the sidecar reads
    // from the shared store and not what the program believes.
    Json auth_state() {
        auto r = run(s_->sidecar->client().request("status.snapshot", Json::object()));
        return r ? (*r)["auth"] : Json("request failed");
    }

    // Empty until start() has run; ok(), run() and auth_state() all dereference it.
    std::unique_ptr<testing_support::ShellWithSidecar> s_;
};

TEST_F(TokenSharedWithSidecar, FileRoadBothWays) {
    ScratchUserData data;
    testing_support::HttpTestServer cloud([](const testing_support::RecordedRequest& r) {
        // The body is compared as text, so the sidecar must send exactly these two keys in this
        // order. Any other request gets the 401 that the refused login below reports.
        if (r.target == "/api/auth/login" && r.body == R"({"email":"ada@example.com","password":"pw"})")
            return testing_support::HttpTestServer::response(
                200, std::string(R"({"jwt":")") + kJwt + R"(","exp":4102444800})");
        return testing_support::HttpTestServer::response(401, R"({"error":"bad"})");
    });
    // This address ends in a slash and the console address further down does not. The server
    // matches the target exactly, so a doubled slash would miss the login route.
    start(data, {{"CORVANE_VELLOC_URL", "http://127.0.0.1:" + std::to_string(cloud.port()) + "/"}});

    EXPECT_EQ(auth_state()["session_state"], "not_signed_in");
    Json token = {{"jwt", kJwt}, {"exp", 4102444800LL}};
    // The blanks around the JSON are cut off by the store, so the sidecar finds plain JSON.
    ok("auth_store_token", {{"jwt", " " + json_text(token) + "\n"}});
    ASSERT_TRUE(fs::exists(data.folder() / "auth_token.enc"));
    Json state = auth_state();
    EXPECT_EQ(state["session_state"], "signed_in") << state;
    EXPECT_EQ(state["sub"], "user-7");
    EXPECT_EQ(state["email"], "ada@example.com");
    EXPECT_EQ(state["jwt_exp"], 4102444800LL);
    EXPECT_EQ(ok("auth_session")["cloud_user"]["sub"], "user-7");

    // The inner JWT is the same as before and only the outer exp drops to 1, so it is the outer
    // value that decides about expiry.
    ok("auth_store_token", {{"jwt", json_text(Json{{"jwt", kJwt}, {"exp", 1}})}});
    EXPECT_EQ(auth_state()["session_state"], "expired");

    ok("auth_clear_jwt");  // the sidecar forgets the token for the program too
    EXPECT_EQ(ok("auth_get_token"), nullptr);
    EXPECT_EQ(auth_state()["session_state"], "not_signed_in");

    ok("auth_login", {{"email", "ada@example.com"}, {"password", "pw"}});  // written by the sidecar
    auto back = ok("auth_get_token");
    ASSERT_TRUE(back.is_string()) << back;
    // Compared as parsed JSON, since the sidecar wrote the text and its spacing and key order may
    // differ.
    EXPECT_EQ(Json::parse(back.get<std::string>()), token);

    auto refused = s_->shell->call("auth_login", {{"email", "ada@example.com"}, {"password", "wrong"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error, R"({"code":"auth.login_failed","details":{"status":401}})");
}

// The process keeps its bus connection once made, so the keyring road runs in a child process of
// its own and leaves the other tests of this process on the file road.
TEST(TokenStoreKeyring, CredentialStoreRoadInAChildProcess) {
    if (!ScratchUserData::private_keyring_available())
        GTEST_SKIP() << "needs the test command's own D-Bus session with an unlocked keyring "
                        "(CORVANE_TEST_KEYRING=1 inside dbus-run-session)";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The variable opens the gate in the child's test, and the filter keeps every other test out
    // of that process.
    const std::string cmd = "CORVANE_KEYRING_CHILD=1 '" + self +
                            "' --gtest_filter=TokenSharedWithSidecar.CredentialStoreRoadInThePrivateSession"
                            " --gtest_also_run_disabled_tests > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "run " << cmd << " to see why";
}

TEST_F(TokenSharedWithSidecar, CredentialStoreRoadInThePrivateSession) {
    if (!std::getenv("CORVANE_KEYRING_CHILD")) GTEST_SKIP() << "runs as a child of TokenStoreKeyring";
    ScratchUserData data(/*keep_session_bus=*/true);
    TokenStore store = commands::default_token_store();
    // The probe uses a user name of its own, so it never touches the token's entry. A failed write
    // means that no keyring answers, and the test is skipped.
    auto probe = store.credentials->set(commands::token_service, "auth_token_probe", "x");
    if (!probe) GTEST_SKIP() << "no Secret Service reachable: " << probe.error().message;
    (void)store.credentials->remove(commands::token_service, "auth_token_probe");

    start(data);
    Json token = {{"jwt", kJwt}, {"exp", 4102444800LL}};
    ok("auth_store_token", {{"jwt", json_text(token)}});
    EXPECT_FALSE(fs::exists(data.folder() / "auth_token.enc")) << "the entry took it";
    // Reads the entry past the commands, under the same service and user names, to show where the
    // token went.
    auto entry = store.credentials->get(commands::token_service, commands::token_user);
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_EQ(*entry, json_text(token));
    EXPECT_EQ(auth_state()["sub"], "user-7");

    ok("auth_clear_jwt");
    EXPECT_EQ(ok("auth_get_token"), nullptr);
    EXPECT_FALSE(store.credentials->get(commands::token_service, commands::token_user));
    ok("auth_clear_token");
}

}  // namespace

namespace {

// The stand-in sidecar's sign-in and workspace methods against a console on 127.0.0.1.
TEST_F(TokenSharedWithSidecar, WorkspaceMethodsUseTheConfiguredConsole) {
    ScratchUserData data;
    testing_support::HttpTestServer console([](const testing_support::RecordedRequest& r) {
        using testing_support::HttpTestServer;
        const std::string* auth = r.header("authorization");
        bool signed_in = auth && *auth == std::string("Bearer ") + kJwt;
        // The order of the routes matters: health and exchange are answered before the sign-in
        // check, so they work without a token, and everything below it needs the bearer header.
        if (r.target == "/api/health") return HttpTestServer::response(200, R"({"ok":true})");
        if (r.target == "/api/auth/desktop/exchange")
            return r.body == R"({"code":"good","verifier":"v"})"
                       ? HttpTestServer::response(200, R"({"jwt":"x","exp":5})")
                       : HttpTestServer::response(400, R"({"error":"invalid_grant"})");
        if (!signed_in) return HttpTestServer::response(401, R"({"error":"unauthorized"})");
        if (r.target == "/api/workspaces") return HttpTestServer::response(200, R"([{"id":"w 1","name":"Main"}])");
        if (r.target == "/api/workspaces/w%201/projects")
            return HttpTestServer::response(200, R"([{"id":"p","name":"P"}])");
        // The command gets the archive as the byte list [0,255] and the console must receive it as
        // base64: the bytes 00 and FF become "AP8=". The space in "w 1" has to arrive as %20.
        if (r.target == "/api/workspaces/w%201/artifacts" && r.body.find(R"("archive":"AP8=")") != std::string::npos)
            return HttpTestServer::response(200, R"({"artifact":{"name":"n","version":null}})");
        return HttpTestServer::response(404, "{}");
    });
    start(data, {{"CORVANE_VELLOC_URL", "http://127.0.0.1:" + std::to_string(console.port())}});

    struct Case {
        const char* command;
        const char* args;
        bool ok;
        const char* answer;
    };
    // Run with no token stored. Listing workspaces is refused by the sidecar's own code, not with
    // the console's 401, while a refused exchange counts as a success whose value is the console's
    // error body.
    const Case before_sign_in[] = {
        {"vl_health", "{}", true, R"({"ok":true,"status":200})"},
        {"vl_list_workspaces", "{}", false, R"({"code":"auth.not_signed_in"})"},
        {"auth_complete_desktop_exchange", R"({"args":{"code":"good","verifier":"v"}})", true,
         R"({"exp":5,"jwt":"x"})"},
        {"auth_complete_desktop_exchange", R"({"args":{"code":"bad","verifier":"v"}})", true,
         R"({"error":"invalid_grant"})"},
        {"auth_open_signin_url", R"x({"url":"javascript:alert(1)"})x", false,
         R"({"code":"auth.invalid_url","details":{"reason":"only http and https addresses are opened"}})"},
        {"auth_open_signin_url", R"({"url":"file:///etc/passwd"})", false,
         R"({"code":"auth.invalid_url","details":{"reason":"only http and https addresses are opened"}})"},
    };
    // These need the token. The deploy case matches no route, so it shows how a 404 and its body
    // {} reach the caller.
    const Case signed_in[] = {
        {"vl_list_workspaces", "{}", true, R"([{"id":"w 1","name":"Main"}])"},
        {"vl_list_projects", R"({"workspaceId":"w 1"})", true, R"([{"id":"p","name":"P"}])"},
        {"vl_publish_artifact", R"({"workspaceId":"w 1","artifactZip":[0,255],"name":"n"})", true,
         R"({"artifact":{"name":"n","version":null}})"},
        {"vl_deploy", R"({"workspaceId":"w 1","projectId":"p","artifactId":"a","targetType":"t"})", false,
         R"({"code":"velloc.http_error","details":{"body":{},"status":404}})"},
    };
    auto run_cases = [&](std::span<const Case> cases) {
        for (const auto& c : cases) {
            auto a = s_->shell->call(c.command, Json::parse(c.args));
            ASSERT_TRUE(a) << c.command;
            EXPECT_EQ(a->ok, c.ok) << c.command << ": " << a->error;
            EXPECT_EQ(a->ok ? json_text(a->value) : a->error, c.answer) << c.command << " " << c.args;
        }
    };
    run_cases(before_sign_in);
    ok("auth_store_token", {{"jwt", json_text(Json{{"jwt", kJwt}, {"exp", 4102444800LL}})}});
    run_cases(signed_in);
}

TEST(AuthStandIn, ClearErrorsWithoutAReachableConsole) {
    // Nothing listens on this port, so the connection is refused at once instead of waiting for a
    // timeout.
    const std::string gone = "http://127.0.0.1:" + std::to_string(testing_support::unused_local_port());
    struct Case {
        const char* url;  // nullptr: not configured
        std::string error_start;
    };
    const Case cases[] = {
        {nullptr, R"({"code":"velloc.not_configured","details":{"reason":"CORVANE_VELLOC_URL is not set"}})"},
        {gone.c_str(), R"({"code":"velloc.unreachable","details":{"reason":)"},
        {"http://console.example", R"({"code":"velloc.insecure_url","details":{"url":"http://console.example"}})"},
    };
    for (const auto& c : cases) {
        ScratchUserData data;
        sidecar::SidecarOptions options;
        options.extra_env = {{"CORVANE_SIDECAR_DATA_DIR", (data.root() / "sidecar").string()}};
        if (c.url) options.extra_env.emplace_back("CORVANE_VELLOC_URL", c.url);
        testing_support::ShellWithSidecar s("", options);
        ASSERT_TRUE(s.sidecar->wait_ready());
        auto& shell = *s.shell;
        for (const char* cmd : {"vl_health", "auth_complete_desktop_exchange"}) {
            auto a = shell.call(cmd, Json{{"args", {{"code", "c"}, {"verifier", "v"}}}});
            ASSERT_TRUE(a);
            EXPECT_FALSE(a->ok);
            // The same failure has two forms: vl_health hands on the whole error as JSON, the
            // exchange only a sentence with the code.
            if (std::string(cmd) == "vl_health") EXPECT_TRUE(a->error.starts_with(c.error_start)) << a->error;
            else  // the text form carries the code alone
                EXPECT_TRUE(a->error.starts_with("sidecar returned error: velloc.")) << a->error;
        }
    }
}

TEST_F(TokenSharedWithSidecar, SignInAddressGoesToTheSystemOpenerIntact) {
    ScratchUserData data;
    const fs::path fifo = data.root() / "opened";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading before the opener runs. Without O_NONBLOCK this call would wait for a
    // writer, and without a reader the opener's own open would wait.
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const fs::path opener = data.root() / "record_opener.sh";  // a copy we may mark executable
    fs::copy_file(testing_support::TestSidecar::fixtures_dir() / "record_opener.sh", opener);
    fs::permissions(opener, fs::perms::owner_all);
    start(data, {{"CORVANE_OPENER", opener.string()}, {"OPENER_OUT", fifo.string()}});
    // Holds a space, an ampersand and quotes, which a shell would split or interpret if the
    // address ever passed through a command line.
    const std::string url = "https://console.example/signin?challenge=a b&x='1'";
    EXPECT_EQ(ok("auth_open_signin_url", {{"url", url}}), Json({{"opened", true}}));
    pollfd p{fd, POLLIN, 0};
    // The command may answer before the opener has written, so the test waits up to 30 seconds for
    // data in the pipe.
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the opener never ran";
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    // A failed read returns -1, which as a length would become a huge number, so it is turned into
    // an empty string that simply fails the comparison.
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "1\n" + url);
}

}  // namespace
