#pragma once
// The pending pickup: a pickup link may be handled before the page listens, so the latest payload
// waits here until the page takes it.
#include "deep_link/pickup.hpp"
#include "json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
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

// Refused links, kept for the page: one refused while the program starts comes before the page
// listens. The page takes them once it listens and after each refusal it hears of, so it can
// tell the event and the kept copy apart by number and a reload shows none again.
class RefusedLinks {
public:
    // The most kept while nobody takes them; the oldest go first.
    static constexpr std::size_t capacity = 16;
    // Numbers the refusal (member "id", from 1) and keeps it; returns the numbered refusal.
    Json add(Json refusal);
    // The kept refusals, oldest first, leaving none.
    Json take();

private:
    std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::deque<Json> kept_;
};

}  // namespace deep_link
