// QtSspiResult: the security context that a GSS key exchange established,
// handed to the user authentication (whose "gssapi-keyex" method signs with
// it). Lives only inside the process; never serialised. The context is
// deleted when the quantum goes.
#pragma once

#include <cstdint>

#include "base/Ensure.h"
#include "framework/Quantum.h"
#include "platform/Sspi.h"

// One security context and what is known of it.
struct SspiContextRecord {
  CtxtHandle m_ctx = {~ULONG_PTR(0), ~ULONG_PTR(0)};
  bool m_owned = true;
  bool m_ctxComplete = false;
  ULONG m_ctxAttrs = 0;
  TimeStamp m_expiry = {0, 0};

  SspiContextRecord() = default;
  SspiContextRecord(const SspiContextRecord&) = delete;
  SspiContextRecord& operator=(const SspiContextRecord&) = delete;
  ~SspiContextRecord() { Reset(); }

  bool HasContext() const { return m_ctx.dwLower != ~ULONG_PTR(0) && m_ctx.dwUpper != ~ULONG_PTR(0); }
  // Whether the completed context has all the attribute bits of attr; to be
  // asked only of a complete context.
  bool IsAttrSet(ULONG attr) const {
    KRO_ENSURE(m_ctxComplete, "SspiResult::IsAttrSet");
    return (m_ctxAttrs & attr) == attr;
  }
  // Deletes an owned context and clears the record.
  void Reset() {
    if (m_owned && HasContext()) DeleteSecurityContext(&m_ctx);
    m_ctx = {~ULONG_PTR(0), ~ULONG_PTR(0)};
    m_owned = true;
    m_ctxComplete = false;
    m_ctxAttrs = 0;
    m_expiry = {0, 0};
  }
};

class QtSspiResult : public virtual Quantum, public SspiContextRecord {
 public:
  static SeqPtr<char> QtTypeId() { return "QtSspiResult"; }
  SeqPtr<char> GetTypeId() const override { return QtTypeId(); }
  uint64_t Footprint() const override { return 64; }
  // "QtSspiResult, complete" or "QtSspiResult, incomplete".
  ncwstring Dump(DumpIndent, bool) const override {
    return ncwstring(m_ctxComplete ? SeqPtr<WCHAR>(u"QtSspiResult, complete")
                                   : SeqPtr<WCHAR>(u"QtSspiResult, incomplete"));
  }
};
