// QtHandle: hands a Windows handle from one component to another inside
// the process. An owning QtHandle closes the handle when it goes; handing
// the quantum on hands the ownership on with it. Never serialised.
#pragma once

#include <cstdint>

#include "framework/Quantum.h"
#include "platform/WinTypes.h"

class QtHandle : public virtual Quantum {
 public:
  QtHandle(HANDLE handle, bool owning) : m_handle(handle), m_owning(owning) {}
  ~QtHandle() override;

  // A new owning QtHandle; the handle is closed when the quantum cannot be
  // created.
  static RefPtr<QtHandle> Create(HANDLE handle);

  static SeqPtr<char> QtTypeId() { return "QtHandle"; }
  SeqPtr<char> GetTypeId() const override { return QtTypeId(); }
  uint64_t Footprint() const override { return 64; }
  // "QtHandle, 0x" and the handle value as 16 upper-case hexadecimal digits.
  ncwstring Dump(DumpIndent indent, bool brief) const override;

  HANDLE Get() const { return m_handle; }

  HANDLE m_handle;
  bool m_owning;
};
