#include "commands/blocking.hpp"

namespace commands {

asio::thread_pool& blocking_pool() {
    // Never destroyed: a request still waiting at exit must not hold the process up.
    static auto* pool = new asio::thread_pool(4);
    return *pool;
}

}  // namespace commands
