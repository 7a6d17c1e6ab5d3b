// StrellPxrClientManager::Channel: one remote-desktop session. After the
// viewer has started, four children relay its pipe:
//
//   connection -> stdInConverter -> stdInWriter -> pipe
//   pipe -> stdOutReader -> stdOutConverter -> connection
//
// and the channel only watches the server's requests, end of file and
// close and the relay's errors.
#include <string>

#include "base/Guards.h"
#include "base/NamedPipe.h"
#include "base/WException.h"
#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellHandleReader.h"
#include "framework/StrellHandleWriter.h"
#include "framework/StrellLink.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "sftp/SftpVendorDomain.h"
#include "ssh/client/managers/LaunchText.h"
#include "ssh/client/managers/ProgramLaunch.h"
#include "ssh/client/managers/pxr/StrellPxrClientManager.h"

using namespace SshClient::Pxr;

namespace {

using LaunchText::Decimal;
using LaunchText::Hex;
using LaunchText::Join;
using LaunchText::U16;

// The viewer's folder from its uninstall entry; empty on any failure.
std::u16string InstallDir(const std::u16string& version) {
  // The viewer version is part of the key name, so each version is looked up under its own
  // uninstall entry.
  const std::u16string key =
      u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarvanePXR-" + version;
  HKEY h = nullptr;
  // KEY_WOW64_32KEY selects the 32-bit registry view, so a 32-bit and a 64-bit build of this
  // program look in the same place.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &h) != ERROR_SUCCESS)
    return std::u16string();
  std::u16string value;
  DWORD type = 0, size = 0;
  // The first query fetches only type and size. The size is in bytes, so anything below 2 cannot
  // hold even one UTF-16 unit, and types other than REG_SZ count as no entry.
  if (RegQueryValueExW(h, u"InstallDir", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ &&
      size >= 2) {
    value.resize(size / 2);
    if (RegQueryValueExW(h, u"InstallDir", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) !=
        ERROR_SUCCESS)
      value.clear();
    // The stored size normally includes the terminator. For "C:\PXR" it is 14 bytes, giving 7
    // units, and the cut leaves 6; without it the null would end up inside the joined path.
    value = value.substr(0, value.find(u'\0'));
  }
  RegCloseKey(h);
  return value;
}

}  // namespace

// --- relay components ---------------------------------------------------------------------

StrellPxrClientManager::Channel::StdInConverter::StdInConverter()
    : m_errorIn(this), m_dataIn(this), m_eofIn(this), m_bytesOut(this), m_eofOut(this) {}

// Runs until end of file or an error. An error from the writer is rethrown as RelayedExit, so it
// leaves through this component's own error port, which Relay links to the channel.
void StrellPxrClientManager::Channel::StdInConverter::Run() {
  StrellCtlST& ctl = *GetController();
  InPort* ins[] = {&m_errorIn, &m_dataIn, &m_eofIn};
  for (;;) {
    RefPtr<Quantum> q = ctl.WaitQuantum(ins, 3);
    if (QtError* e = q.DynCast<QtError>()) throw RelayedExit{RefPtr<QtError>(e)};
    if (const QtSshChannelData* d = q.DynCast<QtSshChannelData>()) {
      // Data of another type, or without a payload, is dropped here. The payload object itself is
      // passed on, not a copy, hence the const_cast.
      if (d->m_type == SshDataType::Normal && d->m_data)
        PutQuantum(m_bytesOut, RefPtr<QtBytes>(const_cast<QtBytes*>(d->m_data.Get())));
      continue;
    }
    // Only end of file is left at this point. It is forwarded so that the writer learns that no
    // more bytes follow.
    PutQuantum(m_eofOut, q);
    return;
  }
}

StrellPxrClientManager::Channel::StdOutConverter::StdOutConverter()
    : m_errorIn(this), m_bytesIn(this), m_eofIn(this), m_dataOut(this), m_eofOut(this) {}

// Mirror of StdInConverter for the other direction: each block read from the pipe becomes one
// channel data message with its boundaries unchanged, and a reader error ends the component
// through RelayedExit.
void StrellPxrClientManager::Channel::StdOutConverter::Run() {
  StrellCtlST& ctl = *GetController();
  InPort* ins[] = {&m_errorIn, &m_bytesIn, &m_eofIn};
  for (;;) {
    RefPtr<Quantum> q = ctl.WaitQuantum(ins, 3);
    if (QtError* e = q.DynCast<QtError>()) throw RelayedExit{RefPtr<QtError>(e)};
    if (QtBytes* b = q.DynCast<QtBytes>()) {
      PutQuantum(m_dataOut, RefPtr<QtSshChannelData>(new QtSshChannelData(RefPtrConst<QtBytes>(b))));
      continue;
    }
    PutQuantum(m_eofOut, q);
    return;
  }
}

// --- the channel ------------------------------------------------------------------------------

StrellPxrClientManager::Channel::Channel(const RefPtr<SshClient::ActivityTracker>& tracker)
    : SshClient::ActivitySetter(tracker) {}

StrellPxrClientManager::Channel::~Channel() {
  // A result still held here was never settled, because Body drops m_result whenever it completes
  // it. Completing it now keeps the requester from waiting on a pending result, and the NoThrow
  // form suits a destructor.
  if (m_result && !m_result->Done()) m_result->CompleteNoThrow(ClientManager::kNotAccepted);
}

// Compares character by character, not by number; the first difference decides. Against "9.12",
// "9.2" is at least as high because '2' > '1' at the third character, while "8.99" already loses
// at the first.
bool StrellPxrClientManager::Channel::VersionAtLeast(const std::u16string& version, const char16_t (&reference)[5]) {
  const size_t n = version.size() < 4 ? version.size() : 4;
  for (size_t i = 0; i < n; ++i)
    if (version[i] != reference[i]) return version[i] > reference[i];
  if (n < 4 && reference[n] != 0) {
    // The version ran out first: compared as text, the shorter is less,
    // unless the comparison was already decided above.
    return false;
  }
  // All compared characters were equal, so a longer text such as "8.15a" also passes against
  // "8.15".
  return version.size() >= 4;
}

// Options that depend on the version are added only from the version that passes the check, so an
// older viewer never sees them. For "8.15" that means -parentPid but neither position nor geometry
// options.
std::vector<std::u16string> StrellPxrClientManager::Channel::Arguments(const Settings& s,
                                                                       const std::u16string& version,
                                                                       uint32_t processId) {
  std::vector<std::u16string> a;
  a.push_back(u"-title=" + U16(s.m_title));
  if (!s.m_baseRegistry.empty()) a.push_back(u"-baseRegistry=" + U16(s.m_baseRegistry));
  if (s.m_noRegistry) a.push_back(u"-noRegistry");
  if (VersionAtLeast(version, u"8.15")) a.push_back(u"-parentPid=" + Hex(processId));
  if (VersionAtLeast(version, u"9.12")) {
    a.push_back(u"-centerPosX=" + Decimal(s.m_centerPosX));
    a.push_back(u"-centerPosY=" + Decimal(s.m_centerPosY));
    if (!s.m_restoreGeometry) a.push_back(u"-noRestoreGeometry");
  }
  return a;
}

// Carries out one session in a fixed order: Open stores the confirmation, Version reads m_version
// from it, Start uses that version to find the viewer, and Relay needs the pipe Start returns. A
// step that returns false has already logged and completed the result, so Run just stops.
class StrellPxrClientManager::Channel::Body {
 public:
  explicit Body(Channel& ch) : m_ch(ch), m_ctl(*ch.GetController()) {}

  void Run() {
    if (!Open()) return;
    if (!Version()) return;
    AutoHandle pipe, process;
    uint32_t processId = 0;
    SshClient::ErrorInfo error;
    // Only Start is guarded. Both exception kinds are turned into an ErrorInfo, and a filled one
    // afterwards means the launch failed.
    try {
      if (!Start(pipe, process, processId)) return;
    } catch (const SystemError& e) {
      error.SetSystemError(e);
    } catch (const WException& e) {
      error.SetException(e);
    }
    if (!error.IsEmpty()) {
      Closed(kReasonLaunch, error);
      Complete(kLaunchFailed, error);
      return;
    }
    // The launch is logged before the result completes, so the logger has the event by the time
    // the requester sees success.
    RefPtr<ClientLaunchedLog> launched = Event<ClientLaunchedLog>();
    launched->m_version = ncwstring(m_version.c_str(), m_version.size());
    Raise(launched);
    {
      RefPtr<Result> r = m_ch.m_result;
      // The channel gives up its reference first; the destructor then finds nothing left to
      // settle.
      m_ch.m_result.Reset();
      if (r) {
        // Version, process and id must be set before Complete, since the result's getters hand
        // them out as soon as it is done.
        r->m_version = ncwstring(m_version.c_str(), m_version.size());
        r->m_process = QtHandle::Create(process.Release());
        r->m_processId = processId;
        r->Complete(ClientManager::kSucceeded);
      }
    }
    // The result is already complete here, so the requester has its answer while the session goes
    // on for as long as the relay runs.
    Relay(pipe);
  }

 private:
  template <class E>
  RefPtr<E> Event() {
    RefPtr<E> e(new E);
    e->m_channel = m_ch.GetChannelNr();
    return e;
  }
  template <class E>
  void Raise(const RefPtr<E>& e) {
    if (m_ch.m_logger) m_ch.m_logger->Log(RefPtr<Log>(e.Get()));
  }
  void Closed(int32_t reason, const SshClient::ErrorInfo& error) {
    RefPtr<ChannelClosedLog> e = Event<ChannelClosedLog>();
    e->m_reason = reason;
    e->m_error = error;
    // When the version was refused, m_version is still empty, so the event leaves it unset.
    if (reason != kReasonVersion) e->m_version = ncwstring(m_version.c_str(), m_version.size());
    Raise(e);
  }
  // Settles the result at most once: the reference is dropped before completion, and a later call
  // finds none and returns. The version is filled in only for statuses that arise after it was
  // accepted.
  void Complete(uint8_t status, const SshClient::ErrorInfo& error) {
    RefPtr<Result> r = m_ch.m_result;
    m_ch.m_result.Reset();
    if (!r) return;
    r->m_errorInfo = error;
    if (status != kChannelOpenFailed && status != kBadClientVersion)
      r->m_version = ncwstring(m_version.c_str(), m_version.size());
    r->Complete(status);
  }

  bool Open() {
    const ncwstring type = SftpVendorExtensionName(SeqPtr<WCHAR>(u"pxr2"));
    m_ch.PutQuantum(m_ch.m_outOpen,
                    RefPtr<QtSshChannelOpen>(new QtSshChannelOpen(RefPtrConst<QtStr>(new QtStr(type.AsSeq())),
                                                                  RefPtrConst<QtBytes>(new QtBytes),
                                                                  RefPtrConst<QuantumS>())));
    // Exactly one of the two answers is expected; whatever is not a confirmation is handled as the
    // open failure.
    InPort* ins[] = {&m_ch.m_inOpenCfm, &m_ch.m_inOpenFailure};
    RefPtr<Quantum> q = m_ctl.WaitQuantum(ins, 2);
    if (QtSshChannelOpenCfm* cfm = q.DynCast<QtSshChannelOpenCfm>()) {
      m_confirmation = RefPtr<QtSshChannelOpenCfm>(cfm);
      Raise(Event<ChannelOpenedLog>());
      return true;
    }
    SshClient::ErrorInfo error;
    error.SetChannelOpenFailure(RefPtr<QtSshChannelOpenFailure>(q.DynCast<QtSshChannelOpenFailure>()));
    RefPtr<ChannelOpenFailedLog> e = Event<ChannelOpenFailedLog>();
    e->m_error = error;
    Raise(e);
    Complete(kChannelOpenFailed, error);
    return false;
  }

  bool Version() {
    const char16_t* failure = nullptr;
    ncwstring v;
    // A confirmation without data is decoded as an empty sequence instead of dereferencing a null
    // pointer.
    const SeqPtr<unsigned char> data =
        m_confirmation->m_data ? m_confirmation->m_data->GetData() : SeqPtr<unsigned char>();
    StaticDecodeContext c(data);
    if (!DecodeWStrAsUtf8(c, v).ok) {
      failure = u"Unable to decode client version.";
    } else {
      // The text becomes part of a registry key name and a folder name, so only 1 to 5 ASCII
      // letters, digits and dots are accepted, which keeps out slashes and backslashes. "9.12a"
      // passes; "10.100" has six characters and is refused.
      bool valid = !v.empty() && v.size() <= 5;
      for (uint64_t i = 0; valid && i < v.size(); ++i) {
        const WCHAR ch = v.c_str()[i];
        valid = (ch >= u'0' && ch <= u'9') || (ch >= u'A' && ch <= u'Z') || (ch >= u'a' && ch <= u'z') || ch == u'.';
      }
      if (!valid) failure = u"Invalid client version received.";
    }
    if (failure) {
      SshClient::ErrorInfo error;
      error.SetException(WStrException(SeqPtr<WCHAR>(failure)));
      Closed(kReasonVersion, error);
      Complete(kBadClientVersion, error);
      return false;
    }
    // Assigned only after the checks, so later steps can rely on the accepted form.
    m_version.assign(v.c_str(), v.size());
    RefPtr<ClientVersionReceivedLog> e = Event<ClientVersionReceivedLog>();
    e->m_version = v;
    Raise(e);
    return true;
  }

  // Finds and starts the viewer; false when there is none (reported).
  bool Start(AutoHandle& pipe, AutoHandle& process, uint32_t& processId) {
    std::u16string candidate1, directory1;
    const std::u16string installDir = InstallDir(m_version);
    if (!installDir.empty()) {
      candidate1 = Join(installDir, u"PXR.exe");
      directory1 = installDir;
    }
    const std::u16string directory2 = Join(ProgramLaunch::ExecutableFolder(), u"PXR-" + m_version);
    std::u16string candidate2 = Join(directory2, u"PXR.exe");
    // Only the folder beside the program is checked for the file. The registry candidate is taken
    // as it is, so an entry whose PXR.exe is gone leads to a failed start, not to "not installed",
    // unless the second candidate works.
    if (!plat::ProgramFileExists(candidate2)) candidate2.clear();
    if (candidate1.empty() && candidate2.empty()) {
      Closed(kReasonNotInstalled, SshClient::ErrorInfo());
      Complete(kNotInstalled, SshClient::ErrorInfo());
      return false;
    }
    const std::vector<std::u16string> args = Arguments(m_ch.m_settings.GetRef(), m_version, GetCurrentProcessId());

    // The private pipe, one duplex pair: the viewer's standard handles are
    // all its client end.
    PipePair pair;
    CreateConnectedPipePair(pair, kPipeDuplex, ProgramLaunch::PipeName(u"Pxr", m_ch.GetChannelNr()).c_str());
    // Standard error shares the same pipe end, so whatever the viewer writes there also reaches
    // the server as ordinary data.
    ProgramLaunch::StdHandlesStart start(pair.client.Get(), pair.client.Get(), pair.client.Get());
    ProgramLaunch::Process viewer;
    DWORD firstError = 0;
    bool started = false;
    // The registered installation is tried first and the folder beside the program second; an
    // empty candidate is skipped and the first success ends the loop.
    for (int i = 0; i < 2 && !started; ++i) {
      const std::u16string& candidate = i == 0 ? candidate1 : candidate2;
      const std::u16string& directory = i == 0 ? directory1 : directory2;
      if (candidate.empty()) continue;
      DWORD error = 0;
      started = start.Start(candidate, args, directory, viewer, error);
      // The first failure is the one reported: if the installed copy fails with 5 and the other
      // with 2, the exception carries 5.
      if (!started && !firstError) firstError = error;
    }
    if (!started) throw WinApiError(u"CreateProcess()", firstError);
    // The caller's handles are filled only once the viewer runs; a throw above leaves them empty.
    process.Reset(viewer.handle.Release());
    processId = viewer.id;
    pipe.Reset(pair.server.Release());
    return true;
  }

  void Relay(AutoHandle& pipe) {
    Channel& ch = m_ch;
    // These two ports collect the converters' errors. A writer or reader error goes first to its
    // converter, which rethrows it, so the channel has just two error sources to watch.
    AutoInPort<QtError> a(&ch), b(&ch);
    auto* writer = new StrellHandleWriter(0x4000);
    // The writer is added without links because its partner does not exist yet; the converter
    // added next brings the links for both. The reader and its converter follow the same pattern.
    m_ctl.AddComponent(OwnPtr<StrellComponent>(writer), u"stdInWriter", StrellLinks(), ComponentRole::Dependent);
    auto* in = new StdInConverter;
    {
      StrellLinks l;
      l.Add(&in->GetErrorOutPort(), &a);
      l.Add(&in->m_bytesOut, &writer->m_bytesIn);
      l.Add(&in->m_eofOut, &writer->m_eofIn);
      l.Add(&writer->GetErrorOutPort(), &in->m_errorIn);
      m_ctl.AddComponent(OwnPtr<StrellComponent>(in), u"stdInConverter", l, ComponentRole::Dependent);
    }
    auto* reader = new StrellHandleReader(0x4000);
    m_ctl.AddComponent(OwnPtr<StrellComponent>(reader), u"stdOutReader", StrellLinks(), ComponentRole::Dependent);
    auto* out = new StdOutConverter;
    {
      StrellLinks l;
      l.Add(&out->GetErrorOutPort(), &b);
      l.Add(&reader->m_dataOut, &out->m_bytesIn);
      l.Add(&reader->m_eofOut, &out->m_eofIn);
      l.Add(&reader->GetErrorOutPort(), &out->m_errorIn);
      m_ctl.AddComponent(OwnPtr<StrellComponent>(out), u"stdOutConverter", l, ComponentRole::Dependent);
    }
    // One handle object serves both directions, as the pipe is duplex; writer and reader each
    // receive a reference to it.
    RefPtr<QtHandle> handle = QtHandle::Create(pipe.Release());
    m_ctl.Deliver(&writer->m_handleIn, RefPtr<Quantum>(handle.Get()));
    m_ctl.Deliver(&reader->m_handleIn, RefPtr<Quantum>(handle.Get()));

    // The output converter takes over the channel's data and end-of-file outputs. Each port is
    // linked before the channel's own is removed, because the link call still names it. The
    // response port stays, as the loop below answers requests.
    m_ctl.LinkOutPort(&out->m_dataOut, &ch.m_outData);
    m_ctl.RemoveOutPort(&ch.m_outData);
    m_ctl.LinkOutPort(&out->m_eofOut, &ch.m_outEof);
    m_ctl.RemoveOutPort(&ch.m_outEof);
    m_ctl.RemoveOutPort(&ch.m_outRequest);
    {
      InPort* data = &in->m_dataIn;
      m_ctl.ReplaceInPort(&ch.m_inData, &data, 1);
    }
    // End of file is linked, not replaced like the data port, because the main loop must see it
    // too.
    m_ctl.LinkInPort(&in->m_eofIn, &ch.m_inEof);
    // An end of file that is already waiting on the channel's port is also given to the converter
    // as a new quantum.
    if (m_ctl.HasInput(&ch.m_inEof)) m_ctl.Deliver(&in->m_eofIn, RefPtr<Quantum>(new QtEof));
    m_ctl.RemoveInPort(&ch.m_inResponse);

    InPort* ins[] = {&a, &b, &ch.m_inRequest, &ch.m_inEof, &ch.m_inClose};
    for (;;) {
      m_ctl.AddExitChild();
      try {
        m_ctl.WaitInPort(ins, 5);
      } catch (const WaitAbandoned&) {
      }
      // Everything queued is handled before the link check below, so a reported error or a server
      // close takes precedence over the plain end of a converter.
      while (RefPtr<Quantum> q = m_ctl.GetQuantum(ins, 5)) {
        if (QtError* e = q.DynCast<QtError>()) {
          SshClient::ErrorInfo error;
          if (e->m_cls != ErrCls::WinApi && e->m_code != 109) error.SetQtError(RefPtr<QtError>(e));
          Closed(kReasonClient, error);
          return;
        }
        if (QtSshRequest* r = q.DynCast<QtSshRequest>()) {
          // No channel request is supported during the session: those wanting a reply get a
          // failure, the others are ignored.
          if (r->m_wantReply)
            ch.PutQuantum(ch.m_outResponse,
                          RefPtr<QtSshResponse>(new QtSshResponse(false, RefPtrConst<QtBytes>(new QtBytes))));
          continue;
        }
        if (q.DynCast<QtEof>() || IsQtSshChannelClose(q.Get())) {
          Closed(kReasonServer, SshClient::ErrorInfo());
          return;
        }
        throw Exit(ErrCls::Strell, 0, u"StrellPxrClientChannel: received an unexpected quantum in the main loop");
      }
      // A converter that is no longer linked has ended without an error to report, as the output
      // converter does after the viewer closes its pipe. Either one ending ends the session.
      if (!m_ctl.IsLinked(&a) || !m_ctl.IsLinked(&b)) {
        Closed(kReasonClient, SshClient::ErrorInfo());
        return;
      }
    }
  }

  Channel& m_ch;
  StrellCtlST& m_ctl;
  RefPtr<QtSshChannelOpenCfm> m_confirmation;
  // Empty until Version has accepted the server's text.
  std::u16string m_version;
};

void StrellPxrClientManager::Channel::RunChannel() {
  // The body lives only for this call, while the result stays in the channel; if an exception
  // leaves Run early, the channel's destructor still settles it.
  Body body(*this);
  body.Run();
}
