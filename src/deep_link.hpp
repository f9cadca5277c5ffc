#pragma once
// corvane:// links: parsing and dispatch. The shell's deep-link service calls on_deep_link_urls
// with every URL it receives (at launch, or handed over by a second process), after setup.
#include "json.hpp"
#include "shell/shell.hpp"

namespace deep_link {

// `urls`: a JSON array of URL texts. Each URL is handled by its own task on the shell's runtime.
void on_deep_link_urls(shell::AppHandle& app, const Json& urls);

}  // namespace deep_link
