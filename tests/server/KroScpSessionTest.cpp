// The SCP engine inside the front end, under a real controller, with
// stand-ins for the pipes and a root that answers from a script: requests
// travel one at a time with id 0 and the engine's internal flag, the exit
// code reaches the client before the end of its output, broken handle
// rules and unexpected responses end the run with a log record and no line
// for the client, and a refused command creates no root.
#include <gtest/gtest.h>

#include <functional>

#include "fsproto/QtKroAttrs.h"
#include "fsproto/QtKroData.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroHandle.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroWrite.h"
#include "link/QtSubsysScp.h"
#include "tests/server/KroServerGraph.h"

using namespace kroserver;

namespace {

using Answer = std::function<RefPtr<QtKroResponse>(const QtKroRequest&)>;

RefPtr<QtKroResponse> Response(KroResponseType type, QuantumS* content) {
  RefPtr<QtKroResponse> r(new QtKroResponse());
  r->m_id = 0;
  r->m_type = type;
  r->m_content = RefPtrConst<QuantumS>(content);
  return r;
}

RefPtr<QtKroResponse> Status(uint32_t code) {
  QtKroStatus* s = new QtKroStatus();
  s->m_statusCode = static_cast<KroStatusCode>(code);
  return Response(KroResponseType::Status, s);
}

// permissions: 0 reports none.
RefPtr<QtKroResponse> Attrs(bool dir, uint64_t size, uint32_t permissions = 0) {
  QtKroAttrs* a = new QtKroAttrs();
  a->m_validAttrFlags = 0x29;
  if (permissions) {
    a->m_validAttrFlags |= KroAttrFlag::Permissions;
    a->m_permissions = permissions;
  }
  a->m_type = dir ? KroType::Directory : KroType::Regular;
  a->m_size = size;
  return Response(KroResponseType::Attrs, a);
}

RefPtr<QtKroResponse> Handle() {
  QtKroHandle* h = new QtKroHandle();
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().push_back(7);
  h->m_handle = RefPtrConst<QtBytes>(b.Get());
  return Response(KroResponseType::Handle, h);
}

RefPtr<QtKroResponse> Data(const std::string& bytes) {
  QtKroData* d = new QtKroData();
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().assign(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  d->m_data = RefPtrConst<QtBytes>(b.Get());
  return Response(KroResponseType::Data, d);
}

struct Seen {
  std::vector<KroRequestType> types;
  std::vector<bool> internal;
  std::vector<uint32_t> ids;
  std::vector<uint64_t> batchSizes;
  std::string written;
  uint64_t requestsPastUnansweredClose = 0;
};

// Answers each request with the script's response, at once; with
// reverseData the answers to reads and writes are held until the session
// has sent no more for a moment and then leave newest first.
class ScriptedRoot : public StrellComponent {
 public:
  ScriptedRoot(Seen& seen, Answer answer, bool reverseData, bool holdCloses = false)
      : m_inInit(this), m_inRequests(this), m_inKroEof(this), m_inEof(this), m_outUpload(this), m_seen(seen),
        m_answer(answer), m_reverseData(reverseData), m_holdCloses(holdCloses) {}
  void Run() override {
    StrellCtlST* ctl = GetController();
    InPort* ins[] = {&m_inInit, &m_inRequests, &m_inKroEof, &m_inEof};
    std::vector<std::pair<const QtKroRequest*, RefPtr<QtKroResponse>>> held;
    std::vector<RefPtr<Quantum>> keep;
    // With holdCloses, a close's answer waits for the next request (or
    // 5 ms of nothing): a request that comes first is counted.
    RefPtr<Quantum> closeBatch;
    const QtKroRequest* closeRequest = nullptr;
    RefPtr<QtKroResponse> closeResponse;
    auto answerClose = [&] {
      if (!closeRequest) return;
      PutQuantum(closeRequest->m_outResponse.GetRef(), closeResponse);
      closeRequest = nullptr;
      closeResponse.Reset();
      closeBatch.Reset();
    };
    for (;;) {
      if (!held.empty() || closeRequest) ctl->AddTimer(Now() + 5, TimerType::Hard);
      ctl->WaitInPort(ins, 4);
      if (!ctl->HasInput(ins, 4)) {
        answerClose();
        for (auto it = held.rbegin(); it != held.rend(); ++it) PutQuantum(it->first->m_outResponse.GetRef(), it->second);
        held.clear();
        keep.clear();
        continue;
      }
      while (RefPtr<Quantum> q = ctl->GetQuantum(ins, 4)) {
        if (q.DynCast<QtKroEof>()) return;
        QtVect<QtKroRequest>* batch = q.DynCast<QtVect<QtKroRequest>>();
        if (!batch) continue;
        m_seen.batchSizes.push_back(batch->Size());
        for (uint64_t i = 0; i < batch->Size(); ++i) {
          const QtKroRequest& r = *batch->At(i);
          m_seen.types.push_back(r.m_type);
          m_seen.internal.push_back(r.m_internal);
          m_seen.ids.push_back(r.m_id);
          if (const QtKroWrite* w = dynamic_cast<const QtKroWrite*>(r.m_content.Get())) {
            const SeqPtr<unsigned char> d = w->m_data->GetData();
            m_seen.written.append(reinterpret_cast<const char*>(d.data()), d.size());
          }
          RefPtr<QtKroResponse> response = m_answer(r);
          response->m_id = r.m_id;
          if (closeRequest) {
            ++m_seen.requestsPastUnansweredClose;
            answerClose();
          }
          if (m_holdCloses && r.m_type == KroRequestType::Close) {
            closeBatch = q;
            closeRequest = &r;
            closeResponse = response;
          } else if (m_reverseData && (r.m_type == KroRequestType::Read || r.m_type == KroRequestType::Write)) {
            keep.push_back(q);
            held.emplace_back(&r, response);
          } else {
            PutQuantum(r.m_outResponse.GetRef(), response);
          }
        }
      }
    }
  }
  AutoInPort<QtKroInit> m_inInit;
  AutoInPort<QtVect<QtKroRequest>> m_inRequests;
  AutoInPort<QtKroEof> m_inKroEof;
  AutoInPort<QtEof> m_inEof;
  AutoOutPort<QtKroUpload> m_outUpload;

 private:
  Seen& m_seen;
  Answer m_answer;
  bool m_reverseData;
  bool m_holdCloses;
};

class ScpFrontEnd : public TestKroServer {
 public:
  ScpFrontEnd(const Script& s, Record& rec, Seen& seen, Answer answer, bool reverseData, bool holdCloses)
      : TestKroServer(s, rec), m_rec(rec), m_seen(seen), m_answer(answer), m_reverseData(reverseData),
        m_holdCloses(holdCloses) {}
  OwnPtr<StrellComponent> CreateRoot() override {
    m_rec.rootCreated = true;
    return OwnPtr<StrellComponent>(new ScriptedRoot(m_seen, m_answer, m_reverseData, m_holdCloses));
  }

 private:
  Record& m_rec;
  Seen& m_seen;
  Answer m_answer;
  bool m_reverseData;
  bool m_holdCloses;
};

Record RunScp(const char16_t* command, std::vector<std::string> input, Seen& seen, Answer answer,
              bool reverseData = false, bool holdCloses = false) {
  Script s;
  RefPtr<QtSubsysScp> scp(new QtSubsysScp());
  scp->m_command = new QtStr(SeqPtr<WCHAR>(command));
  scp->m_kroParams = new QtNameValueTree();
  scp->m_posixPermFile = 0xF1A4;  // masked to 0644
  s.ctrl.push_back(scp);
  s.input = std::move(input);
  QuantumRegistry registry;
  RegisterGenericQuanta(registry);
  RegisterFsprotoQuanta(registry);
  RegisterLinkQuanta(registry);
  Record rec;
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(new ScpFrontEnd(s, rec, seen, answer, reverseData, holdCloses)), SeqPtr<WCHAR>(u"kroServer"));
  ctl.Run();
  return rec;
}

const std::string Z(1, '\0');

// An upload whose bytes arrive in pieces before the client's end of data:
// every byte is written, one request at a time, and the exit code 0 goes
// out before the output ends.
TEST(ScpSession, UploadThroughTheFrontEnd) {
  Seen seen;
  const Record r = RunScp(u"scp -t /up", {"C0644 6 f", "\nabc", "def", Z}, seen, [](const QtKroRequest& q) {
    switch (q.m_type) {
      case KroRequestType::Stat: return Attrs(true, 0);
      case KroRequestType::Open: return Handle();
      default: return Status(0);
    }
  });
  EXPECT_EQ(r.frontEndError, "");
  EXPECT_EQ(r.stdOut, Z + Z + Z);
  EXPECT_EQ(seen.written, "abcdef");
  // The file existed (the open created nothing), so it is cut to the size
  // received before it is closed.
  EXPECT_EQ(seen.types, (std::vector<KroRequestType>{KroRequestType::Stat, KroRequestType::Open,
                                                      KroRequestType::Write, KroRequestType::FSetStat,
                                                      KroRequestType::Close}));
  EXPECT_EQ(seen.internal, (std::vector<bool>{true, false, false, false, false}));
  // Single requests carry id 0; the file's data and the close travel with
  // ids of their own.
  EXPECT_EQ(seen.ids, (std::vector<uint32_t>{0, 0, seen.ids[2], 0, seen.ids[4]}));
  EXPECT_NE(seen.ids[2], 0u);
  EXPECT_NE(seen.ids[4], 0u);
  EXPECT_NE(seen.ids[2], seen.ids[4]);
  for (uint64_t n : seen.batchSizes) EXPECT_EQ(n, 1u);
  EXPECT_EQ(r.stdOutEvents, (std::vector<std::string>{"Exit:0", "Eof"}));
  ASSERT_NE(r.LogWithCode(363268), nullptr);
  EXPECT_EQ(LogText(*r.LogWithCode(363268)), "parameters;command=scp -t /up;");
  ASSERT_NE(r.LogWithCode(463272), nullptr);
  EXPECT_EQ(LogText(*r.LogWithCode(463272)), "parameters;exitCode=0;");
}

// With -p a received file's mode (mode & 07777) and the T record's times
// leave in one FSETSTAT, after the size; without -p only the times do.
TEST(ScpSession, PreservedModeGoesWithTheTimes) {
  for (const bool preserve : {true, false}) {
    Seen seen;
    std::vector<std::pair<uint32_t, uint32_t>> sets;  // valid flags, permissions
    RunScp(preserve ? u"scp -p -t /up" : u"scp -t /up", {"T7 0 8 0\nC102640 1 f\nx", Z}, seen,
           [&](const QtKroRequest& q) {
             if (const auto* f = dynamic_cast<const QtKroFSetStat*>(q.m_content.Get()))
               sets.emplace_back(f->m_attrs->m_validAttrFlags, f->m_attrs->m_permissions);
             switch (q.m_type) {
               case KroRequestType::Stat: return Attrs(true, 0);
               case KroRequestType::Open: return Handle();
               default: return Status(0);
             }
           });
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {0x1, 0}, preserve ? std::pair<uint32_t, uint32_t>{0x2C, 02640} : std::pair<uint32_t, uint32_t>{0x28, 0}};
    EXPECT_EQ(sets, want) << (preserve ? "-p" : "no -p");
  }
}

// A download's C record carries the file's own mode as the file system
// reports it; where it reports none, the selection's permissions.
TEST(ScpSession, DownloadSendsTheFilesOwnModeElseTheSelections) {
  for (const uint32_t mode : {0u, 0104750u}) {
    SCOPED_TRACE(mode);
    Seen seen;
    const Record r = RunScp(u"scp -f /f", {Z + Z + Z}, seen, [&](const QtKroRequest& q) {
      switch (q.m_type) {
        case KroRequestType::Stat:
        case KroRequestType::FStat: return Attrs(false, 3, mode);
        case KroRequestType::Open: return Handle();
        case KroRequestType::Read: return Data("xyz");
        default: return Status(0);
      }
    });
    EXPECT_EQ(r.stdOut, std::string(mode ? "C4750" : "C0644") + " 3 f\nxyz" + Z);
    EXPECT_EQ(r.stdOutEvents, (std::vector<std::string>{"Exit:0", "Eof"}));
  }
}

// A file's first read leaves before its status is asked for and stays in
// flight meanwhile: its bytes are the first the client gets, read once.
TEST(ScpSession, FirstReadStaysInFlightWhileTheStatusIsAsked) {
  Seen seen;
  const Record r = RunScp(u"scp -p -f /f", {Z + Z + Z + Z}, seen, [](const QtKroRequest& q) {
    switch (q.m_type) {
      case KroRequestType::Stat:
      case KroRequestType::FStat: return Attrs(false, 3);
      case KroRequestType::Open: return Handle();
      case KroRequestType::Read: return Data("xyz");
      default: return Status(0);
    }
  });
  EXPECT_EQ(r.stdOut, "T0 0 0 0\nC0644 3 f\nxyz" + Z);
  EXPECT_EQ(seen.types, (std::vector<KroRequestType>{KroRequestType::Stat, KroRequestType::Open, KroRequestType::Read,
                                                      KroRequestType::FStat, KroRequestType::Close}));
  EXPECT_EQ(r.stdOutEvents, (std::vector<std::string>{"Exit:0", "Eof"}));
}

// The reads and writes of a file travel several at once; answers that
// arrive newest first are matched to their requests by id.
TEST(ScpSession, DataInFlightMatchedById) {
  const uint64_t size = 5 * 0x8000 + 10;
  std::string content;
  for (uint64_t i = 0; i < size; ++i) content.push_back(static_cast<char>('a' + (i * 7 + i / 0x8000) % 26));
  {
    Seen seen;
    const Record r = RunScp(
        u"scp -f /f", {Z + Z + Z}, seen,
        [&](const QtKroRequest& q) {
          switch (q.m_type) {
            case KroRequestType::Stat:
            case KroRequestType::FStat: return Attrs(false, size);
            case KroRequestType::Open: return Handle();
            case KroRequestType::Read: {
              const QtKroRead& rd = dynamic_cast<const QtKroRead&>(*q.m_content.Get());
              return Data(content.substr(rd.m_offset, rd.m_length));
            }
            default: return Status(0);
          }
        },
        true);
    EXPECT_EQ(r.stdOut, "C0644 " + std::to_string(size) + " f\n" + content + Z);
    EXPECT_EQ(r.stdOutEvents, (std::vector<std::string>{"Exit:0", "Eof"}));
  }
  {
    // The third of four writes fails: the client hears of it once all
    // have been answered, and the run goes on to the next file.
    Seen seen;
    int writes = 0;
    const Record r = RunScp(
        u"scp -t /up", {"C0644 " + std::to_string(4 * 0x8000) + " f\n" + std::string(4 * 0x8000, 'w'), Z,
                        "C0644 1 g\nG" + Z},
        seen,
        [&](const QtKroRequest& q) {
          switch (q.m_type) {
            case KroRequestType::Stat: return Attrs(true, 0);
            case KroRequestType::Open: return Handle();
            case KroRequestType::Write: return Status(++writes == 3 ? 14 : 0);
            default: return Status(0);
          }
        },
        true);
    EXPECT_EQ(r.stdOut, Z + Z + "\x01scp: /up/f: Error writing file: Status code: NoSpaceOnFilesystem.\n" + Z + Z);
    EXPECT_EQ(r.stdOutEvents, (std::vector<std::string>{"Exit:1", "Eof"}));
    EXPECT_EQ(writes, 5);
  }
}

// The next file's first request leaves while the last file's close is
// still unanswered; a failed close changes nothing for the client.
TEST(ScpSession, CloseInFlightDoesNotHoldBackTheNextFile) {
  for (const bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    Seen seen;
    const Record r = RunScp(
        download ? u"scp -f /a /b /c" : u"scp -t /up", download ? std::vector<std::string>{Z + Z + Z + Z + Z + Z + Z}
                                                            : std::vector<std::string>{"C0644 1 a\nA" + Z, "C0644 1 b\nB" + Z,
                                                                                       "C0644 1 c\nC" + Z},
        seen,
        [download](const QtKroRequest& q) {
          switch (q.m_type) {
            case KroRequestType::Stat: return Attrs(!download, 1);
            case KroRequestType::FStat: return Attrs(false, 1);
            case KroRequestType::Open: return Handle();
            case KroRequestType::Read: return Data("x");
            case KroRequestType::Close: return Status(4);
            default: return Status(0);
          }
        },
        false, true);
    if (download)
      EXPECT_EQ(r.stdOut, "C0644 1 a\nx" + Z + "C0644 1 b\nx" + Z + "C0644 1 c\nx" + Z);
    else
      EXPECT_EQ(seen.written, "ABC");
    EXPECT_EQ(r.stdOutEvents, (std::vector<std::string>{"Exit:0", "Eof"}));
    EXPECT_EQ(seen.requestsPastUnansweredClose, 2u);
  }
}

// A Stat answered with a bare success status, a handle rule broken by the
// file system's answers, a close that fails: the first two end the run
// with an internal-error record and exit code 1 and nothing for the client;
// a failed close still frees the handle for the next file.
TEST(ScpSession, UnexpectedResponsesAndHandleRules) {
  {
    Seen seen;
    const Record r = RunScp(u"scp -t /up", {}, seen, [](const QtKroRequest&) { return Status(0); });
    EXPECT_EQ(r.stdOut, "");
    EXPECT_EQ(r.stdOutEvents, (std::vector<std::string>{"Exit:1", "Eof"}));
    ASSERT_NE(r.LogWithCode(263269), nullptr);
    EXPECT_NE(LogText(*r.LogWithCode(263269)).find("Unexpected KRO status code received."), std::string::npos);
  }
  {
    Seen seen;
    const Record r = RunScp(u"scp -t /up", {"C0644 1 f\nx" + Z}, seen, [](const QtKroRequest& q) {
      return q.m_type == KroRequestType::Stat ? Attrs(true, 0) : Data("?");
    });
    EXPECT_EQ(r.stdOut, Z);
    EXPECT_EQ(r.stdOutEvents, (std::vector<std::string>{"Exit:1", "Eof"}));
    ASSERT_NE(r.LogWithCode(263269), nullptr);
    EXPECT_NE(LogText(*r.LogWithCode(263269)).find("Unexpected KRO response received."), std::string::npos);
  }
  {
    Seen seen;
    const Record r = RunScp(u"scp -f /a /b", {std::string(5, '\0')}, seen, [](const QtKroRequest& q) {
      switch (q.m_type) {
        case KroRequestType::Stat: return Attrs(false, 1);
        case KroRequestType::FStat: return Attrs(false, 1);
        case KroRequestType::Open: return Handle();
        case KroRequestType::Read: return Data("r");
        case KroRequestType::Close: return Status(4);
        default: return Status(0);
      }
    });
    EXPECT_EQ(r.stdOut, "C0644 1 a\nr" + Z + "C0644 1 b\nr" + Z);
    EXPECT_EQ(r.stdOutEvents, (std::vector<std::string>{"Exit:0", "Eof"}));
    EXPECT_EQ(r.LogWithCode(263269), nullptr);
  }
}

TEST(ScpSession, RefusedCommandCreatesNoRoot) {
  Seen seen;
  const Record r = RunScp(u"scp -t", {}, seen, [](const QtKroRequest&) { return Status(0); });
  EXPECT_FALSE(r.rootCreated);
  EXPECT_EQ(r.stdOut, "\x01scp: command error: File parameter missing.\n");
  EXPECT_EQ(r.stdOutEvents, (std::vector<std::string>{"Exit:1", "Eof"}));
  ASSERT_NE(r.LogWithCode(263267), nullptr);
  EXPECT_EQ(LogText(*r.LogWithCode(263267)), "parameters;command=scp -t;result;type=Exception;message=File parameter missing.;");
}

}  // namespace
