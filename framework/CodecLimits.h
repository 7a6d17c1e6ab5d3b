// What one decode of a quantum from outside input may make the process do.
//
// kMaxDecodeDepth: object bodies nested inside one another (a vector's
// items count as one level, their bodies as the next).
//
// kMaxDecodeObjects: objects created by one top-level decode (nested
// members, polymorphic contents, vector elements; the top-level object is
// the caller's). The largest legitimate message is a directory listing: one
// name is at most about seven objects (the entry, its name and long name,
// its attribute record with owner, group and type texts), so 100,000 names
// are about 700,000. Ten megabytes of zeros read as a vector of empty
// objects would be 2.6 million; they are refused after a million.
#pragma once

#include <cstdint>

constexpr uint32_t kMaxDecodeDepth = 64;
constexpr uint64_t kMaxDecodeObjects = 1000000;
