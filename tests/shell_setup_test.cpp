// The setup hook on a headless shell with the real sidecar supervisor, and the resource folder.
#include "app/setup.hpp"
#include "commands/exposure_registry.hpp"
#include "commands/streaming.hpp"
#include "ipc/client.hpp"
#include "logs/log.hpp"
#include "support/files.hpp"
#include "support/headless_shell.hpp"
#include "support/log_recorder.hpp"

#include <gtest/gtest.h>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

using commands::ExposureRegistry;

namespace fs = std::filesystem;

// Keeps the last menu it was given, how often one was set, and the handler, so that a test can
// inspect the menu and then play a click by calling the handler with an item id.
class FakeMenu : public shell::MenuHost {
public:
    std::expected<void, std::string> set_app_menu(const shell::Menu& m) override {
        menu = m;
        ++sets;
        return {};
    }
    void on_menu_event(std::function<void(const std::string&)> h) override { handler = std::move(h); }
    shell::Menu menu;
    int sets = 0;
    std::function<void(const std::string&)> handler;
};

using TempDir = testing_support::TempDir;

// Creates the missing parent folders first, since opening a stream does not create them. A file
// that already exists is emptied.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
}

TEST(SetupResourceDir, WalksUpToTheFolderHoldingTheSidecar) {
    TempDir t;
    // The three trees differ in what they hold: "repo" has the sidecar folder, "lonely" has
    // nothing, and "half" has build-resources without a sidecar, which must not be enough.
    fs::create_directories(t.path / "repo/build-resources/sidecar");
    fs::create_directories(t.path / "lonely/bin");
    fs::create_directories(t.path / "half/build-resources");
    struct Case {
        const char* exe;
        const char* expected;  // nullptr: not found
    };
    // The executables are not created, so the search works on the path alone. From
    // repo/build/src/shell/gtk it climbs through shell, src and build to repo. An executable
    // inside build-resources itself still leads to the folder above it.
    const Case cases[] = {
        {"repo/build/src/shell/gtk/corvane_pelmora", "repo"},
        {"repo/corvane_pelmora", "repo"},
        {"repo/build-resources/corvane_pelmora", "repo"},
        {"lonely/bin/corvane_pelmora", nullptr},
        {"half/bin/corvane_pelmora", nullptr},
    };
    for (const auto& c : cases) {
        auto r = app::resolve_resource_dir(t.path / c.exe);
        if (c.expected) {
            ASSERT_TRUE(r) << c.exe << ": " << r.error();
            // Both sides are made canonical because the temporary folder may be reached through a
            // symbolic link.
            EXPECT_EQ(fs::canonical(*r), fs::canonical(t.path / c.expected)) << c.exe;
        } else {
            ASSERT_FALSE(r) << c.exe;
            EXPECT_TRUE(r.error().starts_with("resource folder not found")) << r.error();
        }
    }
}

// Holds what setup_app needs besides the menu and the page: a thread pool for background work, a
// link service, and a URL opener that records instead of starting a browser.
class SetupApp : public ::testing::Test {
protected:
    SetupApp() : links_({"corvane"}) {
        env_.entry = entry_.get_executor();
        env_.terms_url = "https://corvane.dev/terms";
        env_.open_url = [this](const std::string& url) -> std::expected<void, std::string> {
            // Noted before the failure is decided, so opened_ also holds attempts that failed.
            opened_.push_back(url);
            if (opener_fails_) return std::unexpected("no browser");
            return {};
        };
        // A short first pause, so that restarts of a failing sidecar do not slow the tests down.
        env_.sidecar_options.timings.initial_backoff = std::chrono::milliseconds(50);
    }
    ~SetupApp() override {
        // Stops and joins the pool before any member is destroyed. entry_ is declared first and so
        // destroyed last; without this its threads could still run work that uses shell_ or env_
        // after those are gone.
        entry_.stop();
        entry_.join();
    }

    asio::thread_pool entry_{2};
    testing_support::HeadlessShell shell_;
    shell::DeepLinkService links_;
    FakeMenu menu_;
    app::SetupEnv env_;
    std::vector<std::string> opened_;
    bool opener_fails_ = false;
};

// The folder is looked for before anything is registered: on failure no client, no sidecar handle
// and no menu may be left behind.
TEST_F(SetupApp, UnresolvableResourceFolderEndsSetupBeforeAnything) {
    TempDir t;
    env_.executable = t.path / "bin/corvane_pelmora";
    auto r = app::setup_app(shell_, links_, menu_, env_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("resource folder not found")) << r.error();
    EXPECT_EQ(shell_.states().get<ipc::IpcClient>(), nullptr);
    EXPECT_EQ(shell_.states().get<sidecar::SidecarHandle>(), nullptr);
    EXPECT_EQ(menu_.sets, 0);
}

TEST_F(SetupApp, RegistersTheStatesAndTheTermsItem) {
    testing_support::RecordedLogs log;
    // This path need not exist, as the search climbs from it to the source tree, which holds the
    // real resources.
    env_.executable = fs::path(CORVANE_SOURCE_DIR) / "build-x/src/shell/gtk/corvane_pelmora";
    auto r = app::setup_app(shell_, links_, menu_, env_);
    ASSERT_TRUE(r) << r.error();

    auto& states = shell_.states();
    EXPECT_NE(states.get<ipc::IpcClient>(), nullptr);
    // An assertion that ends the test, because the next line dereferences the handle.
    ASSERT_NE(states.get<sidecar::SidecarHandle>(), nullptr);
    // The registered proxy state must be the same object the sidecar handle uses, not a second one
    // that would miss the handshake.
    EXPECT_EQ(states.get<ipc::ProxyState>(), states.get<sidecar::SidecarHandle>()->proxy());
    EXPECT_NE(states.get<ExposureRegistry>(), nullptr);
    EXPECT_NE(states.get<commands::StreamRegistry>(), nullptr);

    const std::string root = fs::weakly_canonical(CORVANE_SOURCE_DIR).string();
    EXPECT_EQ(log->count_containing("info sidecar resource_dir = " + root), 1) << log->text();
    EXPECT_EQ(log->count_containing("info sidecar python=" + root +
                                    "/build-resources/python/bin/python3 pythonpath=" + root + "/build-resources"),
              1)
        << log->text();

    ASSERT_EQ(menu_.sets, 1);
    std::vector<std::string> top;
    for (const auto& e : menu_.menu.entries) top.push_back(e.label);
    EXPECT_EQ(top, (std::vector<std::string>{"File", "Edit", "Window", "Help"}));
    const auto* help = menu_.menu.find(shell::help_submenu_id);
    ASSERT_TRUE(help && !help->children.empty());
    // The terms item is appended, so it is the last child of Help. Its label doubles the ampersand
    // because a single one is a mnemonic mark; menu_display_text turns the pair back into one.
    EXPECT_EQ(help->children.back().id, "terms-and-conditions");
    EXPECT_EQ(help->children.back().label, "Terms && Conditions");
    EXPECT_EQ(shell::menu_display_text(help->children.back().label), "Terms & Conditions");
    EXPECT_EQ(log->count_containing("Help submenu missing"), 0);

    // The handler: the terms item opens the terms page, other items do nothing, failures warn.
    ASSERT_TRUE(menu_.handler);
    // Item ids are compared exactly: another item's id and the right id with a trailing space must
    // both open nothing.
    menu_.handler("__copy");
    menu_.handler("terms-and-conditions ");
    EXPECT_TRUE(opened_.empty());
    menu_.handler("terms-and-conditions");
    EXPECT_EQ(opened_, (std::vector<std::string>{"https://corvane.dev/terms"}));
    // A failing opener must end in one warning that carries the URL and the reason, and not in an
    // error thrown out of the handler.
    opener_fails_ = true;
    menu_.handler("terms-and-conditions");
    EXPECT_EQ(log->count_containing("warning failed to open terms URL (https://corvane.dev/terms): no browser"), 1)
        << log->text();
}

// Starts a sidecar that cannot be spawned and one that dies at once, and expects the page to get
// an event with the matching code and details.
TEST_F(SetupApp, SidecarFailuresReachThePageAsEvents) {
    struct Case {
        const char* name;
        bool interpreter;  // build-resources/python/bin/python3 exists
        Json details;
    };
    const Case cases[] = {
        {"no interpreter", false, {{"context", {{"error", "No such file or directory (os error 2)"}}}}},
        {"exits at start", true, {{"context", {{"reason", "exit code: 3"}, {"stderr_tail", "ImportError: boom"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const fs::path res = t.path / "build-resources";
        fs::create_directories(res / "sidecar");
        touch(res / "sidecar/__init__.py");
        std::ofstream(res / "sidecar/__main__.py")
            << "import sys\nprint('ImportError: boom', file=sys.stderr)\nsys.exit(3)\n";
        if (c.interpreter) {
            fs::create_directories(res / "python/bin");
            // Links to the system's interpreter, so this case really runs Python and fails in the
            // module, not in the spawn.
            fs::create_symlink("/usr/bin/python3", res / "python/bin/python3");
        }
        // A shell of its own for each case, so an event from the earlier case cannot satisfy the
        // wait.
        testing_support::HeadlessShell shell;
        env_.executable = t.path / "corvane_pelmora";
        ASSERT_TRUE(app::setup_app(shell, links_, menu_, env_));
        const std::string code = c.interpreter ? "sidecar.exited" : "sidecar.spawn_failed";
        const Json expected = {{"code", code}, {"details", c.details}};
        // The failure happens in the background after setup_app has already returned success, so
        // the event has to be waited for.
        EXPECT_TRUE(shell.wait_events([&](const std::vector<testing_support::Event>& evs) {
            return std::any_of(evs.begin(), evs.end(), [&](const auto& e) {
                return e.name == app::sidecar_failure_event && e.payload == expected;
            });
        })) << "events: "
            << [&] {
                   std::string out;
                   for (const auto& e : shell.events()) out += e.name + " " + e.payload.dump() + "\n";
                   return out;
               }();
        // Stops the supervisor while the temporary folder is still there; otherwise it would go on
        // restarting the sidecar after the test case is over.
        EXPECT_TRUE(shell.states().get<sidecar::SidecarHandle>()->stop_and_wait(std::chrono::seconds(10)));
    }
}

TEST_F(SetupApp, WithoutAHelpSubmenuTheItemIsLeftOutWithOneWarning) {
    testing_support::RecordedLogs log;
    env_.executable = fs::path(CORVANE_SOURCE_DIR) / "corvane_pelmora";
    struct Case {
        const char* name;
        std::function<shell::Menu()> menu;
    };
    // The first menu has lost its last entry, Help; the second still has it, but as a plain item
    // that cannot take children. Both must count as having no Help submenu.
    const Case cases[] = {
        {"no help",
         [] {
             auto m = shell::default_menu("x");
             m.entries.pop_back();
             return m;
         }},
        {"help is an item",
         [] {
             auto m = shell::default_menu("x");
             m.entries.back().kind = shell::MenuEntry::Kind::item;
             return m;
         }},
    };
    for (const auto& c : cases) {
        testing_support::HeadlessShell shell;
        FakeMenu menu;
        env_.build_menu = c.menu;
        // The log is shared by both cases, so the check is for one more record than before, not
        // for a total of one.
        int before = log->count_containing("default Help submenu missing — Terms menu item not registered");
        ASSERT_TRUE(app::setup_app(shell, links_, menu, env_)) << c.name;
        EXPECT_EQ(log->count_containing("default Help submenu missing — Terms menu item not registered"), before + 1)
            << c.name;
        EXPECT_EQ(menu.sets, 1) << c.name;
        EXPECT_EQ(menu.menu.find(app::terms_item_id), nullptr) << c.name;
        // A missing Help submenu is no reason to stop: the menu is still set and the sidecar is
        // still registered.
        EXPECT_NE(shell.states().get<sidecar::SidecarHandle>(), nullptr) << c.name;
    }
}

TEST(SetupMenu, DisplayText) {
    struct Case {
        const char* label;
        const char* shown;
    };
    // A doubled ampersand shows as one, and a single one disappears. In "a&&&b" the first two give
    // "&" and the third is dropped before b, which leaves "a&b"; a lone one at the end goes as
    // well.
    const Case cases[] = {{"Terms && Conditions", "Terms & Conditions"},
                          {"&File", "File"},
                          {"a&&&b", "a&b"},
                          {"trailing&", "trailing"},
                          {"plain", "plain"},
                          {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(shell::menu_display_text(c.label), c.shown) << c.label;
}

}  // namespace
