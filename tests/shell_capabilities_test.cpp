// The page's grants for the shell's own services.
#include "config/app_config.hpp"
#include "config/capabilities.hpp"
#include "config/identity.hpp"
#include "json/json.hpp"
#include "shell/grants.hpp"

#include <gtest/gtest.h>

namespace {

// The origin of a call the page may make: window "main", with local content. Refused cases below
// change one of the two fields, so each is shown to matter by itself.
const shell::CallOrigin main_local{"main", true};

// Pins the shape of the resolved grants. The 105 records exceed the 100 keys by five, and the
// three keys checked by name account for them: three extra for message, one for open, one for
// fetch. A new grant has to be counted here too.
TEST(ShellCapabilities, ResolvesToTheGrantedTable) {
    auto a = config::page_authority();
    std::size_t records = 0;
    // One key can hold several grant records, so records are summed per list, while the map's size
    // counts distinct commands.
    for (const auto& [key, list] : a.allowed) records += list.size();
    EXPECT_EQ(a.allowed.size(), 100u);
    EXPECT_EQ(records, 105u);
    EXPECT_EQ(a.allowed.at("plugin:dialog|message").size(), 4u);
    EXPECT_EQ(a.allowed.at("plugin:dialog|open").size(), 2u);
    EXPECT_EQ(a.allowed.at("plugin:http|fetch").size(), 2u);
    EXPECT_TRUE(a.denied.empty());
    // This must stop the test on failure, because the next line's at(1) would throw if scope 1
    // were absent.
    ASSERT_EQ(a.scopes.count(1), 1u);
    EXPECT_EQ(a.scopes.at(1).allow, (std::vector<std::string>{"http://**", "https://**"}));
}

// Walks near misses around the granted calls: a command outside the set, remote content, another
// window, a longer window name, a changed letter case, a trailing space and a missing "plugin:"
// prefix. Keys and window names therefore have to match exactly.
TEST(ShellCapabilities, CheckAdmitsOnlyGrantedCallsFromTheMainPage) {
    struct Case {
        const char* key;
        shell::CallOrigin origin;
        bool admitted;
    };
    const Case cases[] = {
        {"plugin:event|listen", main_local, true},
        {"plugin:event|unlisten", main_local, true},
        {"plugin:event|emit", main_local, true},
        {"plugin:dialog|open", main_local, true},
        {"plugin:dialog|save", main_local, true},
        {"plugin:dialog|message", main_local, true},
        {"plugin:http|fetch", main_local, true},
        {"plugin:http|fetch_send", main_local, true},
        {"plugin:updater|check", main_local, true},
        {"plugin:updater|download_and_install", main_local, true},
        {"plugin:window|title", main_local, true},
        {"plugin:window|set_title", main_local, false},  // beyond the read-only default set
        {"plugin:deep-link|get_current", main_local, false},
        {"plugin:log|log", main_local, false},
        {"plugin:app|version", main_local, true},
        {"plugin:app|set_app_theme", main_local, false},
        {"plugin:event|listen", {"main", false}, false},  // remote content
        {"plugin:event|listen", {"other", true}, false},  // another window
        {"plugin:event|listen", {"mainx", true}, false},
        {"plugin:Event|listen", main_local, false},
        {"plugin:event|listen ", main_local, false},
        {"event|listen", main_local, false},
    };
    auto a = config::page_authority();
    for (const auto& c : cases) {
        // The check returns the refusal text, so an empty optional means the call is admitted.
        auto refusal = shell::check_service_command(a, c.key, c.origin);
        EXPECT_EQ(!refusal.has_value(), c.admitted) << c.key << " from " << c.origin.window;
        if (refusal) {
            // The text quotes the key as it was given, trailing space included, and is the same
            // whether the command or the origin was at fault.
            EXPECT_EQ(*refusal, std::string("Command ") + c.key + " not allowed by ACL");
        }
    }
}

// Admission and scope are separate results. Fetch has two records, yet its scope lists each
// pattern once; fetch_send is admitted too but leaves the scope empty, so being admitted does not
// imply a URL scope.
TEST(ShellCapabilities, FetchGetsTheUrlScopeOfItsRecords) {
    auto a = config::page_authority();
    config::UrlScope scope;
    ASSERT_FALSE(shell::check_service_command(a, "plugin:http|fetch", main_local, &scope));
    EXPECT_EQ(scope.allow, (std::vector<std::string>{"http://**", "https://**"}));
    // A fresh scope, so patterns from the fetch call cannot show up in this result.
    config::UrlScope other;
    ASSERT_FALSE(shell::check_service_command(a, "plugin:http|fetch_send", main_local, &other));
    EXPECT_TRUE(other.allow.empty());
}

TEST(ShellCapabilities, DeniedRecordsWin) {
    auto a = config::page_authority();
    // The grant for emit stays in the allowed map, so the key is now in both and the denial has to
    // win. Listen, which has no denial, must stay admitted.
    a.denied["plugin:event|emit"].push_back(config::GrantRecord{true, {"main"}, std::nullopt});
    EXPECT_TRUE(shell::check_service_command(a, "plugin:event|emit", main_local));
    EXPECT_FALSE(shell::check_service_command(a, "plugin:event|listen", main_local));
}

TEST(ShellCapabilities, GlobPatterns) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"http://**", "http://127.0.0.1:8080/graphql", true},
        {"http://**", "http://example.com", true},
        {"https://**", "https://a.b/c/d?e=f#g", true},
        {"http://**", "https://example.com", false},
        {"https://**", "file:///etc/passwd", false},
        {"http://**", "HTTP://example.com", false},
        {"main", "main", true},
        {"main", "main2", false},
        {"ma*", "main", true},
        {"http://*/x", "http://host/x", true},
        {"http://*/x", "http://host/y/x", false},
        {"http://**/x", "http://host/y/x", true},
        {"**", "", true},
        {"*", "", true},
        {"a?c", "abc", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(ShellConfig, IdentityWindowAndPolicy) {
    auto c = config::app_config();
    EXPECT_EQ(c.product_title, "Corvane Pelmora");
    EXPECT_EQ(c.version, config::app_version);
    EXPECT_EQ(c.identifier, config::app_identifier);
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.url, "index.html");
    EXPECT_EQ(c.window.title, "Corvane Pelmora");
    EXPECT_EQ(std::make_pair(c.window.width, c.window.height), std::make_pair(1280, 800));
    EXPECT_EQ(std::make_pair(c.window.min_width, c.window.min_height), std::make_pair(800, 600));
    // The policy is compared as one joined string, so the order of directives and the spacing
    // between them count.
    EXPECT_EQ(c.csp,
              "default-src 'self' corvane-app: asset: ipc:; style-src 'self' 'unsafe-inline'; "
              "script-src 'self' 'unsafe-eval'; img-src 'self' asset: data:; "
              "connect-src 'self' ipc: http://127.0.0.1:* blob:; frame-src 'self' http://127.0.0.1:* http: https:");
    EXPECT_EQ(c.services["deep-link"]["desktop"]["schemes"], Json::array({"corvane"}));
    // Only the scheme and the end of the path are pinned; the host between them may change without
    // touching this test.
    const std::string feed = c.services["updater"]["endpoints"][0].get<std::string>();
    EXPECT_TRUE(feed.starts_with("https://"));
    EXPECT_TRUE(feed.ends_with("/desktop-updates/latest.json"));
    EXPECT_EQ(c.services["updater"]["pubkey"].get<std::string>().size(), 152u);
    EXPECT_TRUE(c.terms_url.starts_with("https://") && c.terms_url.ends_with("/terms"));
}

// Exactly three numbers are required. A suffix after a hyphen is accepted and left out of the
// result, so "10.20.30-rc.1" gives 10, 20, 30, while "1.2.3junk" throws.
TEST(ShellConfig, SemverParsing) {
    struct Case {
        const char* text;
        bool ok;
        std::array<int, 3> v;
    };
    const Case cases[] = {{"0.1.1", true, {0, 1, 1}},
                          {"10.20.30-rc.1", true, {10, 20, 30}},
                          {"1.2", false, {}},
                          {"1.2.x", false, {}},
                          {"", false, {}},
                          {"1.2.3junk", false, {}}};
    for (const auto& c : cases) {
        if (c.ok) EXPECT_EQ(config::parse_semver(c.text), c.v) << c.text;
        else EXPECT_THROW(config::parse_semver(c.text), std::runtime_error) << c.text;
    }
}

}  // namespace
