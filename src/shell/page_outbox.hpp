#pragma once
// Answers and events on their way to the page. Any thread adds items; the UI thread takes them
// in batches, one script evaluation per batch instead of one per item.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

class PageOutbox {
public:
    // How the page's channel tells the two apart in a batch.
    enum class Kind : char { reply = '0', event = '1' };
    // Text per batch: larger batches are split so that the page runs no single huge script.
    static constexpr std::size_t default_batch_bytes = 512 * 1024;

    // The document now shown; answers made for an earlier one are dropped.
    std::uint64_t document() const;
    // A new document: what waits for the old one is dropped.
    void new_document();

    // Adds one item, `json` being its JSON text (a reply object, or an event's [name, payload]).
    // Returns true when the caller must arrange a flush: the first item since the last batch
    // emptied the queue. Items for another document than the current one are dropped.
    bool push(std::uint64_t document, Kind kind, std::string_view json);
    // An event for the current document.
    bool push_event(std::string_view event, std::string_view payload_json);

    struct Batch {
        // A JavaScript array literal: kind, JSON text, kind, JSON text, ... in arrival order.
        std::string items;
        std::size_t count = 0;
        // Whether items remain for another batch (the flush stays armed).
        bool more = false;
    };
    // Takes items in arrival order up to about `max_bytes` of text, at least one. An empty
    // queue yields nothing and disarms the flush.
    std::optional<Batch> take(std::size_t max_bytes = default_batch_bytes);

private:
    // No document: the current one.
    bool add(std::optional<std::uint64_t> document, std::string item);

    mutable std::mutex mutex_;
    std::deque<std::string> queue_;  // each item written as `kind,"escaped text"`
    std::uint64_t document_ = 0;
    bool armed_ = false;
};

}  // namespace shell
