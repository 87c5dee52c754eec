#pragma once

#include <cstddef>
#include <cstdint>

// The entry points of a libFuzzer harness. The fuzzing build links libFuzzer's own main; the
// regression build links replay_main.cpp, which feeds it the files of the seed corpus.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

// A broken invariant: abort, so both libFuzzer and the replay report the input.
#define FUZZ_CHECK(condition)                                                                        \
    do {                                                                                             \
        if (!(condition)) {                                                                          \
            __builtin_printf("fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);    \
            __builtin_abort();                                                                       \
        }                                                                                            \
    } while (false)
