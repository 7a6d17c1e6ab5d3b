// StrellKroEmulator: the component, the exchange of primitive requests with
// a provider, native paths, opening by path, check-file and the reports.
// The copies are in KroEmulator_Copy.cpp.
#include "vfs/KroEmulator.h"

#include <exception>
#include <optional>

#include "framework/StrellCtlST.h"
#include "fsproto/FsEnumNames.h"
#include "fsproto/QtKroCheckFileHandle.h"
#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroFileCopy.h"
#include "fsproto/QtKroNativePath.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroRename.h"
#include "platform/File.h"
#include "platform/FileQuery.h"
#include "vfs/KroLog.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/KroStatus.h"

namespace {

// Process-wide count of emulators. The constructor pre-increments it, so the first emulator gets
// number 1 and a value of 0 means none has been created yet.
uint32_t g_lastNumber = 0;

// A null string becomes an empty sequence, so optional strings such as mount paths and status
// messages can go to the log without a check at each call.
SeqPtr<WCHAR> View(const RefPtrConst<QtStr>& s) { return s ? s->AsSeq() : SeqPtr<WCHAR>(); }

constexpr uint32_t Code(KroStatusCode c) { return static_cast<uint32_t>(c); }

ncwstring StatusName(uint32_t code) { return KroStatusCodeName(code); }

// A response whose content is not a QtKroStatus still yields a failure code, OpUnsuccessful, so a
// malformed status answer can't pass for success.
uint32_t StatusCodeOf(const QtKroResponse& r) {
  const QtKroStatus* s = r.m_content.DynCast<QtKroStatus>();
  return s ? static_cast<uint32_t>(s->m_statusCode) : Code(KroStatusCode::OpUnsuccessful);
}

}  // namespace

StrellKroEmulator::StrellKroEmulator()
    : m_number(++g_lastNumber),
      m_inEof(this),
      m_inRequest(this),
      m_outRelayLog(this),
      m_outNotifyRename(this),
      m_outRequests0(this),
      m_outRequests1(this) {}

StrellKroEmulator::~StrellKroEmulator() = default;

uint32_t StrellKroEmulator::LastNumber() { return g_lastNumber; }

RefPtrConst<QtStr> StrellKroEmulator::GetModuleName() const {
  static const RefPtrConst<QtStr> name(new QtStr(u"StrellKroEmulator"));
  return name;
}

// Run reads this flag after an error: once it is set, the fallback answer is left out and the
// request is not answered twice.
void StrellKroEmulator::OnAnswered(const QtKroRequest&) { m_answered = true; }

// --- failures ----------------------------------------------------------------------------

void StrellKroEmulator::Fail(uint32_t code, SeqPtr<WCHAR> text, SeqPtr<WCHAR> logText) {
  // The status for the client and the text for the log are built separately. With an empty text
  // the status comes from the code alone; with an empty logText, m_text stays empty and
  // ReportFailure logs the status's own message instead.
  Failure f;
  f.m_status = text.empty() ? RefPtrConst<QtKroStatus>(KroStatusFromCode(code))
                            : RefPtrConst<QtKroStatus>(KroStatusWithText(code, text));
  f.m_text = ncwstring(logText);
  throw f;
}

void StrellKroEmulator::Fail(SeqPtr<WCHAR> text) { Fail(Code(KroStatusCode::OpUnsuccessful), text); }

// Throws Exit, not Failure, so the handler in Serve does not turn it into a failure report. It
// reaches the catch-all in Run, which sends the fallback answer if needed and then ends the
// component with this text.
void StrellKroEmulator::Unexpected(const QtKroResponse& r, const WCHAR* what) {
  ncwstring t(u"StrellKroEmulator: received unexpected ");
  t.append(KroResponseTypeName(static_cast<uint32_t>(r.m_type)).AsSeq());
  t.append(u" response to ");
  t.append(what);
  t.append(u" request");
  throw Exit(ErrCls::Strell, 0, t.AsSeq());
}

uint32_t StrellKroEmulator::StatusOf(const QtKroResponse& r, const WCHAR* what) {
  if (r.m_type != KroResponseType::Status) Unexpected(r, what);
  return StatusCodeOf(r);
}

// --- run ---------------------------------------------------------------------------------

void StrellKroEmulator::Run() {
  // Serves one request and returns. The request is stored in m_request before any work starts,
  // because the fallback answer and both reports read it from there.
  StrellCtlST* ctl = GetController();
  InPort* ins[] = {&m_inRequest, &m_inEof};
  RefPtr<Quantum> q = ctl->WaitQuantum(ins, 2);
  QtKroRequest* request = q.DynCast<QtKroRequest>();
  if (!request) return;  // end of input before any request
  m_request = RefPtrConst<QtKroRequest>(request);
  m_type = request->m_type;
  // Without a log port in the request m_outRelayLog stays unlinked, and Exchange then discards the
  // provider's log records instead of relaying them.
  if (request->m_outLog) ctl->LinkOutPort(&m_outRelayLog, request->m_outLog.Get());
  m_sameHandler = m_sides[0].m_handlerIdx == m_sides[1].m_handlerIdx;

  // Answers and clean-ups may suspend the fiber: they run outside the
  // handlers, which only keep what was caught.
  std::exception_ptr error;
  try {
    Serve();
  } catch (MustUnload&) {
    throw;  // the controller is removing the component: nothing can be sent
  } catch (...) {
    error = std::current_exception();
  }
  // An expected failure also ends here without an error, because Serve has already turned it into
  // an answer. Only exceptions that Serve lets through go on to the code below.
  if (!error) return;
  // Whatever ends the emulator, its request gets an answer.
  if (!m_answered) {
    // An error while sending the fallback answer is dropped, so that the rethrow below still
    // reports the error that ended the work.
    try {
      SendStatusWithText(m_request.GetRef(), Code(KroStatusCode::OpUnsuccessful),
                         u"The request could not be completed: the emulator ended with an error.");
    } catch (...) {
    }
  }
  std::rethrow_exception(error);
}

void StrellKroEmulator::Serve() {
  // The first switch checks that the request object really has the class its type promises. The
  // second switch dereferences the KroCast results without a null test and depends on this check
  // having passed.
  const QtKroRequest& r = m_request.GetRef();
  bool ok = false;
  switch (m_type) {
    case KroRequestType::Rename: ok = KroCast<QtKroRename>(r) != nullptr; break;
    case KroRequestType::FileCopy: ok = KroCast<QtKroFileCopy>(r) != nullptr; break;
    case KroRequestType::DataCopy: ok = KroCast<QtKroDataCopy>(r) != nullptr; break;
    case KroRequestType::CheckFileName: ok = KroCast<QtKroCheckFileName>(r) != nullptr; break;
    case KroRequestType::CheckFileHandle: ok = KroCast<QtKroCheckFileHandle>(r) != nullptr; break;
    default: break;
  }
  if (!ok) {
    ncwstring t(u"StrellKroEmulator: received unexpected ");
    t.append(KroRequestTypeName(static_cast<uint32_t>(m_type)).AsSeq());
    t.append(u" request");
    throw Exit(ErrCls::Strell, 0, t.AsSeq());
  }

  // Holds a copy of the failure, because the caught object is gone once the handler ends and the
  // report is sent only after that.
  std::optional<Failure> failure;
  try {
    switch (m_type) {
      case KroRequestType::Rename: {
        const QtKroRename& c = *KroCast<QtKroRename>(r);
        m_paths[0] = c.m_oldPath;
        m_paths[1] = c.m_newPath;
        m_overwrite = (c.m_flags & KroRenameFlag::Overwrite) != 0;
        // The native paths are fetched before anything can be refused, so that a failure log
        // written later can name them.
        NativePathsByPath(2, 0);
        // Refuses only when Atomic is set and Native is not. Atomic alone masks to Atomic and
        // fails; Atomic with Native masks to both bits, differs from Atomic and goes on to the
        // copy, as does a request with neither flag.
        if ((c.m_flags & (KroRenameFlag::Atomic | KroRenameFlag::Native)) == KroRenameFlag::Atomic)
          Fail(u"Unable to rename the particular file atomically.");
        CopyFiles();
        break;
      }
      case KroRequestType::FileCopy: {
        const QtKroFileCopy& c = *KroCast<QtKroFileCopy>(r);
        m_paths[0] = c.m_srcFileName;
        m_paths[1] = c.m_dstFileName;
        m_overwrite = c.m_overwrite;
        NativePathsByPath(2, 0);
        CopyFiles();
        break;
      }
      case KroRequestType::DataCopy: {
        const QtKroDataCopy& c = *KroCast<QtKroDataCopy>(r);
        m_handles[0] = c.m_readHandle;
        m_handles[1] = c.m_writeHandle;
        NativePathsByHandle(2);
        CopyData();
        break;
      }
      case KroRequestType::CheckFileName:
        m_paths[0] = KroCast<QtKroCheckFileName>(r)->m_fileName;
        NativePathsByPath(1, 0);
        // missingOk keeps its default of false, so a missing file throws here and m_handles[0] is
        // never null afterwards. CheckFile closes this handle.
        m_handles[0] = OpenSide(0, m_paths[0], KroAccessFlag::Read | KroAccessFlag::ReadAttrs,
                                KroOpenFlag::OpenExisting, true);
        CheckFile();
        break;
      case KroRequestType::CheckFileHandle:
        m_handles[0] = KroCast<QtKroCheckFileHandle>(r)->m_handle;
        NativePathsByHandle(1);
        CheckFile();
        break;
      default: break;
    }
  } catch (const Failure& f) {
    failure = f;
  }
  // A completed check-file is not reported here, since KroCheckFile::Handle or CheckFile has
  // already answered it and a second answer would follow. A Failure thrown during a check-file,
  // for example by a read, is still reported here.
  if (failure)
    ReportFailure(*failure);
  else if (m_type != KroRequestType::CheckFileName && m_type != KroRequestType::CheckFileHandle)
    ReportSuccess();
}

// --- exchange ----------------------------------------------------------------------------

RefPtr<QtKroResponse> StrellKroEmulator::Exchange(uint32_t side, KroRequestType type, QuantumS* content) {
  // Turns the asynchronous ports into one blocking round trip. Each call has its own pair of local
  // in-ports, so an answer can't be taken for that of another exchange.
  StrellCtlST* ctl = GetController();
  // Takes hold of the content before the first statement that can throw; callers pass a bare new
  // object that would otherwise leak when the provider is gone.
  RefPtrConst<QuantumS> body(content);
  TypedInPort<QtKroResponse> responseIn;
  TypedInPort<QtKroLog> logIn;
  AddInPort(&responseIn);
  AddInPort(&logIn);
  OutPort& out = RequestPort(side);
  if (!ctl->IsLinked(&out)) Fail(u"The provider of the mount is no longer running.");
  {
    RefPtr<QtOutPort<QtKroResponse>> responsePort(new QtOutPort<QtKroResponse>);
    RefPtr<QtOutPort<QtKroLog>> logPort(new QtOutPort<QtKroLog>);
    StrellLinks links;
    links.Add(responsePort.Get(), &responseIn);
    links.Add(logPort.Get(), &logIn);
    ctl->AddLinks(links);
    RefPtrConst<QtKroRequest> r(new QtKroRequest(0, type, body, responsePort, logPort, true));
    // Only the request holds the reply ports from here on: when the
    // provider drops it unanswered, the ports unlink and the wait ends.
    PutQuantum(out, MakeRequestBatch(r));
  }
  // Logs are drained before the response port is looked at, so records that have already arrived
  // are relayed before this call returns and its log port disappears.
  InPort* ins[] = {&logIn, &responseIn};
  for (;;) {
    while (RefPtr<Quantum> l = ctl->GetQuantum(&ins[0], 1))
      if (ctl->IsLinked(&m_outRelayLog)) PutQuantum(m_outRelayLog, l);
    // The port is read before its link is tested below. A provider may answer and unlink at once,
    // and its queued answer must still count.
    if (RefPtr<Quantum> q = ctl->GetQuantum(&ins[1], 1)) {
      if (RefPtr<QtKroResponse> response = RefPtr<QtKroResponse>(q.DynCast<QtKroResponse>())) return response;
      continue;
    }
    if (!ctl->IsLinked(&responseIn)) Fail(u"The provider of the mount ended without answering.");
    try {
      ctl->WaitInPort(ins, 2);
    } catch (WaitAbandoned&) {
      Fail(u"The provider of the mount ended without answering.");
    }
  }
}

// Swallows only Failure, which here means a provider that is gone or ended unanswered. An error
// status is ignored because the response is discarded; other exceptions, such as the one that
// unloads the component, still pass.
void StrellKroEmulator::ExchangeIgnored(uint32_t side, KroRequestType type, QuantumS* content) {
  try {
    Exchange(side, type, content);
  } catch (const Failure&) {
  }
}

// --- native paths ----------------------------------------------------------------------------

const WCHAR* StrellKroEmulator::SideName(uint32_t side, bool file) const {
  // The file argument matters only for a rename: side 1 is "new file" when true and "new path"
  // when false. The other types have one name per side, and a check-file is "file" on either side.
  switch (m_type) {
    case KroRequestType::Rename:
      if (file) return side ? u"new file" : u"old file";
      return side ? u"new path" : u"old path";
    case KroRequestType::FileCopy: return side ? u"destination file" : u"source file";
    case KroRequestType::DataCopy: return side ? u"write handle" : u"read handle";
    default: return u"file";
  }
}

void StrellKroEmulator::NativePathsByPath(uint32_t count, uint32_t mode) {
  // The sides are asked in order and the first failure stops the loop. If side 0 fails, both
  // native paths stay null and AddNativePaths leaves them out of the log.
  for (uint32_t j = 0; j < count; ++j) {
    RefPtr<QtKroResponse> r = Exchange(
        j, KroRequestType::NativePath,
        new QtKroNativePath(static_cast<KroNativePath>(mode), RefPtrConst<QtBytes>(new QtBytes), m_paths[j]));
    // Both the response type and the class of its content must agree before the path is taken.
    // Either of two reply forms can carry it; a status is a failure and any other combination is a
    // protocol error.
    if (const QtKroName* name = r->m_content.DynCast<QtKroName>(); name && r->m_type == KroResponseType::Name) {
      m_native[j] = name->m_fileName;
    } else if (const QtKroWinPathReply* w = r->m_content.DynCast<QtKroWinPathReply>();
               w && r->m_type == KroResponseType::WinPathReply) {
      m_native[j] = w->m_winPath;
    } else if (r->m_type == KroResponseType::Status) {
      // A check-file by name has just one file, so its message leaves the side out: "Querying
      // native path failed with ..." rather than "Querying native path for the old path failed
      // with ...".
      NativePathFailed(j, m_type != KroRequestType::CheckFileName, StatusCodeOf(r.GetRef()));
    } else {
      Unexpected(r.GetRef(), u"NativePath");
    }
  }
}

void StrellKroEmulator::NativePathsByHandle(uint32_t count) {
  // Works like NativePathsByPath, but the handle identifies the file and the path is sent empty.
  // Only a Name reply is accepted here.
  for (uint32_t i = 0; i < count; ++i) {
    RefPtr<QtKroResponse> r =
        Exchange(i, KroRequestType::NativePath,
                 new QtKroNativePath(KroNativePath::FromHandle, m_handles[i], RefPtrConst<QtStr>(new QtStr)));
    if (const QtKroName* name = r->m_content.DynCast<QtKroName>(); name && r->m_type == KroResponseType::Name) {
      m_native[i] = name->m_fileName;
      continue;
    }
    if (r->m_type != KroResponseType::Status) Unexpected(r.GetRef(), u"NativePath");
    const uint32_t code = StatusCodeOf(r.GetRef());
    const bool dataCopy = m_type == KroRequestType::DataCopy;
    // An invalid handle keeps its own status code for the client. A data copy has two handles, so
    // its text says which one, as in "The read handle is invalid."; a check-file gets the bare
    // code.
    if (code == Code(KroStatusCode::InvalidHandle)) {
      if (!dataCopy) Fail(code);
      ncwstring t(u"The ");
      t.append(SideName(i, false));
      t.append(u" is invalid.");
      Fail(code, t.AsSeq());
    }
    NativePathFailed(i, dataCopy, code);
  }
}

void StrellKroEmulator::NativePathFailed(uint32_t side, bool named, uint32_t code) const {
  // Always throws, with OpUnsuccessful as the client's status. The provider's own code survives
  // only as a name inside the text.
  ncwstring what;
  if (named) {
    what.append(u" for the ");
    what.append(SideName(side, false));
  }
  Fail(FailedWith(u"Querying native path", what.c_str(), code).AsSeq());
}

ncwstring StrellKroEmulator::FailedWith(const WCHAR* head, const WCHAR* what, uint32_t code) {
  // Joins the parts without adding a space between head and what, so one of them has to bring it:
  // "Opening the " and "old file" give "Opening the old file failed with ...".
  ncwstring t(head);
  t.append(what);
  t.append(u" failed with ");
  t.append(StatusName(code).AsSeq());
  t.append(u".");
  return t;
}

// --- opening -----------------------------------------------------------------------------------

RefPtrConst<QtBytes> StrellKroEmulator::OpenSide(uint32_t side, const RefPtrConst<QtStr>& path, uint32_t access,
                                                 uint32_t flags, bool sourceOpen, bool missingOk) {
  RefPtr<QtKroResponse> r = Exchange(side, KroRequestType::Open,
                                     new QtKroOpen(path, access, flags, RefPtrConst<QtKroAttrs>(new QtKroAttrs)));
  // A handle reply without bytes becomes an empty, non-null handle. Null is reserved for a missing
  // file under missingOk, and CloseSide would skip a null handle and leave the file open.
  if (const QtKroHandle* h = r->m_content.DynCast<QtKroHandle>(); h && r->m_type == KroResponseType::Handle)
    return h->m_handle ? h->m_handle : RefPtrConst<QtBytes>(new QtBytes);
  if (r->m_type != KroResponseType::Status) Unexpected(r.GetRef(), u"Open");
  const uint32_t c = StatusCodeOf(r.GetRef());
  // A check-file by name passes the common open errors on as bare status codes, while the other
  // types get a sentence that names the side.
  const bool check = m_type == KroRequestType::CheckFileName;
  const WCHAR* d = SideName(side, true);
  auto text = [&](const WCHAR* a, const WCHAR* b) {
    ncwstring t(a);
    t.append(d);
    t.append(b);
    return t;
  };
  // Every Fail throws, so no case falls through into the next. A break leads to the general
  // message at the end, whose client status is OpUnsuccessful whatever the provider's code was.
  switch (static_cast<KroStatusCode>(c)) {
    case KroStatusCode::PermissionDenied:
      if (check) Fail(c);
      Fail(c, text(u"Permission denied to open the ", u".").AsSeq());
    case KroStatusCode::NoSuchPath:
      if (check) Fail(c);
      Fail(c, text(u"The ", u" path does not exist or is invalid.").AsSeq());
    case KroStatusCode::NoSuchFile:
      // Must come first: a caller that allows a missing file gets null whichever side it opens.
      // Otherwise only a source gets the "does not exist" text, and a destination takes the
      // general message.
      if (missingOk) return nullptr;
      if (!sourceOpen) break;
      if (check) Fail(c);
      Fail(c, text(u"The ", u" does not exist.").AsSeq());
    case KroStatusCode::FileAlreadyExists:
      // The specific text is meant for a destination that may not be overwritten. For a source, or
      // when overwriting was allowed, this status is unexpected and takes the general message.
      if (sourceOpen || m_overwrite) break;
      Fail(c, text(u"The ", u" already exists.").AsSeq());
    case KroStatusCode::FileIsADirectory:
      if (m_type == KroRequestType::Rename && sourceOpen) {
        const QtKroRename& rn = *KroCast<QtKroRename>(m_request.GetRef());
        // A client that asked for a file gets the type mismatch status instead of the text about
        // directories.
        if (rn.m_reqPathType == KroReqPathType::File) Fail(Code(KroStatusCode::ReqPathTypeMismatch));
        // The client sees the short first text; the longer explanation with the mount point
        // details goes only to the log, through Failure::m_text.
        Fail(Code(KroStatusCode::OpUnsuccessful), u"Cannot rename directories across requested paths.",
             u"Renaming directories is not supported across mount points where one or both mount points are not "
             u"backed by the Windows filesystem (mount point provider StrellKroWin).");
      }
      if (check) Fail(c);
      Fail(c, text(u"The specified ", u" is a directory.").AsSeq());
    case KroStatusCode::LockConflict:
      if (check) Fail(c);
      Fail(c, text(u"The ", u" could not be opened because it is locked by another process.").AsSeq());
    default: break;
  }
  Fail(FailedWith(u"Opening the ", d, c).AsSeq());
}

void StrellKroEmulator::CloseSide(uint32_t side) {
  // A null handle means there is nothing to close. Resetting it afterwards makes a second call for
  // the same side do nothing.
  if (m_handles[side]) ExchangeIgnored(side, KroRequestType::Close, new QtKroClose(m_handles[side]));
  m_handles[side].Reset();
}

// --- one file or two ------------------------------------------------------------------------------

bool StrellKroEmulator::SameFile(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b) const {
  // False means "not shown to be one file", which includes paths that can't be opened or queried.
  // A path from a provider that is not local says nothing about this machine's files, so it is not
  // tried.
  if (!m_sides[0].m_local || !m_sides[1].m_local || a.empty() || b.empty()) return false;
  // The file ids (device and inode here) of the two native paths; opened
  // for no access at all, only to be asked who they are.
  auto idOf = [](SeqPtr<WCHAR> path, FILE_ID_INFO& id) {
    // CreateFileW needs a terminated string, which a sequence does not promise, hence the copy.
    // The backup semantics flag lets the call open directories as well as files.
    const ncwstring z(path);
    HANDLE h = CreateFileW(z.c_str(), 0, 7, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const BOOL ok = GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id);
    CloseHandle(h);
    return ok != FALSE;
  };
  FILE_ID_INFO x{}, y{};
  if (!idOf(a, x) || !idOf(b, y)) return false;
  // A file id is unique only within its volume, so the volume serial number has to match as well
  // as all 16 id bytes.
  return x.VolumeSerialNumber == y.VolumeSerialNumber &&
         std::equal(x.FileId.Identifier, x.FileId.Identifier + 16, y.FileId.Identifier);
}

// --- check-file ----------------------------------------------------------------------------------

void StrellKroEmulator::CheckFile() {
  // The set-up callback fills these two and the read callback advances them. The lambdas capture
  // them by reference, so the callbacks in p are valid only until this method returns.
  uint64_t offset = 0, remaining = 0;
  KroCheckFile::Param p;
  p.m_component = this;
  p.m_path = m_native[0];
  p.m_request = m_request;
  RefPtr<KroCheckFile::Handler> handler(new KroCheckFile::Handler);
  handler->m_moduleName = m_sides[0].m_moduleName;
  handler->m_mountPath = m_sides[0].m_mountPath;
  p.m_handler = RefPtrConst<KroCheckFile::Handler>(handler.Get());
  p.m_setup = [&](const KroCheckFile::Setup& s) {
    offset = s.m_startOffset;
    remaining = s.m_length;
    // Kept in a member so that ReportFailure can still log the chosen algorithm when a later read
    // fails.
    m_hashAlg = s.m_chosenAlg;
  };
  p.m_read = [&]() {
    KroCheckFile::Read piece;
    // With 0x500000 bytes left the first read asks for 0x400000 and, if it is filled, the next for
    // 0x100000. A length of ~0 is in practice never used up, so the provider's end-of-file mark or
    // Eof ends that range.
    const uint64_t length = remaining < kMaxRead ? remaining : kMaxRead;
    if (length == 0) return piece;
    RefPtr<QtKroResponse> r =
        Exchange(0, KroRequestType::Read, new QtKroRead(m_handles[0], offset, static_cast<uint32_t>(length)));
    if (const QtKroData* d = r->m_content.DynCast<QtKroData>(); d && r->m_type == KroResponseType::Data) {
      const SeqPtr<unsigned char> bytes = d->m_data ? d->m_data->GetData() : SeqPtr<unsigned char>();
      piece.m_data = bytes;
      piece.m_last = d->m_endOfFile;
      // The piece outlives the response r, so it holds the byte object itself; without the holder
      // m_data could point into freed memory.
      piece.m_holder = RefPtrConst<RefCountable>(d->m_data.Get());
      // Advances by the bytes received, not by the length asked for, so after a short read the
      // next one continues exactly where the data stopped.
      offset += bytes.size();
      // Keeps the unsigned count from wrapping when more arrives than was left: 150 bytes with 100
      // remaining gives 0, not a huge number that would keep the reads going.
      remaining = bytes.size() > remaining ? 0 : remaining - bytes.size();
      return piece;
    }
    if (r->m_type != KroResponseType::Status) Unexpected(r.GetRef(), u"Read");
    const uint32_t code = StatusCodeOf(r.GetRef());
    // Eof is the normal end of the range here, not a failure: the empty piece tells the hasher
    // that nothing follows.
    if (code == Code(KroStatusCode::Eof)) return piece;
    // The Failure leaves through KroCheckFile::Handle, is held as error below while the file is
    // closed, and then reaches Serve, which reports it.
    Fail(FailedWith(u"Reading the ", u"file", code).AsSeq());
  };
  p.m_log = [&](const KroLog& log) { SendOwnLog(log); };
  // At most one of these two is set. Both wait until the file is closed, because closing is itself
  // an exchange that can suspend the fiber, which must not happen inside a handler.
  RefPtrConst<QtKroStatus> thrown;
  std::exception_ptr error;
  try {
    KroCheckFile::Handle(p);
  } catch (const RefPtrConst<QtKroStatus>& status) {
    // The hasher's own refusals (and Eof) come as a thrown status, logged
    // by the hasher already.
    thrown = status;
  } catch (...) {
    error = std::current_exception();
  }
  // The file of a check-file by name is closed again whatever happened; the
  // client's handle of a check-file by handle stays open.
  if (m_type == KroRequestType::CheckFileName) {
    // An error while closing is dropped so that it can't replace the outcome of the hashing.
    try {
      CloseSide(0);
    } catch (...) {
    }
  }
  if (error) std::rethrow_exception(error);
  // Sends only the status, without ReportFailure, which would log the refusal a second time. When
  // neither value is set, Handle has already sent the reply.
  if (thrown) SendStatusResponse(m_request.GetRef(), thrown);
}

// --- reports ---------------------------------------------------------------------------------------

void StrellKroEmulator::SendOwnLog(const KroLog& log) { SendLog(m_request->m_outLog, m_request->m_internal, log); }

void StrellKroEmulator::AddHandlers(KroLog& log) const {
  // Two sides served by one handler are logged once, otherwise side 0 comes before side 1.
  for (uint32_t i = 0; i < (m_sameHandler ? 1u : 2u); ++i) {
    log.AddHandler();
    log.AddModuleName(View(m_sides[i].m_moduleName));
    log.AddMountPath(View(m_sides[i].m_mountPath));
  }
}

namespace {

// The items that name the two native paths of a request type.
void AddNativePaths(KroLog& log, KroRequestType type, const RefPtrConst<QtStr> (&native)[2]) {
  // A path is null when its lookup failed or was never reached, and its item is then left out.
  // Check-file requests use the plain path item and have no second path.
  if (native[0]) {
    switch (type) {
      case KroRequestType::Rename: log.AddOldPath(native[0]->AsSeq()); break;
      case KroRequestType::FileCopy: log.AddSourcePath(native[0]->AsSeq()); break;
      case KroRequestType::DataCopy: log.AddReadPath(native[0]->AsSeq()); break;
      default: log.AddPath(native[0]->AsSeq()); break;
    }
  }
  if (native[1]) {
    switch (type) {
      case KroRequestType::Rename: log.AddNewPath(native[1]->AsSeq()); break;
      case KroRequestType::FileCopy: log.AddDestinationPath(native[1]->AsSeq()); break;
      case KroRequestType::DataCopy: log.AddWritePath(native[1]->AsSeq()); break;
      default: break;
    }
  }
}

}  // namespace

void StrellKroEmulator::ReportSuccess() {
  const QtKroRequest& r = m_request.GetRef();
  // Internal renames are not announced. For the others the notification is queued before the
  // client's answer, and is skipped when its port is not linked.
  if (m_type == KroRequestType::Rename && !r.m_internal) {
    RefPtr<QtKroNotifyRename> n(new QtKroNotifyRename);
    n->m_oldHandlerIdx = m_sides[0].m_handlerIdx;
    n->m_newHandlerIdx = m_sides[1].m_handlerIdx;
    n->m_oldNativePath = m_native[0];
    n->m_newNativePath = m_native[1];
    if (GetController()->IsLinked(&m_outNotifyRename)) PutQuantum(m_outNotifyRename, n);
  }
  KroLog log(*this, KroLogCodeOfRequest(r), 12 + KroLog::CountRequestItems(r));
  log.AddParameters();
  AddNativePaths(log, m_type, m_native);
  log.AddRequest(r);
  // When m_endedEarly is set the operation still counts as done, but both the log and the answer
  // carry Eof instead of Ok.
  if (m_endedEarly) log.AddStatusCode(Code(KroStatusCode::Eof));
  AddHandlers(log);
  SendOwnLog(log);
  SendStatus(r, Code(m_endedEarly ? KroStatusCode::Eof : KroStatusCode::Ok));
}

void StrellKroEmulator::ReportFailure(const Failure& f) {
  const QtKroRequest& r = m_request.GetRef();
  // A failure is logged under the request's success code plus 200, so the two outcomes of one
  // request type stay apart in the log.
  KroLog log(*this, KroLogCodeOfRequest(r) + 200, 14 + KroLog::CountRequestItems(r));
  log.AddParameters();
  AddNativePaths(log, m_type, m_native);
  log.AddRequest(r);
  // Set only once a check-file has chosen its algorithm, so it is missing for the other types and
  // for a check-file that failed before that.
  if (m_hashAlg) log.AddHashAlged(m_hashAlg->AsSeq());
  log.AddStatusCode(static_cast<uint32_t>(f.m_status->m_statusCode));
  AddHandlers(log);
  // The log prefers the separate log text and falls back to the message the client gets. That
  // message may be null, which View turns into an empty text.
  log.AddResultText(!f.m_text.empty() ? f.m_text.AsSeq() : View(f.m_status->m_errorMessage));
  SendOwnLog(log);
  SendStatusResponse(r, f.m_status);
}
