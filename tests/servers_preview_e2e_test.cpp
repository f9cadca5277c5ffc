// A generated REST bundle run as a preview server by the stand-in sidecar against the test
// command's PostgreSQL: start, list, exposure, proxy requests, log tail and stop
// (scripts/pg.sh; skipped when CORVANE_TEST_PG_HOST is unset).
#include "commands/streaming.hpp"
#include "exposure_registry.hpp"
#include "support/headless_shell.hpp"
#include "support/test_sidecar.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <future>

namespace {

using testing_support::HeadlessShell;
using testing_support::TestSidecar;

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

TEST(ServersPreviewEndToEnd, StartListProxyTailAndStop) {
    if (!*env("CORVANE_TEST_PG_HOST")) GTEST_SKIP() << "CORVANE_TEST_PG_HOST is not set (scripts/pg.sh pg_start)";
    const auto data = std::filesystem::temp_directory_path() / ("corvane-servers-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data);
    std::unique_ptr<TestSidecar> sc;  // outlives the shell, whose states hold its client
    HeadlessShell shell;
    shell.states().manage(std::make_shared<ExposureRegistry>());
    sidecar::SidecarOptions options;
    options.extra_env = {{"CORVANE_SIDECAR_DATA_DIR", data.string()}};
    sc = std::make_unique<TestSidecar>(shell, "", options);
    ASSERT_TRUE(sc->wait_ready());
    auto ok = [&](const std::string& cmd, Json args) {
        auto a = shell.call(cmd, std::move(args), std::chrono::seconds(60));
        EXPECT_TRUE(a && a->ok) << cmd << ": " << (a ? a->error : "no handler");
        return a && a->ok ? a->value : Json();
    };
    const Json db = {{"host", env("CORVANE_TEST_PG_HOST")}, {"port", env("CORVANE_TEST_PG_PORT")},
                     {"database", env("CORVANE_TEST_PG_DB")}, {"username", env("CORVANE_TEST_PG_USER")},
                     {"password", env("CORVANE_TEST_PG_PASSWORD")}, {"sslmode", "disable"}};
    ok("db_connect", {{"databaseType", "postgres"}, {"connectionParams", db}});
    const Json gen = ok("gen_generate", {{"apiType", "rest"}, {"tableName", "customers"}, {"schema", "shop"}});
    const std::string gen_id = gen.at("generation_id");

    const Json started = ok("servers_start", {{"tableName", "customers"}, {"apiType", "rest"}, {"dbConfig", db},
                                              {"generationId", gen_id}, {"displayName", "Customers"}});
    ASSERT_TRUE(started.is_object());
    EXPECT_EQ(started.at("generation_id"), gen_id);
    EXPECT_EQ(started.at("status"), "running");
    EXPECT_EQ(json_text(started).find(env("CORVANE_TEST_PG_PASSWORD")), std::string::npos) << "password echoed";
    const auto port = started.at("port").get<std::uint16_t>();
    const std::string key = started.at("server_key");

    const Json listed = ok("servers_list", Json::object());
    ASSERT_EQ(listed.at("servers").size(), 1u);
    EXPECT_EQ(listed.at("servers")[0].at("port"), port);
    EXPECT_EQ(json_text(listed).find(env("CORVANE_TEST_PG_PASSWORD")), std::string::npos) << "password listed";
    ok("servers_set_exposure", {{"generationId", key}, {"upstreamPort", port}, {"mode", "local"}});
    EXPECT_EQ(ok("servers_list", Json::object()).at("servers")[0].at("exposure_mode"), "local");

    auto conflict = [&](const char* db_name, const char* table) {
        return ok("servers_find_conflict", {{"inputs", {{"db_kind", "postgres"}, {"db_host", db["host"]},
                                                        {"db_name", db_name}, {"tables", {table}}, {"api_type", "rest"}}}});
    };
    const std::string db_name = db["database"];
    const Json same = conflict(db_name.c_str(), "customers");
    EXPECT_EQ(same.at("match"), "silent_attach");
    EXPECT_EQ(same.at("port"), port);
    EXPECT_EQ(conflict("other_db", "customers").at("match"), "different_inputs");
    EXPECT_EQ(conflict(db_name.c_str(), "orders").at("match"), "none");
    {
        std::ofstream edit(gen.at("source_path").get<std::string>() + "/README.md", std::ios::app);
        edit << "edited after the start\n";
    }
    EXPECT_EQ(conflict(db_name.c_str(), "customers").at("match"), "drift");
    EXPECT_EQ(ok("servers_rename", {{"generationId", gen_id}, {"displayName", "Renamed"}}).at("display_name"), "Renamed");
    EXPECT_EQ(ok("servers_list", Json::object()).at("servers")[0].at("display_name"), "Renamed");
    const Json restarted = ok("servers_restart", {{"generationId", gen_id}});
    EXPECT_EQ(restarted.at("port"), port);
    EXPECT_EQ(restarted.at("status"), "running");

    // The tail answers only once its stream ends, which is when the server stops.
    auto tail = std::async(std::launch::async, [&] {
        return shell.call("servers_log_tail", {{"generationId", gen_id}, {"tailLines", 5}}, std::chrono::seconds(60));
    });

    const Json health = ok("servers_proxy_request", {{"generationId", gen_id}, {"method", "GET"}, {"path", "/health"}});
    EXPECT_EQ(health.at("status"), 200);
    const Json rows = ok("servers_proxy_request", {{"generationId", gen_id}, {"method", "GET"},
                                                   {"path", "api/customers?limit=2&sort=id"}});
    EXPECT_EQ(rows.at("status"), 200);
    EXPECT_NE(rows.at("body").get<std::string>().find("Ada Lovelace"), std::string::npos) << rows.dump();
    EXPECT_EQ(rows.at("headers").at("content-type").get<std::string>().rfind("application/json", 0), 0u);

    const Json stopped = ok("servers_stop", {{"generationId", gen_id}});
    EXPECT_EQ(stopped.at("stopped"), true);
    auto tail_answer = tail.get();
    ASSERT_TRUE(tail_answer && tail_answer->ok) << (tail_answer ? tail_answer->error : "");
    EXPECT_TRUE(tail_answer->value.is_null());
    bool saw_lines = false;
    for (auto& e : shell.events())
        if (e.name == "log-tail-" + gen_id && e.payload.contains("lines")) saw_lines = true;
    EXPECT_TRUE(saw_lines);

    auto after = shell.call("servers_proxy_request", {{"generationId", gen_id}, {"method", "GET"}, {"path", "/health"}});
    EXPECT_EQ(after->error, "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/health)");
    std::filesystem::remove_all(data);
}

}  // namespace
