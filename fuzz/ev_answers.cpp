// Fuzzes the event pipe from the event handler's side: what a handler
// writes on its answer pipe, read by the event helper (frames up to its
// 10 MiB limit, packet ids routed back to the asking provider) and checked
// by the event-handler provider (the response type a request may get, a
// read that returns more than asked, a handle that is already open).
//
// The provider and the helper run as in the process, on real pipes; a
// thread plays the handler. The input is pieces, each a two-byte length and
// its bytes: the handler writes one piece for each request it reads (or
// after a short pause without one), then closes its answer pipe, which ends
// the session.
// The provider gets one batch: opens of two files and a folder, a read of
// 16 bytes, a write, a listing, a stat, a real path, a make-folder and two
// closes. The provider has one request in flight at a time, which the
// helper numbers 0.
//
// Checks: every request gets exactly one response, of a type its request
// can have; a read's data is at most what was asked; the provider and the
// helper end without an error; nothing crashes.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroData.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroWrite.h"
#include "fuzz/FsprotoFuzzSupport.h"
#include "platform/File.h"
#include "platform/Pipe.h"
#include "tests/vfs/ProviderDriver.h"
#include "vfs/providers/ev/StrellKroEv.h"
#include "vfs/providers/ev/StrellKroEvHelper.h"

using namespace vfstest;

namespace {

constexpr uint32_t kReadLength = 16;

RefPtrConst<QtBytes> Handle(unsigned char h) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().push_back(h);
  return RefPtrConst<QtBytes>(b.Get());
}

// The provider's root: the driver of the provider tests, with the event
// helper added on the two pipes as the root adds it.
class EvRoot : public Driver {
 public:
  EvRoot(StrellKroEv* provider, Seen& seen, Body body, HANDLE query, HANDLE answer)
      : Driver(provider, seen, std::move(body), u"kroEv@/data"), m_provider(provider), m_query(query),
        m_answer(answer) {}

  void SetUpChildren() override {
    Driver::SetUpChildren();
    StrellCtlST* ctl = GetController();
    auto* helper = new StrellKroEvHelper(0, nullptr);
    helper->AddProvider(*ctl, m_provider->m_requestOut, m_provider->m_responseIn);
    StrellLinks links;
    // The helper ends when the handler closes its answer pipe.
    links.Add(&helper->GetErrorOutPort(), &errIn);
    ctl->AddComponent(OwnPtr<StrellComponent>(helper), u"evHelper", links, ComponentRole::Dependent);
    ctl->Deliver(&helper->m_answerHandleIn, RefPtr<Quantum>(new QtHandle(m_answer, true)));
    ctl->Deliver(&helper->m_queryHandleIn, RefPtr<Quantum>(new QtHandle(m_query, true)));
  }

 private:
  StrellKroEv* m_provider;
  HANDLE m_query;
  HANDLE m_answer;
};

bool WriteAll(HANDLE h, const uint8_t* p, size_t n) {
  while (n) {
    DWORD done = 0;
    if (!WriteFile(h, p, static_cast<DWORD>(n), &done, nullptr) || done == 0) return false;
    p += done;
    n -= done;
  }
  return true;
}

// How long the handler waits for the next request before it writes its
// next answers anyway (an answer that answered nothing leaves the provider
// waiting).
constexpr auto kPause = std::chrono::microseconds(300);

// The handler: reads the helper's frames on one thread; for each request
// (or after a pause without one) writes the next piece of the input, and
// after the last piece closes its answer pipe. The reading goes on to the
// end of the stream.
void Handler(HANDLE queryRead, HANDLE answerWrite, const uint8_t* data, size_t size) {
  std::mutex m;
  std::condition_variable cv;
  int frames = 0;
  std::thread reader([&] {
    std::string pending;
    char buffer[65536];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(queryRead, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
      pending.append(buffer, got);
      int complete = 0;
      while (pending.size() >= 4) {
        const uint32_t n = (uint32_t(uint8_t(pending[0])) << 24) | (uint32_t(uint8_t(pending[1])) << 16) |
                           (uint32_t(uint8_t(pending[2])) << 8) | uint8_t(pending[3]);
        if (n < 4 || pending.size() < n) break;
        pending.erase(0, n);
        ++complete;
      }
      std::lock_guard<std::mutex> lock(m);
      frames += complete;
      cv.notify_all();
    }
  });
  int answered = 0;
  size_t at = 0;
  while (at < size) {
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait_for(lock, kPause, [&] { return frames > answered; });
      answered = frames;
    }
    // A piece: a two-byte big-endian length and that many bytes (the rest
    // of the input when it is shorter).
    size_t n = size - at >= 2 ? (size_t(data[at]) << 8) | data[at + 1] : 0;
    at += size - at >= 2 ? 2 : size - at;
    if (n > size - at) n = size - at;
    if (!WriteAll(answerWrite, data + at, n)) break;
    at += n;
  }
  CloseHandle(answerWrite);
  reader.join();
}

// The response types each request may get besides a status.
bool Fits(KroRequestType request, KroResponseType response) {
  if (response == KroResponseType::Status) return true;
  switch (request) {
    case KroRequestType::Open:
    case KroRequestType::OpenDir: return response == KroResponseType::Handle;
    case KroRequestType::Read: return response == KroResponseType::Data;
    case KroRequestType::ReadDir: return response == KroResponseType::Names;
    case KroRequestType::Stat: return response == KroResponseType::Attrs;
    case KroRequestType::RealPath: return response == KroResponseType::Name;
    default: return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FsprotoFuzzRegistry();
  HANDLE qr = nullptr, qw = nullptr, ar = nullptr, aw = nullptr;
  KRO_FUZZ_CHECK(CreatePipe(&qr, &qw, nullptr, 0));
  KRO_FUZZ_CHECK(CreatePipe(&ar, &aw, nullptr, 0));
  std::thread handler(Handler, qr, aw, data, size);

  std::map<uint32_t, KroRequestType> asked;
  Seen seen;
  auto* provider = new StrellKroEv;
  {
    StrellCtlST ctl;
    ctl.AddComponent(OwnPtr<StrellComponent>(new EvRoot(
                         provider, seen,
                         [&](Driver& d) {
                           d.Init(Tree({{u"MountPath", u"/data"}, {u"Index", u"1"}}));
                           std::vector<RefPtr<QtKroRequest>> batch = {
                               d.Request(1, KroRequestType::Open, new QtKroOpen(Str(u"/f"), 3, 0x10000003, nullptr)),
                               d.Request(2, KroRequestType::OpenDir, new QtKroOpenDir(Str(u"/d"))),
                               d.Request(3, KroRequestType::Open, new QtKroOpen(Str(u"/g"), 1, 2, nullptr)),
                               d.Request(4, KroRequestType::Read, new QtKroRead(Handle(1), 0, kReadLength)),
                               d.Request(5, KroRequestType::Write,
                                         new QtKroWrite(Handle(1), 0, RefPtrConst<QtBytes>(Handle('w')))),
                               d.Request(6, KroRequestType::ReadDir, new QtKroReadDir(Handle(2))),
                               d.Request(7, KroRequestType::Stat, new QtKroStat(Str(u"/s"), 1, true)),
                               d.Request(8, KroRequestType::RealPath,
                                         new QtKroRealPath(Str(u"/r"), KroControlByte::NoCheck, nullptr)),
                               d.Request(9, KroRequestType::MkDir, new QtKroMkDir(Str(u"/m"), nullptr)),
                               d.Request(10, KroRequestType::Close, new QtKroClose(Handle(1))),
                               d.Request(11, KroRequestType::Close, new QtKroClose(Handle(2))),
                           };
                           for (const RefPtr<QtKroRequest>& r : batch) asked[r->m_id] = r->m_type;
                           d.Send(batch);
                           d.PutQuantum(d.outKroEof, RefPtr<QtKroEof>(new QtKroEof));
                           d.Drain();
                         },
                         qw, ar)),
                     u"kroRoot");
    ctl.Run();
  }
  handler.join();
  CloseHandle(qr);

  KRO_FUZZ_CHECK(seen.errors.empty());
  std::map<uint32_t, int> answers;
  for (const RefPtr<QtKroResponse>& r : seen.responses) {
    auto it = asked.find(r->m_id);
    KRO_FUZZ_CHECK(it != asked.end());
    KRO_FUZZ_CHECK(++answers[r->m_id] == 1);
    KRO_FUZZ_CHECK(Fits(it->second, r->m_type));
    if (const QtKroData* d = r->m_content.DynCast<QtKroData>())
      KRO_FUZZ_CHECK(!d->m_data || d->m_data->GetData().size() <= kReadLength);
  }
  KRO_FUZZ_CHECK(answers.size() == asked.size());
  return 0;
}
