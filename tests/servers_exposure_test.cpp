// The exposure registry, the two JSON forms of a mode, the local network address choice and
// servers_set_exposure's set-then-get answer, recorded only once the sidecar has rebound the server.
#include "commands/exposure_registry.hpp"
#include "platform/network_address.hpp"
#include "support/headless_shell.hpp"
#include "support/stand_in.hpp"
#include "support/test_sidecar.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

using commands::exposure_mode_from_json;
using commands::ExposureEntry;
using commands::ExposureMode;
using commands::ExposureRegistry;

using testing_support::HeadlessShell;

// Each case replays its steps on a new registry and looks up one key. A set replaces the entry as
// a whole, so nothing of an earlier mode, port or address survives.
TEST(ExposureRegistryTest, EntriesFollowTheLastSet) {
    struct Step {
        const char* key;
        std::uint16_t port;
        ExposureMode mode;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* lookup_key;
        std::optional<ExposureEntry> expected;
    };
    const std::string lan = "192.168.1.20";
    // The one port given to set appears in both port fields of the entry. The address is filled in
    // for lan only, so going from lan to local on port 8001 must end with an empty address. Keys
    // are compared exactly, and port 0 and the empty key are stored like any others.
    const Case cases[] = {
        {"never set", {}, "g", std::nullopt},
        {"other key", {{"a", 1, ExposureMode::local}}, "b", std::nullopt},
        {"lan then local drops the address",
         {{"g", 8001, ExposureMode::lan}, {"g", 8001, ExposureMode::local}},
         "g",
         ExposureEntry{std::nullopt, 8001, 8001, ExposureMode::local}},
        {"lan records the address",
         {{"g", 8001, ExposureMode::lan}},
         "g",
         ExposureEntry{lan, 8001, 8001, ExposureMode::lan}},
        {"second port wins",
         {{"g", 1, ExposureMode::local}, {"g", 2, ExposureMode::local}},
         "g",
         ExposureEntry{std::nullopt, 2, 2, ExposureMode::local}},
        {"case matters", {{"G", 1, ExposureMode::local}}, "g", std::nullopt},
        {"port zero", {{"g", 0, ExposureMode::local}}, "g", ExposureEntry{std::nullopt, 0, 0, ExposureMode::local}},
        {"empty key", {{"", 7, ExposureMode::local}}, "", ExposureEntry{std::nullopt, 7, 7, ExposureMode::local}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lookup always yields the same address here, so an empty address in the result comes
        // from the mode and not from a failed lookup.
        ExposureRegistry registry([&] { return std::optional<std::string>(lan); });
        for (const auto& s : c.steps) registry.set(s.key, s.port, s.mode);
        EXPECT_EQ(registry.get(c.lookup_key), c.expected);
    }
}

// A lookup that finds nothing does not turn the request into local. Readers of an entry must take
// the exposure from its mode, since an empty address does not imply local.
TEST(ExposureRegistryTest, LanWithoutAnAddressKeepsTheMode) {
    ExposureRegistry registry([] { return std::optional<std::string>(); });
    registry.set("g", 9000, ExposureMode::lan);
    EXPECT_EQ(registry.get("g"), (ExposureEntry{std::nullopt, 9000, 9000, ExposureMode::lan}));
}

// A mode may be written as a plain string or as a map with one key whose value is null.
TEST(ExposureModeTest, JsonForms) {
    struct Case {
        const char* json;
        std::optional<ExposureMode> mode;
        const char* reason;
    };
    // Names must match exactly, without trimming or case folding. For a map the number of keys is
    // settled first, so `{}` and a map with both modes give the same text. With a single key, an
    // unknown name is reported as an unknown variant, and a known one with a value other than
    // null, such as `{"lan":1}`, is refused for not being a unit.
    const Case cases[] = {
        {R"("lan")", ExposureMode::lan, ""},
        {R"("local")", ExposureMode::local, ""},
        {R"({"lan":null})", ExposureMode::lan, ""},
        {R"({"local":null})", ExposureMode::local, ""},
        {R"("LAN")", std::nullopt, "unknown variant `LAN`, expected `local` or `lan`"},
        {R"(" lan")", std::nullopt, "unknown variant ` lan`, expected `local` or `lan`"},
        {R"("local ")", std::nullopt, "unknown variant `local `, expected `local` or `lan`"},
        {R"("")", std::nullopt, "unknown variant ``, expected `local` or `lan`"},
        {"5", std::nullopt, "invalid type: integer `5`, expected string or map"},
        {"null", std::nullopt, "invalid type: null, expected string or map"},
        {"true", std::nullopt, "invalid type: boolean `true`, expected string or map"},
        {R"(["lan"])", std::nullopt, "invalid type: sequence, expected string or map"},
        {"{}", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"lan":null,"local":null})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"wifi":null})", std::nullopt, "unknown variant `wifi`, expected `local` or `lan`"},
        {R"({"lan":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto mode = exposure_mode_from_json(Json::parse(c.json));
        if (c.mode) {
            ASSERT_TRUE(mode.has_value()) << mode.error();
            EXPECT_EQ(*mode, *c.mode);
        } else {
            ASSERT_FALSE(mode.has_value());
            EXPECT_EQ(mode.error(), c.reason);
        }
    }
}

TEST(LanAddressTest, FirstAddressOfAnInterfaceWithADefaultRoute) {
    using Addresses = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        std::vector<std::string> routes;
        Addresses addresses;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"no default route", {}, {{"lo", "127.0.0.1"}, {"eth0", "10.0.0.5"}}, std::nullopt},
        {"route interface without address", {"wlan0"}, {{"lo", "127.0.0.1"}, {"eth0", "10.0.0.5"}}, std::nullopt},
        {"skips other interfaces",
         {"eth0"},
         {{"lo", "127.0.0.1"}, {"docker0", "172.17.0.1"}, {"eth0", "10.0.0.5"}},
         "10.0.0.5"},
        {"first of several addresses", {"eth0"}, {{"eth0", "10.0.0.5"}, {"eth0", "10.0.0.6"}}, "10.0.0.5"},
        {"first in the system's order",
         {"wlan0", "eth0"},
         {{"eth0", "10.0.0.5"}, {"wlan0", "192.168.0.9"}},
         "10.0.0.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::pick_lan_address(c.routes, c.addresses), c.expected);
    }
}

// The result depends on the machine, so only its shape can be checked, and a machine with no such
// address passes as well.
TEST(LanAddressTest, MachineLookupIsDottedDecimalOrNothing) {
    auto address = platform::lan_address_text();
    if (address) {
        EXPECT_TRUE(std::regex_match(*address, std::regex(R"(\d{1,3}(\.\d{1,3}){3})"))) << *address;
    }
}

// The recording sidecar accepts every "servers.set_exposure" unless `env` scripts an error.
class SetExposureTest : public ::testing::Test {
protected:
    // Gives every test a ready rig with no scripted errors. Tests that need another script or
    // sidecar call start() again.
    void SetUp() override { start({}); }
    // Replaces the registry and the rig together, so entries set before a restart are gone
    // afterwards. Anything a test wants to seed has to be set after this call.
    void start(std::vector<std::pair<std::string, std::string>> env, std::string fixture = "recording_sidecar.py") {
        registry_ = std::make_shared<ExposureRegistry>([] { return std::optional<std::string>("10.1.2.3"); });
        sidecar::SidecarOptions options;
        options.extra_env = std::move(env);
        rig_.reset();  // the one of an earlier start goes first
        rig_ = std::make_unique<testing_support::ShellWithSidecar>(fixture, options);
        // A borrowed pointer into the rig. It has to be taken again on each start, because
        // resetting rig_ leaves the old one dangling.
        shell_ = rig_->shell.get();
        shell_->states().manage(registry_);
        ASSERT_TRUE(rig_->sidecar->wait_ready());
    }
    // May run twice: one test calls it early and the framework calls it again, when resetting the
    // empty pointer does nothing.
    void TearDown() override { rig_.reset(); }
    std::unique_ptr<testing_support::ShellWithSidecar> rig_;
    HeadlessShell* shell_ = nullptr;
    // Shared with the shell, so tests can seed entries and see what a command recorded without
    // going through another command.
    std::shared_ptr<ExposureRegistry> registry_;
};

TEST_F(SetExposureTest, AnswersTheEntryItWrote) {
    struct Case {
        const char* args;
        const char* answer;  // compact JSON, or empty when rejected
        const char* error;
    };
    // The rows run in order against one registry. The last accepted row for "g" sets port 65535
    // with lan, and the check after the loop relies on it, so an accepted row for "g" added later
    // would change that result. Port 65535 is the largest accepted and 65536 the first refused; 0
    // is allowed.
    const Case cases[] = {
        {R"({"generationId":"g","upstreamPort":8001,"mode":"lan"})",
         R"({"lan_ip":"10.1.2.3","mode":"lan","public_port":8001})", ""},
        {R"({"generationId":"g","upstreamPort":8001,"mode":"local"})",
         R"({"lan_ip":null,"mode":"local","public_port":8001})", ""},
        {R"({"generationId":"g","upstreamPort":65535,"mode":{"lan":null}})",
         R"({"lan_ip":"10.1.2.3","mode":"lan","public_port":65535})", ""},
        {R"({"generationId":"new","upstreamPort":0,"mode":"local"})",
         R"({"lan_ip":null,"mode":"local","public_port":0})", ""},
        {R"({"generationId":"g","upstreamPort":65536,"mode":"lan"})", "",
         "invalid args `upstreamPort` for command `servers_set_exposure`: invalid value: integer `65536`, expected "
         "u16"},
        {R"({"generationId":"g","upstreamPort":-1,"mode":"lan"})", "",
         "invalid args `upstreamPort` for command `servers_set_exposure`: invalid value: integer `-1`, expected u16"},
        {R"({"generationId":"g","upstreamPort":1.5,"mode":"lan"})", "",
         "invalid args `upstreamPort` for command `servers_set_exposure`: invalid type: floating point `1.5`, expected "
         "u16"},
        {R"({"generationId":"g","upstreamPort":"80","mode":"lan"})", "",
         "invalid args `upstreamPort` for command `servers_set_exposure`: invalid type: string \"80\", expected u16"},
        {R"({"generationId":"g","upstreamPort":80,"mode":"LAN"})", "",
         "invalid args `mode` for command `servers_set_exposure`: unknown variant `LAN`, expected `local` or `lan`"},
        {R"({"generationId":"g","upstreamPort":80})", "",
         "invalid args `mode` for command `servers_set_exposure`: command servers_set_exposure missing required key "
         "mode"},
        {R"({"upstreamPort":80,"mode":"lan"})", "",
         "invalid args `generationId` for command `servers_set_exposure`: command servers_set_exposure missing "
         "required key generationId"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto answer = shell_->call("servers_set_exposure", Json::parse(c.args));
        ASSERT_TRUE(answer);
        if (*c.answer) {
            ASSERT_TRUE(answer->ok) << answer->error;
            EXPECT_EQ(json_text(answer->value), c.answer);
        } else {
            ASSERT_FALSE(answer->ok);
            EXPECT_EQ(answer->error, c.error);
        }
    }
    // A rejected call leaves the last good entry alone.
    EXPECT_EQ(registry_->get("g"), (ExposureEntry{"10.1.2.3", 65535, 65535, ExposureMode::lan}));
}

// A refused rebind is the rejection, in the sidecar's own words, and the last recorded entry stays.
TEST_F(SetExposureTest, ASidecarRefusalRecordsNothing) {
    struct Case {
        const char* mode;
        const char* error;  // the scripted error frame, which is also the rejection text
    };
    const Case cases[] = {
        {"lan",
         R"({"code":"servers.no_lan_address","details":{"reason":"no network interface carries a default route"}})"},
        {"local", R"({"code":"servers.not_found","details":{"generation_id":"g","server_key":null}})"},
        {"lan", R"({"code":"servers.start_failed"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The error is scripted through the environment, so each case needs a restart.
        start({{"RECORDING_ERRORS", std::string(R"({"servers.set_exposure":)") + c.error + "}"}});
        // Seeded after start(), which has just created an empty registry. The first call below
        // would change g to port 9000. The second keeps port 8002 and would change only the mode
        // of g2, so the two together show that neither port nor mode is written on a refusal.
        registry_->set("g", 8001, ExposureMode::local);
        registry_->set("g2", 8002, ExposureMode::lan);
        auto answer =
            shell_->call("servers_set_exposure", Json{{"generationId", "g"}, {"upstreamPort", 9000}, {"mode", c.mode}});
        ASSERT_TRUE(answer);
        ASSERT_FALSE(answer->ok);
        EXPECT_EQ(answer->error, c.error);
        EXPECT_EQ(registry_->get("g"), (ExposureEntry{std::nullopt, 8001, 8001, ExposureMode::local}));
        answer = shell_->call("servers_set_exposure",
                              Json{{"generationId", "g2"}, {"upstreamPort", 8002}, {"mode", "local"}});
        ASSERT_FALSE(answer->ok);
        EXPECT_EQ(registry_->get("g2"), (ExposureEntry{"10.1.2.3", 8002, 8002, ExposureMode::lan}));
    }
}

// The stand-in reads the request: the mode goes as its text whichever form the page used, and an
// unknown server is refused with the id that was sent.
TEST_F(SetExposureTest, TheStandInRefusesAnUnknownServer) {
    const auto data = testing_support::fresh_temp_dir("set-exposure");
    start(testing_support::stand_in_env(data), "");
    for (const char* mode : {R"("lan")", R"({"lan":null})", R"({"local":null})"}) {
        SCOPED_TRACE(mode);
        auto answer =
            shell_->call("servers_set_exposure",
                         Json{{"generationId", "no-such"}, {"upstreamPort", 8001}, {"mode", Json::parse(mode)}});
        ASSERT_TRUE(answer);
        ASSERT_FALSE(answer->ok);
        EXPECT_EQ(answer->error,
                  R"({"code":"servers.not_found","details":{"generation_id":"no-such","server_key":null}})");
        // The refusal must not create an entry for a server that does not exist.
        EXPECT_FALSE(registry_->get("no-such"));
    }
    TearDown();  // the stand-in lets go of its folder before it goes
    std::filesystem::remove_all(data);
}

// The arguments are valid, so only a missing state can cause the rejection.
TEST(SetExposureMissingState, RejectsWithTheStateText) {
    struct Case {
        bool registry;
        const char* field;
    };
    // Shows the order of the lookups: with nothing managed the registry is named, and once it is
    // there the client is named.
    for (const auto& c : {Case{false, "registry"}, Case{true, "client"}}) {
        SCOPED_TRACE(c.field);
        HeadlessShell shell;
        auto registry = std::make_shared<ExposureRegistry>();
        if (c.registry) shell.states().manage(registry);
        auto answer =
            shell.call("servers_set_exposure", Json::parse(R"({"generationId":"g","upstreamPort":1,"mode":"lan"})"));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->error, std::string("state not managed for field `") + c.field +
                                     "` on command `servers_set_exposure`. You must call `.manage()` "
                                     "before using this command");
        // Matters in the second case, where the registry is managed: nothing may be recorded
        // before the client is known to be there.
        EXPECT_FALSE(registry->get("g"));
    }
}

}  // namespace
