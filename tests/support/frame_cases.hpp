#pragma once
// Table checks for forwarding commands run against the recording sidecar (tests/fixtures/
// recording_sidecar.py answers every request with {"line": the raw request line}).
#include "support/headless_shell.hpp"

#include <span>

namespace testing_support {

struct FrameCase {
    const char* command;
    const char* args;  // the page's arguments as JSON text
    const char* method;
    const char* payload;  // the compact parameters the sidecar must receive, byte for byte
};

struct RejectCase {
    const char* command;
    const char* args;
    const char* error;  // the exact rejection text
};

// Each call must write {"id":"req-…","kind":"request","cmd":method,"payload":payload} exactly.
void expect_request_frames(HeadlessShell& shell, std::span<const FrameCase> cases);
// Each call must be refused with exactly its text.
void expect_rejections(HeadlessShell& shell, std::span<const RejectCase> cases);

}  // namespace testing_support
