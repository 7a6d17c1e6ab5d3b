// The SFTP channel alone, every port driven by a test rig: the request it
// sends, what it does while the request is unanswered (standard error,
// server requests, the end-of-file grace on an injected clock), the SFTP
// phase's side traffic, how the client side ends it, and activity
// tracking.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fuzz/SshRig.h"
#include "sftp/messages/QtSftpClose.h"
#include "sftp/messages/QtSftpHandle.h"
#include "sftp/messages/QtSftpInit.h"
#include "sftp/messages/QtSftpOpen.h"
#include "sftp/messages/QtSftpStat.h"
#include "sftp/messages/QtSftpStatus.h"
#include "ssh/client/StrellSftpChannel.h"

using namespace sshtest;

namespace {

std::string Be32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string Packet(uint8_t type, const std::string& body) { return Be32(uint32_t(body.size() + 1)) + char(type) + body; }
std::string Version3() { return Packet(2, Be32(3)); }
std::string StatusOk(uint32_t id) { return Packet(101, Be32(id) + Be32(0) + Be32(0) + Be32(2) + "en"); }
std::string HandleReply(uint32_t id, const std::string& h) { return Packet(102, Be32(id) + Be32(uint32_t(h.size())) + h); }

RefPtr<QtSshChannelData> Data(const std::string& s, SshDataType type = SshDataType::Normal) {
  RefPtr<QtSshChannelData> d(new QtSshChannelData(RefPtrConst<QtBytes>(Bytes(s).Get())));
  d->m_type = type;
  return d;
}

RefPtr<QtSftpPacket> Request(uint32_t id, uint8_t type, RefPtr<QuantumS> content) {
  RefPtr<QtSftpPacket> p(new QtSftpPacket);
  p->m_id = id;
  p->m_type = static_cast<SftpPacketType>(type);
  p->m_content = content;
  return p;
}

RefPtr<QtSftpPacket> Init() {
  RefPtr<QtSftpInit> i(new QtSftpInit);
  i->m_version = 3;
  return Request(0, 1, RefPtr<QuantumS>(i.Get()));
}

RefPtr<QtSftpPacket> StatRequest(uint32_t id) {
  return Request(id, 17, RefPtr<QuantumS>(new QtSftpStat(Str("/x"), 0)));
}

class Tracker : public SshClient::ActivityTracker {
 public:
  void SetActive(bool active) override { calls.push_back(active); }
  std::vector<bool> calls;
};

// A channel on a clock the test moves.
class TickedChannel : public StrellSftpChannel {
 public:
  TickedChannel(std::atomic<uint64_t>* clock, const RefPtr<SshClient::ActivityTracker>& t, const RefPtr<QtStr>& command,
                uint32_t options)
      : StrellSftpChannel(t, command, options) {
    m_ticks = [clock] { return clock->load(); };
  }
};

struct Fixture {
  std::atomic<uint64_t> clock{1000};
  RefPtr<Tracker> tracker{new Tracker};
  TickedChannel* ch;
  explicit Fixture(uint32_t options = 0, RefPtr<QtStr> command = RefPtr<QtStr>())
      : ch(new TickedChannel(&clock, RefPtr<SshClient::ActivityTracker>(tracker.Get()), command, options)) {}

  // Setup, open confirmed, the request sent; returns the request.
  RefPtr<QtSshRequest> Open(SshRig& r) {
    RefPtr<QtSshChannelSetup> setup(new QtSshChannelSetup);
    setup->m_remoteVersionUnsanitized = RefPtrConst<QtStr>(Str("SSH-2.0-OpenSSH_9.2p1").Get());
    r.Push(ch->m_inSetup, RefPtr<Quantum>(setup.Get()));
    const Out open = r.NextOn(ch->m_outOpen);
    EXPECT_EQ(Narrow(open.As<QtSshChannelOpen>()->m_type->AsSeq()), "session");
    r.Feed(ch->m_inOpenCfm, new QtSshChannelOpenCfm);
    EXPECT_TRUE(r.NextOn(ch->m_outClientOpenCfm));
    return RefPtr<QtSshRequest>(r.NextOn(ch->m_outRequest).As<QtSshRequest>());
  }
  // Open and the request accepted.
  void Start(SshRig& r) {
    Open(r);
    r.Feed(ch->m_inResponse, new QtSshResponse(true, RefPtrConst<QtBytes>(Bytes("").Get())));
    EXPECT_TRUE(r.NextOn(ch->m_outClientResponse));
  }
};

}  // namespace

TEST(StrellSftpChannel, SubsystemOrCommand) {
  struct Row {
    const char16_t* command;
    std::string name, data;
  } rows[] = {{nullptr, "subsystem", Be32(4) + "sftp"},
              {u"", "subsystem", Be32(4) + "sftp"},
              {u"/usr/lib/sftp-server -e", "exec", Be32(23) + "/usr/lib/sftp-server -e"}};
  for (const Row& row : rows) {
    Fixture f(0, row.command ? RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(row.command))) : RefPtr<QtStr>());
    std::string name, data;
    bool wantReply = false;
    RunRig(f.ch, [&](SshRig& r) {
      RefPtr<QtSshRequest> req = f.Open(r);
      name = Narrow(req->m_name->AsSeq());
      data = TextOf(req->m_data.Get());
      wantReply = req->m_wantReply;
      r.Feed(f.ch->m_inClose, new QtSshChannelClose);
      r.NextOn(f.ch->m_outClientCloseEx);
    });
    EXPECT_EQ(name, row.name);
    EXPECT_EQ(data, row.data);
    EXPECT_TRUE(wantReply);
  }
}

// While the request is unanswered: standard error kept while under 4096
// bytes (a 5000-byte block whole, the next one dropped), server requests
// refused, and the server's end of file answered by the channel's own and,
// 3000 ms later on the channel's clock, by the end notification and close.
TEST(StrellSftpChannel, EndOfFileGraceWhileRequesting) {
  Fixture f;
  std::string stdErr, refused;
  bool early = false, eofOut = false, closed = false;
  uint64_t eofAt = 0;
  RunRig(f.ch, [&](SshRig& r) {
    f.Open(r);
    r.Feed(f.ch->m_inData, Data(std::string(5000, 'E'), SshDataType::StdErr).Get());
    r.Feed(f.ch->m_inData, Data(std::string(100, 'F'), SshDataType::StdErr).Get());
    RefPtr<QtSshRequest> exit(new QtSshRequest(RefPtrConst<QtStr>(Str("exit-status").Get()),
                                               RefPtrConst<QtBytes>(Bytes(Be32(1)).Get())));
    r.Feed(f.ch->m_inRequest, exit.Get());
    Out resp = r.NextOn(f.ch->m_outResponse);
    QtSshResponse* no = resp.As<QtSshResponse>();
    refused = no && !no->m_success ? "refused" : "answered";
    r.Feed(f.ch->m_inEof, new QtEof);
    eofOut = static_cast<bool>(r.NextOn(f.ch->m_outEof));
    eofAt = f.clock.load();
    f.clock = eofAt + 2999;
    r.Sleep(150);
    for (const Out& o : r.Drain()) early = early || r.Is(o, f.ch->m_outClientEofEx);
    f.clock = eofAt + 3000;
    const Out eofEx = r.NextOn(f.ch->m_outClientEofEx);
    stdErr = TextOf(eofEx.As<QtSshChannelEofEx>()->m_channelStdErr.Get());
    closed = static_cast<bool>(r.NextOn(f.ch->m_outClose));
  });
  EXPECT_EQ(refused, "refused");
  EXPECT_TRUE(eofOut);
  EXPECT_FALSE(early);
  EXPECT_TRUE(closed);
  EXPECT_EQ(stdErr, std::string(5000, 'E'));
}

TEST(StrellSftpChannel, DataBeforeTheAnswerEndsTheChannel) {
  Fixture f;
  std::string error;
  RunRig(f.ch, [&](SshRig& r) {
    f.Open(r);
    r.Feed(f.ch->m_inData, Data("early").Get());
    error = ErrorText(r.NextOn(f.ch->GetErrorOutPort()));
  });
  EXPECT_EQ(error, "StrellSftpChannel: unexpected channel data received while waiting for channel response");
}

// In the SFTP phase: an unsolicited response becomes a debug message and
// the session goes on; server requests are refused only when they want a
// reply; the client's end of stream ends the channel with a close.
TEST(StrellSftpChannel, SideTrafficAndTheClientsEnd) {
  Fixture f;
  std::string debug, reply;
  bool refused = false, quietIgnored = true, clientEof = false, closed = false;
  RunRig(f.ch, [&](SshRig& r) {
    f.Start(r);
    r.Feed(f.ch->m_inClientPacket, Init().Get());
    r.NextOn(f.ch->m_outData);
    r.Feed(f.ch->m_inData, Data(Version3()).Get());
    r.NextOn(f.ch->m_outClientPacket);
    r.Feed(f.ch->m_inResponse, new QtSshResponse(true, RefPtrConst<QtBytes>(Bytes("").Get())));
    const Out dbg = r.NextOn(f.ch->m_outDebug);
    QtSshDebug* d = dbg.As<QtSshDebug>();
    debug = Narrow(d->m_messageUnsanitized->AsSeq()) + "|" + (d->m_alwaysDisplay ? "always" : "") + "|" +
            Narrow(d->m_langTagUnsanitized->AsSeq());
    RefPtr<QtSshRequest> quiet(new QtSshRequest(RefPtrConst<QtStr>(Str("keepalive@openssh.com").Get()),
                                                RefPtrConst<QtBytes>(Bytes("").Get())));
    quiet->m_wantReply = false;
    r.Feed(f.ch->m_inRequest, quiet.Get());
    RefPtr<QtSshRequest> ask(new QtSshRequest(RefPtrConst<QtStr>(Str("keepalive@openssh.com").Get()),
                                              RefPtrConst<QtBytes>(Bytes("").Get())));
    r.Feed(f.ch->m_inRequest, ask.Get());
    const Out resp = r.NextOn(f.ch->m_outResponse);
    QtSshResponse* no = resp.As<QtSshResponse>();
    refused = no && !no->m_success;
    for (const Out& o : r.Drain()) quietIgnored = quietIgnored && !r.Is(o, f.ch->m_outResponse);
    // Still working: a request goes out.
    r.Feed(f.ch->m_inClientPacket, StatRequest(0).Get());
    r.NextOn(f.ch->m_outData);
    r.Feed(f.ch->m_inData, Data(StatusOk(0)).Get());
    const Out answer = r.NextOn(f.ch->m_outClientPacket);
    reply = std::to_string(answer.As<QtSftpPacket>()->m_id);
    r.Feed(f.ch->m_inClientEof, new QtEof);
    clientEof = static_cast<bool>(r.NextOn(f.ch->m_outClientEof));
    closed = static_cast<bool>(r.NextOn(f.ch->m_outClose));
  });
  EXPECT_EQ(debug,
            "StrellSftpChannel: your SSH server sent an SSH channel response when there is no pending request|always|en");
  EXPECT_TRUE(refused);
  EXPECT_TRUE(quietIgnored);
  EXPECT_EQ(reply, "0");
  EXPECT_TRUE(clientEof);
  EXPECT_TRUE(closed);
}

TEST(StrellSftpChannel, ClientErrorEndsTheChannelWithIt) {
  Fixture f;
  std::string error;
  RunRig(f.ch, [&](SshRig& r) {
    f.Start(r);
    RefPtr<QtError> e(new QtError(Str("sink"), ErrCls::Strell, 0, Str("StrellSftpClient: it broke"), nullptr));
    r.Feed(f.ch->m_inClientError, e.Get());
    error = ErrorText(r.NextOn(f.ch->GetErrorOutPort()));
  });
  EXPECT_EQ(error, "StrellSftpClient: it broke");
}

// With tracking the channel is busy while requests are outstanding or a
// handle is open; without it, for its whole life.
TEST(StrellSftpChannel, ActivityTracking) {
  Fixture f(StrellSftpChannel::kTrackActivity);
  std::vector<std::vector<bool>> seen;
  RunRig(f.ch, [&](SshRig& r) {
    f.Start(r);
    auto send = [&](RefPtr<QtSftpPacket> p) {
      r.Feed(f.ch->m_inClientPacket, p.Get());
      r.NextOn(f.ch->m_outData);
    };
    auto answer = [&](const std::string& bytes) {
      r.Feed(f.ch->m_inData, Data(bytes).Get());
      r.NextOn(f.ch->m_outClientPacket);
    };
    seen.push_back(f.tracker->calls);  // nothing yet
    send(Init());
    seen.push_back(f.tracker->calls);  // busy
    answer(Version3());
    seen.push_back(f.tracker->calls);  // idle
    RefPtr<QtSftpOpen> open(new QtSftpOpen);
    open->m_fileName = Str("/f");
    open->m_attrs = RefPtr<QtSftpAttrs>(new QtSftpAttrs);
    send(Request(0, 3, RefPtr<QuantumS>(open.Get())));
    answer(HandleReply(0, "h1"));
    seen.push_back(f.tracker->calls);  // still busy: a handle is open
    send(StatRequest(1));
    answer(StatusOk(1));
    seen.push_back(f.tracker->calls);  // unchanged
    send(Request(2, 4, RefPtr<QuantumS>(new QtSftpClose(Bytes("h1")))));
    answer(StatusOk(2));
    seen.push_back(f.tracker->calls);  // idle again
    r.Feed(f.ch->m_inClose, new QtSshChannelClose);
    r.NextOn(f.ch->m_outClientCloseEx);
  });
  const std::vector<std::vector<bool>> expected = {
      {}, {true}, {true, false}, {true, false, true}, {true, false, true}, {true, false, true, false}};
  EXPECT_EQ(seen, expected);

  Fixture untracked;
  RunRig(untracked.ch, [&](SshRig& r) {
    untracked.Start(r);
    r.Feed(untracked.ch->m_inClose, new QtSshChannelClose);
    r.NextOn(untracked.ch->m_outClientCloseEx);
  });
  EXPECT_EQ(untracked.tracker->calls, (std::vector<bool>{true, false}));
}

// With the abandon-tolerant option a wait that can never end closes the
// channel quietly: the client side gets end of stream, the connection a
// close, and no error.
TEST(StrellSftpChannel, AbandonedWaitClosesQuietly) {
  Fixture f(StrellSftpChannel::kAbandonTolerant);
  bool clientEof = false, closed = false, error = false;
  RunRig(f.ch, [&](SshRig& r) {
    f.Start(r);
    r.Unfeed(f.ch->m_inData);
    r.Unfeed(f.ch->m_inEof);
    r.Unfeed(f.ch->m_inClose);
    r.Unfeed(f.ch->m_inRequest);
    r.Unfeed(f.ch->m_inResponse);
    r.Unfeed(f.ch->m_inClientPacket);
    r.Unfeed(f.ch->m_inClientError);
    r.Unfeed(f.ch->m_inClientEof);
    for (int i = 0; i < 3; ++i) {
      const Out o = r.Next();
      clientEof = clientEof || r.Is(o, f.ch->m_outClientEof);
      closed = closed || r.Is(o, f.ch->m_outClose);
      error = error || (r.Is(o, f.ch->GetErrorOutPort()) && o.As<QtError>());
      if (clientEof && closed) break;
    }
  });
  EXPECT_TRUE(clientEof);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(error);
}
