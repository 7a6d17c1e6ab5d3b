/*
 * Keeps a small attribute table inside a buffer that the caller owns. Initialization sizes and
 * stamps it, updates record pointers in it, and CreateProcessW reads the handle array back through
 * InheritedHandles. The magic number ties the calls together: a list without it takes no updates
 * and yields no handles.
 */
#include "platform/ProcThreadAttribute.h"

#include <cstring>

#include "platform/LastError.h"

struct ProcThreadAttribute {
  DWORD_PTR attribute;
  PVOID value;
  SIZE_T size;
};

struct PROC_THREAD_ATTRIBUTE_LIST {
  DWORD magic;
  DWORD capacity;
  DWORD used;
  // Runs on past its one declared element up to capacity, so it must stay the last member.
  ProcThreadAttribute entries[1];
};

namespace {

constexpr DWORD kMagic = 0x4C415450;  // "PTAL"

// Counts from the offset of entries, so the declared element is not counted twice: with an offset
// of 16 and entries of 24 bytes, two attributes need 64.
SIZE_T SizeFor(DWORD count) {
  return offsetof(PROC_THREAD_ATTRIBUTE_LIST, entries) + sizeof(ProcThreadAttribute) * count;
}

bool Valid(const PROC_THREAD_ATTRIBUTE_LIST* list) { return list && list->magic == kMagic; }

}  // namespace

BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count, DWORD flags, SIZE_T* size) {
  if (flags != 0 || count == 0 || !size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const SIZE_T needed = SizeFor(count);
  if (!list || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memset(static_cast<void*>(list), 0, needed);
  list->magic = kMagic;
  list->capacity = count;
  list->used = 0;
  return TRUE;
}

BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute, PVOID value,
                               SIZE_T size, PVOID previousValue, SIZE_T* returnSize) {
  if (!Valid(list) || flags != 0 || previousValue || returnSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (attribute != PROC_THREAD_ATTRIBUTE_HANDLE_LIST) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // The size is in bytes: with 8-byte handles, 24 means three handles and 20 is refused.
  if (!value || size == 0 || size % sizeof(HANDLE) != 0) {
    SetLastError(ERROR_BAD_LENGTH_FOR_ATTRIBUTE);
    return FALSE;
  }
  // Replacing comes before the capacity check, so a full list still accepts a new value.
  for (DWORD i = 0; i < list->used; ++i) {
    if (list->entries[i].attribute == attribute) {
      list->entries[i].value = value;
      list->entries[i].size = size;
      return TRUE;
    }
  }
  if (list->used == list->capacity) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  list->entries[list->used++] = ProcThreadAttribute{attribute, value, size};
  return TRUE;
}

void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list) {
  // Frees nothing; a second call finds no magic and does nothing.
  if (Valid(list)) list->magic = 0;
}

// CreateProcessW takes null as no restriction on the standard handles.
const HANDLE* plat::InheritedHandles(const PROC_THREAD_ATTRIBUTE_LIST* list, SIZE_T* count) {
  *count = 0;
  if (!Valid(list)) return nullptr;
  for (DWORD i = 0; i < list->used; ++i) {
    if (list->entries[i].attribute == PROC_THREAD_ATTRIBUTE_HANDLE_LIST) {
      *count = list->entries[i].size / sizeof(HANDLE);
      return static_cast<const HANDLE*>(list->entries[i].value);
    }
  }
  return nullptr;
}
