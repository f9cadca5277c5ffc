#pragma once
// Blocking work (files, the credential store, HTTP) runs on a small pool of its own so that it
// never holds the command runtime's workers.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace commands {

asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
// Deliberately not a coroutine itself: g++ 12 mishandles lambdas taken by value as coroutine
// parameters.
template <class F>
auto run_blocking(F fn) -> asio::awaitable<decltype(fn())> {
    using R = decltype(fn());
    return asio::co_spawn(
        blocking_pool().get_executor(), [f = std::move(fn)]() mutable -> asio::awaitable<R> { co_return f(); },
        asio::use_awaitable);
}

}  // namespace commands
