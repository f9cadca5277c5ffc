#pragma once
// A fuzz target: fuzz_one gets one input; a failed check aborts with the input saved by the driver.
// The same targets also build as libFuzzer targets (LLVMFuzzerTestOneInput).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// Tokens the driver splices into inputs; a target without any returns none.
std::vector<std::string> fuzz_dictionary();

#define FUZZ_CHECK(cond)                                                                         \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
