#pragma once
// An executor that runs what it is given at once, on the calling thread, whether asked to
// dispatch or to post. For short completions that only answer a call (a reply already made, a
// value handed over): queuing them on a pool would wake one of its threads for nothing.
#include <asio/execution.hpp>

#include <utility>

namespace commands {

struct InlineExecutor {
    template <class F>
    void execute(F&& f) const {
        std::forward<F>(f)();
    }
    // Asked for a non-blocking form (a post), it still runs inline: its users only hand it work
    // that takes no lock and cannot run back into the caller.
    InlineExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    InlineExecutor require(asio::execution::blocking_t::possibly_t) const noexcept { return *this; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.always;
    }
    friend bool operator==(const InlineExecutor&, const InlineExecutor&) noexcept { return true; }
    friend bool operator!=(const InlineExecutor&, const InlineExecutor&) noexcept { return false; }
};

}  // namespace commands
