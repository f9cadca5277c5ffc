#pragma once
// Open streams between the page and the sidecar. Managed state `registry` of the stream commands.

namespace commands {

class StreamRegistry {
public:
    StreamRegistry() = default;
};

}  // namespace commands
