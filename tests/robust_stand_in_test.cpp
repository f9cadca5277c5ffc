// The real stand-in behind the program when one call is too large for a frame line: that call
// fails with its own code and every other call, and the sidecar's run, go on.
#include "support/stand_in.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using StandIn = testing_support::StandInSidecar;
using testing_support::TempDir;

TEST(StandInLargeCalls, ATenMegabyteCallFailsAloneAndCostsNoRestart) {
    TempDir data("large-calls");
    StandIn s(data.path);
    ASSERT_TRUE(s.ready());
    const Json pid = s.ok("status_snapshot")["pid"];
    const std::string big(10'000'000, 'x');

    struct Case {
        const char* cmd;
        Json args;
        std::string error;  // the start of the rejection
    };
    const Case cases[] = {
        // Written to the sidecar (nothing limits what the program writes); its echo is refused there.
        {"ping", {{"message", big}}, "sidecar returned error: sidecar.answer_too_large"},
        // A forwarding command refuses arguments no line can carry before anything is sent.
        {"drafts_save",
         {{"payload", {{"draft_id", "big"}, {"state", big}}}},
         "the arguments of command drafts_save are larger than a frame can carry"},
    };
    for (const auto& c : cases) {
        auto a = s.call(c.cmd, c.args);
        EXPECT_FALSE(a.ok) << c.cmd;
        EXPECT_TRUE(a.error.starts_with(c.error)) << c.cmd << ": " << a.error.substr(0, 300);
        // The next call is answered at once by the same run.
        EXPECT_EQ(s.ok("ping", {{"message", "after"}}), "{\"message\":\"after\"}") << c.cmd;
    }
    EXPECT_EQ(s.ok("status_snapshot")["pid"], pid) << "the sidecar was restarted";
}

}  // namespace
