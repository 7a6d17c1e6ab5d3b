/*
 * The state of the probe module (kro_probe.c), shared with the provider's
 * unit tests: the test steers the module and reads what reached it.
 */
#ifndef KRO_PROBE_H
#define KRO_PROBE_H

#include "kro/KroPlugin.h"

struct kro_probe {
  /* steering, set by the test */
  int32_t version;
  uint64_t openHandle;     /* the handle Open and OpenDir answer */
  int acquireInInit;       /* AcquireAsyncContext inside HandleKroInit */
  int setExceptionInInit;  /* SetException inside HandleKroInit */
  int initResult;          /* what HandleKroInit returns */
  int logInInit;           /* a record with this code inside HandleKroInit (0: none) */
  int setExceptionOnStat;  /* SetException twice when a Stat comes */
  uint32_t statAnswer;     /* the response type a Stat gets (0: status 0) */
  int logByHandleOnRead;   /* a Read logs through SendLogByHandle(its handle) */
  uint32_t waitOnRemoveMs; /* a Remove waits this long (AddTimer, Wait) */
  const KRO_WCHAR* const* readDirNames; /* a ReadDir answers these names (none: status 0) */
  uint32_t readDirCount;
  /* what happened */
  uint32_t versionCalls, initCalls, requestCalls, destroyCalls;
  uint8_t acquireInInitResult;
  uint8_t logByHandleResult;
  uint8_t timerResult, waitResult, asyncTimerResult, asyncWaitResult;
  uint32_t initChildCount;
  int initChildrenNull;
  int childValueNull[8];
  int childValueEmpty[8];
  uint32_t childGrandCount[8];
  const KRO_Init* initChildren; /* to see that they are wiped after the call */
  uint32_t lastType;
  uint8_t lastInternal;
  uint64_t lastHandle;
  uint64_t lastHandle2;
  uint8_t lastByHandle;
  int lastPathNull;
  KRO_WCHAR lastPath[128];
  uint32_t lastAceCount;
  int lastAcesNull;
  KRO_WCHAR lastWho[32];
};

#endif
