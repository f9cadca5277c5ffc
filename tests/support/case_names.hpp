#pragma once
// Readable names for the cases of parameterised tests: "3_corvane_run_downloadUrl_x" in place of
// "3", so a failing case says which one it is.
#include <cstddef>
#include <string>
#include <string_view>

namespace testing_support {

// The case's index, then `text` with every run of characters a test name cannot hold turned into
// one underscore (names allow only letters, digits and underscores), cut to 60 characters. For
// the name generator of INSTANTIATE_TEST_SUITE_P.
std::string case_name(std::size_t index, std::string_view text);

}  // namespace testing_support
