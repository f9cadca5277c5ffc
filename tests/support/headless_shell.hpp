#pragma once
// A shell without a window: commands run on its own thread pool, emitted events and answers are
// recorded so tests can wait for them.
#include "app/lib.hpp"
#include "shell/shell.hpp"

#include "support/lasting_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct Event {
    std::string name;
    Json payload;
};

// The answer of one call: a value or a rejection text.
struct Answer {
    bool ok = false;
    Json value;
    std::string error;
};

class HeadlessShell : public shell::AppHandle {
public:
    HeadlessShell();
    ~HeadlessShell() override;

    void emit(std::string_view event, const Json& payload) override;
    void exit(int code) override;
    shell::StateRegistry& states() override { return states_; }
    asio::any_io_executor command_executor() override { return pool_.get_executor(); }

    // Dispatches through the real table; nullopt when no handler takes the name
    // (the real shell answers "Command {} not found").
    std::optional<Answer> call(const std::string& cmd, Json args = Json::object(),
                               std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::optional<Answer> call(const commands::CommandTable& table, const std::string& cmd, Json args,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Dispatches through the real table without waiting: the answer arrives in the future (a
    // second answer to one call would throw where it is given).
    std::optional<std::future<Answer>> start(const std::string& cmd, Json args = Json::object());
    std::optional<std::future<Answer>> start(const commands::CommandTable& table, const std::string& cmd, Json args);

    std::vector<Event> events() const;
    // Waits until `pred` holds for the recorded events, or the timeout passes.
    bool wait_events(const std::function<bool(const std::vector<Event>&)>& pred,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::optional<int> exit_code() const;

private:
    asio::thread_pool& pool_;
    shell::StateRegistry states_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::optional<int> exit_code_;
};

}  // namespace testing_support
