// An input-format failure with a wide text of its own.
#pragma once

#include "base/WException.h"

class StrInvalidDataFormat : public virtual InvalidDataFormat, public virtual WStrException {
 public:
  explicit StrInvalidDataFormat(SeqPtr<WCHAR> text) : WStrException(text) {}
  StrInvalidDataFormat(const StrInvalidDataFormat& x)
      : WException(x), InvalidInput(x), InvalidDataFormat(x), WStrException(x) {}
  SeqPtr<WCHAR> GetDescription() const override { return m_desc.AsSeq(); }
};
