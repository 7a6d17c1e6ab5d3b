// ev-hostile-handler: an event handler that misbehaves on purpose, the test
// peer for what the provider and the event helper must survive.
//
//   ev-hostile-handler MODE
//
//   huge     announces a frame far above the limit, then waits
//   garbage  writes bytes that are no frame, then waits
//   wrongid  answers every request under an id it was never sent
//   silent   reads the requests and never answers
//   deaf     never reads its input at all
//   stall    answers until a file is open, then stops reading its input
//            (a large write fills the query pipe)
//   wrongtype answers every request with a response type that fits none
//   die:N    serves one endless file of zeros ("/big") and kills itself
//            with SIGKILL at the N-th read, mid-transfer
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fsproto/QtKroAttrs.h"
#include "fsproto/QtKroData.h"
#include "fsproto/QtKroHandle.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroStatus.h"
#include "tests/vfs/ev/EvPipeFrames.h"

namespace {

RefPtrConst<QuantumS> Status(KroStatusCode code) {
  return RefPtrConst<QuantumS>(new QtKroStatus(code, nullptr, nullptr));
}

void WaitForEnd() {
  RefPtr<QtKroEvRequest> q;
  while (evpipe::ReadRequest(0, q)) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: ev-hostile-handler huge|garbage|wrongid|silent|die:N\n");
    return 2;
  }
  const char* mode = argv[1];
  evpipe::RegisterMessages();
  RefPtr<QtKroEvRequest> q;
  if (!strcmp(mode, "huge") || !strcmp(mode, "garbage")) {
    if (!evpipe::ReadRequest(0, q)) return 0;
    if (!strcmp(mode, "huge")) {
      const unsigned char head[] = {0x7F, 0xFF, 0xFF, 0xF0, 0, 0, 0, 14};
      evpipe::WriteAll(1, head, sizeof head);
    } else {
      const char junk[] = "\x00\x00\x00\x10\xff\xff\xff\xffthis is not a frame";
      evpipe::WriteAll(1, reinterpret_cast<const unsigned char*>(junk), sizeof junk);
    }
    WaitForEnd();
    return 0;
  }
  if (!strcmp(mode, "deaf")) {
    for (;;) pause();
  }
  if (!strcmp(mode, "stall")) {
    while (evpipe::ReadRequest(0, q)) {
      if (q->m_type == KroRequestType::Open) {
        RefPtr<QtBytes> h(new QtBytes);
        h->GetWritable().push_back(9);
        evpipe::WriteResponse(1, q->m_id, KroResponseType::Handle,
                              RefPtrConst<QuantumS>(new QtKroHandle(RefPtrConst<QtBytes>(h.Get()), true)));
        for (;;) pause();
      }
      evpipe::WriteResponse(1, q->m_id, KroResponseType::Status, Status(KroStatusCode::NoSuchFile));
    }
    return 0;
  }
  if (!strcmp(mode, "silent")) {
    WaitForEnd();
    return 0;
  }
  if (!strcmp(mode, "wrongid")) {
    while (evpipe::ReadRequest(0, q))
      if (!evpipe::WriteResponse(1, q->m_id + 0x1000, KroResponseType::Status, Status(KroStatusCode::Ok))) return 1;
    return 0;
  }
  if (!strcmp(mode, "wrongtype")) {
    while (evpipe::ReadRequest(0, q))
      if (!evpipe::WriteResponse(1, q->m_id, KroResponseType::Data,
                                 RefPtrConst<QuantumS>(new QtKroData(RefPtrConst<QtBytes>(new QtBytes), false))))
        return 1;
    return 0;
  }
  if (!strncmp(mode, "die:", 4)) {
    const long reads = atol(mode + 4);
    long n = 0;
    while (evpipe::ReadRequest(0, q)) {
      switch (q->m_type) {
        case KroRequestType::Stat:
        case KroRequestType::FStat: {
          RefPtr<QtKroAttrs> a(new QtKroAttrs);
          a->m_validAttrFlags = KroAttrFlag::Size | KroAttrFlag::Permissions;
          a->m_type = KroType::Regular;
          a->m_size = 1ull << 30;
          a->m_permissions = 0644;
          evpipe::WriteResponse(1, q->m_id, KroResponseType::Attrs, RefPtrConst<QuantumS>(a.Get()));
          break;
        }
        case KroRequestType::Open: {
          RefPtr<QtBytes> h(new QtBytes);
          h->GetWritable().push_back(7);
          evpipe::WriteResponse(1, q->m_id, KroResponseType::Handle,
                                RefPtrConst<QuantumS>(new QtKroHandle(RefPtrConst<QtBytes>(h.Get()), false)));
          break;
        }
        case KroRequestType::Read: {
          if (++n >= reads) kill(getpid(), SIGKILL);
          const QtKroRead* r = q->m_content.DynCast<QtKroRead>();
          RefPtr<QtBytes> d(new QtBytes);
          d->GetWritable().resize(r ? r->m_length : 0);
          evpipe::WriteResponse(1, q->m_id, KroResponseType::Data,
                                RefPtrConst<QuantumS>(new QtKroData(RefPtrConst<QtBytes>(d.Get()), false)));
          break;
        }
        case KroRequestType::Close: evpipe::WriteResponse(1, q->m_id, KroResponseType::Status, Status(KroStatusCode::Ok)); break;
        default: evpipe::WriteResponse(1, q->m_id, KroResponseType::Status, Status(KroStatusCode::NoSuchFile)); break;
      }
    }
    return 0;
  }
  fprintf(stderr, "ev-hostile-handler: unknown mode %s\n", mode);
  return 2;
}
