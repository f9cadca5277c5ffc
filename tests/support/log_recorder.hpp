#pragma once
// Records every log record as "target level text" so tests can wait for and count them.
#include "log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class LogRecorder : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    int count(const std::string& line) {
        int n = 0;
        for (auto& l : lines()) n += l == line;
        return n;
    }
    int count_prefix(const std::string& prefix) {
        int n = 0;
        for (auto& l : lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    // Waits until `pred` holds, for at most `timeout`.
    bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back(std::string(msg.logger_name.data(), msg.logger_name.size()) + " " +
                         std::string(spdlog::level::to_string_view(msg.level).data(),
                                     spdlog::level::to_string_view(msg.level).size()) +
                         " " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// Attaches a recorder for the life of the object.
struct RecordedLogs {
    std::shared_ptr<LogRecorder> rec = std::make_shared<LogRecorder>();
    RecordedLogs() { logs::attach_sink(rec); }
    ~RecordedLogs() { logs::detach_sink(rec); }
    LogRecorder* operator->() { return rec.get(); }
};

}  // namespace testing_support
