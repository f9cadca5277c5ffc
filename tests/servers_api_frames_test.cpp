// The server, gRPC, MCP and documentation commands: the exact request frame each one writes to a
// real recording sidecar, the texts with which bad arguments are refused, and the record that
// servers_start keeps of a started server.
#include "commands/exposure_registry.hpp"
#include "ipc/client.hpp"
#include "ipc/router.hpp"
#include "support/frame_cases.hpp"
#include "support/headless_shell.hpp"
#include "support/test_sidecar.hpp"

#include <gtest/gtest.h>
#include <asio/thread_pool.hpp>

#include <memory>
#include <string>

namespace {

using commands::ExposureEntry;
using commands::ExposureMode;
using commands::ExposureRegistry;

using testing_support::FrameCase;
using testing_support::HeadlessShell;
using testing_support::RejectCase;

// Each row gives a page command, its arguments, the sidecar method and the exact params text.
// Object keys come out sorted while arrays keep their order, so `{"b":1,"a":2}` is expected as
// `{"a":2,"b":1}`. What an absent optional becomes differs by command: servers_start sends
// `"db_config":null`, servers_stop and grpc_connect leave the key out, and kessop_swagger_spec
// fills in `rest` for a missing or null apiType but keeps an empty one. Arguments here must stay
// valid, because the no-writer test below replays the same rows and expects them to get past
// argument checks.
const FrameCase kFrameCases[] = {
    // servers
    {"servers_start", R"({"tableName":"orders","apiType":"rest"})", "servers.start",
     R"({"api_type":"rest","db_config":null,"display_name":null,"generation_id":null,"table_name":"orders"})"},
    {"servers_start", R"({"tableName":"t","apiType":"grpc","dbConfig":{},"generationId":"g","displayName":"D"})",
     "servers.start", R"({"api_type":"grpc","db_config":{},"display_name":"D","generation_id":"g","table_name":"t"})"},
    {"servers_stop", R"({"serverKey":"orders_rest"})", "servers.stop", R"({"server_key":"orders_rest"})"},
    {"servers_stop", R"({"generationId":""})", "servers.stop", R"({"generation_id":""})"},
    {"servers_stop", R"({"generationId":"g","serverKey":"k"})", "servers.stop",
     R"({"generation_id":"g","server_key":"k"})"},
    {"servers_stop", R"({"generationId":null,"serverKey":"k"})", "servers.stop", R"({"server_key":"k"})"},
    {"servers_restart", R"({"generationId":"g"})", "servers.restart", R"({"generation_id":"g"})"},
    {"servers_rename", R"({"generationId":"g","displayName":"New"})", "servers.rename",
     R"({"display_name":"New","generation_id":"g"})"},
    {"servers_active", R"({"x":1})", "servers.active", "{}"},
    {"servers_find_conflict", R"({"inputs":null})", "servers.find_conflict", R"({"inputs":null})"},
    {"servers_find_conflict", R"({"inputs":{"tables":["b","a"],"api_type":"rest"}})", "servers.find_conflict",
     R"({"inputs":{"api_type":"rest","tables":["b","a"]}})"},
    {"servers_preview_token", "{}", "servers.preview_token", R"({"claims":null,"ttl_seconds":null})"},
    {"servers_preview_token", R"({"claims":{"sub":"u","role":"admin"},"ttlSeconds":60})", "servers.preview_token",
     R"({"claims":{"role":"admin","sub":"u"},"ttl_seconds":60})"},
    // gRPC
    {"grpc_connect", R"({"targetUrl":"127.0.0.1:50051","tls":false})", "grpc.connect",
     R"({"target_url":"127.0.0.1:50051","tls":false})"},
    {"grpc_connect", R"({"targetUrl":"","tls":true})", "grpc.connect", R"({"target_url":"","tls":true})"},
    {"grpc_connect",
     R"({"targetUrl":"h:1","tls":true,"caCertPath":"/c/ca.pem","clientCertPath":"/c/me.pem","clientKeyPath":"/c/me.key"})",
     "grpc.connect",
     R"({"ca_cert_path":"/c/ca.pem","client_cert_path":"/c/me.pem","client_key_path":"/c/me.key","target_url":"h:1","tls":true})"},
    // A file left unchosen is left out, not sent as null.
    {"grpc_connect", R"({"targetUrl":"h:1","tls":true,"caCertPath":null,"clientCertPath":"/c/me.pem"})", "grpc.connect",
     R"({"client_cert_path":"/c/me.pem","target_url":"h:1","tls":true})"},
    {"grpc_list_methods", R"({"connectionId":"c1"})", "grpc.list_methods", R"({"connection_id":"c1"})"},
    {"grpc_describe_method", R"({"connectionId":"","method":"pkg.Svc/M"})", "grpc.describe_method",
     R"({"connection_id":"","method":"pkg.Svc/M"})"},
    {"grpc_invoke_unary",
     R"({"connectionId":"c","method":"m","requestJson":{"b":1,"a":2},"metadata":[["k","1"],["k","2"]],"deadlineMs":18446744073709551615})",
     "grpc.invoke_unary",
     R"({"connection_id":"c","deadline_ms":18446744073709551615,"metadata":[["k","1"],["k","2"]],"method":"m","request_json":{"a":2,"b":1}})"},
    {"grpc_invoke_unary", R"({"connectionId":"c","method":"m","requestJson":null,"metadata":[],"deadlineMs":0})",
     "grpc.invoke_unary", R"({"connection_id":"c","deadline_ms":0,"metadata":[],"method":"m","request_json":null})"},
    {"grpc_disconnect", R"({"connectionId":"c1"})", "grpc.disconnect", R"({"connection_id":"c1"})"},
    // MCP
    {"mcp_client_config", R"({"bundleDir":"/b","bundleName":"n"})", "mcp.client_config",
     R"({"bundle_dir":"/b","bundle_name":"n","db_config":null})"},
    {"mcp_client_config", R"({"bundleDir":"/b","bundleName":"n","dbConfig":"x"})", "mcp.client_config",
     R"({"bundle_dir":"/b","bundle_name":"n","db_config":"x"})"},
    {"mcp_client_config", R"({"bundleDir":"/b","bundleName":"n","dbConfig":{}})", "mcp.client_config",
     R"({"bundle_dir":"/b","bundle_name":"n","db_config":{}})"},
    {"mcp_preview_start", R"({"bundleDir":"/b","bundleName":"n","dbPassword":""})", "mcp.preview_start",
     R"({"bundle_dir":"/b","bundle_name":"n","db_password":"","role":null})"},
    {"mcp_preview_start", R"({"bundleDir":"/b","bundleName":"n","dbPassword":"pw","role":"reader"})",
     "mcp.preview_start", R"({"bundle_dir":"/b","bundle_name":"n","db_password":"pw","role":"reader"})"},
    {"mcp_preview_send", R"({"previewId":"p","message":null})", "mcp.preview_send",
     R"({"message":null,"preview_id":"p"})"},
    {"mcp_preview_send", R"({"previewId":"p","message":{"jsonrpc":"2.0","id":2,"method":"tools/list"}})",
     "mcp.preview_send", R"({"message":{"id":2,"jsonrpc":"2.0","method":"tools/list"},"preview_id":"p"})"},
    {"mcp_preview_stop", R"({"previewId":"p"})", "mcp.preview_stop", R"({"preview_id":"p"})"},
    // documentation
    {"kessop_swagger_spec", R"({"tableName":"orders"})", "kessop.swagger_spec",
     R"({"api_type":"rest","columns_info":null,"server_base_url":null,"table_name":"orders"})"},
    {"kessop_swagger_spec", R"({"tableName":"o","apiType":null,"columnsInfo":null})", "kessop.swagger_spec",
     R"({"api_type":"rest","columns_info":null,"server_base_url":null,"table_name":"o"})"},
    {"kessop_swagger_spec", R"({"tableName":"","apiType":"","columnsInfo":[1],"serverBaseUrl":"http://x"})",
     "kessop.swagger_spec", R"({"api_type":"","columns_info":[1],"server_base_url":"http://x","table_name":""})"},
    {"kessop_swagger_spec", R"({"tableName":"o","columnsInfo":5})", "kessop.swagger_spec",
     R"({"api_type":"rest","columns_info":5,"server_base_url":null,"table_name":"o"})"},
    {"kessop_soap_wsdl", R"({"tableName":"orders"})", "kessop.soap_wsdl", R"({"table_name":"orders"})"},
    {"kessop_read_pickup_manifest", R"({"generationId":""})", "kessop.read_pickup_manifest", R"({"generation_id":""})"},
};

// Each row pairs a command and its arguments with the full rejection text. Integers out of range
// and values of the wrong kind read differently: a deadlineMs of -1 is an "invalid value", while
// 1.5 is an "invalid type". Null is refused for required keys such as dbPassword, although
// kFrameCases shows an empty dbPassword going through. For servers_stop, two nulls count the same
// as two absent keys, while an empty generationId in kFrameCases counts as given.
const RejectCase kRejectCases[] = {
    {"servers_start", R"({"apiType":"rest"})",
     "invalid args `tableName` for command `servers_start`: command servers_start missing required key tableName"},
    {"servers_start", R"({"tableName":"t","apiType":"rest","generationId":5})",
     "invalid args `generationId` for command `servers_start`: invalid type: integer `5`, expected a string"},
    {"servers_stop", "{}", "servers_stop requires either `generationId` or `serverKey`"},
    {"servers_stop", R"({"generationId":null,"serverKey":null})",
     "servers_stop requires either `generationId` or `serverKey`"},
    {"servers_restart", R"({"generationId":null})",
     "invalid args `generationId` for command `servers_restart`: invalid type: null, expected a string"},
    {"servers_find_conflict", "{}",
     "invalid args `inputs` for command `servers_find_conflict`: command servers_find_conflict missing required key "
     "inputs"},
    {"servers_preview_token", R"({"ttlSeconds":-5})",
     "invalid args `ttlSeconds` for command `servers_preview_token`: invalid value: integer `-5`, expected u32"},
    {"grpc_connect", R"({"targetUrl":"x"})",
     "invalid args `tls` for command `grpc_connect`: command grpc_connect missing required key tls"},
    {"grpc_connect", R"({"targetUrl":"x","tls":"true"})",
     "invalid args `tls` for command `grpc_connect`: invalid type: string \"true\", expected a boolean"},
    {"grpc_connect", R"({"targetUrl":"x","tls":null})",
     "invalid args `tls` for command `grpc_connect`: invalid type: null, expected a boolean"},
    {"grpc_connect", R"({"targetUrl":"x","tls":true,"clientKeyPath":7})",
     "invalid args `clientKeyPath` for command `grpc_connect`: invalid type: integer `7`, expected a string"},
    {"grpc_invoke_unary", R"({"connectionId":"c","method":"m","requestJson":1,"metadata":[],"deadlineMs":-1})",
     "invalid args `deadlineMs` for command `grpc_invoke_unary`: invalid value: integer `-1`, expected u64"},
    {"grpc_invoke_unary", R"({"connectionId":"c","method":"m","requestJson":1,"metadata":[],"deadlineMs":1.5})",
     "invalid args `deadlineMs` for command `grpc_invoke_unary`: invalid type: floating point `1.5`, expected u64"},
    {"grpc_invoke_unary", R"({"connectionId":"c","method":"m","metadata":[],"deadlineMs":1})",
     "invalid args `requestJson` for command `grpc_invoke_unary`: command grpc_invoke_unary missing required key "
     "requestJson"},
    {"grpc_invoke_unary", R"({"connectionId":"c","method":"m","requestJson":1,"metadata":null,"deadlineMs":1})",
     "invalid args `metadata` for command `grpc_invoke_unary`: invalid type: null, expected a sequence"},
    {"mcp_preview_start", R"({"bundleDir":"/b","bundleName":"n","dbPassword":null})",
     "invalid args `dbPassword` for command `mcp_preview_start`: invalid type: null, expected a string"},
    {"mcp_preview_start", R"({"bundleDir":"/b","bundleName":"n","dbPassword":"p","role":5})",
     "invalid args `role` for command `mcp_preview_start`: invalid type: integer `5`, expected a string"},
    {"mcp_preview_send", R"({"previewId":"p"})",
     "invalid args `message` for command `mcp_preview_send`: command mcp_preview_send missing required key message"},
    {"kessop_swagger_spec", R"({"tableName":"o","serverBaseUrl":5})",
     "invalid args `serverBaseUrl` for command `kessop_swagger_spec`: invalid type: integer `5`, expected a string"},
    {"kessop_soap_wsdl", "{}",
     "invalid args `tableName` for command `kessop_soap_wsdl`: command kessop_soap_wsdl missing required key "
     "tableName"},
};

// Both tests of this fixture share one shell and one running sidecar. Passing the class itself as
// the template argument gives it its own instance of the base, so its statics are not shared with
// a suite built on another class.
class ServersApiFrames : public testing_support::SuiteWithSidecar<ServersApiFrames> {
protected:
    // Runs once, before the first test of the suite. start() has to come first because shell_ is
    // used right after it. The registry is managed here because servers_start records into it, and
    // the suite only goes ahead once the sidecar reports ready.
    static void SetUpTestSuite() {
        start("recording_sidecar.py");
        shell_->states().manage(std::make_shared<ExposureRegistry>());
        ASSERT_TRUE(ready());
    }
};

// The comparison is on text, so a renamed key, an added null or a dropped default in a command
// shows up as a failed row.
TEST_F(ServersApiFrames, EachCommandWritesItsExactRequestFrame) {
    testing_support::expect_request_frames(*shell_, kFrameCases);
}

// The states are already managed by SetUpTestSuite, so the rejection comes from reading the
// arguments. Without them these calls would end earlier with the "state not managed" text that
// ServersApiMissingState expects.
TEST_F(ServersApiFrames, BadArgumentsAreRefusedBeforeAnythingIsSent) {
    testing_support::expect_rejections(*shell_, kRejectCases);
}

// Builds an IPC client by hand and never connects a sidecar to it. Since the arguments come from
// kFrameCases and are valid, the one reason left for a call to fail is that the client has nowhere
// to write the frame.
TEST(ServersApiNoSidecar, EveryForwardingCommandFailsWithNoWriter) {
    // Declared before the shell and the client parts so that it is destroyed after them; the
    // client runs on this pool's executor.
    asio::thread_pool runtime(1);
    HeadlessShell shell;
    auto parts = ipc::IpcClient::create(runtime.get_executor());
    // Both states must be managed, or the loop would see the missing-state text instead of the
    // client's own error.
    shell.states().manage(std::make_shared<ipc::IpcClient>(parts.client));
    shell.states().manage(std::make_shared<ExposureRegistry>());
    for (const auto& c : kFrameCases) {
        SCOPED_TRACE(c.command);
        // The outer value and the outcome are separate: a call that fails still returns an answer,
        // with ok false and the reason in error. That is why has_value() is asserted before either
        // field is read.
        auto answer = shell.call(c.command, Json::parse(c.args));
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(answer->ok);
        // The rejection is the error object as JSON text, with no details key when there are none.
        EXPECT_EQ(answer->error, R"({"code":"sidecar.no_writer"})");
    }
    // join() blocks until the pool has no work left. The sender is closed before it so that work
    // still waiting on that sender cannot hold the join up.
    parts.supervisor_sender->close();
    runtime.join();
}

// Calls each command with an empty object on a shell that manages nothing. servers_start,
// grpc_connect and kessop_soap_wsdl have required keys, so reading arguments first would give
// "invalid args" instead of the state text.
TEST(ServersApiMissingState, StateIsCheckedBeforeArguments) {
    HeadlessShell shell;
    // Pairs a command with the state field its error must name. Where a command uses several
    // states, this is the one reported first when none is managed: servers_list needs both the
    // client and the registry, and names the client.
    const char* commands[][2] = {
        {"servers_start", "client"},     {"servers_list", "client"},     {"grpc_connect", "client"},
        {"mcp_preview_start", "client"}, {"kessop_soap_wsdl", "client"}, {"servers_proxy_request", "registry"},
        {"servers_log_tail", "client"},  {"proxy_port", "proxy"},        {"proxy_url", "proxy"},
        {"stream_open", "client"},       {"stream_cancel", "registry"}};
    for (auto& [cmd, field] : commands) {
        SCOPED_TRACE(cmd);
        auto answer = shell.call(cmd, Json::object());
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->error, std::string("state not managed for field `") + field + "` on command `" + cmd +
                                     "`. You must call `.manage()` before using this command");
    }
}

// servers_start records what the reply says, keyed by the reply's own generation id.
TEST(ServersStartRecord, RecordsOnlyAStringIdAndAPort) {
    // The table name doubles as the key of the scripted reply, so it must be unique among the
    // cases.
    struct Case {
        const char* table;  // selects the scripted reply
        const char* reply;
        std::optional<std::uint16_t> recorded;  // port under key "gen"
    };
    // Only an integer from 0 to 65535 under a string id may be recorded. The out-of-range rows
    // catch silent narrowing to 16 bits: 70000 would turn into 4464, 65536 into 0 and -1 into
    // 65535. The value 8.001e3 equals 8001 but is written as a floating point number, so it is not
    // recorded either. In the last three rows the reply has no usable id or is not an object at
    // all.
    const Case cases[] = {
        {"plain", R"({"generation_id":"gen","port":8001,"status":"running"})", 8001},
        {"max", R"({"generation_id":"gen","port":65535})", 65535},
        {"wraps", R"({"generation_id":"gen","port":70000})", std::nullopt},
        {"just_over", R"({"generation_id":"gen","port":65536})", std::nullopt},
        {"negative", R"({"generation_id":"gen","port":-1})", std::nullopt},
        {"fraction", R"({"generation_id":"gen","port":8001.5})", std::nullopt},
        {"exponent", R"({"generation_id":"gen","port":8.001e3})", std::nullopt},
        {"string_port", R"({"generation_id":"gen","port":"8001"})", std::nullopt},
        {"no_id", R"({"port":8001})", std::nullopt},
        {"number_id", R"({"generation_id":5,"port":8001})", std::nullopt},
        {"not_object", R"([1,2])", std::nullopt},
    };
    Json replies = Json::object();
    // The reply is stored as a JSON string and not as a parsed value, so spellings such as 8.001e3
    // go into the script exactly as written in the table.
    for (const auto& c : cases) replies[c.table] = c.reply;
    sidecar::SidecarOptions options;
    // The script travels in the sidecar's environment, so all replies have to be collected before
    // the rig is built. One sidecar then serves every case.
    options.extra_env = {{"REPLIES", json_text(replies)}};
    testing_support::ShellWithSidecar rig("scripted_sidecar.py", options);
    auto& sc = rig.sidecar;
    ASSERT_TRUE(sc->wait_ready());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        // The test keeps its own reference to the registry so that it can seed it before the call
        // and inspect it afterwards.
        auto registry = std::make_shared<ExposureRegistry>();
        // A fresh registry per case: replace the managed one through a shell of its own.
        HeadlessShell case_shell;
        // Every case shell gets a client of the same running sidecar; only the registry differs
        // between cases.
        case_shell.states().manage(std::make_shared<ipc::IpcClient>(sc->client()));
        case_shell.states().manage(registry);
        // Seeds an entry that a recorded start cannot produce: recording gives mode local and the
        // port of the reply, while this one is lan with port 1. It also means that "gen" has an
        // entry in both branches below, so an untouched entry can be told from an overwritten one.
        registry->set("gen", 1, ExposureMode::lan);
        // The request asks for generation id "other" while the scripted replies that carry a
        // string id say "gen". An entry under "other" would therefore show that the key was taken
        // from the request.
        auto answer = case_shell.call("servers_start",
                                      Json{{"tableName", c.table}, {"apiType", "rest"}, {"generationId", "other"}});
        ASSERT_TRUE(answer && answer->ok) << (answer ? answer->error : "");
        // Recording is a side effect only: a reply that cannot be recorded, even the array
        // `[1,2]`, still reaches the page as a success with its value intact.
        EXPECT_EQ(answer->value, Json::parse(c.reply));  // unchanged
        auto entry = registry->get("gen");
        ASSERT_TRUE(entry);
        if (c.recorded) {
            // A start replaces the whole entry. The seeded lan mode falls back to local, the
            // address is empty and both port fields hold the port of the reply.
            EXPECT_EQ(*entry, (ExposureEntry{std::nullopt, *c.recorded, *c.recorded, ExposureMode::local}));
        } else {
            // Checking the mode is enough, because any recording would have changed it to local.
            EXPECT_EQ(entry->mode, ExposureMode::lan);  // untouched
        }
        // Holds for the rows without a usable id too: there is no fallback to the id in the
        // request.
        EXPECT_FALSE(registry->get("other"));
    }
}

// The sidecar's error object becomes the rejection text as it is. With details they are passed on,
// and without them the key stays absent and is not filled with null.
TEST(ServersSidecarErrors, CodeAndDetailsAreTheRejection) {
    sidecar::SidecarOptions options;
    // The script is keyed by sidecar method, such as `servers.restart`, and not by the page
    // command `servers_restart`.
    options.extra_env = {{"RECORDING_ERRORS", R"({"servers.restart":{"code":"servers.not_found","details":{"id":"g"}},
                          "servers.rename":{"code":"servers.busy"}})"}};
    testing_support::ShellWithSidecar rig("recording_sidecar.py", options);
    auto& shell = *rig.shell;
    auto& sc = rig.sidecar;
    ASSERT_TRUE(sc->wait_ready());
    auto a = shell.call("servers_restart", Json{{"generationId", "g"}});
    EXPECT_EQ(a->error, R"({"code":"servers.not_found","details":{"id":"g"}})");
    auto b = shell.call("servers_rename", Json{{"generationId", "g"}, {"displayName", "x"}});
    EXPECT_EQ(b->error, R"({"code":"servers.busy"})");
}

}  // namespace

namespace {

// servers_list adds the registry's exposure to each listed server whose "server_key" or, failing
// that, "generation_id" has an entry.
TEST(ServersListMerge, OnlyKeyedObjectsWithAnEntryChange) {
    // The reply is what the sidecar answers to servers.list; merged is the compact text the page
    // must receive, with object keys in sorted order.
    struct Case {
        const char* reply;
        const char* merged;
    };
    // In the first case lan_rest has its own exposure_mode "x" replaced and gains lan_ip and
    // public_port 8001, while its port 1 stays. The server named other has no entry and keeps
    // "own". Text, numbers, objects without a key and a server_key of 7 pass through in place. In
    // the second case shop_rest has no entry, so gen-lan supplies 8003, whereas local_rest has one
    // and gets 8002 despite its generation id. The remaining replies have no servers array and
    // come back unchanged.
    const Case cases[] = {
        {R"({"servers":[{"server_key":"lan_rest","port":1,"exposure_mode":"x"},{"server_key":"other","exposure_mode":"own"},
            {"server_key":"local_rest"},"text",5,{"port":2},{"server_key":7}],"total":7})",
         R"({"servers":[{"exposure_mode":"lan","lan_ip":"10.9.8.7","port":1,"public_port":8001,"server_key":"lan_rest"},)"
         R"({"exposure_mode":"own","server_key":"other"},{"exposure_mode":"local","lan_ip":null,"public_port":8002,)"
         R"("server_key":"local_rest"},"text",5,{"port":2},{"server_key":7}],"total":7})"},
        // The page sets exposure under the generation id; the server key wins when both have one.
        {R"({"servers":[{"server_key":"shop_rest","generation_id":"gen-lan"},{"generation_id":"gen-lan"},)"
         R"({"server_key":"local_rest","generation_id":"gen-lan"},{"server_key":"x","generation_id":"gen-none"}]})",
         R"({"servers":[{"exposure_mode":"lan","generation_id":"gen-lan","lan_ip":"10.9.8.7","public_port":8003,)"
         R"("server_key":"shop_rest"},{"exposure_mode":"lan","generation_id":"gen-lan","lan_ip":"10.9.8.7",)"
         R"("public_port":8003},{"exposure_mode":"local","generation_id":"gen-lan","lan_ip":null,"public_port":8002,)"
         R"("server_key":"local_rest"},{"generation_id":"gen-none","server_key":"x"}]})"},
        {R"({"count":0})", R"({"count":0})"},
        {R"({"servers":{"server_key":"lan_rest"}})", R"({"servers":{"server_key":"lan_rest"}})"},
        {"null", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // The reply to servers.list is fixed by the environment at start, so each case needs a
        // sidecar of its own.
        sidecar::SidecarOptions options;
        // Parsing and printing the reply again removes the line break and indentation that the raw
        // string carries. The outer json_text then wraps that text as a string value under the
        // method name.
        options.extra_env = {{"REPLIES", json_text(Json{{"servers.list", json_text(Json::parse(c.reply))}})}};
        testing_support::ShellWithSidecar rig("scripted_sidecar.py", options);
        auto& shell = *rig.shell;
        auto& sc = rig.sidecar;
        // The address lookup is injected, so the expected lan_ip does not depend on the network of
        // the machine running the test.
        auto registry = std::make_shared<ExposureRegistry>([] { return std::optional<std::string>("10.9.8.7"); });
        // Each entry has its own port, so public_port in the answer tells which key matched: 8001
        // and 8002 are found by server key, 8003 by generation id.
        registry->set("lan_rest", 8001, ExposureMode::lan);
        registry->set("local_rest", 8002, ExposureMode::local);
        registry->set("gen-lan", 8003, ExposureMode::lan);
        shell.states().manage(registry);
        ASSERT_TRUE(sc->wait_ready());
        auto answer = shell.call("servers_list", Json::object());
        ASSERT_TRUE(answer && answer->ok) << (answer ? answer->error : "");
        // Comparing text and not parsed values also pins down the order of array elements and the
        // difference between a null lan_ip and an absent one.
        EXPECT_EQ(json_text(answer->value), c.merged);
    }
}

}  // namespace
