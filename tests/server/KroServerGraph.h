// A test graph around the front end: stand-ins for the four server pipes
// (a scripted control pipe and client input, collecting sinks for standard
// output and standard error) and for the file-system root, with the same
// port types as the real components, so that the front end runs its real
// set-up, request loop and final phase under a real controller.
#pragma once

#include <set>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "framework/BytesQueue.h"
#include "framework/EncodeContext.h"
#include "framework/StrellCtlST.h"
#include "framework/QuantumRegistry.h"
#include "framework/StrellLink.h"
#include "framework/quanta/RegisterGenericQuanta.h"
#include "fsproto/RegisterFsprotoQuanta.h"
#include "link/RegisterLinkQuanta.h"
#include "framework/quanta/QtNameValueTree.h"
#include "fsproto/QtKroData.h"
#include "fsproto/QtKroInit.h"
#include "fsproto/QtKroPlainRequest.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroStatus.h"
#include "server/StrellKroServer.h"

namespace kroserver {

inline std::string Narrow(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.size(); ++i) s.push_back(w[i] < 0x80 ? static_cast<char>(w[i]) : '?');
  return s;
}

inline void PutWord(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

inline uint32_t GetWord(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

// One file-system mode packet: length (counting itself), the class name and
// the message.
inline std::string KroPacket(const QuantumS& message, const char* name = "QtKroPlainRequest") {
  datavect<unsigned char> body;
  BvectEncodeContext ctx(&body);
  message.Encode(ctx);
  const uint64_t n = ctx.Committed();
  std::string out;
  const uint32_t nameLen = static_cast<uint32_t>(std::strlen(name));
  PutWord(out, static_cast<uint32_t>(8 + nameLen + n));
  PutWord(out, nameLen);
  out.append(name);
  out.append(reinterpret_cast<const char*>(body.data()), n);
  return out;
}

template <class T>
std::string KroPacket(const RefPtr<T>& message, const char* name = "QtKroPlainRequest") {
  return KroPacket(static_cast<const QuantumS&>(message.GetRef()), name);
}

inline RefPtr<QtKroPlainRequest> StatRequest(uint32_t id, const char16_t* path = u"/x") {
  RefPtr<QtKroStat> stat(new QtKroStat());
  stat->m_path = new QtStr(SeqPtr<WCHAR>(path));
  RefPtr<QtKroPlainRequest> r(new QtKroPlainRequest());
  r->m_id = id;
  r->m_type = KroRequestType::Stat;
  r->m_content = stat;
  return r;
}

inline RefPtr<QtKroPlainRequest> ReadRequest(uint32_t id, uint32_t length) {
  RefPtr<QtKroRead> read(new QtKroRead());
  RefPtr<QtBytes> handle(new QtBytes);
  handle->GetWritable().push_back(1);
  read->m_handle = handle;
  read->m_length = length;
  RefPtr<QtKroPlainRequest> r(new QtKroPlainRequest());
  r->m_id = id;
  r->m_type = KroRequestType::Read;
  r->m_content = read;
  return r;
}

// What the graph saw, shared by the components of one run.
struct Record {
  // Root side, in order: "init", "recv <id>", "send <id>", "kroeof", "eof".
  std::vector<std::string> rootEvents;
  RefPtr<QtKroInit> init;
  std::vector<bool> internalFlags;
  bool rootCreated = false;
  uint64_t largestHold = 0;
  // Client side: ids of the response packets in output order, and other
  // output ("StdEof", "StdErr:<text>", "Exit:<n>", "Bytes:<raw>" for bytes
  // that are no response packet).
  std::string stdOut;
  std::vector<uint32_t> responseIds;
  std::vector<RefPtr<QtKroResponse>> responses;
  std::vector<std::string> stdOutEvents;
  // Server side.
  std::vector<RefPtr<QtSubsysLog>> logs;
  std::vector<RefPtr<QtSubsysUpload>> uploads;
  std::vector<std::string> stdErrEvents;  // "log <code>", "upload", "eof"
  std::string frontEndError;  // an exception that left the front end

  int Count(const std::vector<std::string>& v, const std::string& what) const {
    return static_cast<int>(std::count(v.begin(), v.end(), what));
  }
  int IndexOf(const std::string& what) const {
    auto it = std::find(rootEvents.begin(), rootEvents.end(), what);
    return it == rootEvents.end() ? -1 : static_cast<int>(it - rootEvents.begin());
  }
  const QtSubsysLog* LogWithCode(uint32_t code) const {
    for (const RefPtr<QtSubsysLog>& l : logs)
      if (l->m_code == code) return l.Get();
    return nullptr;
  }
};

// The texts of a log record's items, "name=value" for texts and numbers.
inline std::string LogText(const QtSubsysLog& log) {
  ServiceLog record;
  record.AddLogs(log.m_data->GetData());
  std::string out;
  for (uint64_t i = 0; i < record.Count(); ++i) {
    const ServiceLog::Item& it = record.At(i);
    out += Narrow(it.Name());
    if (it.type == ServiceLog::StrType) out += "=" + Narrow(it.Text());
    if (it.type == ServiceLog::NumType) out += "=" + std::to_string(it.value);
    out += ";";
  }
  return out;
}

// Waits on its own unlinked in-port until its parent is gone.
inline void StayUntilOrphaned(StrellComponent& c, InPort& never) {
  InPort* ins[] = {&never};
  for (;;) c.GetController()->WaitInPort(ins, 1);
}

// Polls the condition every millisecond; false when the parent has gone
// first (checked before the condition, which may read the parent).
inline bool WaitUntil(StrellComponent& c, InPort& never, const std::function<bool()>& cond) {
  InPort* ins[] = {&never};
  while (cond) {
    if (!c.GetController()->IsLinked(&c.GetErrorOutPort())) return false;
    if (cond()) break;
    c.GetController()->AddTimer(c.Now() + 1, TimerType::Hard);
    c.GetController()->WaitInPort(ins, 1);
  }
  return true;
}

class CtrlPipe : public StrellComponent {
 public:
  CtrlPipe(std::vector<RefPtr<Quantum>> script, bool ends, std::function<bool()> endWhen)
      : m_outKro(this), m_outSftp(this), m_outScp(this), m_outEof(this), m_never(this), m_script(script), m_ends(ends),
        m_endWhen(endWhen) {}
  void Run() override {
    for (const RefPtr<Quantum>& q : m_script) {
      if (q.DynCast<QtSubsysKro>()) PutQuantum(m_outKro, q);
      else if (q.DynCast<QtSubsysSftp>()) PutQuantum(m_outSftp, q);
      else PutQuantum(m_outScp, q);
    }
    if (m_ends) {
      if (!WaitUntil(*this, m_never, m_endWhen)) return;
      PutQuantum(m_outEof, RefPtr<QtEof>(new QtEof()));
      return;
    }
    // Open until the front end has gone: a control pipe that ended would
    // stop the session from taking requests.
    WaitUntil(*this, m_never, [] { return false; });
  }
  AutoOutPort<QtSubsysKro> m_outKro;
  AutoOutPort<QtSubsysSftp> m_outSftp;
  AutoOutPort<QtSubsysScp> m_outScp;
  AutoOutPort<QtEof> m_outEof;
  AutoInPort<QtEof> m_never;

 private:
  std::vector<RefPtr<Quantum>> m_script;
  bool m_ends;
  std::function<bool()> m_endWhen;
};

// How the client's input ends.
// How the client's input ends (StaysOpen: it does not, until the session
// is over).
enum class InputEnd { StdEofThenClose, StreamClosed, StdEofStayOpen, StaysOpen };

class StdInPipe : public StrellComponent {
 public:
  // The client's input starts once ready() holds (the selection has been
  // taken), as a real server sends the selection first.
  StdInPipe(std::vector<std::string> chunks, InputEnd end, std::function<bool()> ready)
      : m_outBytes(this), m_outStdEof(this), m_outEof(this), m_never(this), m_chunks(chunks), m_end(end),
        m_ready(ready) {}
  void Run() override {
    if (!WaitUntil(*this, m_never, m_ready)) return;
    for (const std::string& c : m_chunks) {
      RefPtr<QtBytes> b(new QtBytes);
      b->GetWritable().assign(reinterpret_cast<const unsigned char*>(c.data()), c.size());
      PutQuantum(m_outBytes, b);
    }
    if (m_end == InputEnd::StaysOpen) {
      // Open until the front end has gone, like an idle client's pipe.
      WaitUntil(*this, m_never, [] { return false; });
      return;
    }
    if (m_end != InputEnd::StreamClosed) PutQuantum(m_outStdEof, RefPtr<QtSubsysStdEof>(new QtSubsysStdEof()));
    if (m_end == InputEnd::StdEofStayOpen) StayUntilOrphaned(*this, m_never);
    PutQuantum(m_outEof, RefPtr<QtEof>(new QtEof()));
  }
  AutoOutPort<QtBytes> m_outBytes;
  AutoOutPort<QtSubsysStdEof> m_outStdEof;
  AutoOutPort<QtEof> m_outEof;
  AutoInPort<QtEof> m_never;

 private:
  std::vector<std::string> m_chunks;
  InputEnd m_end;
  std::function<bool()> m_ready;
};

class StdOutSink : public StrellComponent {
 public:
  explicit StdOutSink(Record& rec)
      : m_inEof(this), m_inBytes(this), m_inStdErr(this), m_inStdEof(this), m_inExit(this), m_rec(rec) {
    m_orphanMode = OrphanMode::LingerWithInput;  // collect what the front end put before it ended
  }
  void Run() override {
    InPort* ins[] = {&m_inEof, &m_inBytes, &m_inStdErr, &m_inStdEof, &m_inExit};
    for (;;) {
      GetController()->WaitInPort(ins, 5);
      while (RefPtr<Quantum> q = GetController()->GetQuantum(ins, 5)) {
        if (QtBytes* b = q.DynCast<QtBytes>()) {
          const SeqPtr<unsigned char> d = b->GetData();
          m_rec.stdOut.append(reinterpret_cast<const char*>(d.data()), d.size());
          Parse();
        } else if (QtSubsysStdErr* e = q.DynCast<QtSubsysStdErr>()) {
          const SeqPtr<unsigned char> d = e->m_data->GetData();
          m_rec.stdOutEvents.push_back("StdErr:" + std::string(reinterpret_cast<const char*>(d.data()), d.size()));
        } else if (q.DynCast<QtSubsysStdEof>()) {
          m_rec.stdOutEvents.push_back("StdEof");
        } else if (QtExitCode* x = q.DynCast<QtExitCode>()) {
          m_rec.stdOutEvents.push_back("Exit:" + std::to_string(x->m_exitCode));
        } else if (q.DynCast<QtEof>()) {
          m_rec.stdOutEvents.push_back("Eof");
        }
      }
    }
  }
  AutoInPort<QtEof> m_inEof;
  AutoInPort<QtBytes> m_inBytes;
  AutoInPort<QtSubsysStdErr> m_inStdErr;
  AutoInPort<QtSubsysStdEof> m_inStdEof;
  AutoInPort<QtExitCode> m_inExit;

 private:
  // Cuts complete response packets off the front of the collected bytes.
  void Parse() {
    std::string& s = m_rec.stdOut;
    while (s.size() >= 4 && GetWord(s, 0) <= s.size() && GetWord(s, 0) >= 8) {
      const uint32_t len = GetWord(s, 0);
      const uint32_t nameLen = GetWord(s, 4);
      if (std::string(s, 8, nameLen) != "QtKroResponse") return;
      RefPtr<QtKroResponse> r(new QtKroResponse());
      StaticDecodeContext ctx(reinterpret_cast<const unsigned char*>(s.data()) + 8 + nameLen, len - 8 - nameLen);
      if (!r->Decode(ctx).ok) return;
      m_rec.responseIds.push_back(r->m_id);
      m_rec.responses.push_back(r);
      s.erase(0, len);
    }
  }
  Record& m_rec;
};

class StdErrSink : public StrellComponent {
 public:
  explicit StdErrSink(Record& rec) : m_inEof(this), m_inLog(this), m_inUpload(this), m_inPasswd(this), m_rec(rec) {
    m_orphanMode = OrphanMode::LingerWithInput;
  }
  void Run() override {
    InPort* ins[] = {&m_inEof, &m_inLog, &m_inUpload, &m_inPasswd};
    for (;;) {
      GetController()->WaitInPort(ins, 4);
      while (RefPtr<Quantum> q = GetController()->GetQuantum(ins, 4)) {
        if (QtSubsysLog* l = q.DynCast<QtSubsysLog>()) {
          m_rec.logs.push_back(RefPtr<QtSubsysLog>(l));
          m_rec.stdErrEvents.push_back("log " + std::to_string(l->m_code));
        } else if (QtSubsysUpload* u = q.DynCast<QtSubsysUpload>()) {
          m_rec.uploads.push_back(RefPtr<QtSubsysUpload>(u));
          m_rec.stdErrEvents.push_back("upload");
        } else if (q.DynCast<QtEof>()) {
          m_rec.stdErrEvents.push_back("eof");
        }
      }
    }
  }
  AutoInPort<QtEof> m_inEof;
  AutoInPort<QtSubsysLog> m_inLog;
  AutoInPort<QtSubsysUpload> m_inUpload;
  AutoInPort<QtSubsysPasswd> m_inPasswd;

 private:
  Record& m_rec;
};

// Stands in for the file-system root: answers every request with a status
// (a read with data), holding answers back until holdUntil requests are
// held or the input has been idle for a while, then releasing them in
// reverse order, so that responses overtake each other.
class TestRoot : public StrellComponent {
 public:
  using Hook = std::function<void(TestRoot&, const RefPtr<QtKroRequest>&)>;

  TestRoot(Record& rec, uint64_t holdUntil, Hook hook)
      : m_inInit(this), m_inRequests(this), m_inKroEof(this), m_inEof(this), m_outUpload(this), m_rec(rec),
        m_holdUntil(holdUntil), m_hook(hook) {}

  void Run() override {
    StrellCtlST* ctl = GetController();
    InPort* ins[] = {&m_inInit, &m_inRequests, &m_inKroEof, &m_inEof};
    bool ended = false;
    uint64_t endDeadline = 0;
    for (;;) {
      if (!ctl->HasInput(ins, 4)) {
        if (ended && Now() >= endDeadline) return;
        // Held answers leave after a quiet spell; after the end of requests
        // the root lingers briefly for a control end.
        ctl->AddTimer(ended ? endDeadline : Now() + 20, TimerType::Hard);
        ctl->WaitInPort(ins, 4);
        if (!ctl->HasInput(ins, 4)) Release();
        continue;
      }
      while (RefPtr<Quantum> q = ctl->GetQuantum(ins, 4)) {
        if (QtKroInit* init = q.DynCast<QtKroInit>()) {
          m_rec.init = RefPtr<QtKroInit>(init);
          m_rec.rootEvents.push_back("init");
        } else if (QtVect<QtKroRequest>* batch = q.DynCast<QtVect<QtKroRequest>>()) {
          for (uint64_t i = 0; i < batch->Size(); ++i) {
            RefPtr<QtKroRequest> r(const_cast<QtKroRequest*>(batch->At(i)));
            m_rec.rootEvents.push_back("recv " + std::to_string(r->m_id));
            m_rec.internalFlags.push_back(r->m_internal);
            if (m_hook) m_hook(*this, r);
            m_held.push_back(r);
          }
          m_rec.largestHold = std::max<uint64_t>(m_rec.largestHold, m_held.size());
          if (m_held.size() >= m_holdUntil) Release();
        } else if (q.DynCast<QtKroEof>()) {
          Release();
          m_rec.rootEvents.push_back("kroeof");
          ended = true;
          endDeadline = Now() + 100;
        } else if (q.DynCast<QtEof>()) {
          m_rec.rootEvents.push_back("eof");
        }
      }
    }
  }

  void Release() {
    for (auto it = m_held.rbegin(); it != m_held.rend(); ++it)
      if (!neverAnswer.count((*it)->m_id)) Answer(*it);
    m_held.clear();
  }

  // Requests with these ids are never answered.
  std::set<uint32_t> neverAnswer;

  void Answer(const RefPtr<QtKroRequest>& r) {
    RefPtr<QtKroResponse> resp(new QtKroResponse());
    resp->m_id = r->m_id;
    if (r->m_type == KroRequestType::Read) {
      RefPtr<QtKroData> data(new QtKroData());
      RefPtr<QtBytes> bytes(new QtBytes);
      bytes->GetWritable().assign(reinterpret_cast<const unsigned char*>(&r->m_id), 4);
      data->m_data = bytes;
      resp->m_type = KroResponseType::Data;
      resp->m_content = data;
    } else {
      resp->m_type = KroResponseType::Status;
      resp->m_content = new QtKroStatus();
    }
    SendResponse(r, resp);
  }

  void SendResponse(const RefPtr<QtKroRequest>& r, const RefPtr<QtKroResponse>& resp) {
    m_rec.rootEvents.push_back("send " + std::to_string(resp->m_id));
    PutQuantum(r->m_outResponse.GetRef(), resp);
  }

  AutoInPort<QtKroInit> m_inInit;
  AutoInPort<QtVect<QtKroRequest>> m_inRequests;
  AutoInPort<QtKroEof> m_inKroEof;
  AutoInPort<QtEof> m_inEof;
  AutoOutPort<QtKroUpload> m_outUpload;
  std::vector<RefPtr<QtKroRequest>> m_held;

 private:
  Record& m_rec;
  uint64_t m_holdUntil;
  Hook m_hook;
};

struct Script {
  std::vector<RefPtr<Quantum>> ctrl;
  bool ctrlEnds = false;
  // When the control pipe ends (with ctrlEnds); null: at once.
  std::function<bool(const Record&)> ctrlEndWhen;
  std::vector<std::string> input;
  InputEnd inputEnd = InputEnd::StdEofThenClose;
  uint64_t holdUntil = 1;
  TestRoot::Hook hook;
  std::set<uint32_t> neverAnswer;
};

class TestKroServer : public StrellKroServer {
 public:
  TestKroServer(const Script& script, Record& rec) : m_script(script), m_rec(rec) {}

  void SetUpPipes() override {
    StrellCtlST* ctl = GetController();
    AddInPort(&m_inCtrlError);
    std::function<bool()> endWhen;
    if (m_script.ctrlEndWhen) endWhen = [this] { return m_script.ctrlEndWhen(m_rec); };
    CtrlPipe* ctrl = new CtrlPipe(m_script.ctrl, m_script.ctrlEnds, endWhen);
    StrellLinks l1;
    l1.Add(&ctrl->GetErrorOutPort(), &m_inCtrlError);
    l1.Add(&ctrl->m_outEof, &m_inCtrlEof);
    l1.Add(&ctrl->m_outKro, &m_inSubsysKro);
    l1.Add(&ctrl->m_outSftp, &m_inSubsysSftp);
    l1.Add(&ctrl->m_outScp, &m_inSubsysScp);
    ctl->AddComponent(OwnPtr<StrellComponent>(ctrl), SeqPtr<WCHAR>(u"ctrlPipe"), l1, ComponentRole::Dependent);

    AddInPort(&m_inStdInError);
    std::function<bool()> ready;
    if (!m_script.ctrl.empty()) ready = [this] { return m_mode != Mode::Any; };
    StdInPipe* in = new StdInPipe(m_script.input, m_script.inputEnd, ready);
    StrellLinks l2;
    l2.Add(&in->GetErrorOutPort(), &m_inStdInError);
    l2.Add(&in->m_outEof, &m_inStdInEof);
    l2.Add(&in->m_outBytes, &m_inStdInBytes);
    l2.Add(&in->m_outStdEof, &m_inStdInStdEof);
    ctl->AddComponent(OwnPtr<StrellComponent>(in), SeqPtr<WCHAR>(u"stdInPipe"), l2, ComponentRole::Dependent);

    AddInPort(&m_inStdOutError);
    StdOutSink* out = new StdOutSink(m_rec);
    StrellLinks l3;
    l3.Add(&out->GetErrorOutPort(), &m_inStdOutError);
    l3.Add(&m_outStdOutEof, &out->m_inEof);
    l3.Add(&m_outStdOutBytes, &out->m_inBytes);
    l3.Add(&m_outStdErr, &out->m_inStdErr);
    l3.Add(&m_outStdOutStdEof, &out->m_inStdEof);
    l3.Add(&m_outExitCode, &out->m_inExit);
    ctl->AddComponent(OwnPtr<StrellComponent>(out), SeqPtr<WCHAR>(u"stdOutPipe"), l3, ComponentRole::Dependent);

    AddInPort(&m_inStdErrError);
    StdErrSink* err = new StdErrSink(m_rec);
    StrellLinks l4;
    l4.Add(&err->GetErrorOutPort(), &m_inStdErrError);
    l4.Add(&m_outStdErrEof, &err->m_inEof);
    l4.Add(&m_outSubsysLog, &err->m_inLog);
    l4.Add(&m_outSubsysUpload, &err->m_inUpload);
    l4.Add(&m_outSubsysPasswd, &err->m_inPasswd);
    ctl->AddComponent(OwnPtr<StrellComponent>(err), SeqPtr<WCHAR>(u"stdErrPipe"), l4, ComponentRole::Dependent);
  }

  void Run() override {
    try {
      StrellKroServer::Run();
    } catch (const WException& e) {
      m_rec.frontEndError = Narrow(e.GetDescription());
      throw;
    } catch (const RelayedExit&) {
      m_rec.frontEndError = "relayed";
      throw;
    }
  }

  OwnPtr<StrellComponent> CreateRoot() override {
    m_rec.rootCreated = true;
    TestRoot* root = new TestRoot(m_rec, m_script.holdUntil, m_script.hook);
    root->neverAnswer = m_script.neverAnswer;
    return OwnPtr<StrellComponent>(root);
  }

 private:
  Script m_script;
  Record& m_rec;
};

inline RefPtr<QtSubsysKro> KroSelection() {
  RefPtr<QtSubsysKro> k(new QtSubsysKro());
  k->m_kroParams = new QtNameValueTree();
  return k;
}

// Runs the front end with the script until every component has ended.
inline Record RunSession(const Script& script) {
  QuantumRegistry registry;
  RegisterGenericQuanta(registry);
  RegisterFsprotoQuanta(registry);
  RegisterLinkQuanta(registry);
  Record rec;
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(new TestKroServer(script, rec)), SeqPtr<WCHAR>(u"kroServer"));
  ctl.Run();
  return rec;
}

}  // namespace kroserver
