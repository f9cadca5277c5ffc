/*
 * Moves whole files in binary mode, so bytes stay unchanged, and makes uniquely named scratch
 * folders.
 */
#include "support/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
    // A bare name such as "a.txt" has no parent path, so there is no folder to make.
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::filesystem::path fresh_temp_dir(const std::string& tag) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("corvane-" + tag + "-XXXXXX")).string();
    // mkdtemp overwrites the X's inside tmpl itself, so tmpl then holds the real folder name.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    return tmpl;
}

}  // namespace testing_support
