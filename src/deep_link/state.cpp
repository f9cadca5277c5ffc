#include "deep_link/state.hpp"

namespace deep_link {

std::optional<PickupPayload> DeepLinkBuffer::take() {
    std::optional<PickupPayload> out;
    std::lock_guard lock(mutex_);
    out.swap(pending_);
    return out;
}

void DeepLinkBuffer::set(PickupPayload payload) {
    std::optional<PickupPayload> previous(std::move(payload));
    {
        std::lock_guard lock(mutex_);
        previous.swap(pending_);
    }
    // `previous` (the payload replaced) is freed outside the lock.
}

std::string deep_link_consume_pending(DeepLinkBuffer& buffer) {
    auto p = buffer.take();
    return p ? write_pickup_payload(*p) : std::string("null");
}

}  // namespace deep_link
