// Fuzzes the event pipe from the event handler's side: what a handler
// writes on its answer pipe, read by the event helper (frames up to its
// 10 MiB limit, packet ids routed back to the asking provider) and checked
// by the event-handler provider (the response type a request may get, a
// read that returns more than asked, a handle that is already open).
//
// The provider and the helper run as in the process, on real pipes; a
// thread plays the handler (one thread for the whole run). The input is
// pieces, each a two-byte length and its bytes: the handler writes one
// piece for each request it reads (or after a short pause without one),
// then closes its answer pipe, which ends the session.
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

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
#include "platform/Handle.h"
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

int FdOf(HANDLE h) {
  const std::shared_ptr<plat::FileObject> file = plat::LookupHandleAs<plat::FileObject>(h);
  KRO_FUZZ_CHECK(file);
  return file->Fd();
}

// Counts the helper's frames on the query pipe (a size word that counts
// itself, then the rest).
class FrameCounter {
 public:
  explicit FrameCounter(HANDLE queryRead) : m_fd(FdOf(queryRead)) {}

  int Frames() const { return m_frames; }
  bool Open() const { return m_open; }

  // Waits until the pipe has bytes or ends, at most until the deadline
  // (none: for good), and reads what is there.
  void ReadSome(const std::chrono::steady_clock::time_point* deadline) {
    timespec ts{};
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) return;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = ns / 1000000000;
      ts.tv_nsec = ns % 1000000000;
    }
    pollfd p{m_fd, POLLIN, 0};
    if (ppoll(&p, 1, deadline ? &ts : nullptr, nullptr) <= 0) return;
    const ssize_t got = read(m_fd, m_buffer, sizeof m_buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
      m_open = false;
      return;
    }
    m_pending.append(m_buffer, size_t(got));
    size_t at = 0;
    while (m_pending.size() - at >= 4) {
      const unsigned char* f = reinterpret_cast<const unsigned char*>(m_pending.data() + at);
      const uint32_t n = (uint32_t(f[0]) << 24) | (uint32_t(f[1]) << 16) | (uint32_t(f[2]) << 8) | f[3];
      if (n < 4 || m_pending.size() - at < n) break;
      at += n;
      ++m_frames;
    }
    m_pending.erase(0, at);
  }

 private:
  int m_fd;
  bool m_open = true;
  int m_frames = 0;
  std::string m_pending;
  char m_buffer[65536];
};

// The handler: reads the helper's frames; for each request (or after a
// pause without one) writes the next piece of the input, and after the
// last piece closes its answer pipe. The reading goes on to the end of the
// stream. One thread both reads and answers, so a request reaches the
// answer without a hand-over between threads.
void Handler(HANDLE queryRead, HANDLE answerWrite, const uint8_t* data, size_t size) {
  FrameCounter frames(queryRead);
  int answered = 0;
  size_t at = 0;
  while (at < size) {
    const auto deadline = std::chrono::steady_clock::now() + kPause;
    while (frames.Open() && frames.Frames() <= answered && std::chrono::steady_clock::now() < deadline)
      frames.ReadSome(&deadline);
    answered = frames.Frames();
    // A piece: a two-byte big-endian length and that many bytes (the rest
    // of the input when it is shorter).
    size_t n = size - at >= 2 ? (size_t(data[at]) << 8) | data[at + 1] : 0;
    at += size - at >= 2 ? 2 : size - at;
    if (n > size - at) n = size - at;
    if (!WriteAll(answerWrite, data + at, n)) break;
    at += n;
  }
  CloseHandle(answerWrite);
  while (frames.Open()) frames.ReadSome(nullptr);
}

// The handler's thread, made once and given one input after the other: a
// thread for each input cost more than the input itself (stack mappings,
// the sanitizers' set-up of each thread).
class HandlerThread {
 public:
  HandlerThread() { std::thread([this] { Serve(); }).detach(); }

  void Start(HANDLE queryRead, HANDLE answerWrite, const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_job = Job{queryRead, answerWrite, data, size};
    m_state = State::Asked;
    m_cv.notify_all();
  }

  void Join() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return m_state == State::Idle; });
  }

 private:
  struct Job {
    HANDLE queryRead;
    HANDLE answerWrite;
    const uint8_t* data;
    size_t size;
  };
  enum class State { Idle, Asked };

  void Serve() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_state == State::Asked; });
        job = m_job;
      }
      Handler(job.queryRead, job.answerWrite, job.data, job.size);
      std::lock_guard<std::mutex> lock(m_mutex);
      m_state = State::Idle;
      m_cv.notify_all();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  Job m_job{};
  State m_state = State::Idle;
};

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
  // Lives as long as the process (never destroyed: the thread never ends).
  static HandlerThread* const handler = new HandlerThread;
  handler->Start(qr, aw, data, size);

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
  handler->Join();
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
