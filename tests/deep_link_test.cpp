// corvane:// links: reading URLs, the pickup record and its buffer, and the road of a link from
// the shell's event to the page's events.
#include "deep_link/dispatch.hpp"
#include "deep_link/state.hpp"
#include "deep_link/url.hpp"
#include "ipc/router.hpp"
#include "logs/log.hpp"
#include "support/case_names.hpp"
#include "support/files.hpp"
#include "support/headless_shell.hpp"
#include "support/log_recorder.hpp"
#include "support/test_sidecar.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using deep_link::DeepLinkBuffer;
using deep_link::PickupPayload;
using testing_support::LogRecorder;

// ---- reading URLs ------------------------------------------------------------------------------

struct ParseCase {
    // The link exactly as handed to the parser, surrounding blanks, tabs and mixed case included,
    // since tidying the input is part of what is tested.
    std::string url;
    std::string command;  // empty when parsing fails
    // Compared as a whole map, so a parameter that is missing, added or decoded differently fails
    // the case.
    std::map<std::string, std::string> params;
    std::string error;  // the failure's text
};

// Holds no state. Each ParseCase becomes a test of its own, so one bad URL does not hide the
// results of the others.
class DeepLinkParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DeepLinkParse, CommandParamsOrError) {
    const ParseCase& c = GetParam();
    auto r = deep_link::parse_deep_link_url(c.url);
    if (c.command.empty()) {
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().text(), c.error);
        // A wrong scheme and a missing command count as parse failures too, not just malformed
        // URLs. The road tests below expect such links to be logged as "parse failed", and links
        // refused later as "dispatch failed".
        EXPECT_TRUE(r.error().is_parse_failure());
    } else {
        ASSERT_TRUE(r) << c.url << ": " << r.error().text();
        EXPECT_EQ(r->command, c.command);
        EXPECT_EQ(r->params, c.params);
    }
}

// Also expected by the road tests below, in the log line and in the event's reason, so a change of
// wording has to be made in the parser and here together.
const std::string kNoCommand = "URL missing command segment (corvane://<command>?...)";

INSTANTIATE_TEST_SUITE_P(
    Urls, DeepLinkParse,
    ::testing::Values(
        ParseCase{"corvane://run?downloadUrl=x", "run", {{"downloadUrl", "x"}}},
        // The scheme is compared after lower-casing; the command keeps its case.
        ParseCase{"CORVANE://run?downloadUrl=x", "run", {{"downloadUrl", "x"}}},
        ParseCase{"corvane://RUN?downloadUrl=x", "RUN", {{"downloadUrl", "x"}}},
        ParseCase{"corvane:run?downloadUrl=x", "", {}, kNoCommand},
        ParseCase{"corvane://?downloadUrl=x", "", {}, kNoCommand},
        ParseCase{"corvane:///run?downloadUrl=x", "", {}, kNoCommand},
        ParseCase{"corvane://run/any/path?downloadUrl=x#frag", "run", {{"downloadUrl", "x"}}},
        ParseCase{"corvane://user:pw@run:8080?a=1", "run", {{"a", "1"}}}, ParseCase{"corvane://r%75n", "r%75n", {}},
        ParseCase{"corvane://[::1]?a=1", "[::1]", {{"a", "1"}}},
        ParseCase{"  corvane://ru\tn?a=1\n", "run", {{"a", "1"}}},
        ParseCase{"https://example.com/run?downloadUrl=x", "", {}, "not a corvane:// URL (got scheme https)"},
        ParseCase{"run?downloadUrl=x", "", {}, "URL parse failed: relative URL without a base"},
        ParseCase{"", "", {}, "URL parse failed: relative URL without a base"},
        ParseCase{"corvane://run:99999", "", {}, "URL parse failed: invalid port number"},
        ParseCase{"corvane://run:8a", "", {}, "URL parse failed: invalid port number"},
        ParseCase{"corvane://ru n?a=1", "", {}, "URL parse failed: invalid domain character"},
        ParseCase{"corvane://ru|n", "", {}, "URL parse failed: invalid domain character"},
        ParseCase{"corvane://@run", "run", {}}, ParseCase{"corvane://user@", "", {}, "URL parse failed: empty host"},
        ParseCase{"corvane://[zz]", "", {}, "URL parse failed: invalid IPv6 address"},
        // Query decoding: "+" is a space, escapes decoded, the last of a repeated name wins.
        ParseCase{"corvane://auth-callback?code=a+b", "auth-callback", {{"code", "a b"}}},
        ParseCase{"corvane://auth-callback?code=%41%2B%26", "auth-callback", {{"code", "A+&"}}},
        ParseCase{"corvane://auth-callback?code", "auth-callback", {{"code", ""}}},
        ParseCase{"corvane://auth-callback?code=", "auth-callback", {{"code", ""}}},
        ParseCase{"corvane://run?a=1&a=2&&b=x=y&", "run", {{"a", "2"}, {"b", "x=y"}}},
        ParseCase{"corvane://run?Code=1&code=2", "run", {{"Code", "1"}, {"code", "2"}}},
        ParseCase{
            "corvane://run?k=%zz&e=%C3%A9&bad=%FF", "run", {{"k", "%zz"}, {"e", "\xC3\xA9"}, {"bad", "\xEF\xBF\xBD"}}},
        // A truncated sequence is one replacement, as in every other decoder of the program.
        ParseCase{"corvane://run?cut=%E2%82&x=%E2%82%AC", "run", {{"cut", "\xEF\xBF\xBD"}, {"x", "\xE2\x82\xAC"}}},
        ParseCase{"corvane://run?downloadUrl=https://h/x?y=1 2", "run", {{"downloadUrl", "https://h/x?y=1 2"}}},
        ParseCase{"corvane://run?downloadUrl=a#b=c", "run", {{"downloadUrl", "a"}}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) {
        // GoogleTest takes just letters, digits and underscores in a parameter's name and wants
        // the names distinct, so a raw URL cannot serve. The index goes in with it because two
        // URLs may differ in punctuation alone.
        return testing_support::case_name(info.index, info.param.url);
    });

struct HrefCase {
    std::string in;
    std::string href;
};

TEST(DeepLinkUrl, NormalisedText) {
    const HrefCase cases[] = {
        {"CORVANE://run?downloadUrl=x", "corvane://run?downloadUrl=x"},
        {"corvane://run/a/./b/../c?q=a b#f g", "corvane://run/a/c?q=a%20b#f%20g"},
        {"corvane://run:080", "corvane://run:80"},
        {"corvane://u:p@Run", "corvane://u:p@Run"},
        {"corvane:run?x", "corvane:run?x"},
        {"corvane://r\xC3\xA9n", "corvane://r%C3%A9n"},
        {"corvane://[0:0:0:0:0:0:0:1]", "corvane://[::1]"},
        {"HTTP://Example.COM:80/a", "http://example.com/a"},
        {"https:example.com", "https://example.com/"},
        // File URLs: two slashes start the host, further ones are the path's.
        {"file:///etc/passwd", "file:///etc/passwd"},
        {"file:/etc/passwd", "file:///etc/passwd"},
        {"file:etc", "file:///etc"},
        {"file://localhost/etc", "file:///etc"},
        {"file://Host/share/x", "file://host/share/x"},
        {"file://host", "file://host/"},
        {"file:////x", "file:////x"},
        {"file:///a/../../b", "file:///b"},
        {"file://C:/x", "file:///C:/x"},
        {"file:///C:/x", "file:///C:/x"},
        // Special hosts are decoded first; one that ends in a number is an IPv4 address.
        {"http://ex%61mple.COM/", "http://example.com/"},
        {"http://%31%32%37.0.0.1/", "http://127.0.0.1/"},
        {"http://%30%78%37%66.1/", "http://127.0.0.1/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://127.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://0177.0.0.01/", "http://127.0.0.1/"},
        {"http://1.2.3.4./", "http://1.2.3.4/"},
        {"http://0x/", "http://0.0.0.0/"},
        {"http://1.2.3.x/", "http://1.2.3.x/"},
        {"corvane://%31%32%37.1", "corvane://%31%32%37.1"},
    };
    for (const auto& c : cases) {
        auto u = deep_link::parse_url(c.in);
        // A failed parse ends the test here, because href() below needs a value. A wrong text
        // marks its case and lets the loop go on.
        ASSERT_TRUE(u) << c.in << ": " << u.error();
        EXPECT_EQ(u->href(), c.href) << c.in;
    }
}

// The limits sit just past the last value that fits. In "1.2.65536" the third number has two bytes
// to fill, so 65535 is its maximum, and 4294967296 is 2^32. "foo.09" is refused because a host
// whose last label is numeric has to be an IPv4 address, and 09 is not valid octal. The escaped
// hosts are checked after decoding: "a%2Fb" becomes "a/b", and a slash may not stand in a host.
TEST(DeepLinkUrl, HostsTheStandardRefuses) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://1.2.3.4.5/", "invalid IPv4 address"},   {"http://256.0.0.1/", "invalid IPv4 address"},
        {"http://1.2.65536/", "invalid IPv4 address"},   {"http://4294967296/", "invalid IPv4 address"},
        {"http://0x100000000/", "invalid IPv4 address"}, {"http://foo.09/", "invalid IPv4 address"},
        {"http://09/", "invalid IPv4 address"},          {"http://%ff/", "invalid domain character"},
        {"http://a%2Fb/", "invalid domain character"},   {"http://%5B::1%5D/", "invalid domain character"},
        {"http://a%00b/", "invalid domain character"},   {"http://a%25b/", "invalid domain character"},
        {"file://a:b/x", "invalid domain character"},    {"file://u@h/x", "invalid domain character"},
    };
    for (const auto& [in, error] : cases) {
        auto u = deep_link::parse_url(in);
        ASSERT_FALSE(u) << in << " read as " << u->href();
        // This is the bare reason. parse_deep_link_url puts "URL parse failed: " in front of it,
        // as the cases of the first table show.
        EXPECT_EQ(u.error(), error) << in;
    }
}

// Keys are matched exactly, so "dbPassword" and the lower-case "dbkind" are left out, and a hint
// key with an empty value counts as not given. When nothing remains the result is nullopt, not an
// empty map, and the written record then has no db_hint key at all.
TEST(DeepLinkUrl, DbHintKeepsOnlyNonEmptyHintKeys) {
    struct Case {
        std::map<std::string, std::string> params;
        std::optional<std::map<std::string, std::string>> hint;
    };
    const Case cases[] = {
        {{{"dbKind", "postgres"}, {"dbHost", ""}, {"downloadUrl", "x"}}, {{{"dbKind", "postgres"}}}},
        {{{"downloadUrl", "x"}, {"dbPassword", "secret"}}, std::nullopt},
        {{{"dbHost", ""}}, std::nullopt},
        {{{"dbKind", "k"},
          {"dbHost", "h"},
          {"dbPort", "1"},
          {"dbDatabase", "d"},
          {"dbUser", "u"},
          {"dbUseSsl", "false"},
          {"dbAccount", "a"},
          {"dbWarehouse", "w"},
          {"dbSchema", "s"},
          {"dbRole", "r"},
          {"dbRegion", "g"},
          {"dbkind", "x"}},
         {{{"dbKind", "k"},
           {"dbHost", "h"},
           {"dbPort", "1"},
           {"dbDatabase", "d"},
           {"dbUser", "u"},
           {"dbUseSsl", "false"},
           {"dbAccount", "a"},
           {"dbWarehouse", "w"},
           {"dbSchema", "s"},
           {"dbRole", "r"},
           {"dbRegion", "g"}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(deep_link::collect_db_hint(c.params), c.hint);
}

// ---- the pickup record ---------------------------------------------------------------------------

PickupPayload sample(std::optional<std::map<std::string, std::string>> hint = std::nullopt) {
    // The values are matched to the fields by position, so a change in the field order of
    // PickupPayload has to be followed here. Without a hint the record stands for a link that
    // carried no database parameters.
    return PickupPayload{"g-1", "rest", "orders", "/tmp/a.zip", "/tmp/p", std::move(hint)};
}

TEST(PickupPayloadJson, WrittenInFieldOrder) {
    // The whole text is compared, so field order, the lack of spaces and the absence of db_hint
    // are all fixed by this one check.
    EXPECT_EQ(
        deep_link::write_pickup_payload(sample()),
        R"({"generation_id":"g-1","api_type":"rest","table_name":"orders","artifact_path":"/tmp/a.zip","pickup_dir":"/tmp/p"})");
    // The hint is given with dbKind first but written with dbHost first, because a std::map walks
    // its keys in sorted order.
    EXPECT_EQ(
        deep_link::write_pickup_payload(sample({{{"dbKind", "postgres"}, {"dbHost", "h"}}})),
        R"({"generation_id":"g-1","api_type":"rest","table_name":"orders","artifact_path":"/tmp/a.zip","pickup_dir":"/tmp/p","db_hint":{"dbHost":"h","dbKind":"postgres"}})");
    PickupPayload quoting = sample();
    quoting.table_name = "a\"b\\c\n";
    // Read back instead of compared as text, since JSON allows more than one spelling of an
    // escape. What counts is that quote, backslash and newline come back unchanged.
    EXPECT_EQ(Json::parse(deep_link::write_pickup_payload(quoting))["table_name"], "a\"b\\c\n");
}

TEST(PickupPayloadJson, Read) {
    const Json full = {{"generation_id", "g-1"},
                       {"api_type", "rest"},
                       {"table_name", "orders"},
                       {"artifact_path", "/tmp/a.zip"},
                       {"pickup_dir", "/tmp/p"}};
    // Adds the key or replaces its value in a fresh copy, so the cases do not affect one another.
    auto with = [&](const std::string& key, Json v) {
        Json j = full;
        j[key] = std::move(v);
        return j;
    };
    // Takes several keys at once so that a case can show which of two missing fields is reported.
    auto without = [&](std::initializer_list<const char*> keys) {
        Json j = full;
        for (auto k : keys) j.erase(k);
        return j;
    };
    struct Case {
        Json in;
        // nullopt marks a record that has to be refused with `error`.
        std::optional<PickupPayload> out;
        std::string error;
    };
    // Unknown keys such as "bundle_name" are ignored, and a null db_hint reads as an absent one,
    // while a null in a required field is a type error. With both pickup_dir and generation_id
    // missing, generation_id is named because the fields are checked in record order. For a bad
    // value inside the hint the message speaks of that value: 5432 gives "integer `5432`, expected
    // a string".
    const Case cases[] = {
        {full, sample()},
        {with("bundle_name", "b"), sample()},
        {with("db_hint", nullptr), sample()},
        {with("db_hint", {{"dbKind", "pg"}}), sample({{{"dbKind", "pg"}}})},
        {with("generation_id", 5), std::nullopt, "invalid type: integer `5`, expected a string"},
        {with("generation_id", nullptr), std::nullopt, "invalid type: null, expected a string"},
        {without({"pickup_dir"}), std::nullopt, "missing field `pickup_dir`"},
        {without({"pickup_dir", "generation_id"}), std::nullopt, "missing field `generation_id`"},
        {Json("x"), std::nullopt, "invalid type: string \"x\", expected struct PickupPayload"},
        {Json(5), std::nullopt, "invalid type: integer `5`, expected struct PickupPayload"},
        {Json(true), std::nullopt, "invalid type: boolean `true`, expected struct PickupPayload"},
        {Json(nullptr), std::nullopt, "invalid type: null, expected struct PickupPayload"},
        {Json::array(), std::nullopt, "invalid type: sequence, expected struct PickupPayload"},
        {with("db_hint", "x"), std::nullopt, "invalid type: string \"x\", expected a map"},
        {with("db_hint", {{"dbPort", 5432}}), std::nullopt, "invalid type: integer `5432`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = deep_link::read_pickup_payload(c.in);
        if (c.out) {
            ASSERT_TRUE(r) << c.in.dump() << ": " << r.error();
            EXPECT_EQ(*r, *c.out);
        } else {
            ASSERT_FALSE(r) << c.in.dump();
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(PickupPayloadJson, DebugText) {
    // This is the form the success line of the log ends with, so a change here also changes what
    // PayloadIsEmittedAndLeftPending expects.
    EXPECT_EQ(
        deep_link::debug_text(sample({{{"dbKind", "pg"}}})),
        R"(PickupPayload { generation_id: "g-1", api_type: "rest", table_name: "orders", artifact_path: "/tmp/a.zip", pickup_dir: "/tmp/p", db_hint: Some({"dbKind": "pg"}) })");
    EXPECT_TRUE(deep_link::debug_text(sample()).ends_with("db_hint: None }"));
}

// The buffer has a single slot: set() replaces what is there, and take() hands it out and leaves
// the slot empty. Of first and second, set in a row, only second can be taken.
TEST(DeepLinkBufferTest, HoldsTheLatestUntilTaken) {
    DeepLinkBuffer buffer;
    EXPECT_EQ(buffer.take(), std::nullopt);
    // An empty buffer answers with the JSON text "null", so that the page gets a value it can
    // parse.
    EXPECT_EQ(deep_link::deep_link_consume_pending(buffer), "null");
    PickupPayload first = sample(), second = sample({{{"dbKind", "pg"}}});
    second.generation_id = "g-2";
    buffer.set(first);
    buffer.set(second);
    // Consuming is a take. The next line relies on that and finds the slot empty.
    EXPECT_EQ(deep_link::deep_link_consume_pending(buffer), deep_link::write_pickup_payload(second));
    EXPECT_EQ(buffer.take(), std::nullopt);
    // An emptied buffer accepts a new payload, even one it has held before.
    buffer.set(first);
    EXPECT_EQ(buffer.take(), first);
    EXPECT_EQ(buffer.take(), std::nullopt);
}

// ---- the road of a link, on a loop the test runs to completion -----------------------------------

struct Emitted {
    std::string name;
    // JSON text in both cases: emit() writes its value out and emit_text() passes on what it was
    // given, so the tests compare one form.
    std::string text;
};

// An application without threads of its own. Tasks the links start are queued on `io` and make
// progress when the test calls run(), on the test's thread. That is why `events` needs no lock and
// can be read as final once run() has returned.
class LoopApp : public shell::AppHandle {
public:
    // The sink is attached for the life of the object, and the destructor takes it off again. The
    // loops below make a new LoopApp for each case, so the records counted for one link hold
    // nothing from the link before.
    LoopApp() : logs_(std::make_shared<LogRecorder>()) { logs::attach_sink(logs_); }
    ~LoopApp() override { logs::detach_sink(logs_); }

    void emit(std::string_view event, const Json& payload) override {
        events.push_back({std::string(event), json_text(payload)});
    }
    void emit_text(std::string_view event, const std::string& json) override {
        events.push_back({std::string(event), json});
    }
    void exit(int) override {}
    shell::StateRegistry& states() override { return states_; }
    asio::any_io_executor command_executor() override { return io.get_executor(); }

    // Runs every task that the links started until each has ended.
    void run() {
        // run() returns when no work is left, which leaves the io_context stopped. Without
        // restart() a second call would return at once, and the second batch of links in
        // RefusalsWaitForThePage would not be carried out.
        io.run();
        io.restart();
    }
    std::vector<testing_support::LogRecord> records() { return logs_->records(); }

    asio::io_context io;
    std::vector<Emitted> events;

private:
    shell::StateRegistry states_;
    std::shared_ptr<LogRecorder> logs_;
};

struct RoadCase {
    std::string url;
    std::string event;  // empty: none
    // Compared as text, so the order of the keys counts as well.
    std::string payload;
    spdlog::level::level_enum level;
    // The complete text of the one log record a link leaves.
    std::string line;
};

TEST(DeepLinkRoad, LinksWithoutTheSidecar) {
    using spdlog::level::info;
    using spdlog::level::warn;
    const RoadCase cases[] = {
        {"corvane://auth-callback?code=s3cr3t+x", "deep-link-auth-callback", R"({"code":"s3cr3t x"})", info,
         "deep_link dispatched (auth-callback): corvane://auth-callback"},
        {"CORVANE://auth-callback/p?code=", "deep-link-auth-callback", R"({"code":""})", info,
         "deep_link dispatched (auth-callback): corvane://auth-callback/p"},
        // A refusal reaches the page with its reason; the query (a code, a signed address) does not.
        {"corvane://auth-callback?state=1", "deep-link-refused",
         R"({"reason":"missing required parameter: code","url":"corvane://auth-callback"})", warn,
         "deep_link dispatch failed (corvane://auth-callback?state=1): missing required parameter: code"},
        {"corvane://RUN?downloadUrl=x", "deep-link-refused",
         R"({"reason":"unknown command: RUN","url":"corvane://RUN"})", warn,
         "deep_link dispatch failed (corvane://RUN?downloadUrl=x): unknown command: RUN"},
        {"corvane://run", "deep-link-refused",
         R"({"reason":"missing required parameter: downloadUrl","url":"corvane://run"})", warn,
         "deep_link dispatch failed (corvane://run): missing required parameter: downloadUrl"},
        {"corvane://run?downloadUrl=x&type=%3Cb%3Ex%3C/b%3E", "deep-link-refused",
         R"({"reason":"unknown API type: <b>x</b>","url":"corvane://run"})", warn,
         "deep_link dispatch failed (corvane://run?downloadUrl=x&type=%3Cb%3Ex%3C/b%3E): unknown API type: <b>x</b>"},
        {"corvane://run?downloadUrl=x", "deep-link-refused",
         R"({"reason":"IPC call failed: sidecar client not registered","url":"corvane://run"})", warn,
         "deep_link dispatch failed (corvane://run?downloadUrl=x): IPC call failed: sidecar client not registered"},
        {"corvane:run?downloadUrl=x", "deep-link-refused", Json{{"reason", kNoCommand}, {"url", "corvane:run"}}.dump(),
         warn, "deep_link parse failed (corvane:run?downloadUrl=x): " + kNoCommand},
        {"HTTPS://Example.com", "deep-link-refused",
         R"j({"reason":"not a corvane:// URL (got scheme https)","url":"https://example.com/"})j", warn,
         "deep_link parse failed (https://example.com/): not a corvane:// URL (got scheme https)"},
    };
    for (const auto& c : cases) {
        LoopApp app;
        deep_link::on_deep_link_urls(app, Json::array({c.url}));
        app.run();
        if (c.event.empty()) {
            EXPECT_TRUE(app.events.empty()) << c.url;
        } else {
            // The count is checked before element 0 is read. It also shows that a refused link
            // sends the refusal and nothing else.
            ASSERT_EQ(app.events.size(), 1u) << c.url;
            EXPECT_EQ(app.events[0].name, c.event);
            EXPECT_EQ(app.events[0].text, c.payload);
        }
        auto records = app.records();
        ASSERT_EQ(records.size(), 1u) << c.url;
        EXPECT_EQ(records[0].level, c.level) << c.url;
        EXPECT_EQ(records[0].text, c.line);
        // The sign-in code is a secret: no record holds it.
        EXPECT_EQ(records[0].text.find("s3cr3t"), std::string::npos);
    }
}

// A refusal made before the page listens (a link the program starts with) waits for the page;
// the event carries the same number, so the page shows it once.
TEST(DeepLinkRoad, RefusalsWaitForThePage) {
    LoopApp app;
    auto kept = std::make_shared<deep_link::RefusedLinks>();
    // Managing this store is what adds "id" to the refusal events; the table above runs without
    // one and expects none. The test keeps a share so that it can empty the store itself at the
    // end.
    app.states().manage(kept);
    deep_link::on_deep_link_urls(app, Json::array({"corvane://RUN?downloadUrl=x"}));
    app.run();
    // The first link of this batch is accepted and uses up no number, so the second one, refused
    // for its missing downloadUrl, gets id 2.
    deep_link::on_deep_link_urls(app, Json::array({"corvane://auth-callback?code=1", "corvane://run?type=rest"}));
    app.run();
    std::vector<std::string> refused;
    for (const auto& e : app.events)
        if (e.name == "deep-link-refused") refused.push_back(e.text);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0], R"({"id":1,"reason":"unknown command: RUN","url":"corvane://RUN"})");
    EXPECT_EQ(refused[1], R"({"id":2,"reason":"missing required parameter: downloadUrl","url":"corvane://run"})");
    // The store returns the same objects as the events, oldest first, which lets the page match
    // the two by id.
    EXPECT_EQ(json_text(kept->take()), "[" + refused[0] + "," + refused[1] + "]");
    // Taking empties the store, and an empty store gives an empty array, not null.
    EXPECT_EQ(kept->take(), Json::array());
}

// When the store is full the oldest refusal makes room, but the numbering goes on. After capacity
// + 3 additions ids 1 to 3 are gone, the first one left is 4 and the last is capacity + 3.
TEST(DeepLinkRoad, KeptRefusalsAreBounded) {
    deep_link::RefusedLinks kept;
    const auto extra = 3;
    for (std::size_t i = 0; i < deep_link::RefusedLinks::capacity + extra; ++i)
        EXPECT_EQ(kept.add(Json{{"reason", "r"}})["id"], i + 1);
    const Json left = kept.take();
    ASSERT_EQ(left.size(), deep_link::RefusedLinks::capacity);
    EXPECT_EQ(left.front()["id"], extra + 1);
    EXPECT_EQ(left.back()["id"], deep_link::RefusedLinks::capacity + extra);
}

// check_deep_link looks at the link alone, so "run?downloadUrl=x" passes here although the same
// link fails without a sidecar in the table above. A parameter has to be present but may be empty:
// "code=" is accepted. A type that is present but empty is refused and does not fall back to the
// default. An unknown type is quoted up to 40 characters, so 60 x's come back as 40 and an
// ellipsis.
TEST(DeepLinkRoad, WhatASecondProcessIsToldAtOnce) {
    const std::string long_type(60, 'x');
    const std::pair<std::string, std::string> cases[] = {
        {"corvane://auth-callback?code=", ""},
        {"corvane://run?downloadUrl=x", ""},
        {"corvane://run?downloadUrl=x&type=graphql", ""},
        {"corvane://run?downloadUrl=x&api_type=MCP", "unknown API type: MCP"},
        {"corvane://run?downloadUrl=x&type=" + long_type, "unknown API type: " + std::string(40, 'x') + "…"},
        {"corvane://run?downloadUrl=x&type=", "unknown API type: "},
        {"corvane://run?type=rest", "missing required parameter: downloadUrl"},
        {"corvane://open?x=1", "unknown command: open"},
        {"corvane:", kNoCommand},
    };
    for (const auto& [url, reason] : cases) {
        auto refused = deep_link::check_deep_link(url);
        // No refusal is compared as an empty text, which is how the table marks the links that
        // pass.
        EXPECT_EQ(refused ? refused->text() : "", reason) << url;
    }
}

// An event has to be an array of strings that all parse as URLs. One bad element drops its good
// neighbours as well, with no event and no log line. This differs from an array holding a readable
// URL of another scheme, such as https, which is answered with a refusal.
TEST(DeepLinkRoad, UnusableEventsAreDroppedWhole) {
    const std::string ok = "corvane://auth-callback?code=1";
    const Json events[] = {
        Json(ok), Json::array({1}), Json::array({ok, "not a url"}), Json::array({ok, nullptr}), Json::object(),
    };
    for (const auto& e : events) {
        LoopApp app;
        deep_link::on_deep_link_urls(app, e);
        app.run();
        EXPECT_TRUE(app.events.empty()) << e.dump();
        EXPECT_TRUE(app.records().empty()) << e.dump();
    }
    // Text after the array, an array left open, and text that is no JSON at all.
    const std::string texts[] = {"[\"" + ok + "\"] x", "[\"" + ok + "\"", "not json"};
    for (const auto& t : texts) {
        LoopApp app;
        // The cast picks the overload that takes raw JSON text. A std::string converts to Json
        // just as readily, where it would stand for a single string value.
        deep_link::on_deep_link_urls(app, std::string_view(t));
        app.run();
        EXPECT_TRUE(app.events.empty()) << t;
    }
}

TEST(DeepLinkRoad, EachUrlOfAnEventIsHandled) {
    LoopApp app;
    // Blanks and a newline around the array are accepted, unlike the trailing "x" of the test
    // before.
    deep_link::on_deep_link_urls(app, std::string_view(" [\"corvane://auth-callback?code=1\", "
                                                       "\"corvane://auth-callback?code=2\"] \n"));
    app.run();
    std::vector<std::string> payloads;
    for (const auto& e : app.events) payloads.push_back(e.text);
    // Sorted so that the test does not depend on which of the two links is finished first.
    std::sort(payloads.begin(), payloads.end());
    EXPECT_EQ(payloads, (std::vector<std::string>{R"({"code":"1"})", R"({"code":"2"})"}));
}

// ---- pickups through a real sidecar process --------------------------------------------------------

TEST(DeepLinkPickup, ParamsOfTheSidecarRequest) {
    struct Case {
        std::string url;
        Json params;  // null: fails with missing downloadUrl
    };
    // The spelling decides between two names for the same thing, not the order in the query:
    // downloadUrl wins over download_url, generationId over generation_id, and type over api_type.
    // An absent generation becomes "unknown" and an absent type "rest". An empty downloadUrl still
    // counts as given. Database hints such as dbKind are left out of the request.
    const Case cases[] = {
        {"corvane://run?downloadUrl=", {{"download_url", ""}, {"generation_id", "unknown"}, {"type", "rest"}}},
        {"corvane://run?downloadUrl=a&download_url=b&generation_id=g&type=grpc&api_type=soap",
         {{"download_url", "a"}, {"generation_id", "g"}, {"type", "grpc"}}},
        {"corvane://run?download_url=b&generationId=g1&generation_id=g2&api_type=soap",
         {{"download_url", "b"}, {"generation_id", "g1"}, {"type", "soap"}}},
        {"corvane://run?downloadUrl=a&downloadUrl=b&dbKind=pg",
         {{"download_url", "b"}, {"generation_id", "unknown"}, {"type", "rest"}}},
        {"corvane://run?generationId=g", nullptr},
    };
    for (const auto& c : cases) {
        auto link = deep_link::parse_deep_link_url(c.url);
        ASSERT_TRUE(link);
        auto params = deep_link::pickup_params(*link);
        if (c.params.is_null()) {
            ASSERT_FALSE(params);
            EXPECT_EQ(params.error().text(), "missing required parameter: downloadUrl");
        } else {
            ASSERT_TRUE(params) << c.url;
            EXPECT_EQ(*params, c.params) << c.url;
        }
    }
}

// The styles a link may name are those of config/api_styles.json, as the build wrote them, and
// one that names none gets its default.
TEST(DeepLinkPickup, EveryStyleOfTheCatalogueIsAccepted) {
    auto text = testing_support::read_file(std::filesystem::path(CORVANE_SOURCE_DIR) / "config" / "api_styles.json");
    auto catalogue = parse_json_bounded(text, 8);
    ASSERT_TRUE(catalogue) << catalogue.error();
    std::vector<std::string> ids;
    for (const Json& row : *catalogue) ids.push_back(row.at("id").get<std::string>());
    ASSERT_FALSE(ids.empty());
    // Compares the order as well as the members, so a row added, removed or moved in the catalogue
    // without rebuilding the list shows up here.
    EXPECT_EQ(ids, std::vector<std::string>(deep_link::API_TYPES.begin(), deep_link::API_TYPES.end()));
    for (const auto& id : ids) {
        auto link = deep_link::parse_deep_link_url("corvane://run?downloadUrl=a&type=" + id);
        ASSERT_TRUE(link);
        auto params = deep_link::pickup_params(*link);
        ASSERT_TRUE(params) << id;
        EXPECT_EQ((*params)["type"], id);
    }
    // A link that names no style gets the catalogue's default.
    std::vector<std::string> defaults;
    for (const Json& row : *catalogue) {
        // at() throws when a row has no "default" key, so each row of the catalogue has to state
        // it.
        if (row.at("default").get<bool>()) defaults.push_back(row.at("id").get<std::string>());
    }
    // The link below can be held to one answer only if exactly one row is marked as the default.
    ASSERT_EQ(defaults.size(), 1U);
    auto bare = deep_link::parse_deep_link_url("corvane://run?downloadUrl=a");
    ASSERT_TRUE(bare);
    auto params = deep_link::pickup_params(*bare);
    ASSERT_TRUE(params);
    EXPECT_EQ((*params)["type"], defaults[0]);
}

// Records the text of each payload emitted as a written record.
class TextShell : public testing_support::HeadlessShell {
public:
    void emit_text(std::string_view event, const std::string& json) override {
        {
            // The lock covers the append alone and is released before the base class is called, so
            // the base's own work does not run under this mutex. The text is stored first, so that
            // a test woken by the event through wait_events() already finds it in texts().
            std::lock_guard lock(mutex_);
            texts_.emplace_back(std::string(event), json);
        }
        HeadlessShell::emit_text(event, json);
    }
    std::vector<std::pair<std::string, std::string>> texts() {
        // Returns a copy made under the lock, which the caller can read while further emits
        // arrive.
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> texts_;
};

// A shell with the recording sidecar, answering "gen.pickup" as `env` says, and a pending buffer.
struct PickupRig {
    // `first_start`: the supervisor's pause before it starts the sidecar; the rig waits for the
    // handshake only when it is the short default.
    explicit PickupRig(std::vector<std::pair<std::string, std::string>> env = {},
                       std::chrono::milliseconds first_start = std::chrono::milliseconds(10))
        : parts(std::make_unique<TextShell>(), "recording_sidecar.py", options(std::move(env), first_start)),
          shell(static_cast<TextShell&>(*parts.shell)),
          sidecar(parts.sidecar.get()),
          buffer(std::make_shared<DeepLinkBuffer>()) {
        // Links reach the buffer through the shell's managed state, so it has to be there before
        // the first link is sent. The rig keeps a share to look into it directly.
        shell.states().manage(buffer);
        // With a pause longer than 10 ms the wait is skipped and `ready` is true although no
        // handshake has taken place. A test that passes such a pause must not read it as "the
        // sidecar is up".
        ready = first_start > std::chrono::milliseconds(10) || sidecar->wait_ready();
    }
    // Static because it runs in the constructor's initialiser list, while `parts` is still being
    // built from its result.
    static sidecar::SidecarOptions options(std::vector<std::pair<std::string, std::string>> env,
                                           std::chrono::milliseconds first_start) {
        sidecar::SidecarOptions o;
        o.extra_env = std::move(env);
        // The supervisor's default of 1000 ms would be added to every test that builds a rig.
        o.timings.initial_backoff = first_start;
        return o;
    }
    // Counts from the shell's creation and waits for exactly `n`, not at least `n`. After one
    // pickup has been seen, the next has to be awaited with 2.
    bool pickup_events(std::size_t n) {
        return shell.wait_events([&](const auto& events) {
            return std::count_if(events.begin(), events.end(), [](const auto& e) {
                       return e.name == "deep-link-pickup";
                   }) == static_cast<std::ptrdiff_t>(n);
        });
    }

    testing_support::RecordedLogs logs;  // from before the sidecar starts until after it has gone
    testing_support::ShellWithSidecar parts;
    // Refers to the shell that `parts` owns, so it has to be declared after it. The cast down is
    // valid because the constructor gave `parts` a TextShell.
    TextShell& shell;
    testing_support::TestSidecar* sidecar;
    std::shared_ptr<DeepLinkBuffer> buffer;
    bool ready = false;
};

// Carries two things the page must not receive: the extra "bundle_name", and a db_hint of the
// sidecar's own, which gives way to the hints of the link or to none.
const std::string kReply =
    R"({"gen.pickup":{"generation_id":"g-7","api_type":"grpc","table_name":"orders","artifact_path":"/a.zip","pickup_dir":"/p","bundle_name":"b","db_hint":{"dbUser":"from-sidecar"}}})";

TEST(DeepLinkPickup, TheRequestOnTheWire) {
    PickupRig rig;  // answers every request with the line it received
    ASSERT_TRUE(rig.ready);
    // The escapes in the query are decoded once, so "x.zip%3Fa%3D1" has to reach the sidecar as
    // "x.zip?a=1".
    auto link = deep_link::parse_deep_link_url("corvane://run?downloadUrl=https://h/x.zip%3Fa%3D1&dbKind=pg");
    ASSERT_TRUE(link);
    auto params = deep_link::pickup_params(*link);
    ASSERT_TRUE(params);
    // The request is a coroutine run on the shell's executor. use_future turns its result into a
    // future, and get() holds the test thread until the reply is there.
    auto reply = asio::co_spawn(rig.shell.command_executor(), rig.sidecar->client().request("gen.pickup", *params),
                                asio::use_future)
                     .get();
    ASSERT_TRUE(reply);
    const std::string line = (*reply)["line"];
    EXPECT_NE(line.find(R"("cmd":"gen.pickup")"), std::string::npos) << line;
    // One unbroken piece of the line, closing brace included, so an additional parameter in the
    // payload fails the check.
    EXPECT_NE(line.find(R"("payload":{"download_url":"https://h/x.zip?a=1","generation_id":"unknown","type":"rest"})"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("dbKind"), std::string::npos) << "hints are not sent";
}

TEST(DeepLinkPickup, PayloadIsEmittedAndLeftPending) {
    PickupRig rig({{"RECORDING_REPLIES", kReply}});
    ASSERT_TRUE(rig.ready);
    // Of the three database parameters dbKind alone survives: dbHost is empty and dbPassword is
    // not a hint key.
    const std::string url = "corvane://run?downloadUrl=x&dbKind=postgres&dbHost=&dbPassword=pw";
    deep_link::on_deep_link_urls(rig.shell, Json::array({url}));
    ASSERT_TRUE(rig.pickup_events(1));
    const std::string expected =
        R"({"generation_id":"g-7","api_type":"grpc","table_name":"orders","artifact_path":"/a.zip","pickup_dir":"/p","db_hint":{"dbKind":"postgres"}})";
    auto texts = rig.shell.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], (std::pair<std::string, std::string>{"deep-link-pickup", expected}));
    // Waits for the line, since having seen the event does not prove that the record has been
    // written.
    EXPECT_EQ(
        rig.logs->wait_for("deep_link dispatched: "),
        "deep_link dispatched: " + url +
            R"( → PickupPayload { generation_id: "g-7", api_type: "grpc", table_name: "orders", artifact_path: "/a.zip", pickup_dir: "/p", db_hint: Some({"dbKind": "postgres"}) })");

    // The event does not empty the buffer; the page's one call does.
    auto first = rig.shell.call("deep_link_consume_pending");
    ASSERT_TRUE(first && first->ok);
    EXPECT_EQ(first->value, Json::parse(expected));
    // The call before took the payload, so a page that asks twice does not get the same pickup
    // again.
    EXPECT_EQ(rig.shell.call("deep_link_consume_pending")->value, nullptr);
}

TEST(DeepLinkPickup, TheLaterOfTwoPickupsWaits) {
    PickupRig rig({{"RECORDING_REPLIES", kReply}});
    ASSERT_TRUE(rig.ready);
    deep_link::on_deep_link_urls(rig.shell, Json::array({"corvane://run?downloadUrl=x&dbKind=first"}));
    // The first pickup has to be complete before the second link is sent, or it would be open
    // which of them is the later one.
    ASSERT_TRUE(rig.pickup_events(1));
    deep_link::on_deep_link_urls(rig.shell, Json::array({"corvane://run?downloadUrl=x"}));
    ASSERT_TRUE(rig.pickup_events(2));
    auto pending = rig.buffer->take();
    ASSERT_TRUE(pending);
    // The second link carried no hints, so the sidecar's are not kept either.
    EXPECT_EQ(pending->db_hint, std::nullopt);
    EXPECT_EQ(
        deep_link::write_pickup_payload(*pending),
        R"({"generation_id":"g-7","api_type":"grpc","table_name":"orders","artifact_path":"/a.zip","pickup_dir":"/p"})");
    EXPECT_EQ(rig.buffer->take(), std::nullopt);
}

// A link given at launch reaches the task before the sidecar's first start.
TEST(DeepLinkPickup, ALinkBeforeTheSidecarStartsWaitsForIt) {
    // `ready` is not checked here: with a pause of 300 ms the rig returns without waiting for the
    // handshake, which is the state this test needs.
    PickupRig rig({{"RECORDING_REPLIES", kReply}}, std::chrono::milliseconds(300));
    // The last duration bounds the wait for the sidecar. Twenty seconds leave ample room for the
    // start after 300 ms; the next test passes 0 and expects the failure without a wait.
    deep_link::DeepLinkOptions quick{std::chrono::milliseconds(20), std::chrono::milliseconds(100),
                                     std::chrono::seconds(20)};
    deep_link::on_deep_link_urls(rig.shell, Json::array({"corvane://run?downloadUrl=x"}), quick);
    ASSERT_TRUE(rig.pickup_events(1));
    ASSERT_TRUE(rig.buffer->take());
}

TEST(DeepLinkPickup, WithoutWaitingNoSidecarFailsAtOnce) {
    // A client whose router never gets a writer: no sidecar can attach, however fast one would start.
    TextShell shell;
    auto logs = std::make_shared<LogRecorder>();
    logs::attach_sink(logs);
    auto& pool = testing_support::lasting_pool(1);
    auto parts = ipc::IpcClient::create(pool.get_executor());
    // A client is registered here, which is why the reason is "sidecar.no_writer" and not the
    // "sidecar client not registered" of the LoopApp tests.
    shell.states().manage(std::make_shared<ipc::IpcClient>(parts.client));
    shell.states().manage(std::make_shared<DeepLinkBuffer>());
    deep_link::DeepLinkOptions no_wait{std::chrono::milliseconds(20), std::chrono::milliseconds(100),
                                       std::chrono::milliseconds(0)};
    deep_link::on_deep_link_urls(shell, Json::array({"corvane://run?downloadUrl=x"}), no_wait);
    EXPECT_EQ(logs->wait_for("deep_link dispatch failed"),
              "deep_link dispatch failed (corvane://run?downloadUrl=x): IPC call failed: sidecar returned error: "
              "sidecar.no_writer");
    ASSERT_TRUE(shell.wait_events([](const auto& events) { return !events.empty(); }));
    auto events = shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "deep-link-refused");
    logs::detach_sink(logs);
    parts.client.router()->close();
}

TEST(DeepLinkPickup, FailuresAreLoggedAndShown) {
    struct Case {
        std::string env_name;
        std::string env_value;
        std::string reason;
        // Empty when the sidecar's error gave no "reason" in its details. The first case has just
        // a status there, so its event must come without a "detail" key.
        std::string detail = {};
    };
    const Case cases[] = {
        {"RECORDING_ERRORS", R"({"gen.pickup":{"code":"gen.pickup_failed","details":{"status":404}}})",
         "IPC call failed: sidecar returned error: gen.pickup_failed"},
        // The sidecar's reason reaches the user beside the log's text.
        {"RECORDING_ERRORS",
         R"({"gen.pickup":{"code":"gen.pickup_failed","details":{"reason":"download failed: HTTP 404"}}})",
         "IPC call failed: sidecar returned error: gen.pickup_failed", "download failed: HTTP 404"},
        {"RECORDING_REPLIES",
         R"({"gen.pickup":{"generation_id":5,"api_type":"rest","table_name":"t","artifact_path":"a","pickup_dir":"p"}})",
         "failed to deserialize pickup response: invalid type: integer `5`, expected a string"},
        {"RECORDING_REPLIES",
         R"({"gen.pickup":{"generation_id":"g","api_type":"rest","table_name":"t","artifact_path":"a","pickup_dir":"p","db_hint":"x"}})",
         "failed to deserialize pickup response: invalid type: string \"x\", expected a map"},
        {"RECORDING_REPLIES", R"({"gen.pickup":"done"})",
         "failed to deserialize pickup response: invalid type: string \"done\", expected struct PickupPayload"},
    };
    for (const auto& c : cases) {
        // The replies are set through the child's environment, which is fixed when the process
        // starts, so each case needs a new sidecar.
        PickupRig rig({{c.env_name, c.env_value}});
        ASSERT_TRUE(rig.ready);
        const PickupPayload earlier = sample();
        // Puts an older pickup in the buffer, to be found untouched at the end: a failed link must
        // neither clear nor replace what the page has yet to collect.
        rig.buffer->set(earlier);
        const std::string url = "corvane://run?downloadUrl=x&dbKind=pg";
        deep_link::on_deep_link_urls(rig.shell, Json::array({url}));
        EXPECT_EQ(rig.logs->wait_for("deep_link dispatch failed"),
                  "deep_link dispatch failed (" + url + "): " + c.reason);
        ASSERT_TRUE(rig.shell.wait_events([](const auto& events) { return !events.empty(); }));
        auto events = rig.shell.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "deep-link-refused");
        Json shown{{"url", "corvane://run"}, {"reason", c.reason}};
        // The detail goes to the page alone. The log line checked above ends with the reason, also
        // in the case that has a detail.
        if (!c.detail.empty()) shown["detail"] = c.detail;
        EXPECT_EQ(events[0].payload, shown);
        EXPECT_EQ(rig.buffer->take(), earlier);
    }
}

}  // namespace
