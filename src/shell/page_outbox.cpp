#include "shell/page_outbox.hpp"

#include "json/json.hpp"

namespace shell {

namespace {

// The item as its kind and a JavaScript string literal, so that the page's channel can hand each
// text on as it stands. Escaped by the thread that adds it, not by the UI thread.
std::string encode(PageOutbox::Kind kind, std::string_view json) {
    std::string out(1, static_cast<char>(kind));
    out += ',';
    out += Json(std::string(json)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return out;
}

}  // namespace

std::uint64_t PageOutbox::document() const {
    std::lock_guard lock(mutex_);
    return document_;
}

void PageOutbox::new_document() {
    std::lock_guard lock(mutex_);
    ++document_;
    queue_.clear();
}

bool PageOutbox::push(std::uint64_t document, Kind kind, std::string_view json) {
    return add(document, encode(kind, json));
}

bool PageOutbox::push_event(std::string_view event, std::string_view payload_json) {
    std::string text = "[";
    text += Json(std::string(event)).dump(-1, ' ', false, Json::error_handler_t::replace);
    text += ',';
    text += payload_json;
    text += ']';
    return add(std::nullopt, encode(Kind::event, text));
}

bool PageOutbox::add(std::optional<std::uint64_t> document, std::string item) {
    std::lock_guard lock(mutex_);
    if (document && *document != document_) return false;
    queue_.push_back(std::move(item));
    return !std::exchange(armed_, true);
}

std::optional<PageOutbox::Batch> PageOutbox::take(std::size_t max_bytes) {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        armed_ = false;
        return std::nullopt;
    }
    Batch b;
    b.items = "[";
    while (!queue_.empty() && (b.count == 0 || b.items.size() + queue_.front().size() < max_bytes)) {
        if (b.count++) b.items += ',';
        b.items += queue_.front();
        queue_.pop_front();
    }
    b.items += ']';
    b.more = !queue_.empty();
    armed_ = b.more;
    return b;
}

}  // namespace shell
