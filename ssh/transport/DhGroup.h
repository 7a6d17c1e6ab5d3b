// DhGroup: a finite-field Diffie-Hellman group as the key exchange reads it:
// its name, the prime as a big-endian byte string with one leading zero
// byte (so that it reads as a positive mpint), and the generator.
#pragma once

#include <cstdint>

#include "base/NoCopy.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"

struct DhGroup : NoCopy {
  ncwstring m_name;                  // "group 14"
  uint32_t m_bits = 0;               // the size of the modulus
  datavect<unsigned char> m_prime;   // big-endian, one leading zero byte
  datavect<unsigned char> m_generator;
};

// The fixed groups, by index: 0 "group 1" (1024 bits, the second Oakley
// group of RFC 2409), 1 "group 14" (2048), 2 "group 15" (3072) and 3
// "group 16" (4096), the MODP groups of RFC 3526; all with generator 2.
constexpr unsigned kFixedDhGroupCount = 4;
void MakeFixedDhGroup(DhGroup& g, unsigned index);
// The process-wide table of the fixed groups, built on first use.
const DhGroup& FixedDhGroup(unsigned index);
