// A generated REST bundle run as a preview server by the stand-in sidecar against the test
// command's PostgreSQL: start, list, exposure (and the addresses it listens on), proxy requests,
// log tail and stop
// (scripts/pg.sh; skipped when CORVANE_TEST_PG_HOST is unset).
#include "commands/exposure_registry.hpp"
#include "commands/streaming.hpp"
#include "platform/network_address.hpp"
#include "support/headless_shell.hpp"
#include "support/test_sidecar.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

namespace {

using commands::ExposureRegistry;

using testing_support::Event;
using testing_support::HeadlessShell;
using testing_support::ShellWithSidecar;

// Drives a preview server's life through the shell's commands: generate a bundle, start it, then
// reach it over HTTP, GraphQL and gRPC. The fixture sets up a shell with its sidecar and connects
// it to the test database, and the tests send most commands through ok(), which records a failure
// and hands back the reply's JSON. Replies feed later calls, so their order matters: gen_generate
// gives the generation_id that servers_start needs, and that reply gives the port and server_key.
// Exposure is checked twice, in the command's answer and in the kernel's list of listening
// sockets.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The IPv4 addresses with a listening TCP socket on `port`, read from /proc/net/tcp.
std::set<std::string> listening_addresses(std::uint16_t port) {
    std::set<std::string> found;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    // The first row holds the column titles, not a socket.
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        // State 0A is a listening socket, and the port is written in hex: with local
        // "0100007F:1F90" the part after the colon is 0x1F90 = 8080. The colon test has to stand
        // before the substr, which relies on a valid position.
        if (state != "0A" || colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        const auto ip = std::stoul(local.substr(0, colon), nullptr, 16);  // in host byte order
        found.insert(fmt::format("{}.{}.{}.{}", ip & 0xff, (ip >> 8) & 0xff, (ip >> 16) & 0xff, (ip >> 24) & 0xff));
    }
    return found;
}

// The program's shell with the stand-in behind it, connected to the test database.
class ServersPreviewEndToEnd : public ::testing::Test {
protected:
    // A skip or a failed ASSERT in here keeps the test body from running, but TearDown still runs.
    void SetUp() override {
        // env() gives "" rather than null for an unset variable, so reading the first character is
        // defined, and unset and empty both skip.
        if (!*env("CORVANE_TEST_PG_HOST")) GTEST_SKIP() << "CORVANE_TEST_PG_HOST is not set (scripts/pg.sh pg_start)";
        std::filesystem::create_directories(data);
        sidecar::SidecarOptions options;
        options.extra_env = {{"CORVANE_SIDECAR_DATA_DIR", data.string()}};
        rig = std::make_unique<ShellWithSidecar>("", options);
        shell = rig->shell.get();
        shell->states().manage(std::make_shared<ExposureRegistry>());
        shell->states().manage(std::make_shared<commands::StreamRegistry>());
        ASSERT_TRUE(rig->sidecar->wait_ready());
        ok("db_connect", {{"databaseType", "postgres"}, {"connectionParams", db}});
    }
    // The rig goes first, as its sidecar was given the data directory. Both steps also work after
    // an early skip: the pointer is then empty and remove_all accepts a path that does not exist.
    void TearDown() override {
        rig.reset();
        std::filesystem::remove_all(data);
    }
    // Runs a command that is expected to succeed. A failure is recorded without ending the test,
    // and the caller gets a null Json; a later at() on that throws, so a test that must stop
    // cleanly asserts on the result first.
    Json ok(const std::string& cmd, Json args) {
        auto a = shell->call(cmd, std::move(args), std::chrono::seconds(60));
        EXPECT_TRUE(a && a->ok) << cmd << ": " << (a ? a->error : "no handler");
        return a && a->ok ? a->value : Json();
    }

    // The process id and the test's name keep parallel runs and the tests of one run in separate
    // directories. GoogleTest sets the current test before it builds the fixture, so the name is
    // available here.
    const std::filesystem::path data =
        std::filesystem::temp_directory_path() / ("corvane-servers-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Serves both as db_connect's parameters and as the dbConfig of servers_start. The port stays
    // text, as it comes from the environment.
    const Json db = {{"host", env("CORVANE_TEST_PG_HOST")},         {"port", env("CORVANE_TEST_PG_PORT")},
                     {"database", env("CORVANE_TEST_PG_DB")},       {"username", env("CORVANE_TEST_PG_USER")},
                     {"password", env("CORVANE_TEST_PG_PASSWORD")}, {"sslmode", "disable"}};
    std::unique_ptr<ShellWithSidecar> rig;
    // Borrowed from rig, so it must not be used after rig.reset().
    HeadlessShell* shell = nullptr;
};

// Follows one REST server from start to stop. Each step builds on the state left by the one
// before: the edit to the bundle has to come after the start, and the log tail has to be open
// before the stop.
TEST_F(ServersPreviewEndToEnd, StartListProxyTailAndStop) {
    const Json gen = ok("gen_generate", {{"apiType", "rest"}, {"tableName", "customers"}, {"schema", "shop"}});
    const std::string gen_id = gen.at("generation_id");

    const Json started = ok("servers_start", {{"tableName", "customers"},
                                              {"apiType", "rest"},
                                              {"dbConfig", db},
                                              {"generationId", gen_id},
                                              {"displayName", "Customers"}});
    // Stops here if the start failed, since the at() calls below need an object.
    ASSERT_TRUE(started.is_object());
    EXPECT_EQ(started.at("generation_id"), gen_id);
    EXPECT_EQ(started.at("status"), "running");
    // Needs a non-empty password in the environment: find() reports an empty text at position 0,
    // which would count as echoed.
    EXPECT_EQ(json_text(started).find(env("CORVANE_TEST_PG_PASSWORD")), std::string::npos) << "password echoed";
    const auto port = started.at("port").get<std::uint16_t>();
    // servers_set_exposure is given this key under the name generationId, while the other commands
    // below get gen_id.
    const std::string key = started.at("server_key");

    const Json listed = ok("servers_list", Json::object());
    // Fatal, because the [0] lookups here and further down rely on there being one server.
    ASSERT_EQ(listed.at("servers").size(), 1u);
    EXPECT_EQ(listed.at("servers")[0].at("port"), port);
    EXPECT_EQ(json_text(listed).find(env("CORVANE_TEST_PG_PASSWORD")), std::string::npos) << "password listed";
    ok("servers_set_exposure", {{"generationId", key}, {"upstreamPort", port}, {"mode", "local"}});
    EXPECT_EQ(ok("servers_list", Json::object()).at("servers")[0].at("exposure_mode"), "local");
    EXPECT_EQ(listening_addresses(port), std::set<std::string>{"127.0.0.1"});

    // The address that LAN exposure shows is one the server really listens on, on the same port.
    const auto lan = platform::lan_address_text();
    // Called directly instead of through ok(), because a failure is the right answer on a machine
    // without a LAN address.
    const auto exposed =
        shell->call("servers_set_exposure", {{"generationId", key}, {"upstreamPort", port}, {"mode", "lan"}},
                    std::chrono::seconds(60));
    ASSERT_TRUE(exposed);
    if (lan) {
        ASSERT_TRUE(exposed->ok) << exposed->error;
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(exposed->value, (Json{{"lan_ip", *lan}, {"mode", "lan"}, {"public_port", port}}));
        // LAN exposure adds an address; the loopback one stays open on the same port.
        EXPECT_EQ(listening_addresses(port), (std::set<std::string>{"127.0.0.1", *lan}));
        EXPECT_EQ(ok("servers_list", Json::object()).at("servers")[0].at("exposure_mode"), "lan");
    } else {
        // The refused change must leave the earlier mode in place, hence "local" in the list.
        EXPECT_NE(exposed->error.find("servers.no_lan_address"), std::string::npos) << exposed->error;
        EXPECT_EQ(ok("servers_list", Json::object()).at("servers")[0].at("exposure_mode"), "local");
    }
    // Going back to local has to close the LAN address again. Without a LAN address this repeats
    // the current mode, which must also succeed.
    ok("servers_set_exposure", {{"generationId", key}, {"upstreamPort", port}, {"mode", "local"}});
    EXPECT_EQ(listening_addresses(port), std::set<std::string>{"127.0.0.1"});

    // Asks how a planned server relates to those already known. Only the database name and the
    // table vary; kind, host and API type match the running server.
    auto conflict = [&](const char* db_name, const char* table) {
        return ok("servers_find_conflict", {{"inputs",
                                             {{"db_kind", "postgres"},
                                              {"db_host", db["host"]},
                                              {"db_name", db_name},
                                              {"tables", {table}},
                                              {"api_type", "rest"}}}});
    };
    // Kept in a variable so that the c_str() pointers passed below stay valid.
    const std::string db_name = db["database"];
    // The three answers differ by one input each: all inputs equal gives the running server's port
    // to attach to, another database with the same table is "different_inputs", and another table
    // is "none".
    const Json same = conflict(db_name.c_str(), "customers");
    EXPECT_EQ(same.at("match"), "silent_attach");
    EXPECT_EQ(same.at("port"), port);
    EXPECT_EQ(conflict("other_db", "customers").at("match"), "different_inputs");
    EXPECT_EQ(conflict(db_name.c_str(), "orders").at("match"), "none");
    {
        // The inner block closes the file, which writes the line out before the next question is
        // asked.
        std::ofstream edit(gen.at("source_path").get<std::string>() + "/README.md", std::ios::app);
        edit << "edited after the start\n";
    }
    // Same inputs as the "silent_attach" case above; only the bundle's content has changed.
    EXPECT_EQ(conflict(db_name.c_str(), "customers").at("match"), "drift");
    EXPECT_EQ(ok("servers_rename", {{"generationId", gen_id}, {"displayName", "Renamed"}}).at("display_name"),
              "Renamed");
    EXPECT_EQ(ok("servers_list", Json::object()).at("servers")[0].at("display_name"), "Renamed");
    const Json restarted = ok("servers_restart", {{"generationId", gen_id}});
    // A restart keeps the port, so addresses handed out earlier go on working.
    EXPECT_EQ(restarted.at("port"), port);
    EXPECT_EQ(restarted.at("status"), "running");

    // The tail answers only once its stream ends, which is when the server stops.
    auto tail = std::async(std::launch::async, [&] {
        // Runs on its own thread because the call blocks. The references it captures stay valid:
        // the future's destructor waits for the thread before the older locals go.
        return shell->call("servers_log_tail", {{"generationId", gen_id}, {"tailLines", 5}}, std::chrono::seconds(60));
    });

    const Json health = ok("servers_proxy_request", {{"generationId", gen_id}, {"method", "GET"}, {"path", "/health"}});
    EXPECT_EQ(health.at("status"), 200);
    // This path has no leading slash, unlike "/health", and both forms must reach the server.
    const Json rows = ok("servers_proxy_request",
                         {{"generationId", gen_id}, {"method", "GET"}, {"path", "api/customers?limit=2&sort=id"}});
    EXPECT_EQ(rows.at("status"), 200);
    EXPECT_NE(rows.at("body").get<std::string>().find("Ada Lovelace"), std::string::npos) << rows.dump();
    // rfind() with position 0 tests for a prefix, so a charset after the media type is allowed.
    EXPECT_EQ(rows.at("headers").at("content-type").get<std::string>().rfind("application/json", 0), 0u);

    const Json stopped = ok("servers_stop", {{"generationId", gen_id}});
    EXPECT_EQ(stopped.at("stopped"), true);
    // Waiting for the tail before servers_stop would hold until the call's time limit, as nothing
    // would end the stream.
    auto tail_answer = tail.get();
    ASSERT_TRUE(tail_answer && tail_answer->ok) << (tail_answer ? tail_answer->error : "");
    // The answer itself is empty; the log lines arrive as events named after the generation id.
    EXPECT_TRUE(tail_answer->value.is_null());
    bool saw_lines = false;
    for (auto& e : shell->events())
        if (e.name == "log-tail-" + gen_id && e.payload.contains("lines")) saw_lines = true;
    EXPECT_TRUE(saw_lines);

    auto after =
        shell->call("servers_proxy_request", {{"generationId", gen_id}, {"method", "GET"}, {"path", "/health"}});
    // The error is a failed connection, not a missing registry entry, so the entry outlives the
    // stop.
    EXPECT_EQ(after->error, "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/health)");
}

// What the page's GraphQL panel and gRPC tester do with a running preview: a query through
// servers_proxy_request, and connect, list, describe, a unary call and a server stream.
TEST_F(ServersPreviewEndToEnd, GraphqlAndGrpcThroughTheProgram) {
    // Generates a bundle of the given type and starts it, returning the reply of servers_start.
    // Both servers made this way run side by side until the end of the test.
    auto start = [&](const char* type) {
        const Json gen = ok("gen_generate", {{"apiType", type}, {"tableName", "customers"}, {"schema", "shop"}});
        return ok("servers_start", {{"tableName", "customers"},
                                    {"apiType", type},
                                    {"dbConfig", db},
                                    {"generationId", gen.at("generation_id")}});
    };

    const Json graphql = start("graphql");
    const Json answer =
        ok("servers_proxy_request", {{"generationId", graphql.at("generation_id")},
                                     {"method", "POST"},
                                     {"path", "/graphql"},
                                     {"headers", {{"Content-Type", "application/json"}}},
                                     {"body", R"({"query":"{ customersByKey(id: 2) { full_name } }"})"}});
    EXPECT_EQ(answer.at("status"), 200);
    // The proxy returns the body as text, so the GraphQL answer needs parsing of its own.
    EXPECT_EQ(Json::parse(answer.at("body").get<std::string>()).at("data").at("customersByKey").at("full_name"),
              "Alan Turing");

    const Json grpc = start("grpc");
    // gRPC goes straight to the server's port instead of through servers_proxy_request, and the
    // target carries no scheme; tls is a separate argument.
    const std::string target = "127.0.0.1:" + std::to_string(grpc.at("port").get<int>());
    const std::string conn = ok("grpc_connect", {{"targetUrl", target}, {"tls", false}}).at("connection_id");
    const Json services = ok("grpc_list_methods", {{"connectionId", conn}}).at("services");
    // The one service's name is the prefix of the method names below, such as service +
    // ".GetCustomers".
    ASSERT_EQ(services.size(), 1u);
    const std::string service = services[0].at("name");
    const Json described = ok("grpc_describe_method", {{"connectionId", conn}, {"method", service + ".GetCustomers"}});
    EXPECT_TRUE(described.at("request_schema").at("properties").contains("id"));
    const Json unary = ok("grpc_invoke_unary", {{"connectionId", conn},
                                                {"method", service + ".GetCustomers"},
                                                {"requestJson", {{"id", 3}}},
                                                {"metadata", Json::array()},
                                                {"deadlineMs", 5000}});
    EXPECT_EQ(unary.at("status"), "OK");
    EXPECT_EQ(unary.at("response_json").at("full_name"), "Grace Hopper");

    // The payload for stream_open uses snake_case keys (connection_id, deadline_ms), whereas the
    // direct commands above take camelCase. The reply is the subscription id that names the
    // events.
    const std::string sub = ok("stream_open", {{"cmd", "grpc.invoke_server_stream"},
                                               {"payload",
                                                {{"connection_id", conn},
                                                 {"method", service + ".StreamCustomers"},
                                                 {"request_json", Json::object()},
                                                 {"metadata", Json::array()},
                                                 {"deadline_ms", 5000}}}});
    // Messages arrive as "sub:<id>" and the end as "sub:<id>:end". Waiting for the end first means
    // the loop below sees the complete stream.
    ASSERT_TRUE(shell->wait_events([&](auto& evs) {
        return std::any_of(evs.begin(), evs.end(), [&](const Event& e) { return e.name == "sub:" + sub + ":end"; });
    }));
    std::vector<std::string> names;
    for (auto& e : shell->events())
        if (e.name == "sub:" + sub) names.push_back(e.payload.at("response_json").at("full_name"));
    // Compares order as well as content: an empty request streams the customers in this sequence.
    EXPECT_EQ(names, (std::vector<std::string>{"Ada Lovelace", "Alan Turing", "Grace Hopper"}));

    ok("grpc_disconnect", {{"connectionId", conn}});
    ok("servers_stop", {{"generationId", graphql.at("generation_id")}});
    ok("servers_stop", {{"generationId", grpc.at("generation_id")}});
}

}  // namespace
