/*
 * Runs tables of calls in order on one shell and compares each answer, either the request line it
 * carries or its rejection text. A failed ASSERT returns from the function, so the remaining cases
 * are skipped, while a failed EXPECT lets the loop go on.
 */
#include "support/frame_cases.hpp"

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

void expect_request_frames(HeadlessShell& shell, std::span<const FrameCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        auto answer = shell.call(c.command, Json::parse(c.args));
        ASSERT_TRUE(answer.has_value()) << "no handler";
        ASSERT_TRUE(answer->ok) << answer->error;
        const std::string line = answer->value.at("line").get<std::string>();
        // The id is fresh for every call; everything after it is fixed.
        const std::string tail =
            std::string(R"(","kind":"request","cmd":")") + c.method + R"(","payload":)" + c.payload + "}";
        ASSERT_EQ(line.rfind(R"({"id":"req-)", 0), 0u) << line;
        // The search finds the quote that closes the id, so for an id "req-7" the compared part
        // starts right after the 7 and the changing id stays out of the comparison.
        const auto at = line.find(R"(","kind")");
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_EQ(line.substr(at), tail);
    }
}

void expect_rejections(HeadlessShell& shell, std::span<const RejectCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        auto answer = shell.call(c.command, Json::parse(c.args));
        ASSERT_TRUE(answer.has_value()) << "no handler";
        EXPECT_FALSE(answer->ok) << answer->value.dump();
        EXPECT_EQ(answer->error, c.error);
    }
}

}  // namespace testing_support
