// Check-file, text seek and the native path of a path or handle.
#include "base/Guards.h"
#include "fsproto/QtKroName.h"
#include "fsproto/QtKroNativePath.h"
#include "fsproto/QtKroTextSeek.h"
#include "fsproto/QtKroWinPathReply.h"
#include "platform/File.h"
#include "platform/LastError.h"
#include "vfs/KroCheckFile.h"
#include "vfs/KroLog.h"
#include "vfs/KroStatus.h"
#include "vfs/KroTextSeek.h"
#include "vfs/SettingsTree.h"
#include "vfs/providers/win/StrellKroWin.h"
#include "vfs/providers/win/StrellKroWinNames.h"

using krowin::St;
using krowin::W;

namespace {

// Upper limit for a single read in both handlers below: 5,242,880 bytes.
constexpr uint64_t kMaxRead = 0x500000;

}  // namespace

// Finds the file by handle or path and leaves the check itself to KroCheckFile::Handle, which
// reaches the file through the callbacks set up here. System errors from the open or the reads end
// in one shared failure record.
void StrellKroWin::HandleCheckFile(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  ncwstring winPath;
  HANDLE h = nullptr;
  AutoHandle owned;
  // Declared outside the try block so that the failure record can name the algorithm. It stays
  // null if the failure comes before the setup callback has run.
  RefPtrConst<QtStr> chosen;
  try {
    if (request.m_type == KroRequestType::CheckFileHandle) {
      FsObj* obj = ExtractObject(request, 1);
      winPath.assign(obj->m_winPath ? obj->m_winPath->AsSeq() : W());
      // The handle belongs to the open file object, so it is not given to owned and stays open
      // after the request.
      h = obj->AsFile()->m_hFile.Get();
    } else {
      ExtractPath(request, winPath);
      if (winPath.empty()) {
        const uint32_t status = St(KroStatusCode::FileIsADirectory);
        KroRequestPaths paths;
        paths.Add(RefPtrConst<QtStr>(new QtStr(u"Drives")));
        OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, paths, request, status, 2);
        log->AddResult(status);
        SendLog(request, *log);
        ThrowKroStatus(status);
      }
      const ncwstring longPath = ToLongPathChecked(winPath.AsSeq());
      h = CreateFileAt(longPath.AsSeq(), 0x1, 7, nullptr, OPEN_EXISTING, 0x40000000);
      if (h == INVALID_HANDLE_VALUE) {
        // The error is saved before the directory test, whose own system calls could overwrite the
        // last error. A path that turns out to be a folder gets a status saying so, while the
        // record keeps the original error.
        const WinApiError e(u"CreateFileW()", GetLastError());
        if (IsExistingDirectory(longPath.AsSeq())) {
          const uint32_t status = St(KroStatusCode::FileIsADirectory);
          KroRequestPaths paths;
          paths.Add(RefPtrConst<QtStr>(new QtStr(winPath.AsSeq())));
          OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, paths, request, status, 2);
          log->AddResultError(e);
          SendLog(request, *log);
          ThrowKroStatus(status);
        }
        throw e;
      }
      owned.Reset(h);
    }

    // State shared by the setup and read callbacks. Setup must run first: with remaining still 0,
    // a read would return no data.
    uint64_t offset = 0, remaining = 0;
    RefPtr<QtBytes> buffer;
    KroCheckFile::Param p;
    p.m_component = this;
    p.m_path = RefPtrConst<QtStr>(new QtStr(winPath.AsSeq()));
    p.m_request = requestPtr;
    p.m_setup = [&](const KroCheckFile::Setup& s) {
      offset = s.m_startOffset;
      remaining = s.m_length;
      chosen = s.m_chosenAlg;
    };
    p.m_read = [&]() {
      KroCheckFile::Read r;
      // A range of 12,000,000 bytes is read as 5,242,880, 5,242,880 and 1,514,240 when no read
      // comes back short.
      const uint64_t n = remaining < kMaxRead ? remaining : kMaxRead;
      if (n == 0) return r;
      r.m_last = ReadSynchronousT(h, buffer, offset, n);
      const uint64_t got = buffer ? buffer->GetData().size() : 0;
      // Advances by what was actually read, so after a short read the next call continues at the
      // right byte.
      offset += got;
      remaining -= got;
      r.m_data = buffer ? buffer->GetData() : SeqPtr<unsigned char>();
      return r;
    };
    p.m_log = [&](const KroLog& log) { SendLog(request.m_outLog, request.m_internal, log); };
    // The callbacks refer to locals of this function, so they must not be kept beyond this call.
    KroCheckFile::Handle(p);
  } catch (const SystemError& e) {
    const uint32_t status = MapError(e);
    KroLog log(*this, 38200, 12 + KroLog::CountRequestItems(request));
    log.AddParameters();
    log.AddPath(winPath.AsSeq());
    log.AddRequest(request);
    if (chosen) log.AddHashAlged(chosen->AsSeq());
    log.AddStatusCode(status);
    log.AddResultError(e);
    SendLog(request, log);
    ThrowKroStatus(ErrorStatus(status, e));
  }
}

// Moves the text position of an open file to the start of a line. KroTextSeek::Handle finds the
// byte offset by reading through the callback below.
void StrellKroWin::HandleTextSeek(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  FsFile* file = ExtractObject(request, 1)->AsFile();
  KroRequestPaths paths;
  paths.Add(file->m_winPath);
  if (!file->m_textMode) {
    static constexpr WCHAR kText[] = u"The file was not opened in text mode.";
    const uint32_t status = St(KroStatusCode::InvalidHandle);
    OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, paths, request, status, 2);
    log->AddResultText(kText);
    SendLog(request, *log);
    ThrowKroStatusWithText(status, kText);
  }
  // The text offset must not be moved while a text-mode read or write is still under way.
  KRO_ENSURE_TEXT(0 == file->m_textPendingIoBytes, "0 == file->m_textPendingIoBytes", "StrellKroWin::HandleTextSeek");
  const auto* content = KroCast<QtKroTextSeek>(request);
  if (!content || content->m_lineNumber == 0) {
    file->m_textOffset = 0;
    OwnPtr<KroLog> log = KroLog::ForRequestSuccess(*this, paths, request, 2);
    log->AddOffset(0);
    SendLog(request, *log);
    SendStatus(request, St(KroStatusCode::Ok));
    return;
  }
  uint64_t readSize = kMaxRead;
  int64_t size = 0;
  // Halves the read size while half of it still covers the whole file. A 3000-byte file ends at
  // 5120, since 2560 would be too small. Halving stops once the value is 1024 or less, so an empty
  // file gets 640. If the size cannot be read, the full limit is used.
  if (TryGetFileSize(file->m_hFile.Get(), size) && size >= 0)
    while (readSize > 1024 && readSize / 2 >= static_cast<uint64_t>(size)) readSize /= 2;
  try {
    uint64_t offset = 0;
    RefPtr<QtBytes> buffer;
    KroTextSeek::Param p;
    p.m_component = this;
    p.m_path = file->m_winPath;
    p.m_newline = "\r\n";
    p.m_request = requestPtr;
    // Reads from the start of the file with an offset of its own, so the file's text position is
    // untouched during the search.
    p.m_read = [&]() {
      KroTextSeek::Read r;
      r.m_last = ReadSynchronousT(file->m_hFile.Get(), buffer, offset, readSize);
      r.m_data = buffer ? buffer->GetData() : SeqPtr<unsigned char>();
      offset += r.m_data.size();
      return r;
    };
    p.m_log = [&](const KroLog& log) { SendLog(request.m_outLog, request.m_internal, log); };
    // Assigned only after the search returns, so a read error leaves the previous position in
    // force.
    file->m_textOffset = KroTextSeek::Handle(p);
  } catch (const SystemError& e) {
    const uint32_t status = MapError(e);
    OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, paths, request, status, 2);
    log->AddResultError(e);
    SendLog(request, *log);
    ThrowKroStatus(ErrorStatus(status, e));
  }
}

// Mode 1 names an open object, mode 0 names a path, and other values return the Windows path with
// its long form and filter results. A request without content is treated as mode 0.
void StrellKroWin::HandleNativePath(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  const auto* content = KroCast<QtKroNativePath>(request);
  const uint32_t mode = content ? static_cast<uint32_t>(content->m_mode) : 0;
  if (mode == 1) {
    FsObj* obj = ExtractObject(request, 0);
    // The root has no path of its own and is shown as "Drives"; another object without a path
    // gives an empty name.
    const W name = obj->AsRoot() ? W(u"Drives") : (obj->m_winPath ? obj->m_winPath->AsSeq() : W());
    RefPtr<QtKroAttrs> attrs(new QtKroAttrs);
    attrs->m_type = obj->AsFile() ? KroType::Regular : KroType::Directory;
    KroLog log(*this, 43000, 6);
    log.AddParameters();
    log.AddPath(name);
    log.AddHow(u"ByHandle");
    SendLog(request, log);
    RefPtr<QtKroName> reply(new QtKroName);
    reply->m_fileName = RefPtrConst<QtStr>(new QtStr(name));
    reply->m_attrs = attrs;
    SendNameResponse(request, reply);
    return;
  }
  ncwstring winPath;
  ExtractPath(request, winPath);
  if (mode == 0) {
    // The path is not looked up on disk, so a type is filled in only for the drives list, which is
    // known to be a directory.
    RefPtr<QtKroAttrs> attrs(new QtKroAttrs);
    if (winPath.empty()) {
      winPath = ncwstring(u"Drives");
      attrs->m_type = KroType::Directory;
    }
    KroLog log(*this, 43000, 4);
    log.AddParameters();
    log.AddPath(winPath.AsSeq());
    SendLog(request, log);
    RefPtr<QtKroName> reply(new QtKroName);
    reply->m_fileName = RefPtrConst<QtStr>(new QtStr(winPath.AsSeq()));
    reply->m_attrs = attrs;
    SendNameResponse(request, reply);
    return;
  }
  RefPtr<QtKroWinPathReply> reply(new QtKroWinPathReply);
  if (winPath.empty()) {
    reply->m_winPath = RefPtrConst<QtStr>(new QtStr(u"Drives"));
    // The drives list is no real folder, so it has no long path to give.
    reply->m_longPath = SharedEmptyText();
  } else {
    reply->m_winPath = RefPtrConst<QtStr>(new QtStr(winPath.AsSeq()));
    reply->m_longPath = RefPtrConst<QtStr>(new QtStr(ToLongPathChecked(winPath.AsSeq()).AsSeq()));
  }
  // The filters are matched against the path as the request gives it, not against the Windows path
  // derived from it.
  const W kroPath = content && content->m_path ? content->m_path->AsSeq() : W();
  // Both filters are evaluated because nothing here finds out whether the path is a folder or a
  // file; the receiver picks the result that fits.
  reply->m_dirBlocked = MatchNameFilter(kroPath, m_dirWhitelist.Get(), m_dirBlacklist.Get());
  reply->m_fileBlocked = MatchNameFilter(kroPath, m_fileWhitelist.Get(), m_fileBlacklist.Get());
  KroLog log(*this, 43000, 8);
  log.AddParameters();
  log.AddPath(reply->m_winPath->AsSeq());
  log.AddBln(u"dirBlocked", reply->m_dirBlocked, 0);
  log.AddBln(u"fileBlocked", reply->m_fileBlocked, 0);
  SendLog(request, log);
  SendWinPathReply(request, reply);
}
