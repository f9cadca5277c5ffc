/*
 * Keeps log records as they are logged and lets a test query them or block until one arrives.
 * Logging threads append through sink_it_, which also wakes waiters; readers copy the list under
 * the sink's mutex and match on that copy. The counters and text() work on the joined form from
 * line(), while wait_for looks at the bare message text.
 */
#include "support/log_recorder.hpp"

#include <algorithm>

namespace testing_support {

std::string LogRecord::line() const {
    const auto lvl = spdlog::level::to_string_view(level);
    return target + " " + std::string(lvl.data(), lvl.size()) + " " + text;
}

std::vector<LogRecord> LogRecorder::records() {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> LogRecorder::lines() {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.line());
    return out;
}

int LogRecorder::count(const std::string& line) {
    auto all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
}

int LogRecorder::count_prefix(const std::string& prefix) {
    auto all = lines();
    return static_cast<int>(
        std::count_if(all.begin(), all.end(), [&](const auto& l) { return l.starts_with(prefix); }));
}

int LogRecorder::count_containing(const std::string& part) {
    auto all = lines();
    return static_cast<int>(
        std::count_if(all.begin(), all.end(), [&](const auto& l) { return l.find(part) != std::string::npos; }));
}

std::string LogRecorder::text() {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
}

bool LogRecorder::wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    while (true) {
        // `pred` reads the records itself, so it runs unlocked; a record that comes meanwhile
        // changes the count taken before, and the wait below returns at once.
        const std::size_t seen = records_.size();
        lock.unlock();
        const bool done = pred();
        lock.lock();
        if (done) return true;
        // A false result means the deadline passed with no new record. The predicate then gets one
        // last look, since it may depend on something other than the log.
        if (!cv_.wait_until(lock, deadline, [&] { return records_.size() != seen; })) {
            lock.unlock();
            return pred();
        }
    }
}

std::string LogRecorder::wait_for(const std::string& prefix, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::string found;
    // The search runs with the mutex held, so it reads records_ directly; calling records() here
    // would lock the same mutex twice. Records logged before the call count too, and the latest
    // match wins because the scan goes on to the end.
    cv_.wait_for(lock, timeout, [&] {
        for (const auto& r : records_)
            if (r.text.starts_with(prefix)) found = r.text;
        return !found.empty();
    });
    return found;
}

// The base sink calls this with mutex_ already held, so it takes no lock. The message only views
// its strings, hence the copies.
void LogRecorder::sink_it_(const spdlog::details::log_msg& msg) {
    records_.push_back(LogRecord{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                                 std::string(msg.payload.data(), msg.payload.size())});
    cv_.notify_all();
}

}  // namespace testing_support
