// Attribute lists for new processes under their Windows names.
//
// The list is an opaque buffer the caller allocates with the size that a
// first InitializeProcThreadAttributeList call reports. The one attribute
// offered is PROC_THREAD_ATTRIBUTE_HANDLE_LIST: the handles a child
// inherits; other attributes fail with ERROR_NOT_SUPPORTED. The list holds
// the caller's pointer to the handles, which must stay valid while the list
// is used.
#pragma once

#include "platform/WinTypes.h"

#define PROC_THREAD_ATTRIBUTE_HANDLE_LIST 0x00020002
#ifndef ERROR_BAD_LENGTH_FOR_ATTRIBUTE
#define ERROR_BAD_LENGTH_FOR_ATTRIBUTE 2149L
#endif

struct PROC_THREAD_ATTRIBUTE_LIST;
typedef PROC_THREAD_ATTRIBUTE_LIST* LPPROC_THREAD_ATTRIBUTE_LIST;

// With a null list: FALSE with ERROR_INSUFFICIENT_BUFFER and the size
// needed in *size. With a list of at least that size: TRUE. flags must be 0
// and count at least 1.
BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count, DWORD flags, SIZE_T* size);
// Adds (or replaces) an attribute; the value of the handle list is an array
// of HANDLEs and its size a multiple of a handle's size. ERROR_GEN_FAILURE
// when the list has room for no further attribute.
BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute, PVOID value,
                               SIZE_T size, PVOID previousValue, SIZE_T* returnSize);
void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list);

namespace plat {
// The handles of a list's handle-list attribute (null and 0 when none).
const HANDLE* InheritedHandles(const PROC_THREAD_ATTRIBUTE_LIST* list, SIZE_T* count);
}  // namespace plat
