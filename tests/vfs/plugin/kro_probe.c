/*
 * A plug-in module for the provider's unit tests: it records what reaches
 * it (the last request's record, the settings of HandleKroInit, the calls)
 * in a state that the test reads and steers through the export kro_probe.
 */
#include <string.h>

#include "kro_probe.h"

/* Answers each request with a canned result while recording what came in, all in the one static
   struct g_probe that the test holds a pointer to. HandleKroRequest counts the call and notes the
   type, then its switch copies the path, handles or attributes the record carries. Cases with an
   answer of their own send it and return; the others break out to the shared status at the end.
   The steering fields are read during a call, so the test must set them before it. Nothing here
   resets the notes: a field keeps the value of the last request that wrote it. */
#define EXPORT __attribute__((visibility("default")))



/* Fields not named here start as zero or null, so an unsteered probe accepts its init and answers
   a Stat with the plain status. */
static struct kro_probe g_probe = {.version = KRO_VERSION_CURRENT, .openHandle = 0x1234, .initResult = 1};

EXPORT struct kro_probe* kro_probe(void) { return &g_probe; }

/* size counts units and includes the terminator: with 128, a longer text is cut to 127 units. A
   null source leaves an empty text. */
static void copy_text(KRO_WCHAR* to, size_t size, const KRO_WCHAR* from) {
  size_t n = 0;
  for (; from && from[n] && n + 1 < size; ++n) to[n] = from[n];
  to[n] = 0;
}

/* Of the whole list only the last entry's name is kept, which is enough to show that the list
   arrived up to its end. The count is tested first, as index aceCount - 1 would wrap for 0. */
static void note_attrs(const KRO_Attrs* a) {
  g_probe.lastAceCount = a->aceCount;
  g_probe.lastAcesNull = a->aces == NULL;
  copy_text(g_probe.lastWho, 32, a->aceCount && a->aces ? a->aces[a->aceCount - 1].who : NULL);
}

/* A null and an empty path both leave lastPath empty; lastPathNull tells them apart. */
static void note_path(const KRO_WCHAR* p) {
  g_probe.lastPathNull = p == NULL;
  copy_text(g_probe.lastPath, 128, p);
}

static void send_status(KRO_Context* ctx, uint32_t code) {
  KRO_Status s = {code, NULL, NULL};
  KRO_Response r = {KRO_RESP_STATUS, &s};
  ctx->SendResponse(ctx, &r);
}

EXPORT int32_t GetKroVersion(void) {
  ++g_probe.versionCalls;
  return g_probe.version;
}

EXPORT KRO_BOOL HandleKroInit(uint32_t mountIndex, const KRO_Init* settings, KRO_Context* context) {
  (void)mountIndex;
  ++g_probe.initCalls;
  g_probe.initChildCount = settings->childCount;
  g_probe.initChildrenNull = settings->children == NULL;
  g_probe.initChildren = settings->children;
  /* The note arrays hold 8 children, while initChildCount keeps the full number: with 12 children
     it says 12 and the first 8 are described. */
  for (uint32_t i = 0; i < settings->childCount && i < 8; ++i) {
    g_probe.childValueNull[i] = settings->children[i].value == NULL;
    /* A null value counts as not empty, so at most one of the two flags is set for a child. */
    g_probe.childValueEmpty[i] = settings->children[i].value && settings->children[i].value[0] == 0;
    g_probe.childGrandCount[i] = settings->children[i].childCount;
  }
  if (g_probe.acquireInInit) {
    KRO_Context* a = NULL;
    g_probe.acquireInInitResult = context->AcquireAsyncContext(context, &a);
  }
  if (g_probe.logInInit) {
    KRO_Log log = {(uint32_t)g_probe.logInInit, NULL, 0, NULL};
    context->SendLog(context, &log);
  }
  if (g_probe.setExceptionInInit) context->SetException(context, u"init refused");
  return (KRO_BOOL)g_probe.initResult;
}

EXPORT void HandleKroRequest(uint32_t mountIndex, const KRO_Request* request, KRO_Context* context) {
  (void)mountIndex;
  ++g_probe.requestCalls;
  g_probe.lastType = request->type;
  g_probe.lastInternal = request->internal;
  const void* rec = request->record;
  switch (request->type) {
    case KRO_REQ_OPEN: {
      const KRO_Open* o = rec;
      note_path(o->fileName);
      note_attrs(&o->attrs);
      KRO_Handle h = {g_probe.openHandle, 1};
      KRO_Response r = {KRO_RESP_HANDLE, &h};
      context->SendResponse(context, &r);
      return;
    }
    case KRO_REQ_OPENDIR: {
      note_path(((const KRO_OpenDir*)rec)->path);
      KRO_Handle h = {g_probe.openHandle, 0};
      KRO_Response r = {KRO_RESP_HANDLE, &h};
      context->SendResponse(context, &r);
      return;
    }
    case KRO_REQ_READ:
      /* The record is read through its first field, the 64-bit handle; the grouped handle cases
         below rely on the same layout. */
      g_probe.lastHandle = *(const uint64_t*)rec;
      if (g_probe.logByHandleOnRead) {
        KRO_Log log = {0, NULL, 0, NULL};
        g_probe.logByHandleResult = context->SendLogByHandle(context, g_probe.lastHandle, &log);
      }
      break;
    case KRO_REQ_READDIR:
      g_probe.lastHandle = *(const uint64_t*)rec;
      if (g_probe.readDirCount) {
        KRO_Name names[16];
        /* Clamped to the size of names: a readDirCount of 20 lists the first 16. */
        uint32_t n = g_probe.readDirCount < 16 ? g_probe.readDirCount : 16;
        memset(names, 0, sizeof names);
        for (uint32_t i = 0; i < n; ++i) names[i].fileName = g_probe.readDirNames[i];
        KRO_Names list = {n, names, 0};
        KRO_Response r = {KRO_RESP_NAMES, &list};
        context->SendResponse(context, &r);
        return;
      }
      break;
    case KRO_REQ_CLOSE:
    case KRO_REQ_WRITE:
    case KRO_REQ_FSTAT:
    case KRO_REQ_BLOCK:
    case KRO_REQ_UNBLOCK:
    case KRO_REQ_TEXTSEEK:
    case KRO_REQ_CHECKFILEHANDLE:
    case KRO_REQ_FSYNC:
    case KRO_REQ_FSTATVFS: g_probe.lastHandle = *(const uint64_t*)rec; break;
    case KRO_REQ_FSETSTAT:
      g_probe.lastHandle = ((const KRO_FSetStat*)rec)->handle;
      note_attrs(&((const KRO_FSetStat*)rec)->attrs);
      break;
    case KRO_REQ_DATACOPY:
      g_probe.lastHandle = ((const KRO_DataCopy*)rec)->readHandle;
      g_probe.lastHandle2 = ((const KRO_DataCopy*)rec)->writeHandle;
      break;
    case KRO_REQ_NATIVEPATH: {
      const KRO_NativePath* n = rec;
      g_probe.lastByHandle = n->byHandle;
      g_probe.lastHandle = n->handle;
      note_path(n->path);
      break;
    }
    case KRO_REQ_STAT:
      note_path(((const KRO_Stat*)rec)->path);
      if (g_probe.setExceptionOnStat) {
        context->SetException(context, u"first failure");
        context->SetException(context, u"second failure");
      }
      if (g_probe.statAnswer) {
        static const uint8_t hash[] = {1, 2, 3};
        KRO_Status status = {9, NULL, NULL};
        KRO_CheckFileReply v4 = {77, u"md5", 3, hash};
        KRO_CheckFileReplyV3 v3 = {u"md5", 3, hash};
        KRO_Response r = {g_probe.statAnswer, &status};
        /* The check-file answer has two record layouts, chosen by the version the probe reports:
           from 4 on the one that starts with a number, below 4 the one without it. Other answer
           types keep the status record set above. */
        if (g_probe.statAnswer == KRO_RESP_CHECKFILEREPLY)
          r.record = g_probe.version >= 4 ? (const void*)&v4 : (const void*)&v3;
        context->SendResponse(context, &r);
        return;
      }
      break;
    case KRO_REQ_REMOVE:
      /* The main context waits first with the steered time, then an asynchronous one with 1 ms,
         and each result goes to its own field. If the acquire fails, the two async results keep
         their old values. */
      if (g_probe.waitOnRemoveMs) {
        g_probe.timerResult = context->AddTimer(context, g_probe.waitOnRemoveMs);
        g_probe.waitResult = context->Wait(context);
        KRO_Context* a = NULL;
        if (context->AcquireAsyncContext(context, &a)) {
          g_probe.asyncTimerResult = a->AddTimer(a, 1);
          g_probe.asyncWaitResult = a->Wait(a);
          a->ReleaseAsyncContext(a);
        }
      }
      /* Noted after the waits, so lastPath still shows the earlier path while they run. */
      note_path(*(const KRO_WCHAR* const*)rec);
      break;
    case KRO_REQ_RMDIR:
    case KRO_REQ_STATVFS:
    case KRO_REQ_SPACEAVAIL: note_path(*(const KRO_WCHAR* const*)rec); break;
    default: break;
  }
  send_status(context, KRO_STATUS_OK);
}

EXPORT void HandleKroDestroy(uint32_t mountIndex, KRO_Context* context) {
  (void)mountIndex;
  (void)context;
  ++g_probe.destroyCalls;
}
