// Critical sections and thread yielding under their Windows names.
//
// A CRITICAL_SECTION is a recursive mutex: the owning thread may enter it
// again and must leave it as often as it entered. It is not movable once
// initialised.
#pragma once

#include "platform/WinTypes.h"

#include <pthread.h>

struct CRITICAL_SECTION {
  pthread_mutex_t mutex;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
// TRUE when the section was entered (also when the caller already owns it),
// FALSE when another thread owns it. Never blocks.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

// Gives up the rest of the time slice; TRUE when the system had another
// thread to run (not knowable here: always TRUE).
BOOL SwitchToThread();
