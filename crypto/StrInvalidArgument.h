// An invalid argument with a wide text of its own.
#pragma once

#include "base/WException.h"

class StrInvalidArgument : public virtual InvalidArgument, public virtual WStrException {
 public:
  explicit StrInvalidArgument(SeqPtr<WCHAR> text) : WStrException(text) {}
  StrInvalidArgument(const StrInvalidArgument& x) : WException(x), InvalidInput(x), InvalidArgument(x), WStrException(x) {}
  SeqPtr<WCHAR> GetDescription() const override { return m_desc.AsSeq(); }
};
