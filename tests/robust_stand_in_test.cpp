// The real stand-in behind the program when something of its own is broken: a damaged store is
// set aside and told to the page, one call too large for a frame line fails alone, drafts of any
// weight still list, and no page command reads the signing secret.
#include "support/stand_in.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;
using StandIn = testing_support::StandInSidecar;
using testing_support::TempDir;
using testing_support::write_file;

TEST(StandInRecovery, ADamagedStoreIsSetAsideToldAndReplaced) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        const char* reason;
    };
    const Case cases[] = {
        {"zero bytes", [](const fs::path& p) { write_file(p, ""); }, "is empty (0 bytes)"},
        {"garbage", [](const fs::path& p) { write_file(p, std::string(40'000, '\x5a')); }, "file is not a database"},
        {"a folder", [](const fs::path& p) { write_file(p / "mine.txt", "kept"); }, "could not be"},
    };
    for (const auto& c : cases) {
        TempDir data("damaged-store");
        const fs::path store = data.path / "sidecar" / "sidecar.sqlite3";
        c.damage(store);
        StandIn s(data.path);
        ASSERT_TRUE(s.ready()) << c.name;
        const Json notices = s.ok("status_snapshot")["notices"];
        ASSERT_EQ(notices.size(), 1u) << c.name << ": " << notices.dump();
        const Json& n = notices[0];
        const fs::path aside = n["moved_to"].get<std::string>();
        EXPECT_EQ(aside.parent_path(), store.parent_path()) << c.name;
        EXPECT_TRUE(aside.filename().string().starts_with("sidecar.sqlite3.damaged-")) << aside;
        EXPECT_TRUE(fs::exists(aside)) << c.name;
        EXPECT_NE(n["reason"].get<std::string>().find(c.reason), std::string::npos) << n.dump();
        EXPECT_NE(n["message"].get<std::string>().find(aside.string()), std::string::npos) << n.dump();
        EXPECT_TRUE(fs::is_regular_file(store)) << c.name << ": no fresh store";

        const Json draft = {{"draft_id", "d1"}, {"name", "D"},        {"state", {{"step", 1}}},
                            {"revision", 1},    {"base_revision", 0}, {"last_step", 1}};
        EXPECT_EQ(s.ok("drafts_save", {{"payload", draft}})["revision"], 1) << c.name;
        EXPECT_EQ(s.ok("drafts_list")["drafts"].size(), 1u) << c.name;
    }
}

TEST(StandInLargeCalls, ATenMegabyteCallFailsAloneAndCostsNoRestart) {
    TempDir data("large-calls");
    StandIn s(data.path);
    ASSERT_TRUE(s.ready());
    const Json pid = s.ok("status_snapshot")["pid"];
    const std::string big(10'000'000, 'x');

    struct Case {
        const char* cmd;
        Json args;
        std::string error;  // the start of the rejection
    };
    const Case cases[] = {
        // Written to the sidecar (nothing limits what the program writes); the sidecar refuses a
        // frame longer than its line bound without keeping it.
        {"ping", {{"message", big}}, "sidecar returned error: sidecar.frame_too_large"},
        // A forwarding command refuses arguments no line can carry before anything is sent.
        {"drafts_save",
         {{"payload", {{"draft_id", "big"}, {"state", big}}}},
         "the arguments of command drafts_save are larger than a frame can carry"},
    };
    for (const auto& c : cases) {
        auto a = s.call(c.cmd, c.args);
        EXPECT_FALSE(a.ok) << c.cmd;
        EXPECT_TRUE(a.error.starts_with(c.error)) << c.cmd << ": " << a.error.substr(0, 300);
        // The next call is answered at once by the same run.
        EXPECT_EQ(s.ok("ping", {{"message", "after"}}), "{\"message\":\"after\"}") << c.cmd;
    }
    EXPECT_EQ(s.ok("status_snapshot")["pid"], pid) << "the sidecar was restarted";
}

TEST(StandInOwnFiles, DraftsOfFiveMegabytesListAndTheSecretStaysUnread) {
    TempDir data("own-files");
    StandIn s(data.path);
    ASSERT_TRUE(s.ready());
    const std::string notes(5'000'000, 'n');
    for (const char* id : {"big-1", "big-2"}) {
        const Json draft = {
            {"draft_id", id}, {"name", id},         {"state", {{"selectedDb", "postgres"}, {"notes", notes}}},
            {"revision", 1},  {"base_revision", 0}, {"last_step", 1}};
        EXPECT_EQ(s.ok("drafts_save", {{"payload", draft}})["revision"], 1) << id;
    }
    const Json listed = s.ok("drafts_list")["drafts"];
    ASSERT_EQ(listed.size(), 2u);
    for (const Json& d : listed) {
        EXPECT_EQ(d["state_omitted"], true) << d["draft_id"];
        EXPECT_EQ(d["state"], Json({{"selectedDb", "postgres"}})) << d["draft_id"];
    }
    EXPECT_EQ(s.ok("drafts_get", {{"draftId", "big-2"}})["state"]["notes"].get<std::string>().size(), notes.size());

    s.ok("servers_preview_token", Json::object());
    const fs::path secret = data.path / "sidecar" / "preview_jwt_secret";
    ASSERT_TRUE(fs::is_regular_file(secret));
    fs::create_directories(secret.parent_path() / "bundles");
    fs::create_hard_link(secret, secret.parent_path() / "bundles" / "notes.txt");
    for (const fs::path& p : {secret, secret.parent_path() / "bundles" / "notes.txt"}) {
        const Json f = s.failure("fs_read_text_file", {{"path", p.string()}});
        EXPECT_EQ(f["code"], "fs.private_file") << p;
    }
}

}  // namespace
