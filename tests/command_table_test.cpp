// The complete command table of the program.
//
// NOTE: this test lists every command the page may call. It fails until every command family has
// registered its commands; a failure names the commands missing or unexpected.
#include "lib.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kCommands = {
    "open_external_url",
    "qr_svg",
    "app_quit",
    "deep_link_consume_pending",
    "ping",
    "stream_test",
    "db_list_supported",
    "db_validate",
    "db_connect",
    "db_schemas",
    "db_tables",
    "db_columns",
    "db_row_counts",
    "db_column_counts",
    "db_preview_query",
    "db_validate_query",
    "schema_cache_get",
    "schema_cache_put",
    "schema_cache_invalidate",
    "policy_foundation_get",
    "policy_foundation_put",
    "fs_list_dir",
    "fs_read_text_file",
    "gen_generate",
    "gen_save_artifact",
    "gen_read_artifact_zip",
    "gen_publish",
    "gen_pickup",
    "history_list",
    "history_get",
    "history_delete",
    "history_sync",
    "history_find_by_cloud_gen_id",
    "status_snapshot",
    "settings_get_retention",
    "settings_set_retention",
    "settings_clear_history",
    "drafts_get",
    "drafts_list",
    "drafts_save",
    "drafts_delete",
    "drafts_restore",
    "history_regenerate",
    "history_diff_generated",
    "servers_stop",
    "servers_restart",
    "servers_rename",
    "servers_active",
    "servers_find_conflict",
    "servers_preview_token",
    "servers_start",
    "servers_list",
    "servers_set_exposure",
    "servers_proxy_request",
    "servers_log_tail",
    "proxy_port",
    "proxy_url",
    "grpc_connect",
    "grpc_disconnect",
    "grpc_list_methods",
    "grpc_describe_method",
    "grpc_invoke_unary",
    "kessop_read_pickup_manifest",
    "kessop_soap_wsdl",
    "kessop_swagger_spec",
    "mcp_client_config",
    "mcp_preview_start",
    "mcp_preview_send",
    "mcp_preview_stop",
    "stream_open",
    "stream_send_frame",
    "stream_end",
    "stream_cancel",
    "auth_session",
    "auth_cloud_signin",
    "auth_cloud_signout",
    "auth_login",
    "auth_logout",
    "auth_open_signin_url",
    "auth_clear_jwt",
    "auth_complete_desktop_exchange",
    "auth_refresh",
    "auth_revoke",
    "auth_exchange",
    "auth_device_start",
    "auth_device_poll",
    "auth_get_token",
    "auth_store_token",
    "auth_clear_token",
    "vl_health",
    "vl_list_workspaces",
    "vl_list_projects",
    "vl_draft_artifacts_available",
    "vl_read_artifact_files",
    "vl_save_draft",
    "vl_publish_artifact",
    "vl_deploy",
    "vl_get_url",
};

const std::set<std::string> kSynchronous = {"open_external_url", "qr_svg", "app_quit", "deep_link_consume_pending"};

TEST(CommandTable, HoldsExactlyThePagesCommands) {
    ASSERT_EQ(kCommands.size(), 98u);
    const std::set<std::string> expected(kCommands.begin(), kCommands.end());
    ASSERT_EQ(expected.size(), kCommands.size()) << "a name is listed twice";

    // Building the table throws when a family registers a name twice.
    std::vector<std::string> names;
    ASSERT_NO_THROW(names = app::command_table().names());
    const std::set<std::string> actual(names.begin(), names.end());
    EXPECT_EQ(actual.size(), names.size());

    std::vector<std::string> missing, unexpected;
    std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(), std::back_inserter(missing));
    std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(), std::back_inserter(unexpected));
    auto list = [](const std::vector<std::string>& v) {
        std::string out;
        for (const auto& n : v) out += " " + n;
        return out;
    };
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing:" << list(missing);
    EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected:" << list(unexpected);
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
