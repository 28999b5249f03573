#pragma once
// The libFuzzer entry point around one property check: a failed property
// aborts, so libFuzzer keeps the input as a crash artifact like any other fault.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "checks.hpp"

#define TIDELARK_FUZZ_TARGET(check)                                                     \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
        const tidelark::fuzz::Verdict verdict = check(tidelark::fuzz::Bytes(data, size)); \
        if (!verdict.empty()) {                                                         \
            std::fprintf(stderr, "PROPERTY FAILED (%s): %s\n", #check, verdict.c_str()); \
            std::abort();                                                               \
        }                                                                               \
        return 0;                                                                       \
    }
