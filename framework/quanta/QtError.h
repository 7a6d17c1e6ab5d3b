// QtError: how one component reports a failure to another. It names the
// component, the error class (which numbering the code belongs to), the
// code, a readable description and, optionally, any serialisable quantum
// with further detail.
#pragma once

#include <cstdint>

#include "base/ErrCls.h"
#include "base/RefCountable.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"

// The dump text of an error class: "ErrCls.Strell", or "ErrCls." and the
// number for a value without a name.
struct ErrClsWire {
  using Type = ErrCls;
  static ncwstring Text(ErrCls v);
};

class QtError : public QuantumS {
  KRO_QUANTUM(QtError, 96,
              (m_component, Member<QtStr>),
              (m_cls, Enum<ErrClsWire>, ErrCls::Strell),
              (m_code, Word64, 0),
              (m_desc, Member<QtStr>),
              (m_auxInfo, Any))
 public:
  QtError() = default;
  QtError(RefPtr<QtStr> component, ErrCls cls, uint64_t code, RefPtr<QtStr> desc, RefPtr<QuantumS> auxInfo)
      : m_component(static_cast<RefPtr<QtStr>&&>(component)),
        m_cls(cls),
        m_code(code),
        m_desc(static_cast<RefPtr<QtStr>&&>(desc)),
        m_auxInfo(static_cast<RefPtr<QuantumS>&&>(auxInfo)) {}
};
