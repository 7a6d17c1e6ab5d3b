/*
 * Appends port pairs to a list, comparing each with all earlier ones.
 */
#include "framework/StrellLink.h"

void StrellLinks::Add(OutPort* out, InPort* in) {
  for (const StrellLink& l : *this)
    if (l.out == out && l.in == in) throw LinkExists();
  push_back(StrellLink{out, in});
}
