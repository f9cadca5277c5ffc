/*
 * Filters texts down to URLs of the configured schemes and passes them as a JSON array to one
 * handler. raise() keeps them in held_ until ready() sets the flag and sends the backlog to
 * deliver(); later raises go straight there. refusal() runs the same filter but only gathers the
 * checker's complaints. mutex_ guards everything that changes after construction, and schemes_,
 * which does not, is read without it. The handler has to be attached before ready(), because
 * deliver() drops URLs when there is none.
 */
#include "shell/deep_links.hpp"

#include "text/utf8.hpp"

#include <cctype>

namespace shell {

DeepLinkService::DeepLinkService(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

void DeepLinkService::on_open_urls(std::function<void(const Json&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void DeepLinkService::on_check_url(std::function<std::string(const std::string&)> checker) {
    std::lock_guard lock(mutex_);
    checker_ = std::move(checker);
}

std::string DeepLinkService::refusal(const std::vector<std::string>& urls) {
    std::function<std::string(const std::string&)> checker;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the checker runs outside the lock: std::mutex is not recursive, and a
        // checker that called back into the service would deadlock.
        checker = checker_;
    }
    if (!checker) return {};
    std::string out;
    for (const auto& u : urls_in(urls, schemes_)) {
        std::string why = checker(u);
        if (why.empty()) continue;
        if (!out.empty()) out += "; ";
        out += why;
    }
    return out;
}

std::vector<std::string> DeepLinkService::urls_in(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& schemes) {
    std::vector<std::string> out;
    for (const auto& a : args) {
        auto colon = a.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        // A URL with line breaks or other control characters is not one we can hand on as one text.
        bool clean = true;
        for (unsigned char c : a) clean = clean && c >= 0x20 && c != 0x7f;
        if (!clean || !text::valid_utf8(a)) continue;
        for (const auto& s : schemes) {
            if (s.size() != colon) continue;
            bool same = true;
            for (std::size_t i = 0; i < colon; ++i)
                same = same &&
                       std::tolower(static_cast<unsigned char>(a[i])) == std::tolower(static_cast<unsigned char>(s[i]));
            if (same) {
                out.push_back(a);
                break;
            }
        }
    }
    return out;
}

void DeepLinkService::raise(const std::vector<std::string>& urls) {
    auto ours = urls_in(urls, schemes_);
    if (ours.empty()) return;
    {
        std::lock_guard lock(mutex_);
        if (!ready_) {
            // Appended under the same lock as the test of ready_, or ready() could empty held_ in
            // between and leave these URLs stranded.
            held_.insert(held_.end(), ours.begin(), ours.end());
            return;
        }
    }
    deliver(std::move(ours));
}

void DeepLinkService::ready() {
    std::vector<std::string> held;
    {
        std::lock_guard lock(mutex_);
        ready_ = true;
        held.swap(held_);
    }
    if (!held.empty()) deliver(std::move(held));
}

void DeepLinkService::deliver(std::vector<std::string> urls) {
    std::function<void(const Json&)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (!handler) return;
    Json list = Json::array();
    for (auto& u : urls) list.push_back(std::move(u));
    handler(list);
}

}  // namespace shell
