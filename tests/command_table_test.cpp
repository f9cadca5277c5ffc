// The program's command table: built once, each name once, only the four synchronous commands
// answered on the event-loop thread.
#include "app/lib.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

const std::set<std::string> kSynchronous = {"open_external_url", "qr_svg", "app_quit", "deep_link_consume_pending",
                                            "deep_link_consume_refused"};

// Which commands exist, and with which keys, is the command contract's test
// (tests/contract/command_contract_test.py): it reads this table, the page and the sidecar.
TEST(CommandTable, BuildsWithEachNameOnce) {
    // Building the table throws when a family registers a name twice.
    std::vector<std::string> names;
    ASSERT_NO_THROW(names = app::command_table().names());
    const std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size());
    EXPECT_FALSE(names.empty());
}

TEST(CommandTable, OnlyTheFourRunSynchronously) {
    const auto& table = app::command_table();
    for (const auto& name : table.names()) {
        const commands::CommandEntry* e = table.find(name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->synchronous, kSynchronous.contains(name)) << name;
    }
    for (const auto& name : kSynchronous) EXPECT_NE(table.find(name), nullptr) << name;
}

}  // namespace
