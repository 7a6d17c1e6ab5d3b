/*
 * Builds a one-slot attribute list in m_buffer and fills the slot with the handles a child process
 * inherits. The list functions are called through pointers looked up in kernel32. m_initialized
 * tells whether m_buffer holds a live list: Get returns null without it, Init and the destructor
 * delete only when it is set, and UpdateProcThreadAttribute calls Init when it is not.
 */
#include "base/ProcThreadAttributeList.h"

#include "base/DelayLoad.h"
#include "base/WException.h"
#include "platform/LastError.h"

namespace {

// The attribute-list functions come from the delay-loaded kernel32 table;
// a system without them makes the lookup throw WinApiError
// "GetProcAddress(<name>)".
template <class Fn>
Fn Kernel32Function(Kernel32Dll::Fn fn) {
  auto* k32 = LazySingleton<DelayLoadKernel32Dll>::Get();
  return reinterpret_cast<Fn>(k32->GetProc(k32->At(fn), false));
}

using InitializeFn = BOOL (*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, SIZE_T*);
using UpdateFn = BOOL (*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T, PVOID, SIZE_T*);
using DeleteFn = void (*)(LPPROC_THREAD_ATTRIBUTE_LIST);

}  // namespace

ProcThreadAttributeList::~ProcThreadAttributeList() {
  if (!m_initialized) return;
  // Looked up quietly: a destructor must not throw.
  auto* k32 = LazySingleton<DelayLoadKernel32Dll>::Get();
  const auto del = reinterpret_cast<DeleteFn>(k32->GetProc(k32->At(Kernel32Dll::DeleteProcThreadAttributeList), true));
  if (del) del(Get());
}

void ProcThreadAttributeList::Init() {
  if (m_initialized) {
    Kernel32Function<DeleteFn>(Kernel32Dll::DeleteProcThreadAttributeList)(Get());
    // Cleared before the steps below, which can throw, so that the destructor does not delete the
    // same list twice.
    m_initialized = false;
  }
  const auto initialize = Kernel32Function<InitializeFn>(Kernel32Dll::InitializeProcThreadAttributeList);
  SIZE_T size = 0;
  // The sizing call has no buffer, so ERROR_INSUFFICIENT_BUFFER is the expected outcome and size
  // holds the bytes needed.
  if (!initialize(nullptr, 1, 0, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    throw WinApiError(u"InitializeProcThreadAttributeList(first)", GetLastError());
  // Rounds up to whole 8-byte words: 50 bytes give 57 / 8 = 7 words.
  m_buffer.resize((size + 7) / 8);
  if (m_buffer.alloc_fail()) throw WinApiError(u"InitializeProcThreadAttributeList(second)", ERROR_NOT_ENOUGH_MEMORY);
  if (!initialize(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_buffer.data()), 1, 0, &size))
    throw WinApiError(u"InitializeProcThreadAttributeList(second)", GetLastError());
  m_initialized = true;
}

void ProcThreadAttributeList::UpdateProcThreadAttribute(HANDLE* handles, SIZE_T count) {
  if (!m_initialized) Init();
  const auto update = Kernel32Function<UpdateFn>(Kernel32Dll::UpdateProcThreadAttribute);
  // The size is in bytes: three 8-byte handles pass 24.
  if (!update(Get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE), nullptr, nullptr))
    throw WinApiError(u"UpdateProcThreadAttribute()", GetLastError());
}
