#pragma once
// Hands a URL, intact and as one argument, to the system's default handler; never waits for it.
// CORVANE_OPENER names another program to receive the URL as its only argument (tests use it).
#include <expected>
#include <string>

namespace platform {

std::expected<void, std::string> open_url(const std::string& url);

}  // namespace platform
