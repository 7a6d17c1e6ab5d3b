// A stand-in for the SSH connection under the SFTP client, for tests that
// need no SSH: a "connection thread" with its own controller runs the SFTP
// starter and a relay component that plays the connection layer for the
// channels it is asked to open. The relay answers the channel's open, runs
// the requested subsystem or command as a child process (an OpenSSH
// sftp-server, kro-host, a scripted python3 server) and relays the
// channel's data to the child's standard input and the child's standard
// output and error back as channel data; the child's end becomes end of
// file and a close, as sshd sends them.
//
// The test thread plays the provider: it makes an SshClient::Sftp::Session,
// starts it through the published starter and waits on its events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/TextConv.h"
#include "base/WaitForManyObjects.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "framework/quanta/QtTrigger.h"
#include "platform/Event.h"
#include "ssh/client/StrellSftpClientStarter.h"
#include "tests/ssh/client/RelayChild.h"

namespace relaytest {

// What the relay saw and how it behaves; shared with the test thread.
struct RelayScript {
  // The server's identification given to the channel.
  std::string serverVersion = "SSH-2.0-OpenSSH_9.2p1 Debian-2";
  // The child for a request ("subsystem" or "exec", and its text); an
  // empty list refuses the request.
  std::function<std::vector<std::string>(const std::string& request, const std::string& text)> program;
  // Refuse the channel open.
  bool refuseOpen = false;
  // Leave the request unanswered and end the server's output at once.
  bool silentRequest = false;

  std::mutex mutex;
  std::string request, requestText;
  int initVersion = -1;          // from the first packet written to the child
  uint64_t bytesToChild = 0;
  std::vector<std::string> debug;  // debug texts the channel sent
  std::string channelError;      // text of the error that ended the channel
  bool closeFromChannel = false;
  std::atomic<bool> done{false};
  // Set by the relay: kills the child (from the test thread).
  std::function<void()> kill;
};

inline std::string Utf8(SeqPtr<WCHAR> w) {
  basic_ncstring<char> n;
  Utf16ToUtf8(w, n);
  return std::string(n.data(), n.size());
}

// Reads an SSH string's text from the front of a request's data.
inline std::string RequestText(const QtBytes* b) {
  if (!b) return std::string();
  const SeqPtr<unsigned char> d = b->GetData();
  if (d.size() < 4) return std::string();
  const uint32_t n = (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | uint32_t(d[3]);
  return std::string(reinterpret_cast<const char*>(d.data()) + 4, n <= d.size() - 4 ? n : d.size() - 4);
}

class RelayConnection : public StrellComponent {
 public:
  explicit RelayConnection(std::shared_ptr<RelayScript> s)
      : m_inSendChannelOpen(this),
        m_inOpen(this),
        m_inData(this),
        m_inEof(this),
        m_inClose(this),
        m_inRequest(this),
        m_inResponse(this),
        m_inDebug(this),
        m_inOptions(this),
        m_inChannelError(this),
        m_outOpenCfm(this),
        m_outOpenFailure(this),
        m_outData(this),
        m_outEof(this),
        m_outClose(this),
        m_outRequest(this),
        m_outResponse(this),
        m_outDone(this),
        m_s(std::move(s)),
        m_event(QtHandle::Create(CreateManualResetEventOrThrow())) {}

  ComponentCategory GetKind() const override { return ComponentCategory::Source; }

  void Run() override {
    StrellCtlST* ctl = GetController();
    InPort* in = &m_inSendChannelOpen;
    RefPtr<QtSshSendChannelOpen> job(ctl->WaitQuantum(&in, 1).DynCast<QtSshSendChannelOpen>());
    OwnPtr<StrellComponent> c = job->m_factory->CreateChannel();
    job.Reset();
    StrellSshChannel* ch = dynamic_cast<StrellSshChannel*>(c.Get());
    StrellLinks l;
    l.Add(&m_outOpenCfm, &ch->m_inOpenCfm);
    l.Add(&m_outOpenFailure, &ch->m_inOpenFailure);
    l.Add(&m_outData, &ch->m_inData);
    l.Add(&m_outEof, &ch->m_inEof);
    l.Add(&m_outClose, &ch->m_inClose);
    l.Add(&m_outRequest, &ch->m_inRequest);
    l.Add(&m_outResponse, &ch->m_inResponse);
    l.Add(&ch->GetErrorOutPort(), &m_inChannelError);
    l.Add(&ch->m_outOpen, &m_inOpen);
    l.Add(&ch->m_outData, &m_inData);
    l.Add(&ch->m_outEof, &m_inEof);
    l.Add(&ch->m_outClose, &m_inClose);
    l.Add(&ch->m_outRequest, &m_inRequest);
    l.Add(&ch->m_outResponse, &m_inResponse);
    l.Add(&ch->m_outDebug, &m_inDebug);
    l.Add(&ch->m_outOptions, &m_inOptions);
    ctl->AddComponent(std::move(c), u"channel_0", l, ComponentRole::Dependent);
    RefPtr<QtSshChannelSetup> setup(new QtSshChannelSetup);
    setup->m_channelNr = 0;
    basic_ncstring<WCHAR> version;
    Utf8ToUtf16(SeqPtr<char>(m_s->serverVersion.data(), m_s->serverVersion.size()), version);
    setup->m_remoteVersionUnsanitized = RefPtrConst<QtStr>(new QtStr(version.AsSeq()));
    ctl->Deliver(&ch->m_inSetup, setup);

    bool closeSent = false, closeReceived = false, eofSent = false, failed = false;
    InPort* ins[] = {&m_inOpen,  &m_inRequest, &m_inData,    &m_inEof,
                     &m_inClose, &m_inDebug,   &m_inOptions, &m_inChannelError};
    const uint64_t nIns = sizeof ins / sizeof ins[0];
    for (;;) {
      while (RefPtr<Quantum> q = ctl->GetQuantum(ins, nIns)) {
        if (q.DynCast<QtSshChannelOpen>()) {
          if (m_s->refuseOpen) {
            RefPtr<QtSshChannelOpenFailure> f(new QtSshChannelOpenFailure);
            f->m_reason = static_cast<SshChannelOpen>(1);
            f->m_descUnsanitized = RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(u"no sessions here")));
            f->m_langTagUnsanitized = RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(u"en")));
            PutQuantum(m_outOpenFailure, f);
            closeSent = closeReceived = true;
          } else {
            PutQuantum(m_outOpenCfm, RefPtr<QtSshChannelOpenCfm>(new QtSshChannelOpenCfm));
          }
        } else if (RefPtr<QtSshRequest> r = q.DynCast<QtSshRequest>()) {
          std::vector<std::string> argv;
          {
            std::lock_guard<std::mutex> g(m_s->mutex);
            m_s->request = Utf8(r->m_name->AsSeq());
            m_s->requestText = RequestText(r->m_data.Get());
            if (m_s->program) argv = m_s->program(m_s->request, m_s->requestText);
          }
          if (!argv.empty()) {
            HANDLE ev = m_event->Get();
            m_child.reset(new RelayChild(argv, [ev] { SetEvent(ev); }));
            RelayChild* child = m_child.get();
            m_s->kill = [child] { child->Kill(); };
          }
          const bool ok = m_child && m_child->Started();
          if (m_s->silentRequest) {
            PutQuantum(m_outEof, RefPtr<QtEof>(new QtEof));
            eofSent = true;
            continue;
          }
          if (r->m_wantReply) PutQuantum(m_outResponse, RefPtr<QtSshResponse>(new QtSshResponse(ok, Empty())));
        } else if (RefPtr<QtSshChannelData> d = q.DynCast<QtSshChannelData>()) {
          const SeqPtr<unsigned char> b = d->m_data->GetData();
          {
            std::lock_guard<std::mutex> g(m_s->mutex);
            if (m_s->bytesToChild == 0 && b.size() >= 9 && b[4] == 1)
              m_s->initVersion = int((uint32_t(b[5]) << 24) | (uint32_t(b[6]) << 16) | (uint32_t(b[7]) << 8) | b[8]);
            m_s->bytesToChild += b.size();
          }
          if (m_child) m_child->Write(b.data(), b.size());
        } else if (q.DynCast<QtEof>()) {
          if (m_child) m_child->CloseStdin();
        } else if (q.DynCast<QtSshChannelClose>()) {
          closeReceived = true;
          m_s->closeFromChannel = true;
        } else if (RefPtr<QtSshDebug> dbg = q.DynCast<QtSshDebug>()) {
          std::lock_guard<std::mutex> g(m_s->mutex);
          m_s->debug.push_back(Utf8(dbg->m_messageUnsanitized->AsSeq()));
        } else if (RefPtr<QtError> e = q.DynCast<QtError>()) {
          std::lock_guard<std::mutex> g(m_s->mutex);
          RefPtrConst<QtStr> desc(e->m_desc);
          m_s->channelError = desc ? Utf8(desc->AsSeq()) : std::string("(no text)");
          // As the client session does with a channel's error: the whole
          // connection ends.
          failed = true;
        }
      }
      if (m_child) {
        ResetEvent(m_event->Get());
        for (RelayChild::Chunk& c : m_child->Take()) {
          RefPtr<QtBytes> b(new QtBytes);
          b->GetWritable().assign(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
          RefPtr<QtSshChannelData> d(new QtSshChannelData(RefPtrConst<QtBytes>(b.Get())));
          d->m_type = static_cast<SshDataType>(c.type);
          if (!closeSent) PutQuantum(m_outData, d);
        }
        if (!eofSent && !closeSent && m_child->OutputEnded()) {
          eofSent = true;
          PutQuantum(m_outEof, RefPtr<QtEof>(new QtEof));
          PutQuantum(m_outClose, RefPtr<QtSshChannelClose>(new QtSshChannelClose));
          closeSent = true;
        }
      }
      if (closeReceived && !closeSent) {
        PutQuantum(m_outClose, RefPtr<QtSshChannelClose>(new QtSshChannelClose));
        closeSent = true;
      }
      // As the connection layer keeps a channel's entry: until the channel
      // and the components that report through its error port have gone.
      if (failed || (closeReceived && closeSent && !ctl->IsLinked(&m_inChannelError))) break;
      if (m_child) ctl->AddWaitObject(m_event->Get(), SeqPtr<WCHAR>(), 0);
      try {
        ctl->WaitInPort(ins, nIns);
      } catch (WaitAbandoned&) {
        break;
      }
    }
    m_s->kill = [] {};
    m_child.reset();
    PutQuantum(m_outDone, RefPtr<QtTrigger>(new QtTrigger));
  }

  AutoInPort<QtSshSendChannelOpen> m_inSendChannelOpen;
  AutoInPort<QtSshChannelOpen> m_inOpen;
  AutoInPort<QtSshChannelData> m_inData;
  AutoInPort<QtEof> m_inEof;
  AutoInPort<QtSshChannelClose> m_inClose;
  AutoInPort<QtSshRequest> m_inRequest;
  AutoInPort<QtSshResponse> m_inResponse;
  AutoInPort<QtSshDebug> m_inDebug;
  AutoInPort<QtSshChannelOptions> m_inOptions;
  AutoInPort<QtError> m_inChannelError;
  AutoOutPort<QtSshChannelOpenCfm> m_outOpenCfm;
  AutoOutPort<QtSshChannelOpenFailure> m_outOpenFailure;
  AutoOutPort<QtSshChannelData> m_outData;
  AutoOutPort<QtEof> m_outEof;
  AutoOutPort<QtSshChannelClose> m_outClose;
  AutoOutPort<QtSshRequest> m_outRequest;
  AutoOutPort<QtSshResponse> m_outResponse;
  AutoOutPort<QtTrigger> m_outDone;

 private:
  static RefPtrConst<QtBytes> Empty() { return RefPtrConst<QtBytes>(new QtBytes); }

  std::shared_ptr<RelayScript> m_s;
  RefPtr<QtHandle> m_event;
  std::unique_ptr<RelayChild> m_child;
};

// The connection thread: the starter and the relay under a root that ends
// when the relay is done (the starter, orphaned, goes with it).
class RelayThread {
 public:
  explicit RelayThread(std::shared_ptr<RelayScript> s) : m_s(std::move(s)) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    m_thread = std::thread([&] {
      StrellCtlST ctl;
      Root* root = new Root(m_s, [&](const RefPtr<SshClient::Sftp::Session::Starter>& st) {
        std::lock_guard<std::mutex> g(m);
        m_starter = st;
        ready = true;
        cv.notify_all();
      });
      ctl.AddComponent(OwnPtr<StrellComponent>(root), SeqPtr<WCHAR>(u"connection"));
      ctl.Run();
      m_s->done = true;
    });
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return ready; });
  }
  ~RelayThread() { Join(); }
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }
  const RefPtr<SshClient::Sftp::Session::Starter>& Starter() const { return m_starter; }

 private:
  class Root : public StrellComponent {
   public:
    Root(std::shared_ptr<RelayScript> s, std::function<void(const RefPtr<SshClient::Sftp::Session::Starter>&)> publish)
        : m_inDone(this), m_inErr(this), m_s(std::move(s)), m_publish(std::move(publish)) {}
    void Run() override {
      StrellCtlST* ctl = GetController();
      RelayConnection* relay = new RelayConnection(m_s);
      StrellSftpClientStarter* starter = new StrellSftpClientStarter(RefPtr<SshClient::ActivityTracker>());
      StrellLinks l;
      l.Add(&relay->GetErrorOutPort(), &m_inErr);
      l.Add(&relay->m_outDone, &m_inDone);
      ctl->AddComponent(OwnPtr<StrellComponent>(relay), u"relay", l, ComponentRole::Dependent);
      StrellLinks sl;
      sl.Add(&starter->GetErrorOutPort(), &m_inErr);
      sl.Add(&starter->m_outSendChannelOpen, &relay->m_inSendChannelOpen);
      ctl->AddComponent(OwnPtr<StrellComponent>(starter), u"sftpStarter", sl, ComponentRole::Dependent);
      m_publish(starter->GetStarter());
      InPort* ins[2] = {&m_inDone, &m_inErr};
      RefPtr<Quantum> q = ctl->WaitQuantum(ins, 2);
      if (RefPtr<QtError> e = q.DynCast<QtError>()) {
        std::lock_guard<std::mutex> g(m_s->mutex);
        RefPtrConst<QtStr> desc(e->m_desc);
        m_s->channelError = "relay: " + (desc ? Utf8(desc->AsSeq()) : std::string());
      }
    }
    AutoInPort<QtTrigger> m_inDone;
    AutoInPort<QtError> m_inErr;

   private:
    std::shared_ptr<RelayScript> m_s;
    std::function<void(const RefPtr<SshClient::Sftp::Session::Starter>&)> m_publish;
  };

  std::shared_ptr<RelayScript> m_s;
  RefPtr<SshClient::Sftp::Session::Starter> m_starter;
  std::thread m_thread;
};

}  // namespace relaytest
