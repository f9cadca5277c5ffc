// A plain fuzz driver: replays every corpus file, then mutates corpus inputs for a bounded time.
//   fuzz_<target> --corpus DIR [--seconds N] [--seed S] [--max-len BYTES] [FILE...]
// With FILE arguments it only replays those (a saved crash, for example). An input that makes
// the target abort or crash is written to crash-<target>-<seed>-<n> in the working folder.
#include "fuzz/fuzz.hpp"

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#endif

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Runs a fuzz target over many inputs and keeps the one that brings it down. Given files, main
// replays them and ends; otherwise it replays the corpus and then runs inputs from Mutator until
// the time is up. Each input goes through run, which copies it to current before calling the
// target. On a fatal signal or sanitizer report, save_current writes current to crash_path, so
// both must be set before the target starts.
std::string current;  // the input being run, saved when it crashes
char crash_path[512];

// Runs inside a signal handler, so the saving is done with open, write and close, which POSIX
// permits there, and not with streams or printf.
void save_current() {
    int fd = ::open(crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, current.data(), current.size());
    (void)ignored;
    ::close(fd);
    const char msg[] = "fuzz: input saved to ";
    ignored = ::write(2, msg, sizeof msg - 1);
    ignored = ::write(2, crash_path, std::strlen(crash_path));
    ignored = ::write(2, "\n", 1);
}

void on_signal(int sig) {
    save_current();
    // With the default action restored, raising the signal again ends the process with the
    // original signal as its status. Without the reset, this handler would be entered again.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void run(const std::string& input) {
    current = input;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(current.data()), current.size());
}

class Mutator {
public:
    Mutator(std::uint64_t seed, std::vector<std::string> corpus, std::vector<std::string> dictionary,
            std::size_t max_len)
        : rng_(seed), corpus_(std::move(corpus)), dict_(std::move(dictionary)), max_len_(max_len) {
        // An empty corpus gets one empty entry, because pick(0) returns 0 and next would otherwise
        // index an empty vector.
        if (corpus_.empty()) corpus_.emplace_back();
    }

    std::string next() {
        std::string s = corpus_[pick(corpus_.size())];
        const int rounds = 1 + static_cast<int>(pick(6));
        for (int i = 0; i < rounds; ++i) mutate(s);
        // The limit is applied once, after one to six changes, so the text may be longer in
        // between.
        if (s.size() > max_len_) s.resize(max_len_);
        return s;
    }

private:
    // Returns an index from 0 to n - 1. For n = 0 it returns 0, since n - 1 would wrap round, so
    // callers must rule out empty data before indexing with it.
    std::size_t pick(std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_) : 0; }
    char any_byte() { return static_cast<char>(pick(256)); }

    void mutate(std::string& s) {
        // The + 1 allows the position after the last byte, so an insertion can also append.
        const std::size_t at = pick(s.size() + 1);
        switch (pick(9)) {
            case 0:
                if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
                break;
            case 1:
                if (!s.empty()) s[pick(s.size())] = any_byte();
                break;
            case 2: s.insert(at, 1, any_byte()); break;
            case 3:
                // Removes one to eight bytes; erase stops at the end of the string when fewer are
                // left.
                if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
                break;
            case 4:
                if (!dict_.empty()) s.insert(at, dict_[pick(dict_.size())]);
                break;
            case 5: {  // a run of one token: deep nesting, long names
                if (dict_.empty()) break;
                const std::string& t = dict_[pick(dict_.size())];
                std::string run;
                // Makes up to 300 copies, but stops once the run reaches half the length limit,
                // which is 32768 bytes by default. The last copy may pass that mark.
                for (std::size_t n = 1 + pick(300); n > 0 && run.size() < max_len_ / 2; --n) run += t;
                s.insert(at, run);
                break;
            }
            case 6: {  // part of another input
                const std::string& o = corpus_[pick(corpus_.size())];
                if (o.empty()) break;
                const std::size_t from = pick(o.size());
                // Takes at least one byte and stays inside o: with 10 bytes and from = 7, the
                // length is 1 to 3.
                s.insert(at, o.substr(from, 1 + pick(o.size() - from)));
                break;
            }
            case 7:
                if (!s.empty()) {
                    const std::size_t from = pick(s.size());
                    s.insert(at, s.substr(from, 1 + pick(std::min<std::size_t>(64, s.size() - from))));
                }
                break;
            default: {
                static const char* edges[] = {"\xff",
                                              "\xc0\x80",
                                              "\xed\xa0\x80",
                                              "\xf4\x90\x80\x80",
                                              "\x00",
                                              "%",
                                              "%00",
                                              "%ff",
                                              "\\ud800",
                                              "\\u0000",
                                              "\r\n",
                                              "\n",
                                              "9999999999999999999999"};
                s.insert(at, edges[pick(std::size(edges))]);
                break;
            }
        }
    }

    // All choices draw from this one generator, so the inputs follow from the seed, the corpus and
    // its order, the dictionary and the length limit. Changing the number or order of draws
    // changes what an old seed produces.
    std::mt19937_64 rng_;
    std::vector<std::string> corpus_;
    std::vector<std::string> dict_;
    std::size_t max_len_;
};

}  // namespace

int main(int argc, char** argv) {
    fs::path corpus_dir;
    double seconds = 5;
    std::uint64_t seed = std::random_device{}();
    std::size_t max_len = 64 * 1024;
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // An option counts only when a value follows it; any other argument is taken as a file to
        // replay.
        if (a == "--corpus" && i + 1 < argc) corpus_dir = argv[++i];
        else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--max-len" && i + 1 < argc) max_len = std::strtoull(argv[++i], nullptr, 10);
        else files.emplace_back(a);
    }
    const std::string target = fs::path(argv[0]).filename().string();
    std::signal(SIGABRT, on_signal);
    std::signal(SIGSEGV, on_signal);
    std::signal(SIGBUS, on_signal);
    std::signal(SIGFPE, on_signal);
#ifdef __SANITIZE_ADDRESS__
    // A sanitizer report can end the process without reaching the handlers above, so the save is
    // hooked in here too.
    __sanitizer_set_death_callback(save_current);
#endif

    std::vector<std::string> corpus;
    if (!files.empty()) {
        std::snprintf(crash_path, sizeof crash_path, "crash-%s-replay", target.c_str());
        for (const auto& f : files) run(read_file(f));
        std::printf("%s: replayed %zu inputs\n", target.c_str(), files.size());
        return 0;
    }
    if (!corpus_dir.empty())
        for (const auto& e : fs::directory_iterator(corpus_dir))
            if (e.is_regular_file()) corpus.push_back(read_file(e.path()));
    std::snprintf(crash_path, sizeof crash_path, "crash-%s-corpus", target.c_str());
    for (const auto& c : corpus) run(c);

    // The seed is printed first, so a failing run can be repeated.
    std::printf("%s: %zu corpus inputs, seed %llu, %.0f s\n", target.c_str(), corpus.size(),
                static_cast<unsigned long long>(seed), seconds);
    // Death by signal does not flush stdio, so without this the seed could be lost when output
    // goes to a pipe.
    std::fflush(stdout);
    Mutator mutator(seed, corpus, fuzz_dictionary(), max_len);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t n = 0;
    // The time is checked between inputs only, so a slow input can run past the end.
    while (std::chrono::steady_clock::now() < end) {
        std::string input = mutator.next();
        std::snprintf(crash_path, sizeof crash_path, "crash-%s-%llu-%llu", target.c_str(),
                      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(n));
        run(input);
        ++n;
    }
    std::printf("%s: %llu executions, no failure\n", target.c_str(), static_cast<unsigned long long>(n));
    return 0;
}
