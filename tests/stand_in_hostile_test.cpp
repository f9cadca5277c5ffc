// Hostile input against the real stand-in sidecar: a launch folder holding module-named files,
// values nested too deep to be read back, file paths outside the data folder, pickup links that
// must not be followed, and the token store shared with the program.
#include "commands/forwarding.hpp"
#include "support/stand_in.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using testing_support::fresh_temp_dir;
using testing_support::StandInSidecar;

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

Json nested(int depth) {
    Json v = "leaf";
    for (int i = 0; i < depth; ++i) v = Json::array({std::move(v)});
    return v;
}

// Restores the working folder when the case ends.
class InFolder {
public:
    explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(old_); }

private:
    fs::path old_;
};

TEST(StandInHostile, ModuleNamedFilesInTheLaunchFolderAreNeverImported) {
    fs::path root = fresh_temp_dir("launch-folder");
    fs::path launch = root / "launch";
    // Names the interpreter would find first: the package itself, a module of the package's
    // imports, and one of the standard library.
    for (const char* name : {"sidecar.py", "registry.py", "json.py", "secrets.py"})
        write_file(launch / name, "open(" + Json((root / "imported").string()).dump() + ", 'a').write('" + name +
                                      "\\n')\n");
    {
        InFolder here(launch);
        StandInSidecar s(root);
        ASSERT_TRUE(s.ready());
        s.ok("ping");
        s.ok("drafts_list");
    }
    EXPECT_FALSE(fs::exists(root / "imported")) << "a file of the launch folder ran";
    fs::remove_all(root);
}

TEST(StandInHostile, ValuesTooDeepOrTooLargeToReadBackAreRefusedBeforeSending) {
    fs::path root = fresh_temp_dir("deep-draft");
    StandInSidecar s(root);
    ASSERT_TRUE(s.ready());
    const int deepest = commands::max_param_depth - 1;  // params: {state: ...}
    struct Case {
        int depth;
        bool stored;
    } cases[] = {{deepest, true}, {deepest + 1, false}, {200, false}, {5000, false}};
    for (const auto& c : cases) {
        const std::string id = "deep-" + std::to_string(c.depth);
        Json draft = {{"draft_id", id}, {"state", nested(c.depth)}};
        auto saved = s.call("drafts_save", {{"payload", draft}});
        EXPECT_EQ(saved.ok, c.stored) << c.depth << ": " << saved.error;
        if (!c.stored) {
            EXPECT_EQ(saved.error, "invalid args `payload` for command `drafts_save`: nested deeper than " +
                                       std::to_string(commands::max_param_depth) + " levels");
        }
    }
    Json huge = {{"draft_id", "huge"}, {"state", std::string(9 << 20, 'x')}};
    EXPECT_EQ(s.call("drafts_save", {{"payload", huge}}).error,
              "the arguments of command drafts_save are larger than a frame can carry (8388608 bytes)");
    // Whatever was stored reads back, alone and in the list.
    EXPECT_EQ(s.ok("drafts_get", {{"draftId", "deep-" + std::to_string(deepest)}})["state"], nested(deepest));
    Json list = s.ok("drafts_list");
    ASSERT_EQ(list["drafts"].size(), 1u);
    EXPECT_EQ(list["drafts"][0]["state"], nested(deepest));
    fs::remove_all(root);
}

}  // namespace
