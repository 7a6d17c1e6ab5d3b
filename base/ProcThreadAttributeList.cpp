#include "base/ProcThreadAttributeList.h"

#include "base/WException.h"
#include "platform/LastError.h"

ProcThreadAttributeList::~ProcThreadAttributeList() {
  if (m_initialized) DeleteProcThreadAttributeList(Get());
}

void ProcThreadAttributeList::Init() {
  if (m_initialized) {
    DeleteProcThreadAttributeList(Get());
    m_initialized = false;
  }
  SIZE_T size = 0;
  if (!InitializeProcThreadAttributeList(nullptr, 1, 0, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    throw WinApiError(u"InitializeProcThreadAttributeList(first)", GetLastError());
  m_buffer.resize((size + 7) / 8);
  if (m_buffer.alloc_fail()) throw WinApiError(u"InitializeProcThreadAttributeList(second)", ERROR_NOT_ENOUGH_MEMORY);
  if (!InitializeProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_buffer.data()), 1, 0, &size))
    throw WinApiError(u"InitializeProcThreadAttributeList(second)", GetLastError());
  m_initialized = true;
}

void ProcThreadAttributeList::UpdateProcThreadAttribute(HANDLE* handles, SIZE_T count) {
  if (!m_initialized) Init();
  if (!::UpdateProcThreadAttribute(Get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                   nullptr, nullptr))
    throw WinApiError(u"UpdateProcThreadAttribute()", GetLastError());
}
