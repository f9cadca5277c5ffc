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

TEST(StandInHostile, FileCommandsReadOnlyInsideTheDataFolder) {
    fs::path root = fresh_temp_dir("fs-outside");
    const fs::path data = root / "sidecar";
    write_file(data / "bundles" / "g1" / "openapi.json", "{}");
    write_file(data / "pickups" / "p1" / "manifest.json", "{\"tables\":[]}");
    write_file(data / "server_logs" / "g1.log", "listening on 1\n");
    write_file(root / "outside.txt", "secret");
    write_file(root / "sidecar-evil" / "x.txt", "secret");  // shares the data folder's name as a prefix
    fs::create_symlink(root / "outside.txt", data / "bundles" / "g1" / "link.txt");
    fs::create_directory_symlink("/etc", data / "bundles" / "etc");
    StandInSidecar s(root);
    ASSERT_TRUE(s.ready());

    struct Case {
        const char* cmd;
        std::string path;
        const char* code;  // nullptr: answered with the content
    } cases[] = {
        {"fs_read_text_file", (data / "bundles/g1/openapi.json").string(), nullptr},
        {"fs_read_text_file", (data / "pickups/p1/manifest.json").string(), nullptr},
        {"fs_read_text_file", (data / "server_logs/g1.log").string(), nullptr},
        {"fs_read_text_file", (data / "bundles/g1/../../server_logs/g1.log").string(), nullptr},
        {"fs_list_dir", data.string(), nullptr},
        {"fs_list_dir", (data / "bundles").string(), nullptr},
        {"fs_read_text_file", "/etc/shadow", "fs.outside_data_dir"},
        {"fs_read_text_file", "/etc/passwd", "fs.outside_data_dir"},
        {"fs_list_dir", "/", "fs.outside_data_dir"},
        {"fs_list_dir", root.string(), "fs.outside_data_dir"},
        {"fs_read_text_file", (data / "../outside.txt").string(), "fs.outside_data_dir"},
        {"fs_read_text_file", (data / "bundles/g1/link.txt").string(), "fs.outside_data_dir"},
        {"fs_list_dir", (data / "bundles/etc").string(), "fs.outside_data_dir"},
        {"fs_read_text_file", (data / "bundles/etc/passwd").string(), "fs.outside_data_dir"},
        {"fs_read_text_file", (root / "sidecar-evil/x.txt").string(), "fs.outside_data_dir"},
        {"fs_read_text_file", "outside.txt", "fs.outside_data_dir"},
        {"fs_read_text_file", std::string("/etc/passwd\0", 12), "fs.invalid_path"},
    };
    for (const auto& c : cases) {
        auto a = s.call(c.cmd, {{"path", c.path}});
        if (!c.code) {
            EXPECT_TRUE(a.ok) << c.cmd << " " << c.path << ": " << a.error;
            continue;
        }
        ASSERT_FALSE(a.ok) << c.cmd << " " << c.path << " answered " << a.value.dump().substr(0, 100);
        Json f = Json::parse(a.error);
        EXPECT_EQ(f["code"], c.code) << c.cmd << " " << c.path;
        EXPECT_EQ(a.error.find("secret"), std::string::npos);
    }
    fs::remove_all(root);
}

}  // namespace
