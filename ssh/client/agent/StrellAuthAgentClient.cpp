/*
 * Connects its owner to an SSH agent and then steps out of the data path. Run chooses between the
 * agent's named pipe and the loopback socket of a Cygwin agent, which is found through a socket
 * file and wants a handshake with the secret from it. Either way child components open the
 * connection, read and write, and report their errors to one shared port. Splice comes after the
 * handshake, because the handshake reads its replies from the same inner ports; from then on the
 * client only waits for errors of its children.
 */
#include "ssh/client/agent/StrellAuthAgentClient.h"

#include <vector>

#include "base/NoCrtAllocFail.h"
#include "base/WException.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellHandleReader.h"
#include "framework/StrellHandleWriter.h"
#include "net/StrellSocketConnector.h"
#include "net/StrellSocketReader.h"
#include "net/StrellSocketWriter.h"
#include "platform/Environment.h"
#include "platform/File.h"
#include "platform/FileQuery.h"
#include "platform/FileStreams.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/Pipe.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Time.h"

using namespace SshClient::AuthAgent;

namespace {

using WStr = basic_ncstring<WCHAR>;

// One limit for both handshake replies together, counted from the sending of the secret and not
// anew for each reply.
constexpr uint64_t kHandshakeMs = 10000;
constexpr uint64_t kPipeBusyMs = 3000;
constexpr uint64_t kPipeRetryMs = 50;
constexpr WCHAR kAgentPipe[] = u"\\\\.\\pipe\\openssh-ssh-agent";

[[noreturn]] void Fail(ErrCls cls, uint64_t code, SeqPtr<WCHAR> text) { throw StrellComponent::Exit(cls, code, text); }
[[noreturn]] void Fail(StrellErr code, SeqPtr<WCHAR> text) { Fail(ErrCls::Strell, static_cast<uint64_t>(code), text); }

// Folds the letters A to Z only. That is enough for the "/tmp/" prefix, and two paths that differ
// in the case of other letters are merely both tried.
bool EqualNoCase(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b) {
  if (a.size() != b.size()) return false;
  for (uint64_t i = 0; i < a.size(); ++i) {
    WCHAR x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<WCHAR>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<WCHAR>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

// A variable's value; false when it is not set.
bool Variable(const WCHAR* name, WStr& out, DWORD* error) {
  std::vector<WCHAR> buf(256);
  // A return of 0 means either an empty value or a failure, hence the error cleared before the
  // call. For a value of 300 characters the first call returns 301, the size needed with the
  // terminator; the second then returns 300. It is a loop because the value may grow between two
  // calls.
  for (;;) {
    SetLastError(0);
    const DWORD n = GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      *error = GetLastError();
      if (*error == ERROR_SUCCESS) {
        out = WStr();
        return true;
      }
      return false;
    }
    if (n < buf.size()) {
      out = WStr(SeqPtr<WCHAR>(buf.data(), n));
      return true;
    }
    buf.resize(n);
  }
}

// folder + one "\" + name.
WStr Join(const WStr& folder, const WStr& name) {
  // Trailing separators go first, so that "C:\Temp\" and "C:\Temp" give the same path and the
  // search can tell that it has tried it.
  WStr p(folder);
  while (p.size() && (p[p.size() - 1] == u'\\' || p[p.size() - 1] == u'/')) p.resize(p.size() - 1);
  p.push_back(u'\\');
  p.append(name.AsSeq());
  return p;
}

// The Cygwin root folder from the registry, in one view; empty when unset.
WStr CygwinRoot(REGSAM view) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Cygwin\\setup", 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS)
    return WStr();
  WCHAR buf[1024];
  // Registry strings may be stored without a terminator, so the length is taken from the size
  // returned. "C:\cygwin64" with its terminator is 24 bytes, which makes n 12, and 11 once the
  // null is dropped. A value too long for the buffer makes the query fail and counts as unset.
  DWORD size = sizeof buf - sizeof(WCHAR), type = 0;
  const LSTATUS st = RegQueryValueExW(key, u"rootdir", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return WStr();
  size_t n = size / sizeof(WCHAR);
  while (n && buf[n - 1] == 0) --n;
  return WStr(SeqPtr<WCHAR>(buf, n));
}

// A file that was not found comes back with port 0 and no secret, so this test also sends the
// search on to the next place.
bool Usable(const AuthSockFile& f) { return f.port != 0 && f.secret.size() == 16; }

}  // namespace

// --- the socket file ---------------------------------------------------------------

AuthSockFile StrellAuthAgentClient::ReadAuthSockFile(SeqPtr<WCHAR> path) {
  AuthSockFile result;
  const WStr p(path);
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    // A missing file is no error here, as the search tries several places; the default result says
    // that nothing was found. Other failures throw.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return result;
    WStr text(u"StrellAuthAgentClient: Failed to load SSH_AUTH_SOCK file: ");
    text.append(WinApiError(e).GetErrorMessage().AsSeq());
    Fail(ErrCls::WinApi, e, text.AsSeq());
  }
  unsigned char buf[kMaxAuthSockFile];
  DWORD have = 0;
  bool ok = true;
  // One read may return less than was asked for. The loop ends at the end of the file or with a
  // full buffer, and a full buffer is what the parser refuses as too big.
  while (have < sizeof buf) {
    DWORD got = 0;
    if (!ReadFile(h, buf + have, static_cast<DWORD>(sizeof buf - have), &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    have += got;
  }
  // Taken before CloseHandle, which may change the thread's last error. The value means something
  // only if a read failed.
  const DWORD e = GetLastError();
  CloseHandle(h);
  // The buffer holds the secret in text form. The destructor clears it on the normal return and
  // also when the parser or Fail throws.
  struct Wipe {
    unsigned char* p;
    ~Wipe() { WipeMemory(p, kMaxAuthSockFile); }
  } wipe{buf};
  if (!ok) {
    WStr text(u"StrellAuthAgentClient: Failed to load SSH_AUTH_SOCK file: ");
    text.append(WinApiError(e).GetErrorMessage().AsSeq());
    Fail(ErrCls::WinApi, e, text.AsSeq());
  }
  ParseAuthSockText(SeqPtr<unsigned char>(buf, have), result);
  return result;
}

AuthSockFile StrellAuthAgentClient::LoadAuthSockFile() {
  WStr value;
  DWORD error = 0;
  if (!Variable(u"SSH_AUTH_SOCK", value, &error)) {
    // Run treats this one code as a sign to use the pipe instead, so the other failures in this
    // method must not use it.
    if (error == ERROR_ENVVAR_NOT_FOUND)
      Fail(StrellErr::Unavailable, u"StrellAuthAgentClient: No SSH_AUTH_SOCK environment variable available");
    Fail(ErrCls::WinApi, error, u"StrellAuthAgentClient: Failed to retrieve SSH_AUTH_SOCK environment variable");
  }
  if (value.size() < 5 || !EqualNoCase(SeqPtr<WCHAR>(value.AsSeq().data(), 5), SeqPtr<WCHAR>(u"/tmp/")))
    Fail(StrellErr::Unexpected, u"StrellAuthAgentClient: Unexpected SSH_AUTH_SOCK environment variable format.");
  // The prefix is cut off because the folder behind /tmp has to be found on the Windows side:
  // "/tmp/ssh-abc/agent.42" becomes "ssh-abc\agent.42".
  WStr relative(SeqPtr<WCHAR>(value.AsSeq().data() + 5, value.size() - 5));
  for (uint64_t i = 0; i < relative.size(); ++i)
    if (relative[i] == u'/') relative[i] = u'\\';

  bool haveError = false;
  StrellComponent::Exit firstError(ErrCls::Strell, 0, SeqPtr<WCHAR>());
  // An error at one place does not stop the search. The first one is kept and thrown only if no
  // later place gives a usable file, so a locked file in one folder does not hide a good one in
  // another.
  auto tryPath = [&](const WStr& path, AuthSockFile& out) {
    try {
      out = ReadAuthSockFile(path.AsSeq());
      return Usable(out);
    } catch (const StrellComponent::Exit& e) {
      if (!haveError) {
        firstError = e;
        haveError = true;
      }
      return false;
    }
  };

  AuthSockFile file;
  // 32-bit and 64-bit programs see different parts of this registry branch, so both views are
  // asked. With the root "C:\cygwin64" the path tried is "C:\cygwin64\tmp\ssh-abc\agent.42".
  for (REGSAM view : {REGSAM(KEY_WOW64_64KEY), REGSAM(KEY_WOW64_32KEY)}) {
    const WStr root = CygwinRoot(view);
    if (root.size() && tryPath(Join(Join(root, WStr(u"tmp")), relative), file)) return file;
  }
  std::vector<WStr> tried;
  std::vector<WStr> folders;
  {
    WCHAR buf[1024];
    const DWORD n = GetTempPathW(1024, buf);
    // The call returns 0 on failure and the size needed when the buffer is too small; only a value
    // in between is a length.
    if (n > 0 && n < 1024) folders.push_back(WStr(SeqPtr<WCHAR>(buf, n)));
  }
  // GetTempPathW settles on one folder, so both variables are asked as well. They often name the
  // same folder, which is why paths already tried are skipped below.
  for (const WCHAR* name : {u"TMP", u"TEMP"}) {
    WStr v;
    DWORD e = 0;
    if (Variable(name, v, &e) && v.size()) folders.push_back(v);
  }
  for (const WStr& folder : folders) {
    const WStr path = Join(folder, relative);
    bool seen = false;
    for (const WStr& t : tried) seen = seen || EqualNoCase(t.AsSeq(), path.AsSeq());
    if (seen) continue;
    tried.push_back(path);
    if (tryPath(path, file)) return file;
  }
  if (haveError) throw firstError;
  Fail(StrellErr::Unexpected, u"StrellAuthAgentClient: Failed to locate SSH_AUTH_SOCK file.");
}

// --- the pipe transport --------------------------------------------------------------

void StrellAuthAgentClient::OpenSsh::Run() {
  StrellCtlST* ctl = GetController();
  // Opening never blocks here: a busy agent is tried again every 50 ms on
  // the controller's timer until 3 s after the first attempt.
  const uint64_t deadline = Now() + kPipeBusyMs;
  for (;;) {
    HANDLE h = CreateFileW(kAgentPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0x40100000, nullptr);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
      PutQuantum(m_handleOut, RefPtr<QtHandle>(new QtHandle(h, true)));
      return;
    }
    // A missing pipe means that no agent is there, and gets the code for that. A busy pipe has an
    // agent whose instances are all taken, so only that error is worth another attempt; the rest
    // end the component at once.
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
      Fail(StrellErr::Unavailable, u"StrellAuthAgentClient::OpenSsh: Agent not available (CreateFile)");
    if (e != ERROR_PIPE_BUSY || Now() >= deadline)
      Fail(ErrCls::WinApi, e, u"StrellAuthAgentClient::OpenSsh: Could not connect to pipe");
    // The wait names no ports, so the timer is what ends it. Waiting through the controller
    // instead of sleeping leaves the thread to the other components.
    ctl->AddTimer(Now() + kPipeRetryMs, TimerType::Hard);
    ctl->WaitInPort(nullptr, 0, nullptr, 0, nullptr, 0);
  }
}

// --- the client ------------------------------------------------------------------------

StrellAuthAgentClient::StrellAuthAgentClient()
    : m_ctrlIn(this),
      m_dataIn(this),
      m_eofIn(this),
      m_dataOut(this),
      m_eofOut(this),
      m_connectedOut(this),
      m_inError(this),
      m_inLocalData(this),
      m_inLocalEof(this),
      m_inConnected(this),
      m_inHandle(this),
      m_outLocalData(this),
      m_outLocalEof(this),
      m_outConnect(this),
      m_outReaderSocket(this),
      m_outWriterSocket(this),
      m_outReaderHandle(this),
      m_outWriterHandle(this) {}

// Ends early only if the control quantum is of another type or the agent hangs up in the
// handshake. Otherwise the client has to stay after the splice, as its children's errors still
// arrive here.
void StrellAuthAgentClient::Run() {
  StrellCtlST* ctl = GetController();
  InPort* ctrlPort = &m_ctrlIn;
  RefPtr<QtAuthAgentCtrl> ctrl = ctl->WaitQuantum(&ctrlPort, 1).DynCast<QtAuthAgentCtrl>();
  if (!ctrl) return;
  if (ctrl->m_type == AuthAgentType::Putty) {
    // Pageant answers through a window of a window station, which this
    // system does not have: no such agent can run here. Reported as an
    // agent that is not available, so that a key search goes on quietly to
    // the next agent, with a text that says why.
    Fail(StrellErr::Unavailable, u"StrellAuthAgentClient: Pageant is not supported on this system");
  }
  // SSH_AUTH_SOCK naming a regular file leads to a Cygwin agent; naming a
  // socket, or nothing, to the agent's pipe (which then may find no agent).
  if (!plat::AgentVariableNamesFile()) {
    RunPipe();
  } else {
    AuthSockFile file;
    bool pipe = false;
    try {
      file = LoadAuthSockFile();
    } catch (const Exit& e) {
      // Only a variable that is not set leads on to the pipe. A malformed value or an unreadable
      // file is reported, because the user has named an agent and should not silently get another.
      if (e.m_errCls != ErrCls::Strell || e.m_code != static_cast<uint64_t>(StrellErr::Unavailable)) throw;
      pipe = true;
    }
    if (pipe) {
      RunPipe();
    } else if (!RunCygwin(file)) {
      return;  // the agent ended during the handshake: its end was passed on
    }
  }
  RelayErrors();
}

void StrellAuthAgentClient::RunPipe() {
  StrellCtlST* ctl = GetController();
  auto* open = new OpenSsh;
  {
    StrellLinks links;
    links.Add(&open->m_handleOut, &m_inHandle);
    links.Add(&open->GetErrorOutPort(), &m_inError);
    ctl->AddComponent(OwnPtr<StrellComponent>(open), u"OpenSsh", links, ComponentRole::Dependent);
  }
  RefPtr<QtHandle> handle;
  // Whichever comes first decides. An error of the child is thrown on with its own quantum, so
  // that it is not replaced by a text of this component.
  while (!handle) {
    InPort* ins[2] = {&m_inError, &m_inHandle};
    uint64_t index = 0;
    RefPtr<Quantum> q = ctl->WaitQuantum(ins, 2, &index);
    if (RefPtr<QtError> e = q.DynCast<QtError>()) throw RelayedExit{e};
    handle = q.DynCast<QtHandle>();
  }
  // The children have to be added first, since adding them makes the links over which the handle
  // travels. Reader and writer then share the one handle.
  AddReaderWriter(false);
  PutQuantum(m_outReaderHandle, handle);
  PutQuantum(m_outWriterHandle, handle);
  Splice();
}

// Both branches link the same inner data, end and error ports and differ only in the port that
// brings the socket or the handle. Receive, Splice and RelayErrors therefore need not know the
// transport.
void StrellAuthAgentClient::AddReaderWriter(bool socket) {
  StrellCtlST* ctl = GetController();
  if (socket) {
    auto* r = new StrellSocketReader(0x4000);
    StrellLinks rl;
    rl.Add(&m_outReaderSocket, &r->m_socketIn);
    rl.Add(&r->m_dataOut, &m_inLocalData);
    rl.Add(&r->m_eofOut, &m_inLocalEof);
    rl.Add(&r->GetErrorOutPort(), &m_inError);
    ctl->AddComponent(OwnPtr<StrellComponent>(r), u"reader", rl, ComponentRole::Dependent);
    auto* w = new StrellSocketWriter;
    StrellLinks wl;
    wl.Add(&m_outWriterSocket, &w->m_socketIn);
    wl.Add(&m_outLocalData, &w->m_dataIn);
    wl.Add(&m_outLocalEof, &w->m_eofIn);
    wl.Add(&w->GetErrorOutPort(), &m_inError);
    ctl->AddComponent(OwnPtr<StrellComponent>(w), u"writer", wl, ComponentRole::Dependent);
    return;
  }
  auto* r = new StrellHandleReader(0x4000);
  StrellLinks rl;
  rl.Add(&m_outReaderHandle, &r->m_handleIn);
  rl.Add(&r->m_dataOut, &m_inLocalData);
  rl.Add(&r->m_eofOut, &m_inLocalEof);
  rl.Add(&r->GetErrorOutPort(), &m_inError);
  ctl->AddComponent(OwnPtr<StrellComponent>(r), u"reader", rl, ComponentRole::Dependent);
  auto* w = new StrellHandleWriter(0x4000);
  StrellLinks wl;
  wl.Add(&m_outWriterHandle, &w->m_handleIn);
  wl.Add(&m_outLocalData, &w->m_bytesIn);
  wl.Add(&m_outLocalEof, &w->m_eofIn);
  wl.Add(&w->GetErrorOutPort(), &m_inError);
  ctl->AddComponent(OwnPtr<StrellComponent>(w), u"writer", wl, ComponentRole::Dependent);
}

// Here want is the total length of the queue, not the number of new bytes, and more may arrive
// since each block is appended whole. Returns false if the stream ends first; an error or the
// deadline throws.
bool StrellAuthAgentClient::Receive(datavect<unsigned char>& queue, uint64_t want, uint64_t deadline,
                                    SeqPtr<WCHAR> timeoutText) {
  StrellCtlST* ctl = GetController();
  while (queue.size() < want) {
    InPort* ins[3] = {&m_inError, &m_inLocalData, &m_inLocalEof};
    // Input is looked for before the clock, so data that already waits is taken even after the
    // deadline. The timer only wakes the wait; the next round then finds no input and fails.
    if (!ctl->HasInput(ins, 3)) {
      if (Now() >= deadline) Fail(StrellErr::TimedOut, timeoutText);
      ctl->AddTimer(deadline, TimerType::Hard);
      ctl->WaitInPort(ins, 3);
      continue;
    }
    RefPtr<Quantum> q = ctl->GetQuantum(ins, 3);
    if (RefPtr<QtError> e = q.DynCast<QtError>()) throw RelayedExit{e};
    if (q.DynCast<QtEof>()) return false;
    if (RefPtr<QtBytes> b = q.DynCast<QtBytes>()) {
      const SeqPtr<unsigned char> d = b->GetData();
      for (uint64_t i = 0; i < d.size(); ++i) queue.push_back(d[i]);
    }
  }
  return true;
}

bool StrellAuthAgentClient::RunCygwin(const AuthSockFile& file) {
  StrellCtlST* ctl = GetController();
  // The server's handshake event would be a named event of the agent's
  // process; named events do not cross processes here, so the handshake
  // always takes the byte form: secret out, secret back, process
  // information out and back.
  auto* c = new StrellSocketConnector;
  {
    StrellLinks links;
    links.Add(&m_outConnect, &c->m_in);
    links.Add(&c->m_outConnected, &m_inConnected);
    links.Add(&c->GetErrorOutPort(), &m_inError);
    ctl->AddComponent(OwnPtr<StrellComponent>(c), u"connector", links, ComponentRole::Dependent);
  }
  RefPtr<QtConnect> connect(new QtConnect);
  connect->m_host = RefPtrConst<QtStr>(new QtStr(u"127.0.0.1"));
  connect->m_intfList = RefPtrConst<QtStr>(new QtStr(u"127.0.0.1"));
  connect->m_port = file.port;
  PutQuantum(m_outConnect, connect);

  RefPtr<QtConnected> connected;
  while (!connected) {
    InPort* ins[2] = {&m_inError, &m_inConnected};
    RefPtr<Quantum> q = ctl->WaitQuantum(ins, 2);
    if (RefPtr<QtError> e = q.DynCast<QtError>()) throw RelayedExit{e};
    connected = q.DynCast<QtConnected>();
  }
  // As with the pipe, the links must exist before the socket is put on them.
  AddReaderWriter(true);
  RefPtr<QtSocket> socket(const_cast<QtSocket*>(connected->m_s.Get()));
  PutQuantum(m_outReaderSocket, socket);
  PutQuantum(m_outWriterSocket, socket);

  datavect<unsigned char> queue;
  // The queue receives the agent's copy of the secret. Declared after the queue, this guard is
  // destroyed before it, on exceptions too, while the bytes are still there.
  struct WipeQueue {
    datavect<unsigned char>& q;
    ~WipeQueue() {
      if (q.size()) WipeMemory(q.data(), q.size());
    }
  } wipe{queue};
  {
    RefPtr<QtBytes> secret(new QtBytes);
    secret->GetWritable().assign(file.secret.data(), file.secret.size());
    PutQuantum(m_outLocalData, secret);
  }
  const uint64_t deadline = Now() + kHandshakeMs;
  // The end is passed to the owner as a normal end of the stream. The false return makes Run
  // finish without waiting for errors.
  auto ended = [&] {
    PutQuantum(m_eofOut, RefPtr<QtEof>(new QtEof));
    return false;
  };
  if (!Receive(queue, 16, deadline, u"StrellAuthAgentClient: Wait for secret key reply has timed out")) return ended();
  // The agent has to send back the same 16 bytes; one difference ends the attempt before any
  // request is passed on.
  for (uint64_t i = 0; i < 16; ++i)
    if (queue[i] != file.secret[i]) Fail(StrellErr::Unexpected, u"StrellAuthAgentClient: Secret key mismatch");
  {
    RefPtr<QtBytes> info(new QtBytes);
    datavect<unsigned char>& b = info->GetWritable();
    // Twelve bytes in all: the process id, low byte first, then eight zeros. The id 0x1234 goes
    // out as 34 12 00 00.
    const uint32_t pid = GetCurrentProcessId();
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(pid >> (8 * i)));
    for (int i = 0; i < 8; ++i) b.push_back(0);
    PutQuantum(m_outLocalData, info);
  }
  // The first 16 bytes are still in the queue, hence the sum. The 12 bytes that follow are awaited
  // but not examined.
  if (!Receive(queue, 16 + 12, deadline, u"StrellAuthAgentClient: Wait for process info has timed out")) return ended();
  // What follows byte 28 already belongs to the agent's stream. With 33 bytes received, 5 are
  // passed on, and before the splice, so that later data cannot overtake them.
  if (queue.size() > 28) {
    RefPtr<QtBytes> rest(new QtBytes);
    rest->GetWritable().assign(queue.data() + 28, queue.size() - 28);
    PutQuantum(m_dataOut, rest);
  }
  Splice();
  return true;
}

// Joins the outer ports to the inner ones in both directions. What has queued up during the
// connection is forwarded before the ports are bypassed, so that requests sent early are neither
// left behind nor overtaken, and data goes ahead of the end mark.
void StrellAuthAgentClient::Splice() {
  StrellCtlST* ctl = GetController();
  // The signal that the agent is connected is optional: it is sent only if the owner has linked
  // that port.
  if (ctl->IsLinked(static_cast<const OutPort*>(&m_connectedOut))) PutQuantum(m_connectedOut, RefPtr<QtTrigger>(new QtTrigger));
  ctl->ForwardQueued(&m_dataIn, &m_outLocalData);
  ctl->ForwardQueued(&m_eofIn, &m_outLocalEof);
  ctl->ForwardQueued(&m_inLocalData, &m_dataOut);
  ctl->ForwardQueued(&m_inLocalEof, &m_eofOut);
  ctl->Bypass(&m_dataIn, &m_outLocalData);
  ctl->Bypass(&m_eofIn, &m_outLocalEof);
  ctl->Bypass(&m_inLocalData, &m_dataOut);
  ctl->Bypass(&m_inLocalEof, &m_eofOut);
}

void StrellAuthAgentClient::RelayErrors() {
  StrellCtlST* ctl = GetController();
  try {
    // The first error ends the client with the child's own quantum; quanta of other types are
    // ignored.
    for (;;) {
      InPort* in = &m_inError;
      RefPtr<Quantum> q = ctl->WaitQuantum(&in, 1);
      if (RefPtr<QtError> e = q.DynCast<QtError>()) throw RelayedExit{e};
    }
  } catch (const WaitAbandoned&) {
    // Every child ended without an error.
  }
}
