/*
 * Closes an owned handle with its quantum, and shows the handle's value in dumps.
 */
#include "framework/QtHandle.h"

#include "base/TextConv.h"
#include "platform/Handle.h"

namespace {

// Both values mean that there is no handle, so neither reaches CloseHandle.
bool Closable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

}  // namespace

QtHandle::~QtHandle() {
  if (m_owning && Closable(m_handle)) CloseHandle(m_handle);
}

RefPtr<QtHandle> QtHandle::Create(HANDLE handle) {
  try {
    return RefPtr<QtHandle>(new QtHandle(handle, true));
  } catch (...) {
    // No quantum exists to own the handle at this point, so it would leak if it were not closed
    // before rethrowing.
    if (Closable(handle)) CloseHandle(handle);
    throw;
  }
}

ncwstring QtHandle::Dump(DumpIndent, bool) const {
  ncwstring out(u"QtHandle, 0x");
  WCHAR buf[17];
  const uint64_t n =
      NumToWideText(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(m_handle)), buf, 16, 16, false);
  out.append(buf, n);
  return out;
}
