/*
 * A plug-in module for tests that misuses the interface on purpose. It
 * serves a flat directory of names; a Stat (or RealPath with a stat) of
 * one of these names misbehaves, then answers with attributes whose size
 * tells what the callbacks returned (1000 + the sum of the results of the
 * misuse calls, so 1000 means every misuse was refused):
 *
 *   second       answers twice through the main context
 *   asyncsecond  answers twice through an asynchronous context
 *   nullresp     SendResponse(NULL), then a real answer
 *   nullrec      a response whose record is NULL, then a real answer
 *   nulllog      SendLog(NULL) and a log whose items are NULL
 *   late         keeps the main context and answers through it from
 *                another thread after HandleKroRequest returned, then
 *                answers through an asynchronous context
 *   releasetwice releases an asynchronous context twice and uses it after
 *   fail         SetException: the mount ends
 *   asyncwait    Wait on an asynchronous context: the helper, and with it
 *                the session, ends
 *   plain        behaves
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kro/KroPlugin.h"

#define EXPORT __attribute__((visibility("default")))

static const char* const kNames[] = {"second", "asyncsecond", "nullresp", "nullrec", "nulllog",
                                     "late",   "releasetwice", "fail",     "asyncwait", "plain"};
enum { kNameCount = sizeof kNames / sizeof kNames[0] };

static KRO_WCHAR* utf16(const char* s) {
  size_t n = strlen(s);
  KRO_WCHAR* out = malloc((n + 1) * sizeof(KRO_WCHAR));
  for (size_t i = 0; i <= n; ++i) out[i] = (KRO_WCHAR)(unsigned char)s[i];
  return out;
}

/* The name after the last "/", as ASCII (other characters become '?'). */
static void last_name(const KRO_WCHAR* path, char* out, size_t size) {
  const KRO_WCHAR* p = path;
  for (const KRO_WCHAR* q = path; q && *q; ++q)
    if (*q == '/') p = q + 1;
  size_t n = 0;
  for (; p && *p && n + 1 < size; ++p) out[n++] = *p < 0x80 ? (char)*p : '?';
  out[n] = 0;
}

static KRO_BOOL send_status(KRO_Context* ctx, uint32_t code) {
  KRO_Status s = {code, NULL, NULL};
  KRO_Response r = {KRO_RESP_STATUS, &s};
  return ctx->SendResponse(ctx, &r);
}

static KRO_BOOL send_attrs(KRO_Context* ctx, uint32_t type, uint64_t size) {
  KRO_Attrs a;
  memset(&a, 0, sizeof a);
  a.validAttrFlags = KRO_ATTR_SIZE | KRO_ATTR_PERMISSIONS;
  a.type = type;
  a.size = size;
  a.permissions = type == KRO_TYPE_DIRECTORY ? 0755 : 0644;
  KRO_Response r = {KRO_RESP_ATTRS, &a};
  return ctx->SendResponse(ctx, &r);
}

struct late_job {
  KRO_Context* mainContext;
  KRO_Context* asyncContext;
};

static void* late_answer(void* arg) {
  struct late_job* j = arg;
  usleep(20000); /* HandleKroRequest has returned by now */
  KRO_BOOL r = send_attrs(j->mainContext, KRO_TYPE_REGULAR, 1);
  send_attrs(j->asyncContext, KRO_TYPE_REGULAR, 1000u + r);
  j->asyncContext->ReleaseAsyncContext(j->asyncContext);
  free(j);
  return NULL;
}

/* Misbehaves as the name says, then answers the stat. */
static void misbehave(const char* name, KRO_Context* ctx) {
  uint64_t sum = 0;
  if (!strcmp(name, "second")) {
    send_attrs(ctx, KRO_TYPE_REGULAR, 1000);
    sum += ctx->SendResponse(ctx, &(KRO_Response){KRO_RESP_STATUS, &(KRO_Status){0, NULL, NULL}});
    (void)sum;
    return;
  }
  if (!strcmp(name, "asyncsecond")) {
    KRO_Context* a = NULL;
    if (!ctx->AcquireAsyncContext(ctx, &a)) return;
    send_attrs(a, KRO_TYPE_REGULAR, 1000);
    send_status(a, KRO_STATUS_FAILURE);
    a->ReleaseAsyncContext(a);
    return;
  }
  if (!strcmp(name, "nullresp")) {
    sum += ctx->SendResponse(ctx, NULL);
  } else if (!strcmp(name, "nullrec")) {
    KRO_Response r = {KRO_RESP_ATTRS, NULL};
    sum += ctx->SendResponse(ctx, &r);
    KRO_Response n = {KRO_RESP_NAMES, &(KRO_Names){3, NULL, 1}};
    sum += ctx->SendResponse(ctx, &n);
  } else if (!strcmp(name, "nulllog")) {
    sum += ctx->SendLog(ctx, NULL);
    KRO_Log log = {0, NULL, 2, NULL};
    sum += ctx->SendLog(ctx, &log);
  } else if (!strcmp(name, "late")) {
    struct late_job* j = malloc(sizeof *j);
    j->mainContext = ctx;
    if (!ctx->AcquireAsyncContext(ctx, &j->asyncContext)) {
      free(j);
      send_status(ctx, KRO_STATUS_FAILURE);
      return;
    }
    pthread_t t;
    if (pthread_create(&t, NULL, late_answer, j) != 0) {
      j->asyncContext->ReleaseAsyncContext(j->asyncContext);
      free(j);
      send_status(ctx, KRO_STATUS_FAILURE);
      return;
    }
    pthread_detach(t);
    return;
  } else if (!strcmp(name, "releasetwice")) {
    KRO_Context* a = NULL;
    if (!ctx->AcquireAsyncContext(ctx, &a)) return;
    a->ReleaseAsyncContext(a);
    sum += a->ReleaseAsyncContext(a);
    sum += send_attrs(a, KRO_TYPE_REGULAR, 1);
  } else if (!strcmp(name, "asyncwait")) {
    KRO_Context* a = NULL;
    if (!ctx->AcquireAsyncContext(ctx, &a)) return;
    a->Wait(a);
    send_attrs(a, KRO_TYPE_REGULAR, 1000);
    a->ReleaseAsyncContext(a);
    return;
  } else if (!strcmp(name, "fail")) {
    ctx->SetException(ctx, u"the module gave up");
    send_status(ctx, KRO_STATUS_FAILURE);
    return;
  }
  send_attrs(ctx, KRO_TYPE_REGULAR, 1000 + sum);
}

EXPORT int32_t GetKroVersion(void) { return KRO_VERSION_CURRENT; }

EXPORT KRO_BOOL HandleKroInit(uint32_t mountIndex, const KRO_Init* settings, KRO_Context* context) {
  (void)mountIndex;
  (void)settings;
  (void)context;
  return 1;
}

EXPORT void HandleKroRequest(uint32_t mountIndex, const KRO_Request* request, KRO_Context* context) {
  (void)mountIndex;
  char name[64];
  switch (request->type) {
    case KRO_REQ_STAT:
      last_name(((const KRO_Stat*)request->record)->path, name, sizeof name);
      if (!name[0]) {
        send_attrs(context, KRO_TYPE_DIRECTORY, 0);
        return;
      }
      for (int i = 0; i < kNameCount; ++i) {
        if (!strcmp(name, kNames[i])) {
          misbehave(name, context);
          return;
        }
      }
      send_status(context, KRO_STATUS_NO_SUCH_FILE);
      return;
    case KRO_REQ_REALPATH: {
      const KRO_RealPath* r = request->record;
      KRO_Name n;
      memset(&n, 0, sizeof n);
      n.fileName = r->originalPath;
      KRO_Response resp = {KRO_RESP_NAME, &n};
      context->SendResponse(context, &resp);
      return;
    }
    case KRO_REQ_OPENDIR: {
      KRO_Handle h = {7, 0};
      KRO_Response resp = {KRO_RESP_HANDLE, &h};
      context->SendResponse(context, &resp);
      return;
    }
    case KRO_REQ_READDIR: {
      static int listed;
      if (listed) {
        listed = 0;
        send_status(context, KRO_STATUS_EOF);
        return;
      }
      listed = 1;
      KRO_Name names[kNameCount];
      KRO_WCHAR* texts[kNameCount];
      memset(names, 0, sizeof names);
      for (int i = 0; i < kNameCount; ++i) {
        texts[i] = utf16(kNames[i]);
        names[i].fileName = texts[i];
        names[i].attrs.validAttrFlags = KRO_ATTR_SIZE | KRO_ATTR_PERMISSIONS;
        names[i].attrs.type = KRO_TYPE_REGULAR;
        names[i].attrs.permissions = 0644;
      }
      KRO_Names rec = {kNameCount, names, 0};
      KRO_Response resp = {KRO_RESP_NAMES, &rec};
      context->SendResponse(context, &resp);
      for (int i = 0; i < kNameCount; ++i) free(texts[i]);
      return;
    }
    case KRO_REQ_CLOSE: send_status(context, KRO_STATUS_OK); return;
    default: send_status(context, KRO_STATUS_OP_UNSUPPORTED); return;
  }
}

EXPORT void HandleKroDestroy(uint32_t mountIndex, KRO_Context* context) {
  (void)mountIndex;
  (void)context;
}
