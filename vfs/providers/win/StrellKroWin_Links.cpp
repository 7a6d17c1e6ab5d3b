// Link and ReadLink.
#include <string>
#include <string_view>
#include <vector>

#include "base/FileQueries.h"
#include "base/Guards.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroName.h"
#include "fsproto/QtKroRequest.h"
#include "platform/DiskFile.h"
#include "platform/File.h"
#include "platform/FileAttrs.h"
#include "platform/FileQuery.h"
#include "platform/LinkText.h"
#include "platform/LastError.h"
#include "platform/ModuleText.h"
#include "platform/NameMap.h"
#include "platform/NameOps.h"
#include "platform/PathMap.h"
#include "vfs/KroLog.h"
#include "vfs/KroLinkText.h"
#include "vfs/KroProviderTexts.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/KroRootPath.h"
#include "vfs/SettingsTree.h"
#include "vfs/providers/win/StrellKroWin.h"
#include "vfs/providers/win/StrellKroWinNames.h"

using krowin::St;
using krowin::W;

namespace {

// How the link's target and the link itself are opened: overlapped, folders
// as well as files, and for a link's own text the link itself rather than
// what it leads to; shared with other readers and writers (a target), and
// with removers too (a link being read).
constexpr DWORD kOpenTarget = FILE_FLAG_OVERLAPPED | FILE_FLAG_BACKUP_SEMANTICS;
constexpr DWORD kOpenLinkItself = kOpenTarget | FILE_FLAG_OPEN_REPARSE_POINT;
constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareAll = kShareReadWrite | FILE_SHARE_DELETE;

// The names of a Windows path ("\\" between them).
int64_t NamesIn(W path) {
  int64_t names = 0;
  for (uint64_t i = 0; i < path.size(); ++i)
    if (path[i] != u'\\' && (i == 0 || path[i - 1] == u'\\')) ++names;
  return names;
}

}  // namespace

void StrellKroWin::HandleLink(const RefPtrConst<QtKroRequest>& requestPtr) {
  // A relative target of a symbolic link comes as the client wrote it: it
  // is kept as the link's text when it stays inside the mount, and the
  // checks below look at the path it names from the link's folder.
  W clientText;
  RefPtrConst<QtKroRequest> joined;
  if (const auto* c = KroCast<QtKroLink>(requestPtr.GetRef());
      c && c->m_symlink && c->m_existingPath && c->m_newLinkPath && !c->m_existingPath->AsSeq().empty() &&
      !KroRootPath::IsAbsolute(c->m_existingPath->AsSeq())) {
    clientText = c->m_existingPath->AsSeq();
    const W link = c->m_newLinkPath->AsSeq();
    uint64_t folder = link.size();
    while (folder > 0 && link[folder - 1] != u'/') --folder;
    ncwstring full;
    if (!KroRootPath::Sanitize(clientText, W(link.data(), folder), full)) full = ncwstring(u"/");
    const QtKroRequest& r = requestPtr.GetRef();
    joined = RefPtrConst<QtKroRequest>(new QtKroRequest(
        r.m_id, r.m_type,
        RefPtrConst<QuantumS>(new QtKroLink(c->m_newLinkPath, RefPtrConst<QtStr>(new QtStr(full)), true,
                                            c->m_reqPathType)),
        r.m_outResponse, r.m_outLog, r.m_internal));
  }
  const QtKroRequest& request = joined ? joined.GetRef() : requestPtr.GetRef();
  ncwstring newLink, existing;
  ExtractPaths(request, newLink, existing);
  const auto* content = KroCast<QtKroLink>(request);
  const bool symbolic = content && content->m_symlink;
  const W linkType = symbolic ? W(u"Symbolic") : W(u"Hard");
  auto parameters = [&](KroLog& log) {
    log.AddParameters();
    log.AddExistingPath(WinPathForLog(existing.AsSeq()));
    log.AddNewLinkPath(WinPathForLog(newLink.AsSeq()));
    log.AddLinkType(linkType);
  };
  // Logs the refusal with its reason and answers the status (with a text
  // for the client when one is given).
  auto refuse = [&](KroStatusCode code, W reason, W text) {
    const uint32_t status = St(code);
    KroLog log(*this, 34200, 10);
    parameters(log);
    log.AddStatusCode(status);
    log.AddResultText(reason);
    SendLog(request, log);
    if (!text.empty()) ThrowKroStatusWithText(status, text);
    ThrowKroStatus(status);
  };
  if (newLink.empty() || existing.empty())
    refuse(KroStatusCode::OpUnsuccessful, u"The operation is not supported on logical drives.",
           u"The operation is not supported on the provided paths.");
  const ncwstring newLong = ToLongPathChecked(newLink.AsSeq());
  const ncwstring existingLong = ToLongPathChecked(existing.AsSeq());

  // The mount's name lists: a refused name is logged as "blocked".
  auto checkBlocked = [&](bool dir) {
    const QtStr* white = dir ? m_dirWhitelist.Get() : m_fileWhitelist.Get();
    const QtStr* black = dir ? m_dirBlacklist.Get() : m_fileBlacklist.Get();
    const bool oldSide = content && content->m_existingPath &&
                         MatchNameFilter(content->m_existingPath->AsSeq(), white, black);
    const bool newSide = content && content->m_newLinkPath &&
                         MatchNameFilter(content->m_newLinkPath->AsSeq(), white, black);
    if (!oldSide && !newSide) return;
    ncwstring text(u"The specified ");
    if (oldSide) text.append(u"existing ");
    if (oldSide && newSide) text.append(u"and ");
    if (newSide) text.append(u"new link ");
    if (oldSide && newSide) text.append(dir ? u"directories are " : u"files are ");
    else text.append(dir ? u"directory is " : u"file is ");
    text.append(u"blocked.");
    refuse(KroStatusCode::PermissionDenied, text.AsSeq(), W());
  };

  try {
    if (symbolic) {
      // A target that does not exist (yet) is linked to as a file.
      bool directory = false;
      if (HANDLE h = CreateFileOpenExisting(existingLong.AsSeq(), kOpenTarget, 0, kShareReadWrite); h != INVALID_HANDLE_VALUE) {
        AutoHandle guard(h);
        FILE_STANDARD_INFO info;
        GetFileStandardInfo(h, info);
        directory = info.Directory != 0;
      } else if (const DWORD e = GetLastError(); e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
        throw WinApiError(u"CreateFileW()", e);
      }
      checkBlocked(directory);
      // A text that climbs above the mount's root would lead out of it
      // wherever the mount is seen from: refused.
      bool climbsOut = false;
      const std::u16string_view written(clientText.data(), clientText.size());
      const W kept = RelativeTextStaysInside(newLink.AsSeq(), written, &climbsOut) ? clientText : W();
      if (climbsOut) refuse(KroStatusCode::PermissionDenied, KroProviderTexts::kLinkTextLeadsOut, W());
      if (!krowin::CreateSymbolicLink(*this, newLong.AsSeq(), existingLong.AsSeq(), directory, kept))
        throw WinApiError(u"CreateSymbolicLink()", GetLastError());
    } else {
      checkBlocked(false);
      if (!krowin::CreateHardLink(*this, newLong.AsSeq(), existingLong.AsSeq()))
        throw WinApiError(u"CreateHardLink()", GetLastError());
    }
  } catch (const SystemError& e) {
    const uint32_t status = MapError(e);
    KroLog log(*this, 34200, 10);
    parameters(log);
    log.AddStatusCode(status);
    log.AddResultError(e);
    SendLog(request, log);
    ThrowKroStatus(ErrorStatus(status, e));
  }
  KroLog log(*this, 34000, 6);
  parameters(log);
  SendLog(request, log);
  // The answer goes to the request the provider took, not to the copy
  // with the joined target: only that one is on the list of requests
  // still open, which the provider would otherwise fail when it ends.
  SendStatus(requestPtr.GetRef(), St(KroStatusCode::Ok));
}

namespace {

[[noreturn]] void FailNotASymbolicLink(StrellKroWin& w, const QtKroRequest& request, SeqPtr<WCHAR> winPath) {
  static constexpr WCHAR kText[] = u"The path specified is not a symbolic link.";
  const uint32_t status = St(KroStatusCode::OpUnsuccessful);
  KroLog log(w, 33200, 8);
  log.AddParameters();
  log.AddPath(StrellKroWin::WinPathForLog(winPath));
  log.AddStatusCode(status);
  log.AddResultText(kText);
  w.SendLog(request, log);
  StrellKroWin::ThrowKroStatusWithText(status, kText);
}

// A link whose target is no valid path of this provider (problem: the
// validation result): no such path for the client, the reason in the log
// (with the resolved path where there is one).
[[noreturn]] void FailResolvedPath(StrellKroWin& w, const QtKroRequest& request, SeqPtr<WCHAR> winPath,
                                   SeqPtr<WCHAR> resolved, int problem) {
  ncwstring text = StrellKroWin::PathProblemText(u"The resolved path", problem);
  text.push_back(u'.');
  const uint32_t status = St(KroStatusCode::NoSuchPath);
  KroLog log(w, 33200, 10);
  log.AddParameters();
  log.AddPath(winPath);
  if (!resolved.empty()) log.AddResolvedPath(resolved);
  log.AddStatusCode(status);
  log.AddResultText(text.AsSeq());
  w.SendLog(request, log);
  StrellKroWin::ThrowKroStatus(status);
}

// Whether an absolute link text names a place beneath the mount's root (in
// the drive view, beneath the root of the drive that holds it), by the
// shape of its text (LinkText.h).
// Links are followed this way beneath the root, so a text that does not
// is one that leads out.
bool AbsoluteTextStaysInside(const StrellKroWin& w, std::u16string_view text) {
  const std::string posix = plat::Utf16ToUtf8(text);
  const auto drives = plat::Drives();
  std::string top;
  if (w.m_rootDirPath.empty()) {
    std::string_view below;
    const plat::DriveTable::Drive* drive = drives->Holder(posix, &below);
    if (!drive) return false;
    top = drive->root;
  } else if (drives->ToPosix(std::u16string_view(w.m_rootDirPath.data(), w.m_rootDirPath.size()), &top) != 0) {
    return false;
  }
  return plat::AbsoluteLinkTextStaysBeneath(posix, top);
}

}  // namespace

bool StrellKroWin::RelativeTextStaysInside(SeqPtr<WCHAR> linkWinPath, std::u16string_view text,
                                           bool* climbsOut) const {
  if (climbsOut) *climbsOut = false;
  // "\\" and ":" are parts of names here, to the client and to us alike: only
  // "/" separates.
  if (text.empty() || text[0] == u'/') return false;
  // How many folders lie between the mount's root and the link's folder as
  // it resolves: a folder reached through a link to "." lies higher than
  // its path as written says. Where the folder cannot be opened, the names
  // of the link's path below the root, less the link's own name (and, in
  // the drive view, less the drive: the list of drives above it is no
  // folder a link can reach).
  int64_t depth = 0;
  const int resolved = ResolvedFolderDepth(linkWinPath, depth);
  if (resolved < 0) {
    if (climbsOut) *climbsOut = true;
    return false;
  }
  if (resolved == 0) {
    W below = linkWinPath;
    below.Skip(m_rootDirPath.empty() ? 0 : m_rootDirPath.size());
    depth = (m_rootDirPath.empty() ? -2 : -1) + NamesIn(below);
  }
  const std::string utf8 = plat::Utf16ToUtf8(text);
  if (plat::LinkTextStaysBeneath(std::string_view(utf8), depth)) return true;
  if (climbsOut) *climbsOut = true;
  return false;
}

int StrellKroWin::ResolvedFolderDepth(SeqPtr<WCHAR> linkWinPath, int64_t& depth) const {
  uint64_t end = linkWinPath.size();
  while (end > 0 && linkWinPath[end - 1] != u'\\') --end;
  if (end == 0) return 0;
  // The folder's path without its last "\\", but a drive's own ("C:\\").
  const bool driveTop = end == 3 && linkWinPath[1] == u':';
  const W folder(linkWinPath.data(), driveTop ? end : end - 1);
  // A path's final form as the system resolves it (links followed beneath
  // the root), in the provider's Windows form.
  auto finalOf = [&](W winPath, ncwstring& out) {
    try {
      const ncwstring longPath = ToLongPathChecked(winPath);
      const HANDLE h = CreateFileOpenExisting(longPath.AsSeq(), kOpenTarget, 0, kShareAll);
      if (h == INVALID_HANDLE_VALUE) return false;
      AutoHandle guard(h);
      const ncwstring final = GetFinalPathNameByHandleT(h);
      const int r = final.AsSeq().StartsWith(u"\\\\?\\")
                        ? FromLongPathValidated(final.AsSeq(), out, true, KroPathKind::Any)
                        : (out = final, ValidateWinPath(out.AsSeq(), KroPathKind::Any));
      return r == kPathValid;
    } catch (const SystemError&) {
      return false;
    }
  };
  ncwstring resolved, root;
  if (!finalOf(folder, resolved)) return 0;
  // Below the root's own final form (in the drive view, below the drive:
  // its letter is no folder).
  W below = resolved.AsSeq();
  depth = -1;
  if (!m_rootDirPath.empty()) {
    if (!finalOf(W(m_rootDirPath.data(), m_rootDirPath.size()), root)) return 0;
    const W top = root.AsSeq();
    const bool under = below.StartsWith(top) &&
                       (below.size() == top.size() || top.back() == u'\\' || below[top.size()] == u'\\');
    if (!under) return -1;
    below.Skip(top.size());
    depth = 0;
  }
  depth += NamesIn(below);
  return 1;
}

void StrellKroWin::HandleReadLink(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  ncwstring winPath;
  ExtractPath(request, winPath);
  if (winPath.empty()) FailNotASymbolicLink(*this, request, winPath.AsSeq());
  const ncwstring longPath = ToLongPathChecked(winPath.AsSeq());
  ncwstring finalPath;
  std::u16string linkText;
  bool asWritten = false;
  bool leadsOut = false;
  try {
    {
      AutoHandle h(CreateFileOpenExistingOrThrow(longPath.AsSeq(), kOpenLinkItself, FILE_READ_ATTRIBUTES, kShareReadWrite));
      FILE_ATTRIBUTE_TAG_INFO tag;
      GetFileAttributeTagInfo(h.Get(), tag);
      if (!(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || tag.ReparseTag != IO_REPARSE_TAG_SYMLINK)
        FailNotASymbolicLink(*this, request, winPath.AsSeq());
      if (!plat::GetSymbolicLinkText(h.Get(), &linkText)) linkText.clear();
    }
    if (const W text(linkText.data(), linkText.size()); !KroLinkText::IsReadable(text)) {
      KroLog log(*this, 33200, 8);
      log.AddParameters();
      log.AddPath(winPath.AsSeq());
      log.AddStatusCode(KroLinkText::kRefusalCode);
      KroLinkText::DescribeRefusal(log, text);
      SendLog(request, log);
      ThrowKroStatus(RefPtrConst<QtKroStatus>(KroLinkText::Refusal()));
    }
    // A relative text that stays inside the mount is answered as it is,
    // whether its target exists or not (below); any other is followed
    // beneath the mount's root, where a link that leads out does not open:
    // refused as access to it would be. Such a refusal of a text that
    // climbs out of the mount, or of an absolute text that names no place
    // beneath its root, is a link that leads out, whether its target
    // exists or not.
    bool climbsOut = false;
    asWritten = RelativeTextStaysInside(winPath.AsSeq(), linkText, &climbsOut);
    if (!asWritten) {
      try {
        AutoHandle target(CreateFileOpenExistingOrThrow(longPath.AsSeq(), kOpenTarget, 0, kShareAll));
        finalPath = GetFinalPathNameByHandleT(target.Get());
      } catch (const SystemError& e) {
        const bool absolute = !linkText.empty() && linkText[0] == u'/';
        leadsOut = MapError(e) == St(KroStatusCode::PermissionDenied) &&
                   (climbsOut || (absolute && !AbsoluteTextStaysInside(*this, linkText)));
        if (!leadsOut) throw;
      }
    }
  } catch (const SystemError& e) {
    const uint32_t status = MapError(e);
    KroLog log(*this, 33200, 8);
    log.AddParameters();
    log.AddPath(winPath.AsSeq());
    log.AddStatusCode(status);
    log.AddResultError(e);
    SendLog(request, log);
    ThrowKroStatus(ErrorStatus(status, e));
  }
  // A link that leads out of the mount has no target here: no such path,
  // and nothing of where it leads is told.
  if (leadsOut) FailResolvedPath(*this, request, winPath.AsSeq(), W(), kPathOutside);
  // A relative link whose text stays inside the mount is answered with that
  // text, as the link holds it: clients resolve it against the link's own
  // folder (and some, such as FUSE file systems, take no absolute answer).
  if (asWritten) {
    KroLog log(*this, 33000, 6);
    log.AddParameters();
    log.AddPath(winPath.AsSeq());
    log.AddResolvedPath(W(linkText.data(), linkText.size()));
    SendLog(request, log);
    RefPtr<QtKroName> name(new QtKroName);
    name->m_fileName = RefPtrConst<QtStr>(new QtStr(W(linkText.data(), linkText.size())));
    name->m_attrs = RefPtrConst<QtKroAttrs>(new QtKroAttrs);
    SendNameResponse(request, name);
    return;
  }
  ncwstring resolved;
  const int r = finalPath.AsSeq().StartsWith(u"\\\\?\\")
                    ? FromLongPathValidated(finalPath.AsSeq(), resolved, true, KroPathKind::Any)
                    : (resolved = finalPath, ValidateWinPath(resolved.AsSeq(), KroPathKind::Any));
  if (r != kPathValid) FailResolvedPath(*this, request, winPath.AsSeq(), resolved.AsSeq(), r);
  // The resolved Windows path as a path of the virtual file system.
  const uint64_t skip = m_rootDirPath.size();
  const W rest = resolved.size() > skip ? W(resolved.data() + skip, resolved.size() - skip) : W();
  ncwstring kroPath;
  if (rest.empty()) {
    kroPath = ncwstring(u"/");
  } else {
    if (rest[0] != u'\\') kroPath.push_back(u'/');
    // In the drive view the drive's letter is the first name ("C:\\x" is
    // "/C/x").
    W names = rest;
    if (m_rootDirPath.empty() && rest.size() >= 2 && rest[1] == u':') {
      kroPath.push_back(rest[0]);
      names = W(rest.data() + 2, rest.size() - 2);
    }
    AppendKroForm(kroPath, names);
  }
  KroLog log(*this, 33000, 6);
  log.AddParameters();
  log.AddPath(winPath.AsSeq());
  log.AddResolvedPath(resolved.AsSeq());
  SendLog(request, log);
  RefPtr<QtKroName> name(new QtKroName);
  name->m_fileName = RefPtrConst<QtStr>(new QtStr(kroPath.AsSeq()));
  name->m_attrs = RefPtrConst<QtKroAttrs>(new QtKroAttrs);
  SendNameResponse(request, name);
}
