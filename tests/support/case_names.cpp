/*
 * Builds a test name in one pass, writing an underscore only when a kept character follows a gap.
 */
#include "support/case_names.hpp"

namespace testing_support {

std::string case_name(std::size_t index, std::string_view text) {
    std::string out = std::to_string(index);
    // Starting in a gap separates the index: 3 with "a::b!" gives "3_a_b", the final "!" adding
    // nothing.
    bool gap = true;
    for (unsigned char ch : text) {
        if (out.size() >= 60) break;
        const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (keep) {
            if (gap) out += '_';
            out += static_cast<char>(ch);
        }
        gap = !keep;
    }
    return out;
}

}  // namespace testing_support
