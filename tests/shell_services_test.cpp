// Routing of page calls: program commands, the grant check, the event service and the HTTP
// service against a real HTTP server on 127.0.0.1.
#include "app/lib.hpp"
#include "config/app_config.hpp"
#include "config/identity.hpp"
#include "shell/assets.hpp"
#include "shell/services.hpp"
#include "support/headless_shell.hpp"
#include "support/http_test_server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using testing_support::Answer;
using testing_support::HttpTestServer;
using testing_support::RecordedRequest;

// Turns a page reply into a future, so a test thread can block until the answer arrives from
// whichever thread gives it. A second answer would raise std::future_error from set_value, after
// the counter has already gone up.
class FutureResolver : public shell::Resolver {
public:
    std::promise<Answer> promise;
    // Raised before the promise is set, so a thread that has got the future's value sees the count
    // that belongs to it without a lock or an atomic.
    int answers = 0;
    void resolve(Json v) override {
        ++answers;
        promise.set_value(Answer{true, std::move(v), {}});
    }
    void reject(std::string t) override {
        ++answers;
        promise.set_value(Answer{false, nullptr, std::move(t)});
    }
};

// "/echo" answers with the request, "/to-file" redirects to a file URL, "/binary" answers bytes
// that are not UTF-8.
std::string loopback_route(const RecordedRequest& r) {
    // Put on the replies so that the fetch test can look for a response header it knows.
    const std::vector<std::pair<std::string, std::string>> mark{{"X-Server", "loopback"}};
    if (r.target == "/to-file")
        return HttpTestServer::response(302, "", {{"X-Server", "loopback"}, {"Location", "file:///etc/passwd"}});
    // The length is given because the third byte is zero; a std::string built from the bare
    // literal would end there and hold two bytes instead of four.
    if (r.target == "/binary") return HttpTestServer::response(200, std::string("\xff\xfe\x00\x01", 4), mark);
    // The test sends the header as "X-Probe", so finding it here relies on a lookup that
    // disregards case. The pointer is null when the header is absent, hence the check before it is
    // dereferenced below.
    const std::string* probe = r.header("x-probe");
    const Json echo = {
        {"line", r.method + " " + r.target + " " + r.version}, {"body", r.body}, {"probe", probe && *probe == "yes"}};
    return HttpTestServer::response(200, echo.dump(), mark);
}

// Wires the services to a headless shell, a real application context and a command table that the
// tests fill. A test goes in through call() and sees the answer, the events recorded by shell_ and
// the listeners in events_.
class ShellServices : public ::testing::Test {
protected:
    // The dialogs argument is null, so dialog calls have nothing to show them. The dispatcher
    // reads commands_ when a call arrives, not when it is built, so a test may still add commands
    // in its own body.
    ShellServices()
        : context_(config::build_app_context(table_)),
          services_(shell_, context_, events_, nullptr, [this](shell::AppHandle& app, shell::Invoke call) {
              return app::dispatch_command(commands_, app, std::move(call));
          }) {
        // Gives its arguments back unchanged, which lets a test prove both that the command ran
        // and that its arguments came through whole.
        commands_.add_sync("echo_args",
                           [](const commands::CommandCall& c) -> commands::CommandResult { return c.args; });
    }

    // Sends one call the way a page would and blocks until it is answered. The resolver is shared
    // with the Reply, so the promise lives as long as either side needs it. The default origin is
    // one that passes the grant check; a false flag in it makes the call fail there.
    Answer call(const std::string& cmd, Json args = Json::object(), shell::CallOrigin origin = {"main", true}) {
        auto resolver = std::make_shared<FutureResolver>();
        auto fut = resolver->promise.get_future();
        services_.invoke(origin, shell::Invoke{cmd, std::move(args), std::make_shared<shell::Reply>(resolver)});
        EXPECT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready) << cmd;
        return fut.get();
    }

    testing_support::HeadlessShell shell_;
    shell::AssetTable table_;
    // Built from table_, so it has to stay declared after it: members are initialised in the order
    // of declaration, whatever order the initialiser list has.
    config::AppContext context_;
    shell::EventRegistry events_;
    commands::CommandTable commands_;
    // Declared last because it is built from the shell, the context and the events. It is
    // therefore also destroyed first, while everything it was given still exists.
    shell::Services services_;
};

// Follows a call through the stages in which it can be refused: the grant check, the lookup of a
// program command, and the shell's own set of plugin commands. The error text tells which stage
// answered.
TEST_F(ShellServices, RoutesProgramCommandsAndRefusesTheRest) {
    struct Case {
        const char* cmd;
        shell::CallOrigin origin;
        bool ok;
        const char* error;
    };
    // Names must match exactly, so a capital letter or a trailing space gives "not found"; the
    // double space in that error is the name's own. A false origin flag refuses even a registered
    // command. The updater, window and dialog calls pass the grant check and fail later, the
    // dialog one because this fixture has no dialogs.
    const Case cases[] = {
        {"echo_args", {"main", true}, true, ""},
        {"Echo_args", {"main", true}, false, "Command Echo_args not found"},
        {"echo_args ", {"main", true}, false, "Command echo_args  not found"},
        {"echo_args", {"main", false}, false, "Command echo_args not allowed by ACL"},
        {"plugin:log|log", {"main", true}, false, "Command plugin:log|log not allowed by ACL"},
        {"plugin:deep-link|get_current",
         {"main", true},
         false,
         "Command plugin:deep-link|get_current not allowed by ACL"},
        {"plugin:event|listen", {"main", false}, false, "Command plugin:event|listen not allowed by ACL"},
        {"plugin:updater|check", {"main", true}, false, "updater|check is not supported by this shell"},
        {"plugin:window|title", {"main", true}, false, "window|title is not supported by this shell"},
        {"plugin:dialog|open", {"main", true}, false, "dialog|open is not supported by this shell"},
    };
    for (const auto& c : cases) {
        Answer a = call(c.cmd, Json{{"k", 1}}, c.origin);
        EXPECT_EQ(a.ok, c.ok) << c.cmd << ": " << a.error;
        // The inner parentheses keep the macro from taking the comma inside the braces as an
        // argument separator. The else below still pairs with this if, since gtest's macros guard
        // against a dangling else.
        if (c.ok) EXPECT_EQ(a.value, (Json{{"k", 1}}));
        else EXPECT_EQ(a.error, c.error);
    }
}

TEST_F(ShellServices, AppQueriesAnswerFromThePackage) {
    // These calls carry no arguments. The version and the shell version are expected to be the
    // same string, because the shell is not versioned apart from the program.
    const std::pair<const char*, Json> cases[] = {
        {"plugin:app|name", "Corvane Pelmora"},
        {"plugin:app|version", config::app_version},
        {"plugin:app|shell_version", config::app_version},
        {"plugin:app|identifier", config::app_identifier},
        {"plugin:app|bundle_type", "deb"},
    };
    for (const auto& [cmd, expected] : cases) {
        Answer a = call(cmd);
        EXPECT_TRUE(a.ok) << cmd << ": " << a.error;
        EXPECT_EQ(a.value, expected) << cmd;
    }
}

TEST_F(ShellServices, ListenersAndEmits) {
    // The answer's value is the listener's id, which the page has to hand back to unlisten.
    Answer id = call("plugin:event|listen", {{"event", "sub:1"}});
    ASSERT_TRUE(id.ok);
    EXPECT_TRUE(events_.has_listeners("sub:1"));
    // Two listeners on one event must get different ids, otherwise removing one of them below
    // could not leave the other in place.
    Answer second = call("plugin:event|listen", {{"event", "sub:1"}});
    EXPECT_NE(id.value, second.value);

    EXPECT_TRUE(call("plugin:event|emit", {{"event", "page-said"}, {"payload", {{"x", 1}}}}).ok);
    // A badly named emit is still answered with success: the caller is not told that the event
    // went nowhere, and the size check below is what shows it.
    EXPECT_TRUE(call("plugin:event|emit", {{"event", "bad name!"}, {"payload", 1}}).ok);
    EXPECT_TRUE(call("plugin:event|emit_to", {{"target", "main"}, {"event", "page-said"}, {"payload", 2}}).ok);
    // Three emits were made and two are recorded, in the order of the calls. The one sent through
    // emit_to arrives under its plain name like the other.
    auto events = shell_.events();
    ASSERT_EQ(events.size(), 2u);  // the ill-named one is dropped
    EXPECT_EQ(events[0].name, "page-said");
    EXPECT_EQ(events[0].payload, (Json{{"x", 1}}));
    EXPECT_EQ(events[1].name, "page-said");
    EXPECT_EQ(events[1].payload, 2);

    // Removing the first id must leave the event with a listener, as the second is still
    // registered; the event counts as unheard once both are gone.
    EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "sub:1"}, {"eventId", id.value}}).ok);
    EXPECT_TRUE(events_.has_listeners("sub:1"));
    EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "sub:1"}, {"eventId", second.value}}).ok);
    EXPECT_FALSE(events_.has_listeners("sub:1"));

    // The error names the argument and the command, and it is compared in full because the page
    // receives this text as it stands.
    Answer missing = call("plugin:event|listen", Json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error,
              "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen "
              "missing required key event");
}

// Runs the fetch command against a live local server and checks the request as the server saw it
// as well as the answer given to the page.
TEST_F(ShellServices, FetchOnLoopback) {
    HttpTestServer server(loopback_route);
    // Leaving out the method means GET. Headers are given as an object here and as a list of name
    // and value pairs in the POST below, so both forms have to stay accepted.
    Answer get = call("plugin:http|fetch", {{"url", server.url("/echo")}, {"headers", {{"X-Probe", "yes"}}}});
    ASSERT_TRUE(get.ok) << get.error;
    EXPECT_EQ(get.value["status"], 200);
    // The body reaches the page as text, not as parsed JSON, so the echo has to be parsed a second
    // time.
    Json echo = Json::parse(get.value["body"].get<std::string>());
    EXPECT_EQ(echo["line"], "GET /echo HTTP/1.1");
    EXPECT_EQ(echo["probe"], true);
    // Response headers come back as a list of two-element arrays, so the search is for the whole
    // pair and not for a key.
    EXPECT_NE(
        std::find(get.value["headers"].begin(), get.value["headers"].end(), Json::array({"X-Server", "loopback"})),
        get.value["headers"].end());

    Answer post =
        call("plugin:http|fetch", {{"url", server.url("/echo")},
                                   {"method", "POST"},
                                   {"headers", Json::array({Json::array({"Content-Type", "application/json"})})},
                                   {"body", "{\"query\":\"{ __typename }\"}"}});
    ASSERT_TRUE(post.ok) << post.error;
    Json posted = Json::parse(post.value["body"].get<std::string>());
    EXPECT_EQ(posted["line"], "POST /echo HTTP/1.1");
    // The server must see the same characters the page passed as the body, with the inner quotes
    // and spaces untouched.
    EXPECT_EQ(posted["body"], "{\"query\":\"{ __typename }\"}");

    Answer binary = call("plugin:http|fetch", {{"url", server.url("/binary")}});
    ASSERT_TRUE(binary.ok) << binary.error;
    // Bytes that are not valid UTF-8 cannot be a JSON string, so body is null and the bytes travel
    // as base64: ff fe 00 gives "//4A" and the remaining 01 gives "AQ==".
    EXPECT_TRUE(binary.value["body"].is_null());
    EXPECT_EQ(binary.value["bodyBase64"], "//4AAQ==");

    // A redirect may not leave http and https.
    Answer to_file = call("plugin:http|fetch", {{"url", server.url("/to-file")}});
    EXPECT_FALSE(to_file.ok);
}

TEST_F(ShellServices, FetchRefusals) {
    struct Case {
        Json args;
        const char* error;
    };
    const Case cases[] = {
        {{{"url", "file:///etc/passwd"}}, "scheme file not supported"},
        {{{"url", "ftp://127.0.0.1/x"}}, "scheme ftp not supported"},
        {{{"url", "127.0.0.1:80"}}, "scheme 127.0.0.1 not supported"},
        {{{"url", "http://127.0.0.1/"}, {"headers", {{"X-Evil", "a\r\nInjected: 1"}}}},
         "invalid args `headers` for command `plugin:http|fetch`: header names and values must be one line"},
        {{{"url", "http://127.0.0.1/"}, {"headers", {{"X Evil", "a"}}}},
         "invalid args `headers` for command `plugin:http|fetch`: header names must be HTTP tokens"},
        {{{"url", "http://127.0.0.1/"}, {"method", "GET /x HTTP/1.1\r\nX-Injected: 1"}},
         "invalid args `method` for command `plugin:http|fetch`: not an HTTP method token"},
        {{{"url", "http://127.0.0.1/"}, {"method", "GET /x"}},
         "invalid args `method` for command `plugin:http|fetch`: not an HTTP method token"},
        {{{"url", "http://127.0.0.1/"}, {"method", ""}},
         "invalid args `method` for command `plugin:http|fetch`: not an HTTP method token"},
    };
    for (const auto& c : cases) {
        Answer a = call("plugin:http|fetch", c.args);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, c.error);
    }
    // With an empty scope the scheme is fine but nothing is allowed.
    auto resolver = std::make_shared<FutureResolver>();
    auto answer = resolver->promise.get_future();
    // Calls the fetch function directly, because calls through services_ use the scope of the
    // fixture's context. The error speaks of the scope and not of a failed connection, so the
    // refusal comes from the scope check.
    shell::http_fetch({{"url", "http://127.0.0.1:1/"}}, config::UrlScope{}, std::make_shared<shell::Reply>(resolver));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(answer.get().error, "url not allowed on the configured scope: http://127.0.0.1:1/");
}

TEST_F(ShellServices, FetchesThatNeverAnswerHoldNoOtherCall) {
    // Registers a coroutine command beside the plain echo_args, so that both ways of running a
    // command are tried while the fetches hang. It takes its call by value, as a reference could
    // dangle once a coroutine suspends.
    commands_.add_task("echo_task",
                       [](commands::CommandCall c) -> asio::awaitable<commands::CommandResult> { co_return c.args; });
    testing_support::SilentServer silent;
    // Keeps the resolver next to its future, because the number of answers is read after the
    // future has been used up.
    struct Pending {
        std::shared_ptr<FutureResolver> resolver;
        std::future<Answer> answer;
    };
    // More fetches than any runtime has threads; none of them has a time limit of its own.
    std::vector<Pending> fetches;
    // hardware_concurrency() may return 0, so the floor of 4 gives at least 16 fetches; a machine
    // with 8 threads gets 32.
    for (unsigned i = 0; i < 4 * std::max(4u, std::thread::hardware_concurrency()); ++i) {
        auto r = std::make_shared<FutureResolver>();
        fetches.push_back({r, r->promise.get_future()});
        // Goes to services_ directly, since call() would block on the first fetch.
        services_.invoke(
            {"main", true},
            shell::Invoke{"plugin:http|fetch", {{"url", silent.url()}}, std::make_shared<shell::Reply>(r)});
    }
    // A coroutine command, a plain command and a query the shell answers itself: three routes that
    // must stay free while the fetches wait.
    struct Case {
        const char* cmd;
        Json args;
    } others[] = {{"echo_task", {{"k", 1}}}, {"echo_args", {{"k", 2}}}, {"plugin:app|name", Json::object()}};
    for (const auto& c : others) EXPECT_TRUE(call(c.cmd, c.args).ok) << c.cmd << " waited behind the fetches";

    // This fetch carries its own limit, so it ends by itself while the earlier ones are still
    // open.
    Answer limited = call("plugin:http|fetch", {{"url", silent.url()}, {"timeoutMs", 50}});
    EXPECT_FALSE(limited.ok);
    EXPECT_EQ(limited.error, "Timeout was reached");

    // Every waiting fetch is answered, once, when the server goes.
    silent.close();
    for (auto& f : fetches) {
        ASSERT_EQ(f.answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_FALSE(f.answer.get().ok);
        // Read after get(), which makes the increment from the answering thread visible here.
        EXPECT_EQ(f.resolver->answers, 1);
    }
}

// What reaches the page, in order, for a sequence of emits and listens.
TEST(ShellEventRegistry, StreamEventsWaitForTheirListener) {
    struct Step {
        const char* op;  // "emit", "listen", "unlisten" or "clear"
        const char* event;
        const char* json;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> delivered;  // "event json"
    };
    // In the first case 1 and 2 are held until "sub:1" is listened to, 3 goes straight through,
    // and the end event waits for a listener of its own name, although it was emitted before 3.
    // Holding applies to the "sub:" names; the "log-tail-g" event emitted with no listener is
    // lost.
    const Case cases[] = {
        {"items and end before the listener arrive in order",
         {{"emit", "sub:1", "1"},
          {"emit", "sub:1", "2"},
          {"emit", "sub:1:end", "null"},
          {"listen", "sub:1", ""},
          {"emit", "sub:1", "3"},
          {"listen", "sub:1:end", ""}},
         {"sub:1 1", "sub:1 2", "sub:1 3", "sub:1:end null"}},
        {"another stream's events stay held",
         {{"emit", "sub:a", "1"}, {"emit", "sub:b", "2"}, {"listen", "sub:b", ""}, {"listen", "sub:a", ""}},
         {"sub:b 2", "sub:a 1"}},
        {"other events without a listener are dropped",
         {{"emit", "log-tail-g", "1"}, {"listen", "log-tail-g", ""}, {"emit", "log-tail-g", "2"}},
         {"log-tail-g 2"}},
        {"a held event goes to the first listener only",
         {{"emit", "sub:1", "1"}, {"listen", "sub:1", ""}, {"listen", "sub:1", ""}},
         {"sub:1 1"}},
        {"a new document drops what was held",
         {{"emit", "sub:1", "1"}, {"clear", "", ""}, {"listen", "sub:1", ""}},
         {}},
        {"after the last unlisten a stream's events are held again",
         {{"listen", "sub:1", ""}, {"unlisten", "sub:1", ""}, {"emit", "sub:1", "1"}, {"listen", "sub:1", ""}},
         {"sub:1 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seen;
        // A new registry for each case, so nothing held in one case can leak into the next. The
        // callback stands for the page and notes what reaches it, in order.
        shell::EventRegistry events(
            [&](std::string_view e, const std::string& j) { seen.push_back(std::string(e) + " " + j); });
        // The id of the latest listen, which is what an unlisten step removes.
        std::uint64_t last = 0;
        for (const auto& step : c.steps) {
            std::string op = step.op;
            if (op == "emit") events.deliver(step.event, step.json);
            else if (op == "listen") last = events.listen(step.event);
            else if (op == "unlisten") EXPECT_TRUE(events.unlisten(step.event, last));
            else events.clear();
        }
        EXPECT_EQ(seen, c.delivered);
    }

    // The hold is bounded: the oldest held events give way.
    std::vector<std::string> seen;
    shell::EventRegistry events([&](std::string_view, const std::string& j) { seen.push_back(j); });
    // Emits the numbers from 0 to max_held_events + 1, two more than fit. 0 and 1 are pushed out,
    // so the first one delivered is "2".
    for (std::size_t i = 0; i < shell::EventRegistry::max_held_events + 2; ++i)
        events.deliver("sub:x", std::to_string(i));
    events.listen("sub:x");
    // Stops the test on a wrong size, so front() is not reached with an empty vector.
    ASSERT_EQ(seen.size(), shell::EventRegistry::max_held_events);
    EXPECT_EQ(seen.front(), "2");
}

TEST(ShellEventName, Table) {
    struct Case {
        const char* name;
        bool valid;
    };
    // Letters outside ASCII pass, while an emoji and bytes that are not UTF-8 fail, so the name is
    // judged by characters and not by bytes. The empty name counts as valid.
    const Case cases[] = {
        {"", true},
        {"deep-link-pickup", true},
        {"deep-link-auth-callback", true},
        {"sub:abc-123", true},
        {"sub:abc-123:end", true},
        {"log-tail-gen_42", true},
        {"a/b", true},
        {"Événement", true},
        {"数据", true},
        {"with space", false},
        {"dot.name", false},
        {"semi;colon", false},
        {"quote'", false},
        {"new\nline", false},
        {"emoji\xF0\x9F\x98\x80", false},
        {"\xff\xfe", false},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::valid_event_name(c.name), c.valid) << c.name;
}

}  // namespace

namespace {

// Records what the toolkit would be asked to show and answers like a user who picks a file.
class FakeDialogs : public shell::Dialogs {
public:
    void file(const shell::FileDialogOptions& o, std::shared_ptr<shell::Reply> reply) override {
        files.push_back(o);
        // Answers before returning, without a user or an event loop. Both branches are spelled as
        // Json because the conditional operator needs one common type.
        reply->resolve(o.multiple ? Json::array({"/tmp/a.pem", "/tmp/b.pem"}) : Json("/tmp/a.pem"));
    }
    void message(const shell::MessageDialogOptions& o, std::shared_ptr<shell::Reply> reply) override {
        messages.push_back(o);
        // Stands for a user who agrees: true for any set of buttons other than "ok", which has
        // nothing to agree to and gives false.
        reply->resolve(o.buttons != "ok");
    }
    std::vector<shell::FileDialogOptions> files;
    std::vector<shell::MessageDialogOptions> messages;
};

TEST(ShellDialogs, ArgumentsReachTheToolkitOrAreRefused) {
    testing_support::HeadlessShell app;
    shell::AssetTable table;
    auto context = config::build_app_context(table);
    shell::EventRegistry events;
    FakeDialogs dialogs;
    // No command dispatcher is passed, as the calls in this test are all dialog calls that the
    // services handle themselves.
    shell::Services services(app, context, events, &dialogs, nullptr);
    auto call = [&](const std::string& cmd, Json args) {
        auto resolver = std::make_shared<FutureResolver>();
        auto fut = resolver->promise.get_future();
        services.invoke({"main", true}, shell::Invoke{cmd, std::move(args), std::make_shared<shell::Reply>(resolver)});
        return fut.get();
    };

    struct Case {
        const char* cmd;
        Json args;
        bool ok;
        Json value;
        const char* error;
    };
    // The refused cases are wrong in one argument each, and their errors name it. A message
    // without buttons is expected to give false, which with FakeDialogs means that the buttons
    // defaulted to "ok". The null values of refused cases are not compared.
    const Case cases[] = {
        {"plugin:dialog|open", Json::object(), true, "/tmp/a.pem", ""},
        {"plugin:dialog|open",
         {{"multiple", true}, {"filters", Json::array({{{"name", "Certificates"}, {"extensions", {"pem", "crt"}}}})}},
         true,
         Json::array({"/tmp/a.pem", "/tmp/b.pem"}),
         ""},
        {"plugin:dialog|save", {{"defaultPath", "/tmp/out.yaml"}, {"multiple", true}}, true, "/tmp/a.pem", ""},
        {"plugin:dialog|open",
         {{"filters", "pem"}},
         false,
         nullptr,
         "invalid args `filters` for command `plugin:dialog|open`: invalid type: string \"pem\", expected a sequence"},
        {"plugin:dialog|open",
         {{"filters", Json::array({{{"name", "x"}}})}},
         false,
         nullptr,
         "invalid args `filters` for command `plugin:dialog|open`: each filter needs a name and a list of extensions"},
        {"plugin:dialog|message", {{"message", "Delete?"}, {"buttons", "yesNo"}, {"kind", "warning"}}, true, true, ""},
        {"plugin:dialog|message", {{"message", "Done"}}, true, false, ""},
        {"plugin:dialog|message", Json::object(), false, nullptr,
         "invalid args `message` for command `plugin:dialog|message`: command plugin:dialog|message missing required "
         "key message"},
        {"plugin:dialog|message",
         {{"message", "x"}, {"kind", "fatal"}},
         false,
         nullptr,
         "invalid args `kind` for command `plugin:dialog|message`: expected \"info\", \"warning\" or \"error\""},
    };
    for (const auto& c : cases) {
        Answer a = call(c.cmd, c.args);
        EXPECT_EQ(a.ok, c.ok) << c.cmd << " " << c.args.dump() << ": " << a.error;
        if (c.ok) EXPECT_EQ(a.value, c.value) << c.args.dump();
        else EXPECT_EQ(a.error, c.error) << c.args.dump();
    }
    // Nine calls were made: three file dialogs and two messages got through, and the four with bad
    // arguments were stopped before the toolkit. The indexes below follow the order of the
    // accepted calls.
    ASSERT_EQ(dialogs.files.size(), 3u);
    EXPECT_TRUE(dialogs.files[1].multiple);
    ASSERT_EQ(dialogs.files[1].filters.size(), 1u);
    EXPECT_EQ(dialogs.files[1].filters[0].extensions, (std::vector<std::string>{"pem", "crt"}));
    EXPECT_TRUE(dialogs.files[2].save);
    EXPECT_FALSE(dialogs.files[2].multiple);  // a save dialog names one file
    EXPECT_EQ(dialogs.files[2].default_path, "/tmp/out.yaml");
    ASSERT_EQ(dialogs.messages.size(), 2u);
    EXPECT_EQ(dialogs.messages[0].kind, "warning");
}

}  // namespace
