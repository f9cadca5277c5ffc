/*
 * Runs commands through app::dispatch_command and turns their callback answers into futures. start
 * gives the dispatcher a resolver that holds a promise and returns the matching future; call adds
 * a bounded wait on top. mutex_ guards the recorded events and the exit code, which command
 * threads and the test may touch at the same time.
 */
#include "support/headless_shell.hpp"

#include <future>

namespace testing_support {

namespace {

class PromiseResolver : public shell::Resolver {
public:
    std::promise<Answer> promise;
    void resolve(Json value) override { promise.set_value(Answer{true, std::move(value), {}}); }
    void reject(std::string text) override { promise.set_value(Answer{false, nullptr, std::move(text)}); }
};

}  // namespace

HeadlessShell::HeadlessShell() : pool_(lasting_pool(4)) {}

// The join lets handlers that are already running finish before the members they may use, such as
// events_ and states_, are destroyed.
HeadlessShell::~HeadlessShell() {
    pool_.stop();
    pool_.join();
}

void HeadlessShell::emit(std::string_view event, const Json& payload) {
    if (!shell::valid_event_name(event)) return;
    {
        std::lock_guard lock(mutex_);
        events_.push_back(Event{std::string(event), payload});
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once.
    cv_.notify_all();
}

// Only records the code; the process goes on, and a later call replaces the earlier code.
void HeadlessShell::exit(int code) {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
}

std::optional<Answer> HeadlessShell::call(const std::string& cmd, Json args, std::chrono::milliseconds timeout) {
    return call(app::command_table(), cmd, std::move(args), timeout);
}

std::optional<Answer> HeadlessShell::call(const commands::CommandTable& table, const std::string& cmd, Json args,
                                          std::chrono::milliseconds timeout) {
    auto future = start(table, cmd, std::move(args));
    if (!future) return std::nullopt;
    // A timeout looks like a rejection but does not cancel the command, which may still be running
    // afterwards.
    if (future->wait_for(timeout) != std::future_status::ready) {
        return Answer{false, nullptr, "test: no answer within the timeout"};
    }
    return future->get();
}

std::optional<std::future<Answer>> HeadlessShell::start(const std::string& cmd, Json args) {
    return start(app::command_table(), cmd, std::move(args));
}

std::optional<std::future<Answer>> HeadlessShell::start(const commands::CommandTable& table, const std::string& cmd,
                                                        Json args) {
    auto resolver = std::make_shared<PromiseResolver>();
    auto future = resolver->promise.get_future();
    shell::Invoke inv{cmd, std::move(args), std::make_shared<shell::Reply>(resolver)};
    if (!app::dispatch_command(table, *this, std::move(inv))) return std::nullopt;
    return future;
}

std::vector<Event> HeadlessShell::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

bool HeadlessShell::wait_events(const std::function<bool(const std::vector<Event>&)>& pred,
                                std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first wait, so events emitted earlier count too. It runs
    // with mutex_ held and must not call events() or exit_code(), which lock the same mutex.
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

std::optional<int> HeadlessShell::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

}  // namespace testing_support
