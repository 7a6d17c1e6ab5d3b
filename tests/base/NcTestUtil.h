// Helpers of the base library's tests: texts as std::string for messages
// and the report of a failed EnsureThrow.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/TextConv.h"
#include "base/WException.h"

inline std::string U8(SeqPtr<WCHAR> w) {
  basic_ncstring<char> n;
  Utf16ToUtf8(w, n);
  return std::string(n.c_str(), n.size());
}
inline std::string U8(const basic_ncstring<WCHAR>& w) { return U8(w.AsSeq()); }
inline std::string S(const basic_ncstring<char>& n) { return std::string(n.c_str(), n.size()); }
inline std::u16string W(const basic_ncstring<WCHAR>& w) { return std::u16string(w.c_str(), w.size()); }

// Runs f, expects a StrEnsureFailed and returns its report (UTF-8).
template <class F>
std::string EnsureReport(F&& f) {
  try {
    f();
  } catch (const StrEnsureFailed& e) {
    return U8(e.GetDescription());
  }
  ADD_FAILURE() << "no StrEnsureFailed";
  return std::string();
}

// The report names the condition and the function.
#define EXPECT_ENSURE(stmt, cond, func)                                              \
  do {                                                                               \
    std::string report_ = EnsureReport([&] { stmt; });                               \
    EXPECT_NE(report_.find(std::string("function '") + (func) + "'"), std::string::npos) \
        << report_;                                                                  \
    EXPECT_NE(report_.find(std::string(":\n") + (cond)), std::string::npos) << report_; \
  } while (0)
