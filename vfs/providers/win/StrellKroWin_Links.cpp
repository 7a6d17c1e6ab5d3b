// Link and ReadLink.
#include "base/FileQueries.h"
#include "base/Guards.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroName.h"
#include "platform/DiskFile.h"
#include "platform/File.h"
#include "platform/FileAttrs.h"
#include "platform/FileQuery.h"
#include "platform/LastError.h"
#include "vfs/KroLog.h"
#include "vfs/SettingsTree.h"
#include "vfs/providers/win/StrellKroWin.h"
#include "vfs/providers/win/StrellKroWinNames.h"

using krowin::St;
using krowin::W;

void StrellKroWin::HandleLink(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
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
  if (newLink.empty() || existing.empty()) {
    const uint32_t status = St(KroStatusCode::OpUnsuccessful);
    KroLog log(*this, 34200, 10);
    parameters(log);
    log.AddStatusCode(status);
    log.AddResultText(u"The operation is not supported on logical drives.");
    SendLog(request, log);
    ThrowKroStatusWithText(status, u"The operation is not supported on the provided paths.");
  }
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
    const uint32_t status = St(KroStatusCode::PermissionDenied);
    KroLog log(*this, 34200, 10);
    parameters(log);
    log.AddStatusCode(status);
    log.AddResultText(text.AsSeq());
    SendLog(request, log);
    ThrowKroStatus(status);
  };

  try {
    if (symbolic) {
      AutoHandle h(CreateFileOpenExistingOrThrow(existingLong.AsSeq(), 0x42000000, 0, 3));
      FILE_STANDARD_INFO info;
      GetFileStandardInfo(h.Get(), info);
      h.Reset();
      checkBlocked(info.Directory != 0);
      if (!krowin::CreateSymbolicLink(*this, newLong.AsSeq(), existingLong.AsSeq(), info.Directory != 0))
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
    ThrowKroStatus(status);
  }
  KroLog log(*this, 34000, 6);
  parameters(log);
  SendLog(request, log);
  SendStatus(request, St(KroStatusCode::Ok));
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

}  // namespace

bool StrellKroWin::RelativeTextStaysInside(SeqPtr<WCHAR> linkWinPath, std::u16string_view text) const {
  // "\\" and ":" mean nothing to the client's resolution of the text and
  // something to ours: such a text is answered resolved.
  if (text.empty() || text[0] == u'/' || text.find_first_of(u"\\:") != std::u16string_view::npos) return false;
  // How many folders lie between the mount's root and the link's folder:
  // the names of the link's path below the root, less the link's own name
  // (and, in the drive view, less the drive: the list of drives above it
  // is no folder a link can reach).
  W below = linkWinPath;
  below.Skip(m_rootDirPath.empty() ? 0 : m_rootDirPath.size());
  int64_t depth = m_rootDirPath.empty() ? -2 : -1;
  for (uint64_t i = 0; i < below.size(); ++i)
    if (below[i] != u'\\' && (i == 0 || below[i - 1] == u'\\')) ++depth;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find(u'/', begin);
    if (end == std::u16string_view::npos) end = text.size();
    const std::u16string_view part = text.substr(begin, end - begin);
    if (part == u"..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != u".") {
      ++depth;
    }
    begin = end + 1;
  }
  return true;
}

void StrellKroWin::HandleReadLink(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  ncwstring winPath;
  ExtractPath(request, winPath);
  if (winPath.empty()) FailNotASymbolicLink(*this, request, winPath.AsSeq());
  const ncwstring longPath = ToLongPathChecked(winPath.AsSeq());
  ncwstring finalPath;
  std::u16string linkText;
  try {
    {
      AutoHandle h(CreateFileOpenExistingOrThrow(longPath.AsSeq(), 0x42200000, FILE_READ_ATTRIBUTES, 3));
      FILE_ATTRIBUTE_TAG_INFO tag;
      GetFileAttributeTagInfo(h.Get(), tag);
      if (!(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || tag.ReparseTag != IO_REPARSE_TAG_SYMLINK)
        FailNotASymbolicLink(*this, request, winPath.AsSeq());
      if (!plat::GetSymbolicLinkText(h.Get(), &linkText)) linkText.clear();
    }
    // Followed beneath the mount's root: a link that leads out of it does
    // not open.
    AutoHandle target(CreateFileOpenExistingOrThrow(longPath.AsSeq(), 0x42000000, 0, 7));
    finalPath = GetFinalPathNameByHandleT(target.Get());
  } catch (const SystemError& e) {
    const uint32_t status = MapError(e);
    KroLog log(*this, 33200, 8);
    log.AddParameters();
    log.AddPath(winPath.AsSeq());
    log.AddStatusCode(status);
    log.AddResultError(e);
    SendLog(request, log);
    ThrowKroStatus(status);
  }
  ncwstring resolved;
  const int r = finalPath.AsSeq().StartsWith(u"\\\\?\\")
                    ? FromLongPathValidated(finalPath.AsSeq(), resolved, true, KroPathKind::Any)
                    : (resolved = finalPath, ValidateWinPath(resolved.AsSeq(), KroPathKind::Any));
  if (r != kPathValid) {
    ncwstring text = PathProblemText(u"The resolved path", r);
    text.push_back(u'.');
    const uint32_t status = St(KroStatusCode::NoSuchPath);
    KroLog log(*this, 33200, 10);
    log.AddParameters();
    log.AddPath(winPath.AsSeq());
    log.AddResolvedPath(resolved.AsSeq());
    log.AddStatusCode(status);
    log.AddResultText(text.AsSeq());
    SendLog(request, log);
    ThrowKroStatus(status);
  }
  // A relative link whose text stays inside the mount is answered with that
  // text, as the link holds it: clients resolve it against the link's own
  // folder (and some, such as FUSE file systems, take no absolute answer).
  if (RelativeTextStaysInside(winPath.AsSeq(), linkText)) {
    KroLog log(*this, 33000, 6);
    log.AddParameters();
    log.AddPath(winPath.AsSeq());
    log.AddResolvedPath(resolved.AsSeq());
    SendLog(request, log);
    RefPtr<QtKroName> name(new QtKroName);
    name->m_fileName = RefPtrConst<QtStr>(new QtStr(W(linkText.data(), linkText.size())));
    name->m_attrs = RefPtrConst<QtKroAttrs>(new QtKroAttrs);
    SendNameResponse(request, name);
    return;
  }
  // The resolved Windows path as a path of the virtual file system.
  const uint64_t skip = m_rootDirPath.size();
  const W rest = resolved.size() > skip ? W(resolved.data() + skip, resolved.size() - skip) : W();
  ncwstring kroPath;
  if (rest.empty()) {
    kroPath = ncwstring(u"/");
  } else {
    if (rest[0] != u'\\') kroPath.push_back(u'/');
    for (uint64_t i = 0; i < rest.size(); ++i) {
      if (m_rootDirPath.empty() && i == 1 && rest[i] == u':') continue;
      kroPath.push_back(rest[i] == u'\\' ? u'/' : rest[i]);
    }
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
