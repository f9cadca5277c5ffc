// The real stand-in behind the program when something of its own is broken: a damaged store is
// set aside and told to the page, and one call too large for a frame line fails alone.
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
        // Written to the sidecar (nothing limits what the program writes); its echo is refused there.
        {"ping", {{"message", big}}, "sidecar returned error: sidecar.answer_too_large"},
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

}  // namespace
