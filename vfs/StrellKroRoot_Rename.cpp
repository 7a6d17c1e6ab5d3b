// StrellKroRoot: the two-path requests rename, link and file copy, and the
// requests an emulator may carry out (check-file, data copy). The root
// decides from the mounts' name lists and permissions whether the request
// may happen, narrows what only the provider can tell (the object's type,
// an existing target) into instructions for the response relay, and
// forwards the request rewritten to the paths inside the mount, or starts
// an emulator for what spans two mounts or what the mount does not serve.
#include "base/Ensure.h"
#include "framework/StrellCtlST.h"
#include "fsproto/QtKroCheckFileHandle.h"
#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroFileCopy.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroRename.h"
#include "vfs/KroEmulator.h"
#include "vfs/KroLog.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/KroRootTexts.h"
#include "vfs/KroStatus.h"
#include "vfs/SettingsTree.h"
#include "vfs/StrellKroRoot.h"

namespace {

using FF = StrellKroRoot::ForwardFlag;
using MM = StrellKroRoot::MountMode;

SeqPtr<WCHAR> View(const RefPtrConst<QtStr>& s) { return s ? s->AsSeq() : SeqPtr<WCHAR>(); }
SeqPtr<WCHAR> Lit(const WCHAR* p) { return SeqPtr<WCHAR>(p); }

constexpr uint32_t kDenied = static_cast<uint32_t>(KroStatusCode::PermissionDenied);
constexpr uint32_t kNoSuchPath = static_cast<uint32_t>(KroStatusCode::NoSuchPath);
constexpr uint32_t kOverwrite = 0x1;

// The parent directory of a path inside a mount: trailing '/' removed, the
// last component and the '/' characters before it dropped; "/" for a path
// directly below the top and for "/" itself.
SeqPtr<WCHAR> ParentOf(SeqPtr<WCHAR> path) {
  uint64_t n = path.size();
  const WCHAR* p = path.data();
  while (n && p[n - 1] == u'/') --n;
  while (n && p[n - 1] != u'/') --n;
  while (n && p[n - 1] == u'/') --n;
  if (!n) return SeqPtr<WCHAR>(u"/", 1);
  return SeqPtr<WCHAR>(p, n);
}

bool SameText(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b) {
  return a.size() == b.size() && std::equal(a.data(), a.data() + a.size(), b.data());
}

// "The specified " + first + joint + second + noun + "blocked on " + where.
ncwstring BlockedText(bool first, const WCHAR* firstWord, const WCHAR* joint, bool second, const WCHAR* secondWord,
                      const WCHAR* singular, const WCHAR* plural, const WCHAR* where) {
  ncwstring t(u"The specified ");
  if (first) t.append(firstWord);
  if (first && second) t.append(joint);
  if (second) t.append(secondWord);
  t.append(first && second ? plural : singular);
  t.append(u"blocked on ");
  t.append(where);
  return t;
}

// Whose name list blocked a two-path request: the one mount's, or the
// mount of each blocked side.
const WCHAR* WhereBlocked(bool oneMount, bool first, bool second) {
  return oneMount ? u"this handler." : (first && second ? u"theirs handlers." : u"its handler.");
}

// The outcome of the name lists over the two names of a request.
struct NameTest {
  bool fileA = false, dirA = false, fileB = false, dirB = false;
  bool AnyFile() const { return fileA || fileB; }
  bool AnyDir() const { return dirA || dirB; }

  // Mount a's lists over pathA and mount b's over pathB.
  template <class Mount>
  static NameTest Of(const Mount& a, SeqPtr<WCHAR> pathA, const Mount& b, SeqPtr<WCHAR> pathB) {
    NameTest t;
    t.dirA = MatchNameFilter(pathA, a.m_dirWhitelist.Get(), a.m_dirBlacklist.Get());
    t.fileA = MatchNameFilter(pathA, a.m_fileWhitelist.Get(), a.m_fileBlacklist.Get());
    t.dirB = MatchNameFilter(pathB, b.m_dirWhitelist.Get(), b.m_dirBlacklist.Get());
    t.fileB = MatchNameFilter(pathB, b.m_fileWhitelist.Get(), b.m_fileBlacklist.Get());
    return t;
  }
  // The refusal of names blocked for both kinds of object on one mount.
  ncwstring BothKindsText(const WCHAR* firstWord, const WCHAR* secondWord) const {
    return BlockedText(fileA || dirA, firstWord, u"and/or ", fileB || dirB, secondWord, u"file/directory is ",
                       u"files/directories are ", u"this handler.");
  }
  // Names blocked for one kind of object only: the kind the provider may
  // still act on (Any when nothing is blocked), and the refusal it gives
  // when the object turns out to be of the blocked kind.
  KroReqPathType Allowed() const {
    return AnyFile() ? KroReqPathType::Directory : AnyDir() ? KroReqPathType::File : KroReqPathType::Any;
  }
  ncwstring OneKindText(const WCHAR* firstWord, const WCHAR* secondWord, bool oneMount) const {
    const bool files = AnyFile();
    const bool first = files ? fileA : dirA;
    const bool second = files ? fileB : dirB;
    return BlockedText(first, firstWord, u"and ", second, secondWord, files ? u"file is " : u"directory is ",
                       files ? u"files are " : u"directories are ", WhereBlocked(oneMount, first, second));
  }
};

// "The handler lacks <what>." for a request on one mount.
ncwstring HandlerLacks(const ncwstring& what) {
  ncwstring t(u"The handler lacks ");
  t.append(what.AsSeq());
  t.append(u".");
  return t;
}

// What each of two mounts lacks, empty where it lacks nothing: "The first
// handler lacks <first> while the second handler lacks <second>."
ncwstring HandlersLack(SeqPtr<WCHAR> first, SeqPtr<WCHAR> second) {
  ncwstring t;
  if (first.size()) {
    t.append(u"The first handler lacks ");
    t.append(first);
  }
  if (second.size()) {
    t.append(first.size() ? u" while the" : u"The");
    t.append(u" second handler lacks ");
    t.append(second);
  }
  t.append(u".");
  return t;
}

// The parameter of a forward, made on first use.
template <class Param>
Param& Need(RefPtr<Param>& param) {
  if (!param) param = RefPtr<Param>(new Param);
  return *param.Get();
}

}  // namespace

bool StrellKroRoot::MoveAllowed(uint8_t moveMode, const RoutedPath& oldPath, const RoutedPath& newPath, bool oneMount) {
  switch (moveMode) {
    case 3: return true;
    case 2: return oneMount;
    case 1:
      return oneMount && SameText(ParentOf(View(oldPath.m_providerPath)), ParentOf(View(newPath.m_providerPath)));
    default: return false;
  }
}

void StrellKroRoot::LogTwoPaths(const QtKroRequest& request, const TwoPathNames& names, SeqPtr<WCHAR> firstRaw,
                                SeqPtr<WCHAR> secondRaw, const RoutedPath& first, const RoutedPath& second) {
  if (!request.m_outLog) return;
  KroLog log(*this, KroLogCodeOfRequest(request) + 904,
             KroLastingText{KroPathsProcessedText(static_cast<uint32_t>(request.m_type))}, 11);
  log.AddParameters();
  log.AddStr(names.firstRaw, firstRaw, 0);
  log.AddStr(names.secondRaw, secondRaw, 0);
  (log.*names.addFirst)(View(first.m_fullPath), 0);
  (log.*names.addSecond)(View(second.m_fullPath), 0);
  if (first.Found()) AddHandlerGroup(log, first.m_handlerIdx);
  if (second.Found() && second.m_handlerIdx != first.m_handlerIdx) AddHandlerGroup(log, second.m_handlerIdx);
  SendLog(request, log);
}

void StrellKroRoot::HandleRename(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& q = request.GetRef();
  const QtKroRename* content = KroCast<QtKroRename>(q);
  if (!content) return HandleUnsupported(request);
  if (RefuseNulPath(q, content->m_oldPath.Get()) || RefuseNulPath(q, content->m_newPath.Get())) return;

  const RoutedPath oldPath = ResolvePath(View(content->m_oldPath));
  const RoutedPath newPath = ResolvePath(View(content->m_newPath));
  LogTwoPaths(q, {u"oldPathRaw", u"newPathRaw", &KroLog::AddOldPath, &KroLog::AddNewPath}, View(content->m_oldPath),
              View(content->m_newPath), oldPath, newPath);
  const bool oneMount = oldPath.m_handlerIdx == newPath.m_handlerIdx;

  // Every refusal, at once or prepared for the relay, is this record.
  auto fill = [&](KroLog& log, uint32_t status, SeqPtr<WCHAR> text, bool withHandlers) {
    log.AddParameters();
    log.AddOldPath(View(oldPath.m_fullPath));
    log.AddNewPath(View(newPath.m_fullPath));
    log.AddRenFlags(content->m_flags);
    log.AddStatusCode(status);
    if (withHandlers) {
      AddHandlerGroup(log, oldPath.m_handlerIdx);
      if (!oneMount) AddHandlerGroup(log, newPath.m_handlerIdx);
    }
    log.AddResultText(text);
  };
  const uint32_t failureCode = KroLogCodeOfRequest(q) + 200;
  auto makeLog = [&](uint32_t status, SeqPtr<WCHAR> text, bool withHandlers) {
    KroLog log(*this, failureCode, 14);
    fill(log, status, text, withHandlers);
    return log.MakeQuantum(q.m_internal);
  };
  auto refuse = [&](uint32_t status, SeqPtr<WCHAR> text, bool withHandlers) {
    KroLog log(*this, failureCode, 14);
    fill(log, status, text, withHandlers);
    Refuse(q, log, status);
  };

  if (!oldPath.m_providerPath) return refuse(kNoSuchPath, u"Unable to find a handler for the old path.", false);
  if (!newPath.m_providerPath) return refuse(kNoSuchPath, u"Unable to find a handler for the new path.", false);
  const Handler& a = HandlerAt(oldPath.m_handlerIdx);
  const Handler& b = HandlerAt(newPath.m_handlerIdx);

  // Name lists: blocked for both kinds of object is refused now; blocked for
  // one kind only is left to the provider, which knows the object's type.
  const NameTest names = NameTest::Of(a, View(oldPath.m_providerPath), b, View(newPath.m_providerPath));
  if (names.AnyFile() && names.AnyDir()) {
    const ncwstring text = oneMount ? names.BothKindsText(u"old ", u"new ")
                                    : BlockedText(names.fileA, u"old ", u"and ", names.fileB, u"new ", u"file is ",
                                                  u"files are ", WhereBlocked(false, names.fileA, names.fileB));
    return refuse(kDenied, text.AsSeq(), true);
  }

  // Permissions of the old side, then of the new side.
  RefPtr<NewFile> oldEntry;
  if (IsLimited(a.m_mountMode)) oldEntry = LookUpNewFile(View(oldPath.m_fullPath));
  const bool aRead = oldEntry || (a.m_mountMode & MM::ReadExist);
  const bool aDelete = oldEntry || (a.m_mountMode & MM::DeleteExist);
  bool oldPasses = aRead && aDelete, permittedMove = false;
  if (!oldPasses && MoveAllowed(a.m_moveMode, oldPath, newPath, oneMount)) {
    oldPasses = true;
    permittedMove = oneMount;  // a permitted move inside a mount needs nothing of the new side
  }
  const bool bNew = b.m_mountMode & MM::ReadWriteDeleteNew;
  const bool newPasses = permittedMove || bNew || MoveAllowed(b.m_moveMode, oldPath, newPath, oneMount);
  if (!oldPasses || !newPasses) {
    if (oneMount)
      return refuse(kDenied, HandlerLacks(DescribeLackedPermissions(true, aRead, true, aDelete, bNew)).AsSeq(), true);
    const bool first = !(aRead && aDelete) && a.m_moveMode != 3;
    const bool second = !bNew && b.m_moveMode != 3;
    const ncwstring firstLacks = first ? DescribeLackedPermissions(true, aRead, true, aDelete, true) : ncwstring();
    const ncwstring text =
        HandlersLack(firstLacks.AsSeq(), second ? Lit(u"read/write/delete new permission") : SeqPtr<WCHAR>());
    return refuse(kDenied, text.AsSeq(), true);
  }

  // The root of a mount is never renamed, nor replaced by a rename.
  if (IsMountPoint(oldPath) || IsMountPoint(newPath))
    return refuse(kDenied, KroRootTexts::kMountPointRename, true);

  uint32_t flags = 0;
  RefPtr<ProcessParam> param;

  // New-file bookkeeping. The old entry is held, and dropped after a
  // successful rename. The new path becomes a new file only when the old
  // path was one: renaming an existing object onto a free name must not
  // give it the rights of an object created here.
  RefPtr<NewFile> newEntry;
  if (IsLimited(b.m_mountMode)) {
    newEntry = LookUpNewFile(View(newPath.m_fullPath));
    if (oldEntry) {
      flags |= FF::RegisterNewFile | FF::RespToRoot;
      Need(param).m_newFullPath = newPath.m_fullPath;
    }
  }
  flags |= HoldNewFiles(param, oldEntry, newEntry);

  // Blocked for one kind of object only: the provider renames only the
  // other kind, and a mismatch becomes this refusal.
  const KroReqPathType required = names.Allowed();
  if (required != KroReqPathType::Any) {
    Need(param).m_mismatchLog = makeLog(kDenied, names.OneKindText(u"old ", u"new ", oneMount).AsSeq(), true);
    flags |= FF::DenyIfTypeMismatch | FF::LogsToRoot | FF::RespToRoot;
  }

  // Overwriting needs write or delete access to what is there: without it
  // the provider renames only onto a free name.
  uint32_t renFlags = content->m_flags;
  if ((renFlags & kOverwrite) && !(b.m_mountMode & (MM::WriteExist | MM::DeleteExist)) && !newEntry) {
    renFlags &= ~kOverwrite;
    flags |= FF::DenyIfExists | FF::LogsToRoot | FF::RespToRoot;
    Need(param).m_existsLog = makeLog(kDenied, u"The handler lacks write existing or delete existing permission.", true);
  }

  RefPtrConst<QuantumS> rewritten(new QtKroRename(oldPath.ProviderPath(), newPath.ProviderPath(), renFlags, required));
  // A rename across mounts, or one the mount always emulates, is carried
  // out by an emulator that copies the file; IfUnsupported asks the
  // provider first and emulates when it answers OpUnsupported.
  if (!oneMount) return StartEmulator(oldPath.m_handlerIdx, newPath.m_handlerIdx, request, rewritten, flags, param);
  ForwardOrEmulate(a.m_renameMode, oldPath.m_handlerIdx, request, rewritten, flags, param);
}

void StrellKroRoot::HandleLink(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& q = request.GetRef();
  const QtKroLink* content = KroCast<QtKroLink>(q);
  if (!content) return HandleUnsupported(request);
  if (RefuseNulPath(q, content->m_newLinkPath.Get()) || RefuseNulPath(q, content->m_existingPath.Get())) return;

  // The relative target text of a symbolic link is relative to the
  // directory of the new link, as the link itself will read it. The
  // existing file of a hard link is a path like any other request path,
  // resolved against the session's start folder.
  const RoutedPath linkPath = ResolvePath(View(content->m_newLinkPath));
  const SeqPtr<WCHAR> target = View(content->m_existingPath);
  RoutedPath existingPath;
  if (!content->m_symlink || IsAbsolutePath(target)) {
    existingPath = ResolvePath(target);
  } else {
    const SeqPtr<WCHAR> full = View(linkPath.m_fullPath);
    uint64_t dirLen = full.size();
    while (dirLen && full.data()[dirLen - 1] != u'/') --dirLen;
    ncwstring joined(full.data(), dirLen);
    joined.append(target);
    existingPath = ResolvePath(joined.AsSeq());
  }
  LogTwoPaths(q, {u"existingPathRaw", u"newLinkPathRaw", &KroLog::AddExistingPath, &KroLog::AddNewLinkPath},
              View(content->m_existingPath), View(content->m_newLinkPath), existingPath, linkPath);
  const bool oneMount = existingPath.m_handlerIdx == linkPath.m_handlerIdx;
  const WCHAR* linkType = content->m_symlink ? u"Symbolic" : u"Hard";

  auto fill = [&](KroLog& log, uint32_t status, SeqPtr<WCHAR> text, bool withHandlers) {
    log.AddParameters();
    log.AddExistingPath(View(existingPath.m_fullPath));
    log.AddNewLinkPath(View(linkPath.m_fullPath));
    log.AddLinkType(linkType);
    log.AddStatusCode(status);
    if (withHandlers) {
      AddHandlerGroup(log, existingPath.m_handlerIdx);
      if (!oneMount) AddHandlerGroup(log, linkPath.m_handlerIdx);
    }
    log.AddResultText(text);
  };
  const uint32_t failureCode = KroLogCodeOfRequest(q) + 200;
  auto refuse = [&](uint32_t status, SeqPtr<WCHAR> text, bool withHandlers) {
    KroLog log(*this, failureCode, 14);
    fill(log, status, text, withHandlers);
    Refuse(q, log, status);
  };

  if (!existingPath.m_providerPath)
    return refuse(kNoSuchPath, u"Unable to find a handler for the existing path.", false);
  if (!linkPath.m_providerPath) return refuse(kNoSuchPath, u"Unable to find a handler for the new link path.", false);
  if (!oneMount) {
    // A link cannot point into another mount: refused, never emulated.
    const uint32_t failed = static_cast<uint32_t>(KroStatusCode::OpUnsuccessful);
    KroLog log(*this, failureCode, 14);
    fill(log, failed, u"Link across handlers is not supported.", true);
    SendLog(q, log);
    return SendStatusWithText(q, failed, u"Creating link is not supported for the provided paths.");
  }
  const Handler& m = HandlerAt(linkPath.m_handlerIdx);

  const NameTest names = NameTest::Of(m, View(existingPath.m_providerPath), m, View(linkPath.m_providerPath));
  if (names.AnyFile() && names.AnyDir())
    return refuse(kDenied, names.BothKindsText(u"existing ", u"new link ").AsSeq(), true);
  if (!(m.m_mountMode & MM::CreateLink)) return refuse(kDenied, u"The handler lacks create link permission.", true);

  // The link gives access to its target: it needs read access to an
  // existing target, and write access as well for a hard link, which
  // shares the target's content. A target created here needs neither.
  RefPtr<NewFile> targetEntry;
  if (IsLimited(m.m_mountMode)) targetEntry = LookUpNewFile(View(existingPath.m_fullPath));
  const bool read = targetEntry || (m.m_mountMode & MM::ReadExist);
  const bool write = targetEntry || content->m_symlink || (m.m_mountMode & MM::WriteExist);
  if (!read || !write)
    return refuse(kDenied, HandlerLacks(DescribeLackedPermissions(true, read, write, true, true)).AsSeq(), true);
  if (IsMountPoint(existingPath) || IsMountPoint(linkPath)) return refuse(kDenied, KroRootTexts::kMountPointLink, true);

  // A link is not registered as a new file: it would lend the rights of a
  // new file to whatever it points at. A new-file target is held while the
  // request is in flight.
  uint32_t flags = 0;
  RefPtr<ProcessParam> param;
  if (targetEntry) {
    param = HoldNewFile(targetEntry);
    flags |= FF::HoldsNewFiles | FF::RespToRoot;
  }

  const KroReqPathType required = names.Allowed();
  if (required != KroReqPathType::Any) {
    KroLog log(*this, failureCode, 14);
    fill(log, kDenied, names.OneKindText(u"existing ", u"new link ", true).AsSeq(), true);
    Need(param).m_mismatchLog = log.MakeQuantum(q.m_internal);
    flags |= FF::DenyIfTypeMismatch | FF::LogsToRoot | FF::RespToRoot;
  }

  // The local and the remote-SFTP providers keep a relative target of a
  // symbolic link as the client wrote it (as a text that stays inside the
  // mount, which they check): they get that text; every other provider
  // the resolved path.
  const bool asWritten = content->m_symlink && !target.empty() && !IsAbsolutePath(target) &&
                         (m.m_kind == ProviderKind::Win || m.m_kind == ProviderKind::Sftp);
  RefPtrConst<QuantumS> rewritten(new QtKroLink(
      linkPath.ProviderPath(), asWritten ? content->m_existingPath : existingPath.ProviderPath(), content->m_symlink,
      required));
  ForwardRequest(linkPath.m_handlerIdx, request, rewritten, flags, param);
}

void StrellKroRoot::HandleFileCopy(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& q = request.GetRef();
  const QtKroFileCopy* content = KroCast<QtKroFileCopy>(q);
  if (!content) return HandleUnsupported(request);
  if (RefuseNulPath(q, content->m_srcFileName.Get()) || RefuseNulPath(q, content->m_dstFileName.Get())) return;

  const RoutedPath source = ResolvePath(View(content->m_srcFileName));
  const RoutedPath destination = ResolvePath(View(content->m_dstFileName));
  LogTwoPaths(q, {u"sourcePathRaw", u"destinationPathRaw", &KroLog::AddSourcePath, &KroLog::AddDestinationPath},
              View(content->m_srcFileName), View(content->m_dstFileName), source, destination);
  const bool oneMount = source.m_handlerIdx == destination.m_handlerIdx;

  // withHandlers: 0 none, 1 the source mount's, 2 both where they differ.
  auto fill = [&](KroLog& log, uint32_t status, SeqPtr<WCHAR> text, uint32_t withHandlers) {
    log.AddParameters();
    log.AddSourcePath(View(source.m_fullPath));
    log.AddDestinationPath(View(destination.m_fullPath));
    log.AddOverwrite(content->m_overwrite);
    log.AddStatusCode(status);
    if (withHandlers) AddHandlerGroup(log, source.m_handlerIdx);
    if (withHandlers == 2 && !oneMount) AddHandlerGroup(log, destination.m_handlerIdx);
    log.AddResultText(text);
  };
  const uint32_t failureCode = KroLogCodeOfRequest(q) + 200;
  auto refuse = [&](uint32_t status, SeqPtr<WCHAR> text, uint32_t withHandlers) {
    KroLog log(*this, failureCode, 15);
    fill(log, status, text, withHandlers);
    Refuse(q, log, status);
  };

  if (!source.m_providerPath) return refuse(kNoSuchPath, u"Unable to find a handler for the source path.", 0);
  if (!destination.m_providerPath)
    return refuse(kNoSuchPath, u"Unable to find a handler for the destination path.", 0);
  const Handler& m = HandlerAt(source.m_handlerIdx);
  const Handler& n = HandlerAt(destination.m_handlerIdx);

  // Only the file lists apply: a copy copies a file.
  const bool fileSource = MatchNameFilter(View(source.m_providerPath), m.m_fileWhitelist.Get(), m.m_fileBlacklist.Get());
  const bool fileDestination =
      MatchNameFilter(View(destination.m_providerPath), n.m_fileWhitelist.Get(), n.m_fileBlacklist.Get());
  if (fileSource || fileDestination) {
    const ncwstring text = BlockedText(fileSource, u"source ", u"and ", fileDestination, u"destination ", u"file is ",
                                       u"files are ", WhereBlocked(oneMount, fileSource, fileDestination));
    return refuse(kDenied, text.AsSeq(), 2);
  }

  // The source must be readable; the destination is always a file written
  // through this process.
  RefPtr<NewFile> sourceEntry;
  if (IsLimited(m.m_mountMode)) sourceEntry = LookUpNewFile(View(source.m_fullPath));
  const bool read = sourceEntry || (m.m_mountMode & MM::ReadExist);
  const bool writeNew = n.m_mountMode & MM::ReadWriteDeleteNew;
  if (!read || !writeNew) {
    const ncwstring text =
        oneMount ? HandlerLacks(DescribeLackedPermissions(true, read, true, true, writeNew))
                 : HandlersLack(read ? SeqPtr<WCHAR>() : Lit(u"read existing permission"),
                                writeNew ? SeqPtr<WCHAR>() : Lit(u"read/write/delete new permission"));
    return refuse(kDenied, text.AsSeq(), 2);
  }

  uint32_t flags = 0;
  RefPtr<ProcessParam> param;
  RefPtr<NewFile> destinationEntry;
  if (IsLimited(n.m_mountMode)) {
    destinationEntry = LookUpNewFile(View(destination.m_fullPath));
    flags |= FF::RegisterNewFile | FF::RespToRoot;
    Need(param).m_newFullPath = destination.m_fullPath;
  }
  flags |= HoldNewFiles(param, sourceEntry, destinationEntry);

  // Replacing a file needs write or delete access to it: without it the
  // provider copies only onto a free name.
  bool overwrite = content->m_overwrite;
  if (overwrite && !(n.m_mountMode & (MM::WriteExist | MM::DeleteExist)) && !destinationEntry) {
    overwrite = false;
    flags |= FF::DenyCopyIfExists | FF::LogsToRoot | FF::RespToRoot;
    KroLog log(*this, failureCode, 15);
    fill(log, kDenied,
         oneMount ? u"The handler lacks write existing or delete existing permission."
                  : u"The second handler lacks write existing or delete existing permission.",
         1);
    Need(param).m_copyExistsLog = log.MakeQuantum(q.m_internal);
  }

  RefPtrConst<QuantumS> rewritten(new QtKroFileCopy(source.ProviderPath(), destination.ProviderPath(), overwrite));
  // A copy across mounts, or one the mount always emulates (a local mount
  // copies through the root), is carried out by an emulator.
  if (!oneMount) return StartEmulator(source.m_handlerIdx, destination.m_handlerIdx, request, rewritten, flags, param);
  ForwardOrEmulate(m.m_fileCopyMode, source.m_handlerIdx, request, rewritten, flags, param);
}

uint32_t StrellKroRoot::HoldNewFiles(RefPtr<ProcessParam>& param, const RefPtr<NewFile>& first,
                                     const RefPtr<NewFile>& second) {
  const RefPtr<NewFile>* entries[2] = {&first, &second};
  uint32_t flags = 0;
  for (uint32_t i = 0; i < 2; ++i) {
    const RefPtr<NewFile>& entry = *entries[i];
    if (!entry) continue;
    ++entry->m_useCount;
    Need(param).m_newFileRefs[i] = entry;
    flags = FF::HoldsNewFiles | FF::RespToRoot;
  }
  return flags;
}

// --- emulators ---------------------------------------------------------------------------------

void StrellKroRoot::StartEmulator(uint64_t first, uint64_t second, const RefPtrConst<QtKroRequest>& request,
                                  RefPtrConst<QuantumS> content, uint32_t flags, RefPtr<ProcessParam> param) {
  StrellCtlST* ctl = GetController();
  Handler& a = HandlerAt(first);
  Handler& b = HandlerAt(second);
  KRO_ENSURE(first <= 0xFFFFFFFFu && second <= 0xFFFFFFFFu, "StrellKroRoot::StartEmulator");
  StartProvider(a);
  if (second != first) StartProvider(b);

  StrellKroEmulator* e = new StrellKroEmulator;
  e->m_winPair = a.m_kind == ProviderKind::Win && b.m_kind == ProviderKind::Win;
  const Handler* mounts[2] = {&a, &b};
  const uint64_t indices[2] = {first, second};
  for (uint32_t i = 0; i < 2; ++i) {
    e->m_sides[i].m_handlerIdx = static_cast<uint32_t>(indices[i]);
    e->m_sides[i].m_local = mounts[i]->m_kind == ProviderKind::Win;
    e->m_sides[i].m_fileIdentity = RefPtrConst<KroFileIdentity>(mounts[i]->m_fileIdentity.Get());
    e->m_sides[i].m_moduleName = mounts[i]->m_moduleName;
    e->m_sides[i].m_mountPath = mounts[i]->m_mountPath;
  }
  ncwstring name(u"Emulator#");
  name.append(ncwstring::FromNumber(e->m_number).AsSeq());
  StrellLinks links;
  links.Add(&e->GetErrorOutPort(), &m_inErrors[kErrEmulators]);
  ctl->AddComponent(OwnPtr<StrellComponent>(e), name.AsSeq(), links, ComponentRole::Dependent);
  ctl->LinkOutPort(&e->m_outRequests0, &a.m_outPort);
  ctl->LinkOutPort(&e->m_outRequests1, &b.m_outPort);
  ctl->LinkOutPort(&e->m_outNotifyRename, &m_outNotifyRename);

  // The emulator's answer always comes back through a wait record: the
  // root's request loop does not end, and the providers are not stopped,
  // while an emulator still works on a request.
  flags |= FF::RespToRoot;
  const QtKroRequest& r = request.GetRef();
  RefPtr<QtOutPort<QtKroResponse>> outResponse = r.m_outResponse;
  RefPtr<QtOutPort<QtKroLog>> outLog = r.m_outLog;
  {
    std::unique_ptr<WaitResponse> w(new WaitResponse);
    w->m_request = request;
    w->m_handlerIdx = kNoHandler;
    w->m_flags = flags;
    w->m_param = std::move(param);
    StrellLinks replies;
    if (flags & FF::RespToRoot) {
      AddInPort(&w->m_responsePort);
      outResponse = RefPtr<QtOutPort<QtKroResponse>>(new QtOutPort<QtKroResponse>);
      replies.Add(outResponse.Get(), &w->m_responsePort);
    }
    if (flags & FF::LogsToRoot) {
      AddInPort(&w->m_logPort);
      outLog = RefPtr<QtOutPort<QtKroLog>>(new QtOutPort<QtKroLog>);
      replies.Add(outLog.Get(), &w->m_logPort);
    }
    ctl->AddLinks(replies);
    m_waitResponses.push_back(std::move(w));
  }
  ctl->Deliver(&e->m_inRequest, RefPtr<Quantum>(new QtKroRequest(r.m_id, r.m_type, std::move(content), outResponse,
                                                                 outLog, r.m_internal)));
}

uint32_t StrellKroRoot::EmulateIfUnsupported(ProcessParam& param, uint64_t idx, RefPtrConst<QuantumS> content) {
  param.m_emulator = RefPtr<Emulator>(new Emulator);
  param.m_emulator->m_handlerIdx = idx;
  param.m_emulator->m_content = std::move(content);
  return FF::EmulateIfUnsupported | FF::LogsToRoot | FF::RespToRoot;
}

uint32_t StrellKroRoot::FailIfUnsupported(ProcessParam& param, SeqPtr<WCHAR> text, RefPtr<QtKroLog> log) {
  const uint32_t invalid = static_cast<uint32_t>(KroStatusCode::InvalidHandle);
  param.m_unsupportedStatus = RefPtrConst<QtKroStatus>(KroStatusWithText(invalid, text));
  param.m_unsupportedLog = std::move(log);
  return FF::FailIfUnsupported | FF::LogsToRoot | FF::RespToRoot;
}

void StrellKroRoot::ForwardOrEmulate(EmulationMode mode, uint64_t idx, const RefPtrConst<QtKroRequest>& request,
                                     RefPtrConst<QuantumS> content, uint32_t flags, RefPtr<ProcessParam> param) {
  if (mode == EmulationMode::Always) return StartEmulator(idx, idx, request, content, flags, param);
  if (mode == EmulationMode::IfUnsupported) flags |= EmulateIfUnsupported(Need(param), idx, content);
  ForwardRequest(idx, request, content, flags, param);
}

const WCHAR* StrellKroRoot::CheckDataCopyHandles(const FileHandle& read, const FileHandle& write) {
  if (!read.m_textMode) {
    if (write.m_textMode) return u"The write handle is invalid; a file handle without text-mode is required.";
    if (write.m_appendMode) return u"The write handle is invalid; a file handle without append-mode is required.";
    return nullptr;
  }
  if (write.m_textMode)
    return u"The read and write handles are invalid; file handles without text-mode are required.";
  if (write.m_appendMode)
    return u"The read and write handles are invalid; a read handle without text-mode and a write handle without "
           u"append-mode are required.";
  return u"The read handle is invalid; a file handle without text-mode is required.";
}

namespace {

constexpr const WCHAR* kCheckTextMode = u"The handle is invalid; a file handle without text-mode is required.";

}  // namespace

void StrellKroRoot::HandleCheckFileHandle(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& q = request.GetRef();
  const QtKroCheckFileHandle* m = KroCast<QtKroCheckFileHandle>(q);
  if (!m) return ReportInvalidParameter(q);
  DecodedHandle decoded;
  RefPtr<Handle> handle = LookUpFileHandle(q, m->m_handle.Get(), decoded, true);
  if (!handle) return;
  const uint64_t idx = decoded.m_handlerIdx;
  const Handler& h = HandlerAt(idx);
  auto fill = [&](KroLog& log, uint32_t status, SeqPtr<WCHAR> text) {
    log.AddParameters();
    log.AddHow(u"ByHandle");
    log.AddStatusCode(status);
    AddHandlerGroup(log, idx);
    log.AddResultText(text);
  };
  if (!(h.m_mountMode & MM::ReadExist) && !HoldsNewFileHandle(h, m->m_handle->GetData())) {
    KroLog log(*this, KroLogCodeOfRequest(q) + 200, 8);
    fill(log, kDenied, Lit(KroRootTexts::kLacksReadExist));
    return Refuse(q, log, kDenied);
  }
  const bool textMode = handle->AsFileHandle()->m_textMode;
  RefPtrConst<QuantumS> rewritten(new QtKroCheckFileHandle(decoded.m_providerHandle, m->m_hashAlgList,
                                                           m->m_startOffset, m->m_length, m->m_blockSize));
  switch (h.m_checkFileMode) {
    case EmulationMode::Always:
      // The emulator hashes the raw bytes, which a text-mode handle does not deliver.
      if (textMode) return ReportInvalidHandle(q, idx, kNoHandler, Lit(kCheckTextMode));
      return StartEmulator(idx, idx, request, rewritten, 0, nullptr);
    case EmulationMode::IfUnsupported: {
      RefPtr<ProcessParam> param(new ProcessParam);
      uint32_t flags;
      if (!textMode) {
        flags = EmulateIfUnsupported(param.GetRef(), idx, rewritten);
      } else {
        KroLog log(*this, KroLogCodeOfRequest(q) + 200, 8);
        fill(log, static_cast<uint32_t>(KroStatusCode::InvalidHandle), Lit(kCheckTextMode));
        flags = FailIfUnsupported(param.GetRef(), Lit(kCheckTextMode), log.MakeQuantum(q.m_internal));
      }
      return ForwardRequest(idx, request, rewritten, flags, param);
    }
    default: return ForwardRequest(idx, request, rewritten, 0, nullptr);
  }
}

void StrellKroRoot::HandleCheckFileName(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& q = request.GetRef();
  const QtKroCheckFileName* m = KroCast<QtKroCheckFileName>(q);
  if (!m) return ReportInvalidParameter(q);
  RoutedPath routed;
  if (!ResolveRequestPath(q, m->m_fileName.Get(), routed)) return;
  auto refuse = [&](uint32_t status, SeqPtr<WCHAR> text, bool withHandler) {
    KroLog log(*this, KroLogCodeOfRequest(q) + 200, 8);
    log.AddParameters();
    log.AddPath(View(routed.m_fullPath));
    log.AddStatusCode(status);
    if (withHandler) AddHandlerGroup(log, routed.m_handlerIdx);
    log.AddResultText(text);
    Refuse(q, log, status);
  };
  if (!routed.m_providerPath) return refuse(kNoSuchPath, u"Unable to find a handler for the provided path.", false);
  const uint64_t idx = routed.m_handlerIdx;
  const Handler& h = HandlerAt(idx);
  if (MatchNameFilter(View(routed.m_providerPath), h.m_fileWhitelist.Get(), h.m_fileBlacklist.Get()))
    return refuse(kDenied, Lit(KroRootTexts::kFileBlocked), true);

  uint32_t flags = 0;
  RefPtr<ProcessParam> param;
  RefPtr<NewFile> entry;
  if (IsLimited(h.m_mountMode)) entry = LookUpNewFile(View(routed.m_fullPath));
  if (entry) {
    param = HoldNewFile(entry);
    flags = FF::HoldsNewFiles | FF::RespToRoot;
  } else if (!(h.m_mountMode & MM::ReadExist)) {
    return refuse(kDenied, Lit(KroRootTexts::kLacksReadExist), true);
  }
  RefPtrConst<QuantumS> rewritten(new QtKroCheckFileName(routed.ProviderPath(), m->m_hashAlgList, m->m_startOffset,
                                                         m->m_length, m->m_blockSize));
  ForwardOrEmulate(h.m_checkFileMode, idx, request, rewritten, flags, param);
}

void StrellKroRoot::HandleDataCopy(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& q = request.GetRef();
  const QtKroDataCopy* m = KroCast<QtKroDataCopy>(q);
  if (!m) return ReportInvalidParameter(q);
  const SeqPtr<unsigned char> readBytes = m->m_readHandle ? m->m_readHandle->GetData() : SeqPtr<unsigned char>();
  const SeqPtr<unsigned char> writeBytes = m->m_writeHandle ? m->m_writeHandle->GetData() : SeqPtr<unsigned char>();
  const DecodedHandle rd = SplitRootHandle(readBytes);
  const DecodedHandle wd = SplitRootHandle(writeBytes);
  const bool readDecodes = rd.m_handlerIdx < m_handlers.size() && rd.m_providerHandle;
  const bool writeDecodes = wd.m_handlerIdx < m_handlers.size() && wd.m_providerHandle;
  if (!readDecodes || !writeDecodes)
    return ReportInvalidHandle(q, Lit(!readDecodes && !writeDecodes ? u"The read and write handles are invalid."
                                      : !readDecodes                ? u"The read handle is invalid."
                                                                    : u"The write handle is invalid."));
  const uint64_t r = rd.m_handlerIdx, w = wd.m_handlerIdx;
  auto readIt = m_openHandles.find(KeyOf(readBytes));
  auto writeIt = m_openHandles.find(KeyOf(writeBytes));
  const bool readOpen = readIt != m_openHandles.end(), writeOpen = writeIt != m_openHandles.end();
  if (!readOpen || !writeOpen)
    return ReportInvalidHandle(q, r, w,
                               Lit(!readOpen && !writeOpen ? u"The read and write handles are invalid."
                                   : !readOpen             ? u"The read handle is invalid."
                                                           : u"The write handle is invalid."));
  FileHandle* readHandle = readIt->second->AsFileHandle();
  FileHandle* writeHandle = writeIt->second->AsFileHandle();
  if (!readHandle || !writeHandle)
    return ReportInvalidHandle(
        q, r, w,
        Lit(!readHandle && !writeHandle ? u"The read and write handles are invalid; file handles are required."
            : !readHandle               ? u"The read handle is invalid; a file handle is required."
                                        : u"The write handle is invalid; a file handle is required."));

  const Handler& rh = HandlerAt(r);
  const Handler& wh = HandlerAt(w);
  const bool oneMount = r == w;
  const bool readPasses = (rh.m_mountMode & MM::ReadExist) || HoldsNewFileHandle(rh, readBytes);
  const bool writePasses = (wh.m_mountMode & MM::WriteExist) || HoldsNewFileHandle(wh, writeBytes);
  auto fill = [&](KroLog& log, uint32_t status, SeqPtr<WCHAR> text) {
    log.AddParameters();
    log.AddStatusCode(status);
    AddHandlerGroup(log, r);
    if (!oneMount) AddHandlerGroup(log, w);
    log.AddResultText(text);
  };
  if (!readPasses || !writePasses) {
    const ncwstring text =
        oneMount ? HandlerLacks(DescribeLackedPermissions(true, readPasses, writePasses, true, true))
                 : HandlersLack(readPasses ? SeqPtr<WCHAR>() : Lit(u"read existing permission"),
                                writePasses ? SeqPtr<WCHAR>() : Lit(u"write existing permission"));
    KroLog log(*this, KroLogCodeOfRequest(q) + 200, 8);
    fill(log, kDenied, text.AsSeq());
    return Refuse(q, log, kDenied);
  }

  RefPtrConst<QuantumS> rewritten(
      new QtKroDataCopy(rd.m_providerHandle, m->m_readOffset, m->m_readLength, wd.m_providerHandle, m->m_writeOffset));
  const WCHAR* unusable = CheckDataCopyHandles(*readHandle, *writeHandle);
  if (oneMount && rh.m_dataCopyMode != EmulationMode::Always) {
    uint32_t flags = 0;
    RefPtr<ProcessParam> param;
    if (rh.m_dataCopyMode == EmulationMode::IfUnsupported) {
      param = RefPtr<ProcessParam>(new ProcessParam);
      if (unusable) {
        KroLog log(*this, KroLogCodeOfRequest(q) + 200, 8);
        fill(log, static_cast<uint32_t>(KroStatusCode::InvalidHandle), Lit(unusable));
        flags = FailIfUnsupported(param.GetRef(), Lit(unusable), log.MakeQuantum(q.m_internal));
      } else {
        flags = EmulateIfUnsupported(param.GetRef(), r, rewritten);
      }
    }
    return ForwardRequest(r, request, rewritten, flags, param);
  }
  if (unusable) return ReportInvalidHandle(q, r, w, Lit(unusable));
  StartEmulator(r, w, request, rewritten, 0, nullptr);
}
