#pragma once
// The pending pickup: a pickup link may be handled before the page listens, so the latest payload
// waits here until the page takes it.
#include "deep_link/pickup.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace deep_link {

class DeepLinkBuffer {
public:
    // Moves the held payload out, leaving the buffer empty.
    std::optional<PickupPayload> take();
    // Replaces the held payload, if any.
    void set(PickupPayload payload);

private:
    std::mutex mutex_;
    std::optional<PickupPayload> pending_;
};

// The command's value: the written payload, or "null" when nothing was pending.
std::string deep_link_consume_pending(DeepLinkBuffer& buffer);

}  // namespace deep_link
