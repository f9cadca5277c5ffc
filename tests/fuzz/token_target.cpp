// The token file as another program may have left it: any bytes under a fixed salt read as a
// token or fail with a text; trimming keeps a well-formed part of the text.
#include "commands/auth_token.hpp"
#include "fuzz/fuzz.hpp"
#include "text/utf8.hpp"

#include <filesystem>
#include <fstream>

#include <unistd.h>

std::vector<std::string> fuzz_dictionary() { return {" ", "\t", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\xa8", "\xff"}; }

namespace {

const std::filesystem::path& folder() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("corvane-fuzz-token-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        std::ofstream(d / commands::token_salt_name, std::ios::binary) << std::string(32, 's');
        return d;
    }();
    return dir;
}

struct RemoveFolder {
    ~RemoveFolder() {
        std::error_code ec;
        std::filesystem::remove_all(folder(), ec);
    }
} remove_at_exit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (text::valid_utf8(bytes)) {
        const std::string trimmed = commands::trim_token(bytes);
        FUZZ_CHECK(bytes.find(trimmed) != std::string_view::npos);
        FUZZ_CHECK(text::valid_utf8(trimmed));
        FUZZ_CHECK(commands::trim_token(trimmed) == trimmed);
    }
    std::ofstream(folder() / commands::token_file_name, std::ios::binary | std::ios::trunc) << bytes;
    auto read = commands::read_token_file(folder());
    if (read && *read) FUZZ_CHECK(text::valid_utf8(**read));
    if (!read) FUZZ_CHECK(!read.error().text().empty());
    return 0;
}
