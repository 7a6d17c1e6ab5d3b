// DhGroup: a finite-field Diffie-Hellman group as the key exchange reads it:
// its name, the prime as a big-endian byte string with one leading zero
// byte (so that it reads as a positive mpint), and the generator.
#pragma once

#include "base/NoCopy.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"

struct DhGroup : NoCopy {
  ncwstring m_name;                  // "group 14"
  datavect<unsigned char> m_prime;   // big-endian, one leading zero byte
  datavect<unsigned char> m_generator;
};
