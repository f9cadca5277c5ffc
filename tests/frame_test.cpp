// The wire form of frames: writing, reading and cutting the sidecar's output into lines.
#include "ipc/frame.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using ipc::Frame;
using ipc::IpcError;

// Tests the ipc frame functions, mostly with tables whose rows pair an input with its expected
// outcome. Hand-built frames go through write_frame and are compared as text. Lines go through
// read_frame and are then written back, so the reading tests depend on the writer's fixed member
// order. Refused lines also go to unreadable_frame_id, and raw chunks pass through a LineSplitter
// by way of split, which puts lines and errors into one list of strings.
struct WriteCase {
    const char* name;
    Frame frame;
    const char* line;
};

// An unset payload is left out, while a payload that holds a JSON null is written as null. Null
// error details and a false end are left out as well. Object keys come out sorted at every depth,
// whatever order the input had.
TEST(FrameWrite, MembersInFixedOrderOnlyWhenSet) {
    const WriteCase cases[] = {
        {"request sorts its params",
         Frame{"req-1", "request", "m", Json::parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"c":null}})"), std::nullopt,
               false},
         R"({"id":"req-1","kind":"request","cmd":"m","payload":{"a":{"c":null,"z":[{"x":2,"y":1}]},"b":1}})"},
        {"client frame keeps a null item",
         Frame{"sub-1", "client_frame", std::nullopt, Json(nullptr), std::nullopt, false},
         R"({"id":"sub-1","kind":"client_frame","payload":null})"},
        {"client end has id and kind only",
         Frame{"sub-1", "client_end", std::nullopt, std::nullopt, std::nullopt, false},
         R"({"id":"sub-1","kind":"client_end"})"},
        {"error and end",
         Frame{"x", "response", std::nullopt, Json(1), IpcError{"c", Json::parse(R"({"z":1,"a":2})")}, true},
         R"({"id":"x","kind":"response","payload":1,"error":{"code":"c","details":{"a":2,"z":1}},"end":true})"},
        {"error without details", Frame{"x", "response", std::nullopt, std::nullopt, IpcError{"c", nullptr}, false},
         R"({"id":"x","kind":"response","error":{"code":"c"}})"},
        {"escapes and raw UTF-8", Frame{"a\"b", "k\n", "\xC3\xA9", Json("tab\there\x01"), std::nullopt, false},
         "{\"id\":\"a\\\"b\",\"kind\":\"k\\n\",\"cmd\":\"\xC3\xA9\",\"payload\":\"tab\\there\\u0001\"}"},
        {"numbers",
         Frame{"n", "request", std::nullopt, Json::parse("[18446744073709551615,-9223372036854775808,0.1,1e300,2.50]"),
               std::nullopt, false},
         R"({"id":"n","kind":"request","payload":[18446744073709551615,-9223372036854775808,0.1,1e+300,2.5]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto line = ipc::write_frame(c.frame);
        // A failed write has no line to dereference, so the assertion leaves the whole test; the
        // comparison below only records a mismatch and lets later rows run.
        ASSERT_TRUE(line) << line.error();
        EXPECT_EQ(*line, c.line);
    }
}

TEST(FrameWrite, InvalidUtf8CannotBeWritten) {
    // The byte 0xFF occurs in no UTF-8 text. Json stores it unchecked, so the problem appears only
    // on writing, and must come back as a failed result, not an exception.
    Frame f{"x", "request", "m", Json("\xFF"), std::nullopt, false};
    EXPECT_FALSE(ipc::write_frame(f));
}

struct ReadCase {
    const char* line;
    const char* written;     // the frame written back, or nullptr when the line is unreadable
    const char* error = "";  // expected failure text when it is exact
};

// Unknown members are skipped even when repeated, and a null payload, cmd or error reads as
// absent. A null payload therefore does not survive a round trip: the writer emits it and the
// reader drops it. A key repeated inside the payload keeps its last value, but a repeated id, end,
// code or details is refused, and spelling id with an escape does not hide the repeat.
TEST(FrameRead, Table) {
    const ReadCase cases[] = {
        {R"({"kind":"response","payload":{"b":1,"a":2},"id":"req-1"})",
         R"({"id":"req-1","kind":"response","payload":{"a":2,"b":1}})"},
        {R"({"id":"r","kind":"response","payload":null})", R"({"id":"r","kind":"response"})"},
        {R"({"id":"r","kind":"response"})", R"({"id":"r","kind":"response"})"},
        {R"({"id":"r","kind":"response","extra":{"deep":[1,{"x":[]}]},"more":[null]})",
         R"({"id":"r","kind":"response"})"},
        {R"({"id":"r","kind":"response","cmd":null,"error":null,"end":false})", R"({"id":"r","kind":"response"})"},
        {R"({"id":"r","kind":"response","error":{"code":"c","details":null,"other":1}})",
         R"({"id":"r","kind":"response","error":{"code":"c"}})"},
        {R"({"id":"r","kind":"s","end":true,"error":{"details":[1],"code":"c"}})",
         R"({"id":"r","kind":"s","error":{"code":"c","details":[1]},"end":true})"},
        {"  \t{\"id\":\"r\",\"kind\":\"k\"} \t \r", R"({"id":"r","kind":"k"})"},
        {R"({"id":"r","kind":"k","payload":{"a":1,"a":2}})", R"({"id":"r","kind":"k","payload":{"a":2}})"},
        {R"({"id":"r","kind":"k","x":1,"x":2})", R"({"id":"r","kind":"k"})"},
        {R"({"id":"sidecar-ready","kind":"event","payload":{"proxy_port":1,"pid":2}})",
         R"({"id":"sidecar-ready","kind":"event","payload":{"pid":2,"proxy_port":1}})"},
        // unreadable
        {R"({"id":"a","id":"b","kind":"k"})", nullptr, "duplicate field `id`"},
        {R"({"\u0069d":"a","id":"b","kind":"k"})", nullptr, "duplicate field `id`"},
        {R"({"id":"a","kind":"k","end":true,"end":true})", nullptr, "duplicate field `end`"},
        {R"({"id":"a","kind":"k","error":{"code":"a","code":"b"}})", nullptr, "duplicate field `code`"},
        {R"({"id":"a","kind":"k","error":{"code":"a","details":1,"details":2}})", nullptr, "duplicate field `details`"},
        {R"({"kind":"k"})", nullptr, "missing field `id`"},
        {R"({"id":"sidecar-ready","payload":{"proxy_port":1}})", nullptr, "missing field `kind`"},
        {R"({"id":"a","kind":"k","error":{"details":1}})", nullptr, "missing field `code`"},
        {R"({"id":"a","kind":"k","end":null})", nullptr, "invalid type: null, expected a boolean"},
        {R"({"id":1,"kind":"k"})", nullptr, "invalid type: integer `1`, expected a string"},
        {R"({"id":"a","kind":null})", nullptr, "invalid type: null, expected a string"},
        {R"({"id":"a","kind":"k","cmd":5})", nullptr},
        {R"({"id":"a","kind":"k","error":"boom"})", nullptr},
        {R"({"id":"a","kind":"k","error":{"code":7}})", nullptr},
        {R"({"id":"a","kind":"k","end":"true"})", nullptr},
        {R"({"id":"a","kind":"k"}{"id":"b","kind":"k"})", nullptr},
        {R"({"id":"a","kind":"k"} x)", nullptr},
        {R"({"id":"a","kind":"k","x":[1,})", nullptr},
        {R"({"id":"a","kind":"k","x":tru})", nullptr},
        {R"(["id","kind"])", nullptr},
        {R"("frame")", nullptr},
        {"null", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto f = ipc::read_frame(c.line);
        if (!c.written) {
            ASSERT_FALSE(f);
            if (c.error[0] != 0) {
                EXPECT_EQ(f.error(), c.error);
            }
            continue;
        }
        ASSERT_TRUE(f) << f.error();
        EXPECT_EQ(ipc::write_frame(*f).value(), c.written);
    }
}

// Builds a line with the given total nesting: a depth of 3 gives the payload [[]]. The depth must
// be at least 2, since 1 leaves the payload without a value and the line fails as broken JSON.
std::string nested(int depth) {
    // The frame object is the first level; the payload adds depth - 1 arrays.
    std::string s = R"({"id":"a","kind":"k","payload":)";
    s += std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    return s;
}

TEST(FrameRead, NestingLimitCountsTheFrameObject) {
    EXPECT_TRUE(ipc::read_frame(nested(127)));
    EXPECT_FALSE(ipc::read_frame(nested(128)));
    std::string in_unknown = R"({"id":"a","kind":"k","x":)";
    // These 127 objects sit inside the frame object, which makes 128 levels, one past the limit.
    for (int i = 0; i < 127; ++i) in_unknown += R"({"y":)";
    // One brace closes each object from the loop and the last closes the frame. With unbalanced
    // braces the line would be refused for its syntax and prove nothing about depth.
    in_unknown += "1" + std::string(127, '}') + "}";
    EXPECT_FALSE(ipc::read_frame(in_unknown)) << "unknown members count too";
}

// Integers stay exact from the lowest signed to the highest unsigned 64-bit value. One past the
// top, 18446744073709551616 turns into a floating-point number and loses digits. 5.0 and 1e2
// remain floating-point, so they are written as 5.0 and 100.0.
TEST(FrameRead, NumbersKeepTheirForm) {
    auto f = ipc::read_frame(
        R"({"id":"a","kind":"k","payload":[18446744073709551615,-9223372036854775808,18446744073709551616,5.0,1e2]})");
    ASSERT_TRUE(f);
    const Json& p = *f->payload;
    EXPECT_EQ(p[0].get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_EQ(p[1].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(p[2].is_number_float());
    EXPECT_TRUE(p[3].is_number_float());
    EXPECT_EQ(
        ipc::write_frame(*f).value(),
        R"({"id":"a","kind":"k","payload":[18446744073709551615,-9223372036854775808,1.8446744073709552e+19,5.0,100.0]})");
}

// Feeds the chunks and collects every line or error until more input is needed.
std::vector<std::string> split(ipc::LineSplitter& s, const std::vector<std::string>& chunks, bool eof) {
    std::vector<std::string> out;
    // Starts false on each call, so a second call on a stopped splitter asks again and records the
    // repeated error.
    bool failed = false;
    auto drain = [&] {
        while (!failed) {
            auto l = s.next();
            // An empty result means that more input is needed; a line and an error both arrive as
            // a filled one.
            if (!l) return;
            out.push_back(*l ? **l : "ERR " + l->error());
            // A stopped splitter returns its error on each further call, so without this flag the
            // loop would never end.
            failed = !*l;
        }
    };
    for (const auto& c : chunks) {
        s.feed(c.data(), c.size());
        drain();
    }
    if (eof) {
        s.finish();
        drain();
    }
    return out;
}

struct SplitCase {
    const char* name;
    // Longest line in bytes, not counting its LF; 0 turns the limit off.
    std::size_t limit;
    std::vector<std::string> chunks;
    bool eof;
    std::vector<std::string> lines;
};

// The id is recovered when it is a string member of the frame object itself and stands before the
// fault, even if the line is cut off, as for req-4. Nothing is returned when it follows the too
// deep payload, is repeated, is not a string, or lies inside the payload.
TEST(FrameRead, AnUnreadableLineStillNamesItsRequest) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    struct Case {
        std::string line;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {R"({"id":"req-1","kind":"response","payload":)" + deep + "}", "req-1"},
        {R"({"kind":"response","id":"req-2","payload":)" + deep + "}", "req-2"},
        {R"({"id":"req-3","kind":"response","end":null})", "req-3"},
        {R"({"id":"req-4","kind":)", "req-4"},
        {R"({"payload":)" + deep + R"(,"id":"late"})", std::nullopt},
        {R"({"id":"a","id":"b","kind":"response","end":null})", std::nullopt},
        {R"({"id":5,"id":"b","kind":"response"})", std::nullopt},
        {R"({"id":7,"kind":"response"})", std::nullopt},
        {R"({"payload":{"id":"inner"},"kind":"response","end":null})", std::nullopt},
        {R"(["id","x"])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        EXPECT_FALSE(ipc::read_frame(c.line));
        EXPECT_EQ(ipc::unreadable_frame_id(c.line), c.id);
    }
}

// Only the CR directly before the LF is removed, so b\r\r\n leaves b\r. That CR still counts
// toward the limit: under a limit of 4, abcd\r\n has five bytes before its LF and fails. An
// overlong line fails without waiting for its LF. A character cut between chunks is accepted, and
// after an error no later line appears.
TEST(LineSplitter, Table) {
    const SplitCase cases[] = {
        {"lines across chunks", 16, {"ab", "c\nde", "f\n\n"}, false, {"abc", "def", ""}},
        {"CR before LF removed", 16, {"a\r\nb\r\r\n"}, false, {"a", "b\r"}},
        {"last line without LF", 16, {"a\nlast"}, true, {"a", "last"}},
        {"no partial line before eof", 16, {"a\npart"}, false, {"a"}},
        {"exactly the limit", 4, {"abcd\n"}, false, {"abcd"}},
        {"CR counts toward the limit", 4, {"abcd\r\n"}, false, {"ERR max line length exceeded"}},
        {"one byte more", 4, {"abcde\n", "ok\n"}, false, {"ERR max line length exceeded"}},
        {"too long before any LF", 4, {"abcde"}, false, {"ERR max line length exceeded"}},
        {"too long last line", 4, {"abcde"}, true, {"ERR max line length exceeded"}},
        {"invalid UTF-8", 16, {"ok\n\xFF\xFE\nnext\n"}, false, {"ok", "ERR Unable to decode input as UTF8"}},
        {"overlong encoding", 16, {"\xC0\xAF\n"}, false, {"ERR Unable to decode input as UTF8"}},
        {"surrogate", 16, {"\xED\xA0\x80\n"}, false, {"ERR Unable to decode input as UTF8"}},
        {"UTF-8 split across chunks", 16, {"\xC3", "\xA9\xF0\x9F", "\x98\x80\n"}, false, {"\xC3\xA9\xF0\x9F\x98\x80"}},
        {"unlimited", 0, {std::string(100, 'x') + "\n"}, false, {std::string(100, 'x')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Errors are permanent for a splitter, so each row needs its own.
        ipc::LineSplitter s(c.limit);
        EXPECT_EQ(split(s, c.chunks, c.eof), c.lines);
    }
}

TEST(LineSplitter, AnErrorStopsTheSplitterForGood) {
    ipc::LineSplitter s(4);
    EXPECT_EQ(split(s, {"abcdef\n"}, false), std::vector<std::string>{"ERR max line length exceeded"});
    EXPECT_EQ(split(s, {"ok\n"}, true), std::vector<std::string>{"ERR max line length exceeded"});
}

// A splitter made without a limit must use ipc::max_frame_line: exactly that many bytes before the
// LF pass, and one more byte fails.
TEST(LineSplitter, ProductLimitIsEightMebibytes) {
    std::string line(ipc::max_frame_line, 'a');
    ipc::LineSplitter ok;
    line += '\n';
    auto got = split(ok, {line}, false);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), ipc::max_frame_line);

    ipc::LineSplitter over;
    line.insert(0, "b");
    EXPECT_EQ(split(over, {line}, false), std::vector<std::string>{"ERR max line length exceeded"});
}

}  // namespace
