// The blocking SFTP client interface against a scripted SFTP client thread:
// refusals before the VERSION and after the client left, the exchange
// event, many operations in flight answered in any order, callbacks and
// states, closes posted without waiting, and what the session reads from
// the VERSION reply (attribute masks, set-stat filtering, rename method,
// quirks).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sftp/SftpVendorDomain.h"
#include "framework/QtVect.h"
#include "ssh/client/SftpClientSession.h"
#include "ssh/messages/QtSshChannelOpenFailure.h"
#include "ssh/messages/QtSshResponseFailure.h"
#include "tests/ssh/SshTransportTestUtil.h"
#include "tests/ssh/client/ScriptedSftpClient.h"

using namespace sftptest;
using transporttest::Narrow;

namespace {

RefPtr<QtStr> W(const char16_t* s) { return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(s))); }

RefPtr<QtSftpVersion> Version(uint32_t v, std::vector<std::pair<std::string, std::string>> ext = {}) {
  RefPtr<QtVectS<QtSftpExtensionPair>> pairs(new QtVectS<QtSftpExtensionPair>);
  for (auto& e : ext) {
    basic_ncstring<WCHAR> name;
    for (char c : e.first) name.push_back(static_cast<WCHAR>(static_cast<unsigned char>(c)));
    pairs->Add(RefPtrConst<QtSftpExtensionPair>(new QtSftpExtensionPair(RefPtr<QtStr>(new QtStr(name)), BytesOf(e.second))));
  }
  return RefPtr<QtSftpVersion>(new QtSftpVersion(v, pairs));
}

std::string Be32(uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string Be16(uint16_t v) { return std::string{char(v >> 8), char(v)}; }
std::string Str(const std::string& s) { return Be32(uint32_t(s.size())) + s; }

// A "supported2" value: the attribute mask, the max read size and extension names.
std::string Supported2Value(uint32_t attrMask, uint32_t maxRead, std::vector<std::string> names) {
  std::string v = Be32(attrMask) + Be32(0) + Be32(0) + Be32(0) + Be32(maxRead) + Be16(0) + Be16(0);
  v += Be32(1) + Str("attrib-ext");
  v += Be32(uint32_t(names.size()));
  for (auto& n : names) v += Str(n);
  return v;
}

// A session whose VERSION came from a server with the given identification.
RefPtr<Session> VersionedSession(const char16_t* serverLine, RefPtr<QtSftpVersion> version) {
  RefPtr<Session> s(new Session);
  MarkStarted(s.GetRef(), serverLine);
  s->GetCallbacks()->OnVersion(version);
  return s;
}

RefPtr<DoneEvent<Stat>> StatOp(const char16_t* path) {
  RefPtr<DoneEvent<Stat>> op(new DoneEvent<Stat>);
  op->SetRequest(RefPtr<QtSftpStat>(new QtSftpStat(W(path), 0)));
  return op;
}

}  // namespace

TEST(SftpClientSession, RefusesBeforeVersionAndAfterTheClientLeft) {
  RefPtr<Session> s(new Session);
  RefPtr<DoneEvent<Stat>> early = StatOp(u"/a");
  s->Send(RefPtr<Op>(early.Get()));
  ASSERT_TRUE(IsSignaledT(early->GetEventHandle()));  // complete before Send returned
  RefPtr<QtSftpStatus> st = early->GetStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(uint32_t(st->m_statusCode), 6u);
  EXPECT_EQ(Narrow(st->m_errMsgUnsanitized->AsSeq()), "SftpClient: SFTP channel has not yet been started");
  EXPECT_EQ(Narrow(st->m_langTagUnsanitized->AsSeq()), "en");
  EXPECT_EQ(early->GetReplyType(), 101u);
  EXPECT_FALSE(early->GetAttrs());
  EXPECT_EQ(s->GetExchange()->m_queue.size(), 0u);

  MarkStarted(s.GetRef());
  {
    ScriptedSftpClient client(s->GetExchange());
    RefPtr<DoneEvent<Stat>> ok = StatOp(u"/b");
    s->Send(RefPtr<Op>(ok.Get()));
    WaitUntilSignaledT(ok->GetEventHandle());
    EXPECT_EQ(uint32_t(ok->GetStatus()->m_statusCode), 0u);
    // The client leaves (its loop ends on the stop flag).
    {
      CsLock lock(s->GetExchange()->m_lock);
      s->GetExchange()->m_stop = true;
      SetEvent(s->GetExchange()->m_event->Get());
    }
  }
  RefPtr<DoneEvent<Stat>> late = StatOp(u"/c");
  s->Send(RefPtr<Op>(late.Get()));
  ASSERT_TRUE(IsSignaledT(late->GetEventHandle()));
  st = late->GetStatus();
  EXPECT_EQ(uint32_t(st->m_statusCode), 7u);
  EXPECT_EQ(Narrow(st->m_errMsgUnsanitized->AsSeq()), "SftpClient: SFTP channel has closed");
  EXPECT_EQ(Narrow(st->m_langTagUnsanitized->AsSeq()), "en");
}

TEST(SftpClientSession, ExchangeEventOnlyWhenTheQueueGetsItsFirstEntry) {
  RefPtr<Session> s(new Session);
  MarkStarted(s.GetRef());
  HANDLE ev = s->GetExchange()->m_event->Get();
  RefPtr<DoneEvent<Stat>> a = StatOp(u"/a"), b = StatOp(u"/b"), c = StatOp(u"/c");
  EXPECT_FALSE(IsSignaledT(ev));
  s->Send(RefPtr<Op>(a.Get()));
  EXPECT_TRUE(IsSignaledT(ev));
  ResetEvent(ev);  // seen as set once; the client has not taken the first yet
  s->Send(RefPtr<Op>(b.Get()));
  EXPECT_FALSE(IsSignaledT(ev));
  EXPECT_EQ(s->GetExchange()->m_queue.size(), 2u);
  EXPECT_FALSE(IsSignaledT(a->GetEventHandle()));  // queued, not complete
  {
    CsLock lock(s->GetExchange()->m_lock);
    s->GetExchange()->m_queue.clear();  // drained
  }
  s->Send(RefPtr<Op>(c.Get()));
  EXPECT_TRUE(IsSignaledT(ev));
}

// 64 requests in flight at once, answered in each order, each completed
// with the reply to its own request.
TEST(SftpClientSession, SixtyFourInFlightCompleteInAnyOrder) {
  for (int order : {0, 1, 2}) {
    SCOPED_TRACE(order);
    RefPtr<Session> s(new Session);
    MarkStarted(s.GetRef());
    ScriptedSftpClient client(s->GetExchange());
    client.SetOrder(order);
    client.HoldUntil(64);
    client.SetAnswer([](Op& op, uint32_t& type, RefPtr<QuantumS>& reply) {
      auto* st = dynamic_cast<QtSftpStat*>(op.GetRequest().Get());
      RefPtr<QtSftpAttrs> attrs(new QtSftpAttrs);
      attrs->m_validAttrFlags = 1;
      attrs->m_size = std::stoull(Narrow(st->m_path->AsSeq()).substr(1));
      type = 105;
      reply = RefPtr<QuantumS>(attrs.Get());
    });
    std::vector<RefPtr<DoneEvent<Stat>>> ops;
    for (int i = 0; i < 64; ++i) {
      const std::u16string path = u"/" + std::u16string(1, u'0' + i / 10) + std::u16string(1, u'0' + i % 10);
      ops.push_back(StatOp(path.c_str()));
      s->Send(RefPtr<Op>(ops.back().Get()));
    }
    for (int i = 0; i < 64; ++i) {
      WaitUntilSignaledT(ops[i]->GetEventHandle());
      RefPtr<QtSftpAttrs> a = ops[i]->GetAttrs();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->m_size, uint64_t(i));
      EXPECT_FALSE(ops[i]->GetStatus());
    }
    EXPECT_EQ(client.m_taken.load(), 64u);
  }
}

// A request the server never answers while it answers 100,000 later ones
// (no RequestTimeout bounds the wait): each later reply is no reply to the
// oldest, the bookkeeping holds only what waits, and the oldest's own
// reply is known as the oldest's. Ids are reused as a client reuses them.
TEST(SftpClientSession, InFlightHoldsOnlyWhatWaits) {
  RefPtr<Session::Exchange> exchange(new Session::Exchange);
  RefPtr<Session::InFlight> inFlight(new Session::InFlight(exchange));
  CsLock lock(inFlight->m_lock);
  inFlight->Add(0, RefPtr<Op>(StatOp(u"/stuck").Get()));
  bool oldest = true;
  size_t most = 0;
  for (uint32_t i = 1; i <= 100000; ++i) {
    const uint32_t id = 1 + i % 64;
    inFlight->Add(id, RefPtr<Op>(StatOp(u"/later").Get()));
    most = std::max(most, inFlight->Tracked());
    ASSERT_TRUE(inFlight->Take(id, oldest));
    ASSERT_FALSE(oldest) << i;
  }
  EXPECT_LE(most, 2u);
  inFlight->Add(7, RefPtr<Op>(StatOp(u"/after").Get()));
  ASSERT_TRUE(inFlight->Take(0, oldest));
  EXPECT_TRUE(oldest);
  ASSERT_TRUE(inFlight->Take(7, oldest));
  EXPECT_TRUE(oldest);
  EXPECT_EQ(inFlight->Tracked(), 0u);
  EXPECT_FALSE(inFlight->Take(9, oldest));
}

// The last reference to a session with requests in flight sets the stop
// flag and the exchange event; the client's end then fails them with 7.
TEST(SftpClientSession, DestroyedWithRequestsInFlight) {
  RefPtr<Session> s(new Session);
  MarkStarted(s.GetRef());
  RefPtr<Session::Exchange> exchange = s->GetExchange();
  ScriptedSftpClient client(exchange);
  client.HoldUntil(1000);  // never answers
  std::vector<RefPtr<DoneEvent<Stat>>> ops;
  for (int i = 0; i < 5; ++i) {
    ops.push_back(StatOp(u"/x"));
    s->Send(RefPtr<Op>(ops.back().Get()));
  }
  while (client.m_taken.load() < 5) std::this_thread::yield();
  s.Reset();
  client.Join();
  {
    CsLock lock(exchange->m_lock);
    EXPECT_TRUE(exchange->m_stop);
    EXPECT_TRUE(exchange->m_closed);
  }
  for (auto& op : ops) {
    ASSERT_TRUE(IsSignaledT(op->GetEventHandle()));
    EXPECT_EQ(uint32_t(op->GetStatus()->m_statusCode), 7u);
    EXPECT_EQ(Narrow(op->GetStatus()->m_errMsgUnsanitized->AsSeq()), "StrellSftpClient: SFTP channel has closed");
  }
}

TEST(SftpClientSession, CallbacksRecordStatesFlagsAndErrors) {
  RefPtr<Session> s(new Session);
  auto cb = s->GetCallbacks();
  HANDLE ev = s->GetCallbacksEvent();
  EXPECT_EQ(s->GetState(false), 0);
  cb->OnChannelOpened();
  EXPECT_TRUE(IsSignaledT(ev));
  EXPECT_EQ(s->GetState(true), 1);
  EXPECT_FALSE(IsSignaledT(ev));  // reset by GetState(true)
  cb->OnRequestAccepted();
  EXPECT_EQ(s->GetState(true), 2);
  cb->OnStarted(BytesOf("junk"));
  EXPECT_EQ(s->GetState(true), 3);
  EXPECT_EQ(StringOf(cb->m_startedData.Get()), "junk");
  cb->OnVersion(Version(3));
  EXPECT_EQ(s->GetState(true), 4);
  EXPECT_EQ(s->GetVersion(), 3);
  cb->OnChannelEof(RefPtrConst<QtBytes>(BytesOf("bye")));
  EXPECT_EQ(s->GetState(true), 8);
  EXPECT_TRUE(s->HasEof());
  cb->OnChannelClosed(RefPtrConst<QtBytes>(BytesOf("closing")));
  EXPECT_EQ(s->GetState(true), 9);
  EXPECT_TRUE(s->HasClosed());
  EXPECT_EQ(Narrow(s->GetErrorInfo().Describe().AsSeq()), "StdErr: closing");
  // OnEnded after a failure state changes nothing and sets no event.
  cb->OnEnded();
  EXPECT_FALSE(IsSignaledT(ev));
  EXPECT_EQ(s->GetState(false), 9);

  RefPtr<Session> f(new Session);
  RefPtr<QtSshChannelOpenFailure> failure(new QtSshChannelOpenFailure);
  failure->m_reason = static_cast<SshChannelOpen>(1);
  f->GetCallbacks()->OnChannelOpenFailed(failure);
  EXPECT_EQ(f->GetState(false), 6);
  EXPECT_TRUE(f->HasOpenFailed());
  EXPECT_EQ(f->GetErrorInfo().GetKind(), SshClient::ErrorInfo::Kind::ChannelOpenFailure);
  RefPtr<QtSshResponseFailure> refused(new QtSshResponseFailure);
  refused->m_channelStdErr = RefPtrConst<QtBytes>(BytesOf("no sftp"));
  f->GetCallbacks()->OnRequestFailed(refused);
  EXPECT_EQ(f->GetState(false), 7);
  EXPECT_TRUE(f->HasRequestFailed());
  EXPECT_EQ(Narrow(f->GetErrorInfo().Describe().AsSeq()), "StdErr: no sftp");
  f->GetCallbacks()->OnEnded();
  EXPECT_EQ(f->GetState(false), 7);

  RefPtr<Session> e(new Session);
  e->GetCallbacks()->OnEnded();
  EXPECT_EQ(e->GetState(false), 5);
}

namespace {

struct CountingSession : Session {
  std::vector<int32_t> states;
  void OnStateChange(int32_t state) override { states.push_back(state); }
};

struct RecordingStarter : Session::Starter {
  RefPtr<Session::Exchange> exchange;
  RefPtr<Session::Callbacks> callbacks;
  RefPtr<QtStr> command;
  uint32_t flags = 99;
  void StartSession(const RefPtr<Session::Exchange>& x, const RefPtr<Session::Callbacks>& c, const RefPtr<QtStr>& cmd,
                    uint32_t f) override {
    exchange = x;
    callbacks = c;
    command = cmd;
    flags = f;
  }
};

}  // namespace

TEST(SftpClientSession, StartHandsOverAndStateChangesAreReported) {
  RefPtr<CountingSession> s(new CountingSession);
  RefPtr<RecordingStarter> starter(new RecordingStarter);
  s->Start(RefPtr<Session::Starter>(starter.Get()), nullptr, 0);
  EXPECT_EQ(starter->exchange.Get(), s->GetExchange().Get());
  EXPECT_EQ(starter->callbacks.Get(), static_cast<Session::Callbacks*>(s->GetCallbacks().Get()));
  EXPECT_FALSE(starter->command);
  EXPECT_EQ(starter->flags, 0u);
  starter->callbacks->OnChannelOpened();
  starter->callbacks->OnRequestAccepted();
  starter->callbacks->OnVersion(Version(6));
  starter->callbacks->OnEnded();
  EXPECT_EQ(s->states, (std::vector<int32_t>{1, 2, 4, 5}));
  // After the session is gone the callbacks still record, without it.
  RefPtr<Session::Callbacks> cb = starter->callbacks;
  s.Reset();
  starter.Reset();
  cb->OnChannelClosed(nullptr);
}

TEST(SftpClientSession, AttributeMasksAndSetStatFiltering) {
  struct Row {
    uint32_t version;
    bool supported2;
    uint32_t mask;
  } rows[] = {
      {3, false, 0x8000002F}, {4, false, 0x800001FF}, {5, false, 0x800003FF}, {6, false, 0x8000FFFF},
      {2, false, 0x8000002F}, {6, true, 0x8000FFFF & 0x0000F00D}, {3, true, 0x8000002F & 0x0000F00D},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.version);
    auto v = r.supported2 ? Version(r.version, {{"supported2", Supported2Value(0x0000F00D, 0, {})}}) : Version(r.version);
    RefPtr<Session> s = VersionedSession(u"SSH-2.0-OpenSSH_9.2p1", v);
    bool low = false;
    EXPECT_EQ(s->GetSupportedAttrFlags(&low), r.mask);
    EXPECT_EQ(low, r.version <= 3);
  }
  struct Filter {
    uint32_t version;
    uint32_t requested;
    uint32_t result;
    uint32_t dropped;
  } filters[] = {
      {3, 0x20, 0, 0x20},             // modification time alone: both time bits go
      {3, 0x28, 0x28, 0},             // access and modification together stay
      {3, 0x04 | 0x20, 0x04, 0x20},   // permissions stay
      {6, 0x100, 0, 0},               // sub-second without a time: dropped, not reported
      {6, 0x120, 0x120, 0},           // sub-second with modification time
      {6, 0x8100, 0x8100, 0},         // sub-second with change time
      {4, 0x8100, 0, 0x8000},         // change time needs version 6; then 0x100 goes silently
      {5, 0x400 | 0x4, 0x4, 0x400},   // allocation size needs version 6
  };
  for (const Filter& f : filters) {
    SCOPED_TRACE(f.requested);
    RefPtr<Session> s = VersionedSession(u"SSH-2.0-OpenSSH_9.2p1", Version(f.version));
    uint32_t dropped = 0;
    EXPECT_EQ(s->FilterAttrFlags(f.requested, &dropped), f.result);
    EXPECT_EQ(dropped, f.dropped);
    EXPECT_EQ(s->FilterAttrFlags(f.requested), f.result);
  }
}

TEST(SftpClientSession, RenameMethodAndExtensions) {
  struct Row {
    uint32_t version;
    bool posix;
    uint32_t method;
    uint32_t flags;
  } rows[] = {{6, false, 1, 7}, {6, true, 1, 7}, {3, true, 2, 0}, {3, false, 0, 0}, {5, true, 2, 0}};
  for (const Row& r : rows) {
    auto v = r.posix ? Version(r.version, {{"posix-rename@openssh.com", "1"}}) : Version(r.version);
    RefPtr<Session> s = VersionedSession(u"SSH-2.0-OpenSSH_9.2p1", v);
    EXPECT_EQ(s->GetRenameMethod(), r.method);
    EXPECT_EQ(s->GetRenameFlags(), r.flags);
    EXPECT_EQ(s->SupportsPosixRename(), r.posix);
  }
  RefPtr<Session> s = VersionedSession(
      u"SSH-2.0-OpenSSH_9.2p1",
      Version(6, {{"supported2", Supported2Value(0xFFFFFFFF, 0, {"check-file-handle", "copy-file"})},
                  {"newline", "\n"}}));
  EXPECT_TRUE(s->HasExtension("copy-file"));
  EXPECT_FALSE(s->HasExtension("Copy-file"));
  EXPECT_EQ(Narrow(s->GetNewline().AsSeq()), "\n");
  ASSERT_TRUE(s->GetSupported2());
  EXPECT_EQ(s->GetIoBlockSize(), 32768u);
  EXPECT_TRUE(s->GetVersionInfo());
  RefPtr<Session> none = VersionedSession(u"SSH-2.0-OpenSSH_9.2p1", Version(3));
  EXPECT_FALSE(none->GetSupported2());
}

TEST(SftpClientSession, QuirksFromVersionLines) {
  struct Row {
    const char16_t* line;
    bool q[6];
  } rows[] = {
      {u"SSH-2.0-OpenSSH_9.2p1 Debian-2", {true, false, false, false, false, false}},
      {u"SSH-2.0-Sun_SSH_1.5", {true, false, false, false, false, false}},
      {u"SSH-2.0-mod_sftp/0.9.7", {true, true, false, false, false, false}},
      {u"SSH-2.0-mod_sftp/1.0.0", {true, false, false, false, false, false}},
      {u"SSH-2.0-WingFTPserver", {false, false, false, true, false, false}},
      {u"SSH-2.0-GXSSSHD", {false, false, false, false, false, true}},
      {u"SSH-2.0-Tarvane SSH Server 9.4", {false, false, true, false, false, false}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(Narrow(SeqPtr<WCHAR>(r.line)));
    RefPtr<Session> s = VersionedSession(r.line, Version(3));
    for (int q = 0; q < 6; ++q) EXPECT_EQ(s->HasQuirk(q), r.q[q]) << q;
    EXPECT_FALSE(s->HasQuirk(77));
  }
  // Our own server that announces its attributes extension has no quirk 2.
  RefPtr<Session> own =
      VersionedSession(u"SSH-2.0-Tarvane SSH Server 9.4", Version(3, {{SftpVendorExtensionNameUtf8("attrs").c_str(), "1"}}));
  EXPECT_FALSE(own->HasQuirk(2));
}

TEST(SftpClientSession, QuirksAreCachedOnlyOnceTheServerIsKnown) {
  RefPtr<Session> s(new Session);
  // Before the identification: false, and not kept.
  EXPECT_FALSE(s->HasQuirk(0));
  MarkStarted(s.GetRef(), u"SSH-2.0-OpenSSH_9.2p1");
  EXPECT_TRUE(s->HasQuirk(0));
  // Worked out once: a changed identification does not change the answer.
  {
    CsLock lock(s->GetExchange()->m_lock);
    s->GetExchange()->m_serverVersionText = W(u"SSH-2.0-WingFTPserver");
  }
  EXPECT_TRUE(s->HasQuirk(0));
  EXPECT_TRUE(s->HasQuirk(3));  // not asked before: worked out now
  // Quirk 2 waits for the VERSION as well.
  RefPtr<Session> own(new Session);
  MarkStarted(own.GetRef(), u"SSH-2.0-Tarvane SSH Server 9.4");
  EXPECT_TRUE(own->HasQuirk(2));
  own->GetCallbacks()->OnVersion(Version(3, {{SftpVendorExtensionNameUtf8("attrs").c_str(), "1"}}));
  EXPECT_FALSE(own->HasQuirk(2));
}

TEST(SftpClientSession, PendingClosesArePurgedFromTheFront) {
  RefPtr<Session> s(new Session);
  MarkStarted(s.GetRef());
  RefPtr<QtHandle> e1 = s->Close(RefPtr<QtSftpClose>(new QtSftpClose(BytesOf("h1"))));
  RefPtr<QtHandle> e2 = s->Close(RefPtr<QtSftpClose>(new QtSftpClose(BytesOf("h2"))));
  RefPtr<QtHandle> e3 = s->Close(RefPtr<QtSftpClose>(new QtSftpClose(BytesOf("h3"))));
  RefPtrVect<QtHandle> pending;
  s->GetPendingCloseHandles(pending);
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0], e1.Get());
  EXPECT_EQ(pending[2], e3.Get());
  // The second completes: the first, still open, keeps both in the list.
  auto queued = [&](size_t i) {
    CsLock lock(s->GetExchange()->m_lock);
    return s->GetExchange()->m_queue[i];
  };
  RefPtr<Op> op2 = queued(1);
  op2->SetStatusReply(StatusOf(0));
  op2->Signal();
  s->GetPendingCloseHandles(pending);
  EXPECT_EQ(pending.size(), 3u);
  RefPtr<Op> op1 = queued(0);
  op1->SetStatusReply(StatusOf(0));
  op1->Signal();
  s->GetPendingCloseHandles(pending);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0], e3.Get());
  // The requests went out as CLOSE with their handles.
  auto* c3 = dynamic_cast<QtSftpClose*>(queued(2)->GetRequest().Get());
  ASSERT_TRUE(c3);
  EXPECT_EQ(StringOf(c3->m_handle.Get()), "h3");
  EXPECT_EQ(queued(2)->GetRequestType(), 4u);
}
