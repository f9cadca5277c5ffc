#pragma once
// Thread pools for tests that are never destroyed. Objects of one test (a router queue held in a
// shell's states, a reply completed by the router) may touch another runtime's executor after
// that runtime has stopped; in the program every runtime lives as long as the process, so the
// tests keep their pools alive too (stopped, but still valid to post to).
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace testing_support {

inline asio::thread_pool& lasting_pool(std::size_t threads) {
    static std::mutex mutex;
    static std::vector<std::unique_ptr<asio::thread_pool>>* pools =
        new std::vector<std::unique_ptr<asio::thread_pool>>();
    std::lock_guard lock(mutex);
    pools->push_back(std::make_unique<asio::thread_pool>(threads));
    return *pools->back();
}

}  // namespace testing_support
