#pragma once
// Open streams between the page and the sidecar. Managed state `registry` of the stream commands;
// each running forwarder holds a further reference for its final removal.
#include "ipc/client.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace commands {

class StreamRegistry {
public:
    StreamRegistry() = default;

    // Each operation holds the lock for one map operation only, never across a send or a spawn.
    void insert(ipc::StreamHandle handle);
    std::optional<ipc::StreamHandle> find(const std::string& id) const;
    std::optional<ipc::StreamHandle> remove(const std::string& id);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, ipc::StreamHandle, std::less<>> streams_;
};

}  // namespace commands
