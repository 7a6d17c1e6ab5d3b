// Runs a callable when the holder ends: an exit guard for clean-up that has
// to happen on every way out of a scope.
#pragma once

#include "base/NoCopy.h"

#include <functional>
#include <utility>

class ScopedFunction : public NoCopy {
 public:
  explicit ScopedFunction(std::function<void()> f) : m_f(std::move(f)) {}

  // Calls the function when one is held, then destroys it.
  ~ScopedFunction() {
    if (m_f) m_f();
  }

 private:
  std::function<void()> m_f;
};
