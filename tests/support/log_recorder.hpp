#pragma once
// The tests' one log sink: records every record with its target and level, so tests can count
// them and wait for them.
#include "logs/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

struct LogRecord {
    std::string target;  // the logger's name, e.g. "app_lib::ipc"
    spdlog::level::level_enum level;
    std::string text;
    // "target level text", e.g. "app_lib::ipc warning dropping orphan frame for id=req-1".
    std::string line() const;
};

class LogRecorder : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> records();
    std::vector<std::string> lines();
    int count(const std::string& line);
    int count_prefix(const std::string& prefix);
    // Records whose line holds `part` anywhere.
    int count_containing(const std::string& part);
    // Every line, one a line: for failure messages.
    std::string text();

    // Waits until `pred` holds, re-checking it on every new record, for at most `timeout`.
    bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Waits for a record whose text starts with `prefix` and returns its text (empty if none came).
    std::string wait_for(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(60));

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::vector<LogRecord> records_;
    std::condition_variable cv_;
};

// Attaches a recorder to every log target for the life of the object.
struct RecordedLogs {
    std::shared_ptr<LogRecorder> rec = std::make_shared<LogRecorder>();
    RecordedLogs() { logs::attach_sink(rec); }
    ~RecordedLogs() { logs::detach_sink(rec); }
    RecordedLogs(const RecordedLogs&) = delete;
    RecordedLogs& operator=(const RecordedLogs&) = delete;
    LogRecorder* operator->() { return rec.get(); }
};

}  // namespace testing_support
