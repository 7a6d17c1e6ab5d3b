// The indentation passed to Quantum::Dump: `indent` spaces begin each nested
// line of the quantum being dumped, and each level of nesting adds `step`.
#pragma once

#include <cstdint>

struct DumpIndent {
  uint32_t indent = 0;
  uint32_t step = 0;

  // The indentation of a member one level deeper.
  constexpr DumpIndent Nested() const { return DumpIndent{indent + step, step}; }
};
