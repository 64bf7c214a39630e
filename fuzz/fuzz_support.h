// Shared by the harnesses: a property check that stops the run, and scratch folders.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

// A failed property is a crash to libFuzzer: the input is kept as an artifact.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::fflush(stderr);                                                          \
      __builtin_trap();                                                             \
    }                                                                               \
  } while (0)

namespace fuzz {

// A private folder for this process in memory (/dev/shm when present), so
// file-backed harnesses do not wear the disk; removed at exit.
std::string scratch_folder(const char* tag);

// Removes everything below `folder` but the folder itself.
void empty_folder(const std::string& folder);

} // namespace fuzz
