#pragma once
// What this program's own threads are doing, read from /proc/self/task: how many there are, and
// how often they went to sleep (each switch is a thread that waited for another, so their count
// per request counts the hand-offs between threads).
#include <filesystem>
#include <fstream>
#include <string>

namespace bench_stats {

inline int thread_count() {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

inline long context_switches() {
    long n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(e.path() / "status");
        std::string key;
        long value;
        while (status >> key) {
            if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
                if (status >> value) n += value;
            }
        }
    }
    return n;
}

}  // namespace bench_stats
