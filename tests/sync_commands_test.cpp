// The commands answered at once on the UI thread: open_external_url, app_quit, qr_svg,
// deep_link_consume_pending and deep_link_consume_refused, through the real command table.
#include "app/qr_svg.hpp"
#include "deep_link/state.hpp"
#include "support/headless_shell.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

namespace {

using testing_support::HeadlessShell;
namespace fs = std::filesystem;

// ---- open_external_url ---------------------------------------------------------------------------

// Points CORVANE_OPENER at the recording fixture, which reports its arguments through a FIFO.
class OpenExternalUrl : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side apart. Tests within one
        // process share the name, so each relies on the TearDown before it.
        dir_ = fs::temp_directory_path() / fmt::format("corvane-opener-{}", ::getpid());
        fs::create_directories(dir_);
        const fs::path opener = dir_ / "record_opener.sh";
        fs::copy_file(fs::path(CORVANE_FIXTURES_DIR) / "record_opener.sh", opener,
                      fs::copy_options::overwrite_existing);
        // The copy has to be executable, since it is started as a program.
        fs::permissions(opener, fs::perms::owner_all);
        fifo_ = dir_ / "out";
        // mkfifo fails if the path already exists, so a FIFO left over in the folder ends the
        // setup here.
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        ::setenv("CORVANE_OPENER", opener.c_str(), 1);
        ::setenv("OPENER_OUT", fifo_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("CORVANE_OPENER");
        ::unsetenv("OPENER_OUT");
        // Removes the FIFO with the folder, which lets the next SetUp create it again.
        fs::remove_all(dir_);
    }

    // Opens the URL and returns what the handler received ("<argc>\n<first argument>").
    std::string open_and_receive(const std::string& url) {
        // The read end is opened before the command runs, because opening a FIFO for writing
        // blocks until there is a reader. O_NONBLOCK lets this open return although no writer
        // exists yet.
        const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        auto answer = shell_.call("open_external_url", {{"url", url}});
        EXPECT_TRUE(answer && answer->ok) << url << ": " << (answer ? answer->error : "not taken");
        EXPECT_EQ(answer->value, nullptr);
        std::string got;
        char buf[4096];
        // The message may come in pieces, so reading goes on until read() returns 0, which means
        // that the writer has closed its end. Before any writer has opened the FIFO, poll() just
        // waits on Linux.
        while (true) {
            pollfd p{fd, POLLIN, 0};
            // A guard against a handler that never starts, not a measure of speed.
            if (::poll(&p, 1, 20000) <= 0) break;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return got;
    }

    HeadlessShell shell_;
    fs::path dir_;
    fs::path fifo_;
};

TEST_F(OpenExternalUrl, WebUrlsReachTheHandlerIntactAsOneArgument) {
    const std::string urls[] = {
        "https://",
        "http://example.com/",
        "https://example.com/a b?x=1&y=2|z^w%20%zz\"q\"'r'",
        "https://example.com/$(touch /tmp/corvane-pwned)`id`;rm -rf x & echo >y",
        "http://example.com/\xC3\xA9t\xC3\xA9  two  blanks ",
    };
    // The handler reports its argument count first, so a URL split at a blank would give a number
    // other than 1.
    for (const auto& url : urls) EXPECT_EQ(open_and_receive(url), "1\n" + url);
    // This file would exist if a shell had expanded the command substitution in the fourth URL.
    EXPECT_FALSE(fs::exists("/tmp/corvane-pwned"));
}

// The scheme test is exact: upper case, a leading blank or a missing slash is enough for a
// refusal. The message ends with the URL as given, so for the empty string it stops after "URL: ".
TEST_F(OpenExternalUrl, OtherSchemesAreRefused) {
    const std::string urls[] = {
        "HTTPS://example.com", "Http://example.com", "mailto:a@example.com", " https://example.com", "http:/", "",
        "file:///etc/passwd",  "javascript:alert(1)"};
    for (const auto& url : urls) {
        auto answer = shell_.call("open_external_url", {{"url", url}});
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->error, "refusing to open non-http(s) URL: " + url);
    }
}

// Replaces the opener from SetUp with a path that does not exist, so that starting it fails. The
// test checks the start of the message and the system's error text, and leaves the part between
// them open.
TEST_F(OpenExternalUrl, HandlerThatCannotStartIsReported) {
    ::setenv("CORVANE_OPENER", (dir_ / "missing-opener").c_str(), 1);
    auto answer = shell_.call("open_external_url", {{"url", "https://example.com"}});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_TRUE(answer->error.starts_with("failed to start ")) << answer->error;
    EXPECT_NE(answer->error.find("No such file or directory"), std::string::npos) << answer->error;
}

// ---- arguments of the synchronous commands -------------------------------------------------------

TEST(SyncCommandArgs, UrlIsARequiredString) {
    struct Case {
        std::string cmd;
        Json args;
        std::string error;
    };
    // A missing key and a key holding null are told apart: the first is reported as missing, the
    // second as a value of the wrong type.
    const Case cases[] = {
        {"open_external_url", Json::object(),
         "invalid args `url` for command `open_external_url`: command open_external_url missing required key url"},
        {"qr_svg", Json::object(), "invalid args `url` for command `qr_svg`: command qr_svg missing required key url"},
        {"qr_svg",
         {{"url", 5}},
         "invalid args `url` for command `qr_svg`: invalid type: integer `5`, expected a string"},
        {"open_external_url",
         {{"url", nullptr}},
         "invalid args `url` for command `open_external_url`: invalid type: null, expected a string"},
    };
    HeadlessShell shell;
    for (const auto& c : cases) {
        auto answer = shell.call(c.cmd, c.args);
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->error, c.error);
    }
}

TEST(AppQuit, AsksTheShellToExitWithZero) {
    HeadlessShell shell;
    auto answer = shell.call("app_quit");
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value, nullptr);
    // The headless shell records the requested exit code instead of ending the test process.
    EXPECT_EQ(shell.exit_code(), 0);
}

// ---- qr_svg --------------------------------------------------------------------------------------

struct QrShape {
    // Side of the whole image in pixels, quiet zone included.
    int px = 0;
    int u = 0;
    std::vector<std::array<int, 6>> squares;  // x, y, h, v, H, V of each sub-path
};

// Reads the document back, insisting on the exact form around the path data.
QrShape read_svg(const std::string& svg) {
    // Matches everything up to the opening quote of the path data. The groups capture the six size
    // numbers, and being static the pattern is compiled once.
    static const std::regex head(
        R"re(<\?xml version="1.0" standalone="yes"\?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)" shape-rendering="crispEdges"><rect x="0" y="0" width="(\d+)" height="(\d+)" fill="#fff"/><path fill="#000" d=")re");
    QrShape shape;
    const std::size_t d_start = svg.find(" d=\"");
    const std::string tail = R"("/></svg>)";
    std::smatch m;
    // The 4 is the length of the searched text (blank, d, equals sign, quote), so the prefix ends
    // where the pattern does. Without that text the whole input is tried, which cannot match.
    const std::string prefix = d_start == std::string::npos ? svg : svg.substr(0, d_start + 4);
    if (!std::regex_match(prefix, m, head) || !svg.ends_with(tail)) {
        ADD_FAILURE() << "not the expected SVG form: " << svg.substr(0, 400);
        return shape;
    }
    shape.px = std::stoi(m[1]);
    // Groups 2 to 6 are the height, the two viewBox extents and the background's width and height;
    // in a square image they all equal the width.
    for (int i = 2; i <= 6; ++i) EXPECT_EQ(std::stoi(m[i]), shape.px);
    // The path data, read by hand (it is long): M{x} {y}h{u}v{u}H{x}V{y} repeated.
    const std::string d = svg.substr(d_start + 4, svg.size() - tail.size() - d_start - 4);
    std::size_t pos = 0;
    // Checks one lead character, then reads the integer after it and moves pos past both. Taking
    // at most 12 characters avoids copying the rest of the data for each number; stoi stops at the
    // next letter by itself.
    auto number = [&](char lead) {
        EXPECT_EQ(d[pos], lead) << "at " << pos;
        ++pos;
        std::size_t used = 0;
        const int n = std::stoi(d.substr(pos, 12), &used);
        pos += used;
        return n;
    };
    // Each round reads one square. For example, "M36 36h9v9H36V36" becomes {36, 36, 9, 9, 36, 36}.
    while (pos < d.size()) {
        std::array<int, 6> sq{};
        const char leads[] = {'M', ' ', 'h', 'v', 'H', 'V'};
        for (int i = 0; i < 6 && pos < d.size(); ++i) sq[i] = number(leads[i]);
        shape.squares.push_back(sq);
        // One mismatch would put all later reads out of step, so reading stops there. The check
        // covers the whole running test, so an earlier failed expectation also ends the loop after
        // one square.
        if (::testing::Test::HasFailure()) break;
    }
    return shape;
}

TEST(QrSvg, SizesFollowTheVersion) {
    struct Case {
        std::string text;
        int version;
        // Expected side: the symbol's 17 + 4 * version modules plus 8 for the quiet zone, times u.
        // Version 1 gives (21 + 8) * 9 = 261, version 40 gives (177 + 8) * 2 = 370.
        int px;
        // Pixels per module.
        int u;
    };
    const Case cases[] = {
        {"abc", 1, 261, 9},
        {std::string(40, 'a'), 3, 259, 7},     // byte mode: 26 fit version 2, 42 version 3
        {std::string(200, 'a'), 10, 260, 4},   // 180 fit version 9, 213 version 10
        {std::string(2331, 'a'), 40, 370, 2},  // the most bytes version 40 holds at level M
        {"\xC3\xA9t\xC3\xA9", 1, 261, 9},
    };
    for (const auto& c : cases) {
        auto svg = app::qr_svg(c.text);
        ASSERT_TRUE(svg) << svg.error();
        EXPECT_TRUE(svg->starts_with(R"(<?xml version="1.0" standalone="yes"?>)"));
        EXPECT_TRUE(svg->ends_with(R"("/></svg>)"));
        EXPECT_EQ(svg->find('\n'), std::string::npos);
        const QrShape shape = read_svg(*svg);
        EXPECT_EQ(shape.px, c.px) << c.text.size();
        // Modules along one side of the symbol without the quiet zone: 21 for version 1, 57 for
        // version 10.
        const int w = 17 + 4 * c.version;
        ASSERT_FALSE(shape.squares.empty());
        // The top-left finder pattern's corner is the first dark module, shifted by the quiet zone.
        EXPECT_EQ(shape.squares.front(), (std::array<int, 6>{4 * c.u, 4 * c.u, c.u, c.u, 4 * c.u, 4 * c.u}));
        for (const auto& s : shape.squares) {
            EXPECT_EQ(s[0] % c.u, 0);
            EXPECT_EQ(s[1] % c.u, 0);
            EXPECT_EQ(s[2], c.u);
            EXPECT_EQ(s[3], c.u);
            // The closing H and V lead back to the square's own corner, so they repeat its x and
            // y.
            EXPECT_EQ(s[4], s[0]);
            EXPECT_EQ(s[5], s[1]);
            // Inside the symbol, never in the quiet zone.
            EXPECT_GE(s[0], 4 * c.u);
            // The upper bound is exclusive. For version 1 with u = 9 it is 25 * 9 = 225, so the
            // last column starts at 216.
            EXPECT_LT(s[0], (4 + w) * c.u);
            EXPECT_GE(s[1], 4 * c.u);
            EXPECT_LT(s[1], (4 + w) * c.u);
        }
        // Row by row, left to right.
        EXPECT_TRUE(std::is_sorted(shape.squares.begin(), shape.squares.end(), [](const auto& a, const auto& b) {
            // Compares y first, and x only within the same row.
            return a[1] != b[1] ? a[1] < b[1] : a[0] < b[0];
        }));
    }
}

// The command must give the same document as a direct call. The argument is named url, yet any
// text is accepted, the empty one included.
TEST(QrSvg, ThroughTheCommand) {
    HeadlessShell shell;
    const std::string texts[] = {"abc", "", "not-a-url://x"};
    for (const auto& t : texts) {
        auto answer = shell.call("qr_svg", {{"url", t}});
        ASSERT_TRUE(answer && answer->ok) << (answer ? answer->error : "not taken");
        EXPECT_EQ(answer->value, Json(*app::qr_svg(t)));
    }
    // One byte more than the 2331 that still fit in SizesFollowTheVersion, so this is the shortest
    // run of this letter to be refused.
    auto too_long = shell.call("qr_svg", {{"url", std::string(2332, 'a')}});
    ASSERT_TRUE(too_long);
    EXPECT_FALSE(too_long->ok);
    EXPECT_EQ(too_long->error, "data too long");
    // QR codes pack digits more tightly than other bytes, but this many exceed the largest version
    // as well.
    auto far_too_long = shell.call("qr_svg", {{"url", std::string(100000, '7')}});
    ASSERT_TRUE(far_too_long);
    EXPECT_EQ(far_too_long->error, "data too long");
}

TEST(QrSvg, TextAfterANulByteIsEncoded) {
    // The explicit length keeps the NUL and the "b"; built from the literal alone, the string
    // would end after "a". An encoder that stopped at the NUL would give the same image as "a".
    auto with_nul = app::qr_svg(std::string("a\0b", 3));
    ASSERT_TRUE(with_nul);
    EXPECT_NE(*with_nul, *app::qr_svg("a"));
}

// ---- deep_link_consume_pending -------------------------------------------------------------------

TEST(ConsumePending, TakesThePayloadOnce) {
    HeadlessShell shell;
    // Nothing is registered yet, so the command must answer with an error that names the missing
    // state.
    auto missing = shell.call("deep_link_consume_pending");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->ok);
    EXPECT_EQ(missing->error,
              "state not managed for field `buffer` on command `deep_link_consume_pending`. You must call `.manage()` "
              "before using this command");

    auto buffer = std::make_shared<deep_link::DeepLinkBuffer>();
    shell.states().manage(buffer);
    // A registered but empty buffer is not an error; the answer is null.
    EXPECT_EQ(shell.call("deep_link_consume_pending")->value, nullptr);
    deep_link::PickupPayload first{"g-1", "rest", "t", "/a.zip", "/p", std::nullopt};
    deep_link::PickupPayload second{"g-2", "grpc", "t2", "/b.zip", "/q", {{{"dbKind", "postgres"}}}};
    buffer->set(first);
    // The buffer holds one payload: the second set replaces the first, so g-2 is what comes back.
    buffer->set(second);
    auto got = shell.call("deep_link_consume_pending");
    ASSERT_TRUE(got && got->ok);
    EXPECT_EQ(got->value, Json::parse(deep_link::write_pickup_payload(second)));
    // The successful call above emptied the buffer.
    EXPECT_EQ(shell.call("deep_link_consume_pending")->value, nullptr);
}

TEST(ConsumeRefused, TakesTheKeptRefusalsOnce) {
    HeadlessShell shell;
    EXPECT_EQ(shell.call("deep_link_consume_refused")->error,
              "state not managed for field `refused` on command `deep_link_consume_refused`. You must call `.manage()` "
              "before using this command");
    auto kept = std::make_shared<deep_link::RefusedLinks>();
    shell.states().manage(kept);
    // With nothing kept the answer is an empty array, unlike the null of the pending payload.
    EXPECT_EQ(shell.call("deep_link_consume_refused")->value, Json::array());
    // add() returns a record, and the comparison below uses that rather than the object passed in.
    const Json first = kept->add(Json{{"url", "corvane://RUN"}, {"reason", "unknown command: RUN"}});
    const Json second =
        kept->add(Json{{"url", "corvane://run"}, {"reason", "missing required parameter: downloadUrl"}});
    auto got = shell.call("deep_link_consume_refused");
    ASSERT_TRUE(got && got->ok);
    // Both refusals come back in one answer, in the order in which they were added.
    EXPECT_EQ(got->value, Json::array({first, second}));
    EXPECT_EQ(shell.call("deep_link_consume_refused")->value, Json::array());
}

// The answer goes out as the record's own text, so its members keep their field order.
class TextResolver : public shell::Resolver {
public:
    // Each way of answering leaves a different mark: "value:" for a JSON value, "error:" for a
    // rejection, and no prefix for ready-made text.
    void resolve(Json value) override { text = "value:" + json_text(value); }
    void reject(std::string t) override { text = "error:" + t; }
    void resolve_text(std::string json) override { text = json; }
    std::string text;
};

TEST(ConsumePending, AnswersInFieldOrder) {
    HeadlessShell shell;
    auto buffer = std::make_shared<deep_link::DeepLinkBuffer>();
    shell.states().manage(buffer);
    deep_link::PickupPayload p{"g-1", "rest", "t", "/a.zip", "/p", {{{"dbKind", "postgres"}}}};
    buffer->set(p);
    auto resolver = std::make_shared<TextResolver>();
    // Dispatches with a resolver of its own, because the raw text is needed here and a parsed
    // value would not show the order of the members. The text is read right after the call, so the
    // command has to answer before dispatch returns.
    ASSERT_TRUE(app::dispatch_command(
        shell, shell::Invoke{"deep_link_consume_pending", Json::object(), std::make_shared<shell::Reply>(resolver)}));
    // The missing "value:" prefix also proves that the answer came through resolve_text.
    EXPECT_EQ(
        resolver->text,
        R"({"generation_id":"g-1","api_type":"rest","table_name":"t","artifact_path":"/a.zip","pickup_dir":"/p","db_hint":{"dbKind":"postgres"}})");
}

}  // namespace
