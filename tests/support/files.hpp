#pragma once
// Scratch folders for tests (each new and unique under the system's temporary folder) and whole
// files read and written at once.
#include <filesystem>
#include <string>

namespace testing_support {

// The bytes of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);
// Writes `bytes` as the whole file, making its folder first.
void write_file(const std::filesystem::path& p, const std::string& bytes);

// A fresh folder "corvane-{tag}-XXXXXX"; the caller removes it.
std::filesystem::path fresh_temp_dir(const std::string& tag);

// A fresh folder removed with everything in it when the object goes.
struct TempDir {
    explicit TempDir(const std::string& tag = "test") : path(fresh_temp_dir(tag)) {}
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path path;
};

}  // namespace testing_support
