// Random identifiers: version 4 UUIDs from the kernel's cryptographic random
// source (getrandom(2)). Safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "util/status.h"

namespace quorvik::util {

// A new random UUID as 36 lower-case characters in the 8-4-4-4-12 form, or
// the random source's error ("getrandom: <cause>"). Never falls back to a
// predictable value: an identifier that others could guess or repeat is
// worse than none.
Result<std::string> NewUUID();

// Fills buf with n random bytes; the error when the source fails.
using RandomSource = Status (*)(void* buf, size_t n);

// Replaces the random source for the whole process and returns the previous
// one. For tests that need a failing source; pass nullptr to restore the
// kernel's.
RandomSource SetRandomSourceForTest(RandomSource source);

}  // namespace quorvik::util
