// A "session" channel for the forwarding tests: after the open it sends the
// channel requests it was given (such as "x11-req" or
// "auth-agent-req@openssh.com"), waits until the test lets it go on, runs
// the command with "exec" and keeps what comes back.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "framework/StrellCtlST.h"
#include "ssh/connection/StrellSshChannel.h"
#include "ssh/messages/QtSshSendChannelOpen.h"
#include "ssh/messages/SshConnectionInterfaces.h"
#include "tests/ssh/SshClientLogin.h"

namespace sessioncmd {

// Shared by the test and the channel. Only go and done are atomic; the channel fills the other
// fields without a lock and sets done last, so read them once done is true.
struct Outcome {
  std::atomic<bool> go{false};    // set by the test: send "exec" now
  std::atomic<bool> done{false};  // the channel ended
  std::string out, err, failure;
  int64_t exitStatus = -1;
  std::vector<bool> replies;  // the answers to the requests, in order
};

struct ChannelRequest {
  std::string name;
  // The payload as it goes on the wire: strings in it need SshString first.
  std::string data;
};

// Prefixes the length as four bytes, high byte first: "true" becomes 00 00 00 04 and then its four
// letters.
inline std::string SshString(const std::string& s) {
  const uint32_t n = static_cast<uint32_t>(s.size());
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + s;
}

inline RefPtrConst<QtBytes> Bytes(const std::string& s) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().assign(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return RefPtrConst<QtBytes>(b.Get());
}

// One loop serves both directions: it empties the in-ports, checks whether "exec" may go out, then
// sleeps until a port or the timer wakes it. It ends on a refused open or the server's close.
class Channel : public StrellSshChannel {
 public:
  Channel(std::vector<ChannelRequest> requests, std::string command, std::shared_ptr<Outcome> o)
      : m_requests(std::move(requests)), m_command(std::move(command)), m_o(std::move(o)) {}

  void RunChannel() override {
    StrellCtlST* ctl = GetController();
    RefPtr<QtSshChannelOpen> open(new QtSshChannelOpen);
    open->m_type = RefPtrConst<QtStr>(new QtStr(u"session"));
    open->m_data = Bytes("");
    PutQuantum(m_outOpen, open);
    InPort* ins[] = {&m_inOpenCfm, &m_inOpenFailure, &m_inData, &m_inEof, &m_inClose, &m_inRequest, &m_inResponse};
    bool execSent = false, closed = false;
    while (!closed) {
      // An end of file matches no branch and is dropped, since the exit status may still come
      // after it.
      while (RefPtr<Quantum> q = ctl->GetQuantum(ins, 7)) {
        if (q.DynCast<QtSshChannelOpenCfm>()) {
          for (const ChannelRequest& r : m_requests)
            PutQuantum(m_outRequest, RefPtr<QtSshRequest>(new QtSshRequest(
                                         RefPtrConst<QtStr>(new QtStr(logintest::W(r.name).AsSeq())), Bytes(r.data))));
          m_opened = true;
        } else if (q.DynCast<QtSshChannelOpenFailure>()) {
          m_o->failure = "open failed";
          closed = true;
        } else if (QtSshResponse* resp = q.DynCast<QtSshResponse>()) {
          m_o->replies.push_back(resp->m_success);
        } else if (QtSshChannelData* d = q.DynCast<QtSshChannelData>()) {
          const SeqPtr<unsigned char> b = d->m_data->GetData();
          (d->m_type == SshDataType::Normal ? m_o->out : m_o->err).append(reinterpret_cast<const char*>(b.data()),
                                                                           b.size());
        } else if (QtSshRequest* r = q.DynCast<QtSshRequest>()) {
          const SeqPtr<unsigned char> b = r->m_data ? r->m_data->GetData() : SeqPtr<unsigned char>();
          // The code is 32 bits, high byte first: 00 00 00 03 gives 3. Widening before the shifts
          // keeps FF FF FF FF at 4294967295, apart from the -1 that means no status came.
          if (logintest::N(r->m_name->AsSeq()) == "exit-status" && b.size() >= 4)
            m_o->exitStatus = (int64_t(b[0]) << 24) | (int64_t(b[1]) << 16) | (int64_t(b[2]) << 8) | int64_t(b[3]);
          // A server request that wants an answer gets a refusal, so that the server does not wait
          // for one.
          if (r->m_wantReply) PutQuantum(m_outResponse, RefPtr<QtSshResponse>(new QtSshResponse(false, Bytes(""))));
        } else if (IsQtSshChannelClose(q.Get())) {
          PutQuantum(m_outClose, RefPtr<QtSshChannelClose>(new QtSshChannelClose));
          closed = true;
        }
      }
      if (closed) break;
      if (m_opened && !execSent && m_o->go) {
        RefPtr<QtSshRequest> exec(new QtSshRequest(RefPtrConst<QtStr>(new QtStr(u"exec")), Bytes(SshString(m_command))));
        // With no reply to "exec", replies holds just the answers to the given requests.
        exec->m_wantReply = false;
        PutQuantum(m_outRequest, exec);
        // The command gets no input: one that reads, such as cat, sees the end at once.
        PutQuantum(m_outEof, RefPtr<QtEof>(new QtEof));
        execSent = true;
      }
      // Setting go wakes no port, so a timer brings the loop back to look at it; once "exec" is
      // out, the ports suffice.
      if (!execSent) ctl->AddTimerIn(20, TimerType::Hard);
      ctl->WaitInPort(ins, 7);
    }
    m_o->done = true;
  }

 private:
  std::vector<ChannelRequest> m_requests;
  std::string m_command;
  std::shared_ptr<Outcome> m_o;
  bool m_opened = false;
};

class Factory : public SshLocalChannelFactory {
 public:
  Factory(std::vector<ChannelRequest> requests, std::string command, std::shared_ptr<Outcome> o)
      : m_requests(std::move(requests)), m_command(std::move(command)), m_o(std::move(o)) {}
  OwnPtr<StrellComponent> CreateChannel() override {
    // Copies the requests and the command, so the factory stays usable, but all channels from it
    // share one Outcome.
    return OwnPtr<StrellComponent>(new Channel(m_requests, m_command, m_o));
  }

 private:
  std::vector<ChannelRequest> m_requests;
  std::string m_command;
  std::shared_ptr<Outcome> m_o;
};

// Opens the channel on the session's fiber.
inline void Start(logintest::LoginSession& s, std::vector<ChannelRequest> requests, std::string command,
                  const std::shared_ptr<Outcome>& o) {
  // A refused open is seen in o, as failure together with done, not here.
  s.PutQuantum(s.m_outSendChannelOpen,
               RefPtr<QtSshSendChannelOpen>(new QtSshSendChannelOpen(RefPtr<SshLocalChannelFactory>(
                   new Factory(std::move(requests), std::move(command), o)))));
}

}  // namespace sessioncmd
