// The page's development folder: off unless the build has the switch, and once on, every page
// load reads the folder as it is then, while the scripts of one load come from the same read.
#include "shell/dev_page.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using testing_support::TempDir;
using testing_support::write_file;

TEST(ShellDevPage, OnlyABuildWithTheSwitchHonoursTheVariable) {
    TempDir dir("dev-page");
    write_file(dir.path / "index.html", "<html>one</html>");
    ::setenv("CORVANE_DEV_PAGE_DIR", dir.path.c_str(), 1);
    EXPECT_EQ(shell::DevPage::from_environment() != nullptr, shell::dev_page_built());
    // A folder that is no page build is refused even where the switch exists.
    TempDir empty("dev-page-empty");
    ::setenv("CORVANE_DEV_PAGE_DIR", empty.path.c_str(), 1);
    EXPECT_EQ(shell::DevPage::from_environment(), nullptr);
    ::unsetenv("CORVANE_DEV_PAGE_DIR");
    EXPECT_EQ(shell::DevPage::from_environment(), nullptr);
}

TEST(ShellDevPage, APageLoadReadsTheFolderAgain) {
    TempDir dir("dev-page");
    write_file(dir.path / "index.html", "<html>one</html>");
    write_file(dir.path / "assets/app.js", "console.log(1)");
    shell::DevPage page(dir.path);
    auto first = page.serve("/", "default-src 'self'");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->body, "<html>one</html>");
    ASSERT_TRUE(first->csp);

    // The watcher writes the next build: the script of the current load still comes from the
    // read its page made, the next page load sees all of the new build.
    write_file(dir.path / "index.html", "<html>two</html>");
    write_file(dir.path / "assets/app.js", "console.log(2)");
    auto script = page.serve("/assets/app.js", "");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->body, "console.log(1)");
    auto again = page.serve("/index.html", "");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "<html>two</html>");
    EXPECT_EQ(page.serve("/assets/app.js", "")->body, "console.log(2)");
    // An address naming no file is answered with the entry page, as the embedded page is.
    EXPECT_EQ(page.serve("/history/42", "")->body, "<html>two</html>");
}

}  // namespace
