#include "platform/SecurityInfo.h"

// GetSecurityInfo is in FileSecurity.cpp, next to the file descriptors'
// helpers it shares with the thread's descriptor.
HANDLE GetCurrentThread() { return CURRENT_THREAD_PSEUDO_HANDLE; }
