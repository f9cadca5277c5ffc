// Hostile input against the real stand-in sidecar: a launch folder holding module-named files,
// values nested too deep to be read back, file paths outside the data folder, pickup links that
// must not be followed, and the token store shared with the program.
#include "commands/forwarding.hpp"
#include "support/http_test_server.hpp"
#include "support/stand_in.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using testing_support::read_file;
using testing_support::write_file;
namespace fs = std::filesystem;
using testing_support::fresh_temp_dir;
using testing_support::StandInSidecar;

// Builds the value from the inside out in a loop, one single-element array per step: nested(0) is
// the bare string and nested(2) is [["leaf"]]. So depth counts arrays only, not the string inside
// them.
Json nested(int depth) {
    Json v = "leaf";
    for (int i = 0; i < depth; ++i) v = Json::array({std::move(v)});
    return v;
}

// Restores the working folder when the case ends.
class InFolder {
public:
    // The old folder is saved in the initializer, before the body changes it. The working folder
    // belongs to the whole process, so while this object lives every relative path is resolved
    // against the new one, and a child process started then inherits it.
    explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(old_); }

private:
    fs::path old_;
};

// Each planted file, if run, appends its own name to a marker file in root. The marker's path is
// absolute, so it lands in the same place whatever folder the code runs in, and its content tells
// which module was picked up.
TEST(StandInHostile, ModuleNamedFilesInTheLaunchFolderAreNeverImported) {
    fs::path root = fresh_temp_dir("launch-folder");
    fs::path launch = root / "launch";
    // Names the interpreter would find first: the package itself, a module of the package's
    // imports, and one of the standard library.
    for (const char* name : {"sidecar.py", "registry.py", "json.py", "secrets.py"})
        write_file(launch / name,
                   "open(" + Json((root / "imported").string()).dump() + ", 'a').write('" + name + "\\n')\n");
    {
        // Must come before the sidecar: the process has to start with the launch folder as its
        // working folder. Locals are destroyed in reverse order, so the sidecar goes first and the
        // old folder comes back after it.
        InFolder here(launch);
        StandInSidecar s(root);
        ASSERT_TRUE(s.ready());
        // Two commands are answered before the check, so modules loaded only while serving a
        // request are covered as well as those loaded at startup.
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
    // The draft object around the state takes one level itself, so with a limit of N the state may
    // hold N - 1 arrays. The rows for 200 and 1000 expect a refusal, which holds only while this
    // value stays below 200.
    const int deepest = commands::max_param_depth - 1;  // params: {state: ...}
    struct Case {
        int depth;
        bool stored;
    } cases[] = {{deepest, true}, {deepest + 1, false}, {200, false}, {1000, false}};
    for (const auto& c : cases) {
        // One id per depth, so a draft stored by mistake cannot overwrite another and would show
        // up in the count of the list below.
        const std::string id = "deep-" + std::to_string(c.depth);
        Json draft = {{"draft_id", id}, {"state", nested(c.depth)}};
        auto saved = s.call("drafts_save", {{"payload", draft}});
        EXPECT_EQ(saved.ok, c.stored) << c.depth << ": " << saved.error;
        if (!c.stored) {
            EXPECT_EQ(saved.error, "invalid args `payload` for command `drafts_save`: nested deeper than " +
                                       std::to_string(commands::max_param_depth) + " levels");
        }
    }
    // 9 << 20 is 9437184 bytes, above the 8388608 a frame can carry. The value is nearly flat, so
    // the depth limit cannot be what refuses it.
    Json huge = {{"draft_id", "huge"}, {"state", std::string(9 << 20, 'x')}};
    EXPECT_EQ(s.call("drafts_save", {{"payload", huge}}).error,
              "the arguments of command drafts_save are larger than a frame can carry (8388608 bytes)");
    // Whatever was stored reads back, alone and in the list.
    EXPECT_EQ(s.ok("drafts_get", {{"draftId", "deep-" + std::to_string(deepest)}})["state"], nested(deepest));
    Json list = s.ok("drafts_list");
    // Only the row at the deepest allowed level was stored. A second entry would mean that a
    // refused draft, or the huge one, had reached the store after all. The assertion also guards
    // the index on the next line.
    ASSERT_EQ(list["drafts"].size(), 1u);
    EXPECT_EQ(list["drafts"][0]["state"], nested(deepest));
    fs::remove_all(root);
}

TEST(StandInHostile, FileCommandsReadOnlyInsideTheDataFolder) {
    // Removed after the sidecar has ended: it may still be writing its store when the cases end.
    const testing_support::TempDir scratch("fs-outside");
    const fs::path& root = scratch.path;
    const fs::path data = root / "sidecar";
    write_file(data / "bundles" / "g1" / "openapi.json", "{}");
    write_file(data / "pickups" / "p1" / "manifest.json", "{\"tables\":[]}");
    write_file(data / "server_logs" / "g1.log", "listening on 1\n");
    write_file(root / "outside.txt", "secret");
    write_file(root / "sidecar-evil" / "x.txt", "secret");  // shares the data folder's name as a prefix
    // Both links have a path inside the data folder and a target outside it. A check on the text
    // of the path would let them through, so these rows pass only if links are resolved before the
    // comparison.
    fs::create_symlink(root / "outside.txt", data / "bundles" / "g1" / "link.txt");
    fs::create_directory_symlink("/etc", data / "bundles" / "etc");
    StandInSidecar s(root);
    ASSERT_TRUE(s.ready());

    struct Case {
        const char* cmd;
        // A std::string, because the last row holds a zero byte: "/etc/passwd" is 11 characters
        // and the length 12 keeps the zero after it. A plain C string would end before that byte
        // and the row would test an ordinary path.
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
    // Dots alone are no reason to refuse: bundles/g1/../../server_logs/g1.log leads back into the
    // data folder and is answered, while ../outside.txt leaves it and is not.
    for (const auto& c : cases) {
        auto a = s.call(c.cmd, {{"path", c.path}});
        if (!c.code) {
            EXPECT_TRUE(a.ok) << c.cmd << " " << c.path << ": " << a.error;
            continue;
        }
        // Fatal rather than expected, since the next line parses the error text as JSON. The
        // answer is cut to 100 characters to keep a file's content from filling the log.
        ASSERT_FALSE(a.ok) << c.cmd << " " << c.path << " answered " << a.value.dump().substr(0, 100);
        Json f = Json::parse(a.error);
        EXPECT_EQ(f["code"], c.code) << c.cmd << " " << c.path;
        // The planted files outside the data folder contain just this word, so finding it would
        // mean the refusal quotes what it read. No path in the table may contain the word, as an
        // error could name the path.
        EXPECT_EQ(a.error.find("secret"), std::string::npos);
    }
}

// A zip archive of {name, content} members, written by the interpreter's zipfile module.
std::string make_zip(const fs::path& at, const Json& members) {
    // The members travel in a JSON file, so their text needs no shell quoting; only the three
    // paths stand on the command line. They are in single quotes and must not contain one
    // themselves. Members are written in list order, which the archive with clashing names relies
    // on.
    const std::string script =
        "import json, sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    for name, text in json.load(open(sys.argv[2])): z.writestr(name, text)\n";
    fs::path py = at.parent_path() / "make_zip.py";
    fs::path list = at.string() + ".json";
    write_file(py, script);
    write_file(list, members.dump());
    const std::string cmd = "/usr/bin/python3 '" + py.string() + "' '" + at.string() + "' '" + list.string() + "'";
    // An expectation and not an assertion, because a fatal assertion can only stand in a function
    // that returns void. After a failure the function still goes on to read the archive.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_file(at);
}

TEST(StandInHostile, PickupFollowsOnlyLinksItMay) {
    fs::path root = fresh_temp_dir("pickup-links");
    const std::string bundle = make_zip(
        root / "b.zip", Json::array({{"manifest.json", R"({"tables":["orders"],"api_type":"rest"})"},
                                     {"server.py", "open(" + Json((root / "ran").string()).dump() + ", 'w')"}}));
    // A file and a folder of the same name: unpacking stops half way.
    const std::string broken = make_zip(root / "broken.zip", Json::array({{"a", "x"}, {"a/b", "y"}}));
    // The handler holds references to bundle, broken and site itself. The archives are declared
    // earlier and so outlive the server, and the port is read only when a request arrives, by
    // which time the server is built.
    testing_support::HttpTestServer site([&](const testing_support::RecordedRequest& r) {
        using S = testing_support::HttpTestServer;
        if (r.target == "/bundle.zip") return S::response(200, bundle);
        if (r.target == "/broken.zip") return S::response(200, broken);
        if (r.target == "/to-other-loopback")
            return S::response(302, "",
                               {{"Location", "http://127.0.0.2:" + std::to_string(site.port()) + "/bundle.zip"}});
        if (r.target == "/to-private") return S::response(302, "", {{"Location", "https://10.1.2.3/bundle.zip"}});
        return S::response(404, "");
    });
    const std::string port = std::to_string(site.port());
    const std::string base = "http://127.0.0.1:" + port;
    const std::string must_be_https = "the download URL must be https";
    const std::string local_host = "the download URL names a loopback or private host";

    // The console is on loopback; nothing needs to answer at its own port.
    StandInSidecar s(root, {{"CORVANE_VELLOC_URL", "http://127.0.0.1:9/console"}});
    ASSERT_TRUE(s.ready());
    struct Case {
        std::string url;
        std::string reason;  // empty: picked up
    } cases[] = {
        {base + "/bundle.zip", ""},
        {base + "/to-other-loopback", must_be_https},
        {base + "/to-private", local_host},
        {"http://localhost:" + port + "/bundle.zip", must_be_https},
        {"https://localhost:" + port + "/bundle.zip", local_host},
        {"https://127.0.0.2/bundle.zip", local_host},
        {"https://[::1]/bundle.zip", local_host},
        {"https://[::ffff:127.0.0.1]/bundle.zip", local_host},
        {"https://0.0.0.0/bundle.zip", local_host},
        {"https://10.1.2.3/bundle.zip", local_host},
        {"https://172.16.0.1/bundle.zip", local_host},
        {"https://192.168.0.10/bundle.zip", local_host},
        {"https://169.254.169.254/latest/meta-data", local_host},
        {"https://[fe80::1]/bundle.zip", local_host},
        {"https://[fd00::1]/bundle.zip", local_host},
        {"http://93.184.216.34/bundle.zip", must_be_https},
        {"ftp://127.0.0.1/bundle.zip", "the download URL must be http or https"},
        {"file:///etc/passwd", "the download URL must be http or https"},
    };
    for (const auto& c : cases) {
        // All rows share one id, and only the first succeeds. What it unpacked stays as the
        // earlier pickup that the later part of the case expects to find intact.
        auto a = s.call("gen_pickup", {{"downloadUrl", c.url}, {"generationId", "g-ok"}, {"apiType", "rest"}});
        if (c.reason.empty()) {
            EXPECT_TRUE(a.ok) << c.url << ": " << a.error;
            continue;
        }
        ASSERT_FALSE(a.ok) << c.url;
        Json f = Json::parse(a.error);
        EXPECT_EQ(f["code"], "gen.pickup_failed") << c.url;
        EXPECT_EQ(f["details"]["reason"], c.reason) << c.url;
    }
    std::vector<std::string> seen;
    for (const auto& r : site.requests()) seen.push_back(r.target);
    EXPECT_EQ(seen, (std::vector<std::string>{"/bundle.zip", "/to-other-loopback", "/to-private"}));

    // A pickup that cannot be unpacked leaves no part behind and keeps the earlier one of its id.
    const fs::path pickups = root / "sidecar" / "pickups";
    // The first id has no earlier pickup, so nothing may appear for it; the second has one, which
    // must survive the failed replacement.
    for (const char* id : {"g-new", "g-ok"}) {
        Json f =
            s.failure("gen_pickup", {{"downloadUrl", base + "/broken.zip"}, {"generationId", id}, {"apiType", "rest"}});
        EXPECT_EQ(f["details"]["reason"], "the archive cannot be unpacked") << id;
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(pickups)) left.push_back(e.path().filename().string());
    // A directory iterator gives entries in no fixed order, so the names are sorted before they
    // are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"g-ok", "g-ok.zip"}));
    EXPECT_TRUE(fs::exists(pickups / "g-ok" / "manifest.json"));
    // The broken archive unpacks its file "a" before it fails on "a/b". Finding "a" here would
    // mean it was unpacked straight over the earlier pickup.
    EXPECT_FALSE(fs::exists(pickups / "g-ok" / "a"));
    EXPECT_FALSE(fs::exists(root / "ran")) << "code of a picked-up bundle ran";

    // Without a console on loopback, plain http is refused for every host.
    StandInSidecar no_console(fresh_temp_dir("pickup-no-console"));
    ASSERT_TRUE(no_console.ready());
    Json f = no_console.failure("gen_pickup",
                                {{"downloadUrl", base + "/bundle.zip"}, {"generationId", "g"}, {"apiType", "rest"}});
    // The same URL was picked up in the first row above; the missing console setting is what turns
    // it into a refusal.
    EXPECT_EQ(f["details"]["reason"], must_be_https);
    fs::remove_all(root);
}

}  // namespace
