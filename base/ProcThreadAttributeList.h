// The attribute list of a child process: the handles it inherits.
#pragma once

#include "base/datavect.h"
#include "platform/ProcThreadAttribute.h"

class ProcThreadAttributeList {
 public:
  ProcThreadAttributeList() = default;
  ~ProcThreadAttributeList();
  ProcThreadAttributeList(const ProcThreadAttributeList&) = delete;
  ProcThreadAttributeList& operator=(const ProcThreadAttributeList&) = delete;

  // A new, empty list of one attribute (an existing one is deleted first);
  // WinApiError "InitializeProcThreadAttributeList(first)" or "(second)".
  void Init();
  // Sets the handle list (initialising first when needed); the handles must
  // outlive the list's use. WinApiError "UpdateProcThreadAttribute()".
  void UpdateProcThreadAttribute(HANDLE* handles, SIZE_T count);

  LPPROC_THREAD_ATTRIBUTE_LIST Get() {
    return m_initialized ? reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_buffer.data()) : nullptr;
  }

 private:
  bool m_initialized = false;
  datavect<uint64_t> m_buffer;  // 8-byte aligned storage of the list
};
