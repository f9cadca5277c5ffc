/*
 * Hands link results over through two mutex-guarded holders: a single slot where a newer payload
 * replaces the older one, and a bounded queue of refusals. Taking from either empties it, so a
 * held value is taken at most once.
 */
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

Json RefusedLinks::add(Json refusal) {
    std::lock_guard lock(mutex_);
    refusal["id"] = next_id_++;
    // With ids 1 to 16 waiting, number 17 pushes out number 1; ids go on counting and are not
    // reused.
    if (kept_.size() == capacity) kept_.pop_front();
    kept_.push_back(refusal);
    return refusal;
}

Json RefusedLinks::take() {
    std::deque<Json> kept;
    {
        std::lock_guard lock(mutex_);
        kept.swap(kept_);
    }
    Json out = Json::array();
    for (auto& r : kept) out.push_back(std::move(r));
    return out;
}

}  // namespace deep_link
