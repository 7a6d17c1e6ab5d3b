// StrellKroRoot: the two-path requests rename, link and file copy. The root decides
// from the mounts' name lists and permissions whether the request may
// happen, narrows what only the provider can tell (the object's type, an
// existing target) into instructions for the response relay, and forwards
// the request rewritten to the paths inside the mount.
#include "fsproto/QtKroFileCopy.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroRename.h"
#include "vfs/KroLog.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/KroRootTexts.h"
#include "vfs/SettingsTree.h"
#include "vfs/StrellKroRoot.h"

namespace {

using FF = StrellKroRoot::ForwardFlag;
using MM = StrellKroRoot::MountMode;

SeqPtr<WCHAR> View(const RefPtrConst<QtStr>& s) { return s ? s->AsSeq() : SeqPtr<WCHAR>(); }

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

// The outcome of the name lists over the two names of a request.
struct NameTest {
  bool fileA = false, dirA = false, fileB = false, dirB = false;
  bool AnyFile() const { return fileA || fileB; }
  bool AnyDir() const { return dirA || dirB; }
};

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
  ncwstring text(KroOperationText(static_cast<uint32_t>(request.m_type)));
  text.append(u": paths processed.");
  KroLog log(*this, KroLogCodeOfRequest(request) + 904, text.AsSeq(), 0, 11);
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
  NameTest names;
  names.dirA = MatchNameFilter(View(oldPath.m_providerPath), a.m_dirWhitelist.Get(), a.m_dirBlacklist.Get());
  names.fileA = MatchNameFilter(View(oldPath.m_providerPath), a.m_fileWhitelist.Get(), a.m_fileBlacklist.Get());
  names.dirB = MatchNameFilter(View(newPath.m_providerPath), b.m_dirWhitelist.Get(), b.m_dirBlacklist.Get());
  names.fileB = MatchNameFilter(View(newPath.m_providerPath), b.m_fileWhitelist.Get(), b.m_fileBlacklist.Get());
  const WCHAR* where = oneMount ? u"this handler." : nullptr;
  auto whereFor = [&](bool first, bool second) {
    return where ? where : (first && second ? u"theirs handlers." : u"its handler.");
  };
  if (names.AnyFile() && names.AnyDir()) {
    const ncwstring text =
        oneMount ? BlockedText(names.fileA || names.dirA, u"old ", u"and/or ", names.fileB || names.dirB, u"new ",
                               u"file/directory is ", u"files/directories are ", where)
                 : BlockedText(names.fileA, u"old ", u"and ", names.fileB, u"new ", u"file is ", u"files are ",
                               whereFor(names.fileA, names.fileB));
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
    ncwstring text;
    if (oneMount) {
      text.append(u"The handler lacks ");
      text.append(DescribeLackedPermissions(true, aRead, true, aDelete, bNew).AsSeq());
    } else {
      const bool first = !(aRead && aDelete) && a.m_moveMode != 3;
      const bool second = !bNew && b.m_moveMode != 3;
      if (first) {
        text.append(u"The first handler lacks ");
        text.append(DescribeLackedPermissions(true, aRead, true, aDelete, true).AsSeq());
      }
      if (second) {
        text.append(first ? u" while the" : u"The");
        text.append(u" second handler lacks read/write/delete new permission");
      }
    }
    text.append(u".");
    return refuse(kDenied, text.AsSeq(), true);
  }

  // The root of a mount is never renamed, nor replaced by a rename.
  if (IsMountPoint(oldPath) || IsMountPoint(newPath))
    return refuse(kDenied, KroRootTexts::kMountPointRename, true);

  // A rename across mounts, or one the mount always emulates, is carried
  // out by copying at the root. That emulator is not part of this root
  // yet: until it lands such a rename is answered as unsupported.
  if (!oneMount || a.m_renameMode == EmulationMode::Always) return HandleUnsupported(request);

  uint32_t flags = 0;
  RefPtr<ProcessParam> param;
  auto need = [&]() -> ProcessParam& {
    if (!param) param = RefPtr<ProcessParam>(new ProcessParam);
    return *param.Get();
  };

  // New-file bookkeeping. The old entry is held, and dropped after a
  // successful rename. The new path becomes a new file only when the old
  // path was one: renaming an existing object onto a free name must not
  // give it the rights of an object created here.
  RefPtr<NewFile> newEntry;
  if (IsLimited(b.m_mountMode)) {
    newEntry = LookUpNewFile(View(newPath.m_fullPath));
    if (oldEntry) {
      flags |= FF::RegisterNewFile | FF::RespToRoot;
      need().m_newFullPath = newPath.m_fullPath;
    }
  }
  if (oldEntry) {
    ++oldEntry->m_useCount;
    flags |= FF::HoldsNewFiles | FF::RespToRoot;
    need().m_newFileRefs[0] = oldEntry;
  }
  if (newEntry) {
    ++newEntry->m_useCount;
    flags |= FF::HoldsNewFiles | FF::RespToRoot;
    need().m_newFileRefs[1] = newEntry;
  }

  // Blocked for one kind of object only: the provider renames only the
  // other kind, and a mismatch becomes this refusal.
  KroReqPathType required = KroReqPathType::Any;
  if (names.AnyFile() || names.AnyDir()) {
    const bool files = names.AnyFile();
    required = files ? KroReqPathType::Directory : KroReqPathType::File;
    const bool first = files ? names.fileA : names.dirA;
    const bool second = files ? names.fileB : names.dirB;
    const ncwstring text = BlockedText(first, u"old ", u"and ", second, u"new ", files ? u"file is " : u"directory is ",
                                       files ? u"files are " : u"directories are ", whereFor(first, second));
    need().m_mismatchLog = makeLog(kDenied, text.AsSeq(), true);
    flags |= FF::DenyIfTypeMismatch | FF::LogsToRoot | FF::RespToRoot;
  }

  // Overwriting needs write or delete access to what is there: without it
  // the provider renames only onto a free name.
  uint32_t renFlags = content->m_flags;
  if ((renFlags & kOverwrite) && !(b.m_mountMode & (MM::WriteExist | MM::DeleteExist)) && !newEntry) {
    renFlags &= ~kOverwrite;
    flags |= FF::DenyIfExists | FF::LogsToRoot | FF::RespToRoot;
    need().m_existsLog = makeLog(kDenied, u"The handler lacks write existing or delete existing permission.", true);
  }

  RefPtrConst<QuantumS> rewritten(new QtKroRename(oldPath.m_providerPath, newPath.m_providerPath, renFlags, required));
  // IfUnsupported: the provider is asked; its OpUnsupported reaches the
  // client as it is until the emulator can take over.
  ForwardRequest(oldPath.m_handlerIdx, request, rewritten, flags, param);
}

void StrellKroRoot::HandleLink(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& q = request.GetRef();
  const QtKroLink* content = KroCast<QtKroLink>(q);
  if (!content) return HandleUnsupported(request);
  if (RefuseNulPath(q, content->m_newLinkPath.Get()) || RefuseNulPath(q, content->m_existingPath.Get())) return;

  // A relative target is taken relative to the directory of the new link.
  const RoutedPath linkPath = ResolvePath(View(content->m_newLinkPath));
  const SeqPtr<WCHAR> target = View(content->m_existingPath);
  RoutedPath existingPath;
  if (IsAbsolutePath(target)) {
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

  NameTest names;
  names.dirA = MatchNameFilter(View(existingPath.m_providerPath), m.m_dirWhitelist.Get(), m.m_dirBlacklist.Get());
  names.fileA = MatchNameFilter(View(existingPath.m_providerPath), m.m_fileWhitelist.Get(), m.m_fileBlacklist.Get());
  names.dirB = MatchNameFilter(View(linkPath.m_providerPath), m.m_dirWhitelist.Get(), m.m_dirBlacklist.Get());
  names.fileB = MatchNameFilter(View(linkPath.m_providerPath), m.m_fileWhitelist.Get(), m.m_fileBlacklist.Get());
  if (names.AnyFile() && names.AnyDir()) {
    const ncwstring text = BlockedText(names.fileA || names.dirA, u"existing ", u"and/or ", names.fileB || names.dirB,
                                       u"new link ", u"file/directory is ", u"files/directories are ", u"this handler.");
    return refuse(kDenied, text.AsSeq(), true);
  }
  if (!(m.m_mountMode & MM::CreateLink)) return refuse(kDenied, u"The handler lacks create link permission.", true);

  // The link gives access to its target: it needs read access to an
  // existing target, and write access as well for a hard link, which
  // shares the target's content. A target created here needs neither.
  RefPtr<NewFile> targetEntry;
  if (IsLimited(m.m_mountMode)) targetEntry = LookUpNewFile(View(existingPath.m_fullPath));
  const bool read = targetEntry || (m.m_mountMode & MM::ReadExist);
  const bool write = targetEntry || content->m_symlink || (m.m_mountMode & MM::WriteExist);
  if (!read || !write) {
    ncwstring text(u"The handler lacks ");
    text.append(DescribeLackedPermissions(true, read, write, true, true).AsSeq());
    text.append(u".");
    return refuse(kDenied, text.AsSeq(), true);
  }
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

  KroReqPathType required = KroReqPathType::Any;
  if (names.AnyFile() || names.AnyDir()) {
    const bool files = names.AnyFile();
    required = files ? KroReqPathType::Directory : KroReqPathType::File;
    const bool first = files ? names.fileA : names.dirA;
    const bool second = files ? names.fileB : names.dirB;
    const ncwstring text =
        BlockedText(first, u"existing ", u"and ", second, u"new link ", files ? u"file is " : u"directory is ",
                    files ? u"files are " : u"directories are ", u"this handler.");
    if (!param) param = RefPtr<ProcessParam>(new ProcessParam);
    KroLog log(*this, failureCode, 14);
    fill(log, kDenied, text.AsSeq(), true);
    param->m_mismatchLog = log.MakeQuantum(q.m_internal);
    flags |= FF::DenyIfTypeMismatch | FF::LogsToRoot | FF::RespToRoot;
  }

  RefPtrConst<QuantumS> rewritten(
      new QtKroLink(linkPath.m_providerPath, existingPath.m_providerPath, content->m_symlink, required));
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
    const WCHAR* where = oneMount ? u"this handler."
                                  : (fileSource && fileDestination ? u"theirs handlers." : u"its handler.");
    const ncwstring text = BlockedText(fileSource, u"source ", u"and ", fileDestination, u"destination ", u"file is ",
                                       u"files are ", where);
    return refuse(kDenied, text.AsSeq(), 2);
  }

  // The source must be readable; the destination is always a file written
  // through this process.
  RefPtr<NewFile> sourceEntry;
  if (IsLimited(m.m_mountMode)) sourceEntry = LookUpNewFile(View(source.m_fullPath));
  const bool read = sourceEntry || (m.m_mountMode & MM::ReadExist);
  const bool writeNew = n.m_mountMode & MM::ReadWriteDeleteNew;
  if (!read || !writeNew) {
    ncwstring text;
    if (oneMount) {
      text.append(u"The handler lacks ");
      text.append(DescribeLackedPermissions(true, read, true, true, writeNew).AsSeq());
    } else {
      if (!read) text.append(u"The first handler lacks read existing permission");
      if (!writeNew) {
        text.append(!read ? u" while the" : u"The");
        text.append(u" second handler lacks read/write/delete new permission");
      }
    }
    text.append(u".");
    return refuse(kDenied, text.AsSeq(), 2);
  }

  // A copy across mounts, or one the mount always emulates (a local mount
  // copies through the root), is carried out by an emulator at the root.
  // That emulator is not part of this root yet: until it lands such a copy
  // is answered as unsupported.
  if (!oneMount || m.m_fileCopyMode == EmulationMode::Always) return HandleUnsupported(request);

  uint32_t flags = 0;
  RefPtr<ProcessParam> param;
  auto need = [&]() -> ProcessParam& {
    if (!param) param = RefPtr<ProcessParam>(new ProcessParam);
    return *param.Get();
  };
  RefPtr<NewFile> destinationEntry;
  if (IsLimited(n.m_mountMode)) {
    destinationEntry = LookUpNewFile(View(destination.m_fullPath));
    flags |= FF::RegisterNewFile | FF::RespToRoot;
    need().m_newFullPath = destination.m_fullPath;
  }
  if (sourceEntry) {
    ++sourceEntry->m_useCount;
    flags |= FF::HoldsNewFiles | FF::RespToRoot;
    need().m_newFileRefs[0] = sourceEntry;
  }
  if (destinationEntry) {
    ++destinationEntry->m_useCount;
    flags |= FF::HoldsNewFiles | FF::RespToRoot;
    need().m_newFileRefs[1] = destinationEntry;
  }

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
    need().m_copyExistsLog = log.MakeQuantum(q.m_internal);
  }

  RefPtrConst<QuantumS> rewritten(new QtKroFileCopy(source.m_providerPath, destination.m_providerPath, overwrite));
  // IfUnsupported: the provider is asked; its OpUnsupported reaches the
  // client as it is until the emulator can take over.
  ForwardRequest(source.m_handlerIdx, request, rewritten, flags, param);
}
