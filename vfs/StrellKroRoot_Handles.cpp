// StrellKroRoot: opening files and the requests on open file handles.
//
// The open handler is where a mount's permissions, share modes and name
// lists meet the open flags: what a mount may not do is either refused here
// or narrowed (a create becomes an open of an existing file, or the other
// way round) and checked again when the provider answers. The handle
// handlers turn a root handle back into the provider's handle after
// checking that the root knows it as an open file.
#include "fsproto/QtKroBlock.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroFSync.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroTextSeek.h"
#include "fsproto/QtKroUnblock.h"
#include "fsproto/QtKroWrite.h"
#include "vfs/KroLog.h"
#include "vfs/KroRootTexts.h"
#include "vfs/SettingsTree.h"
#include "vfs/StrellKroRoot.h"

namespace {

using namespace KroOpenFlag;

// HandleOpen tests this mask with a plain &, so one matching bit is enough to make an open count
// as reading. Asking just for the attributes of an existing file therefore needs ReadExist.
constexpr uint32_t kReadingAccess = 0x20089;  // Read, ReadNamedAttrs, ReadAttrs, ReadAcl
// Tested the same way: a single bit, such as the one for changing attributes, makes the open a
// writing one even if no file data will be written.
constexpr uint32_t kWritingAccess = 0xC0116;  // Write, Append, WriteNamedAttrs, WriteAttrs, WriteAcl, WriteOwner
// The whole set is cleared in one go before a mount's share mode is put in its place, so no block
// bit sent by the client is left mixed with the mount's.
constexpr uint32_t kBlockFlags = BlockRead | BlockWrite | BlockDelete | BlockAdvisory;

constexpr const WCHAR* kBadDispositionText = u"The access disposition part of the flags is invalid.";
constexpr const WCHAR* kLacksNewText = u"The handler lacks read/write/delete new permission.";
constexpr const WCHAR* kFileHandleRequiredText = u"The handle is invalid; a file handle is required.";
constexpr const WCHAR* kTextModeRequiredText = u"The handle is invalid; a text-mode file handle is requred.";

// A null string gives an empty sequence, which lets optional strings go to the log and the name
// filter without a check at each call.
SeqPtr<WCHAR> View(const RefPtrConst<QtStr>& s) { return s ? s->AsSeq() : SeqPtr<WCHAR>(); }
SeqPtr<WCHAR> Lit(const WCHAR* p) { return SeqPtr<WCHAR>(p, WideStrLen(p)); }

}  // namespace

// --- open --------------------------------------------------------------------------------

void StrellKroRoot::HandleOpen(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  const QtKroOpen* open = KroCast<QtKroOpen>(r);
  // An open without a file name is refused here as well, because the lines below dereference the
  // name unchecked.
  if (!open || !open->m_fileName) {
    ReportInvalidParameter(r);
    return;
  }
  const uint32_t access = open->m_desiredAccess;
  // Access stays as the client sent it, while the flags are a working copy that the append and
  // share mode steps below rewrite.
  uint32_t flags = open->m_flags;
  const RoutedPath routed = ResolvePath(open->m_fileName->AsSeq());
  LogPathProcessed(r, open->m_fileName->AsSeq(), routed);

  // Logs and answers a refused open; the caller must return right after it. The flags are captured
  // by reference, so the log shows them as they stand at the moment of the call. The handler group
  // is left out when no mount was found, since there is no handler to describe.
  auto fail = [&](uint32_t status, const WCHAR* text, bool withHandler) {
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::OpenFailure), 12);
    log.AddParameters();
    log.AddPath(View(routed.m_fullPath));
    log.AddOpenFlags(flags);
    log.AddDesiredAccess(access);
    log.AddStatusCode(status);
    if (withHandler) AddHandlerGroup(log, routed.m_handlerIdx);
    log.AddResultText(Lit(text));
    SendLog(r, log);
    SendStatus(r, status);
  };

  if (!routed.Found()) {
    fail(static_cast<uint32_t>(KroStatusCode::NoSuchPath), KroRootTexts::kNoHandler, false);
    return;
  }
  // The index may be used only after the Found() check above.
  const Handler& h = HandlerAt(routed.m_handlerIdx);
  const uint32_t mode = h.m_mountMode;

  // Access that may append but not write gets the Append flag unless one of the two append flags
  // is already there. This has to come before m_appendMode is worked out from the flags further
  // down.
  if ((access & KroAccessFlag::Append) && !(access & KroAccessFlag::Write) && !(flags & (Append | AppendAtomic)))
    flags |= Append;

  // The mount's share mode takes over when the mount forces it or the client asks for the default.
  // Bits 1, 2 and 4 allow others to read, write and delete, and each missing bit becomes a block:
  // a share mode of 1 gives BlockWrite and BlockDelete. Write or Append access picks the upload
  // mode, anything else the download mode.
  if (h.m_forceShareMode || (flags & BlockDefault)) {
    const uint8_t share =
        (access & (KroAccessFlag::Write | KroAccessFlag::Append)) ? h.m_uploadShareMode : h.m_downloadShareMode;
    flags &= ~(BlockDefault | kBlockFlags);
    if (!(share & 1)) flags |= BlockRead;
    if (!(share & 2)) flags |= BlockWrite;
    if (!(share & 4)) flags |= BlockDelete;
    // Blocks that come from a default are marked advisory; forced ones are not. BlockAdvisory was
    // cleared with the rest above, so a client cannot turn a forced block into an advisory one by
    // sending the bit.
    if (!h.m_forceShareMode) flags |= BlockAdvisory;
  }

  const uint32_t disposition = flags & AccessDisposition;
  // The narrowing below compares against the single disposition values, so a value beyond the last
  // of them has to be turned away first.
  if (disposition > TruncateExisting) {
    fail(static_cast<uint32_t>(KroStatusCode::InvalidParameter), kBadDispositionText, true);
    return;
  }
  // A match means the name is blocked. The lists are applied before the permissions, so they hold
  // even on a mount that grants everything.
  if (MatchNameFilter(View(routed.m_providerPath), h.m_fileWhitelist.Get(), h.m_fileBlacklist.Get())) {
    fail(static_cast<uint32_t>(KroStatusCode::PermissionDenied), KroRootTexts::kFileBlocked, true);
    return;
  }

  // Narrowing changes d alone. The flags keep the disposition the client asked for, and a refusal
  // is logged with that one.
  uint32_t d = disposition;
  const WCHAR* denied = nullptr;  // the text reported when the narrowed open fails
  RefPtr<NewFile> newFile;
  // AllExisting has to be compared as a whole mask: a mount with just some of its bits does not
  // qualify.
  const bool allExisting = (mode & MountMode::AllExisting) == MountMode::AllExisting;
  const bool rwdNew = (mode & MountMode::ReadWriteDeleteNew) != 0;
  // A mount with every permission on both existing and new files has nothing to narrow and skips
  // the block.
  if (!(allExisting && rwdNew)) {
    const WCHAR* refuse = nullptr;
    if (rwdNew) {
      // A file found among the new files skips all checks for existing files below, so a client
      // can reopen what was created through such a mount.
      newFile = LookUpNewFile(View(routed.m_fullPath));
    }
    if (!newFile) {
      // Without the permission for new files nothing may be created. The checks after this one see
      // the narrowed value: on a mount with just ReadExist, CreateTruncate becomes
      // TruncateExisting here and is then refused for lack of WriteExist.
      if (!rwdNew) {
        if (d == CreateNew)
          refuse = kLacksNewText;
        else if (d == CreateTruncate || d == OpenOrCreate) {
          d = d == CreateTruncate ? TruncateExisting : OpenExisting;
          denied = kLacksNewText;
        }
      }
      // Deleting on close must not reach an existing file on this mount, so an open that could hit
      // one is refused or becomes CreateNew. Once d is CreateNew, the two checks below leave it
      // alone and the text set here stays.
      if (!refuse && !(mode & MountMode::DeleteExist) && (flags & DeleteOnClose)) {
        if (d == OpenExisting || d == TruncateExisting)
          refuse = KroRootTexts::kLacksDeleteExist;
        else if (d == CreateTruncate || d == OpenOrCreate) {
          d = CreateNew;
          denied = KroRootTexts::kLacksDeleteExist;
        }
      }
      if (!refuse && !(mode & MountMode::ReadExist) && (access & kReadingAccess)) {
        if (d == OpenExisting || d == TruncateExisting)
          refuse = KroRootTexts::kLacksReadExist;
        else if (d == CreateTruncate || d == OpenOrCreate) {
          d = CreateNew;
          denied = KroRootTexts::kLacksReadExist;
        }
      }
      // Truncating changes the file by itself, so both truncating dispositions need WriteExist
      // whatever access was asked for. The other dispositions need it only when a writing access
      // bit is set.
      if (!refuse && !(mode & MountMode::WriteExist)) {
        if (d == TruncateExisting)
          refuse = KroRootTexts::kLacksWriteExist;
        else if (d == CreateTruncate) {
          d = CreateNew;
          denied = KroRootTexts::kLacksWriteExist;
        } else if (access & kWritingAccess) {
          if (d == OpenExisting)
            refuse = KroRootTexts::kLacksWriteExist;
          else if (d == OpenOrCreate) {
            d = CreateNew;
            denied = KroRootTexts::kLacksWriteExist;
          }
        }
      }
    }
    if (refuse) {
      fail(static_cast<uint32_t>(KroStatusCode::PermissionDenied), refuse, true);
      return;
    }
  }

  RefPtr<ProcessParam> p(new ProcessParam);
  p->m_textMode = (flags & TextMode) != 0;
  p->m_appendMode = (flags & (Append | AppendAtomic)) != 0;
  uint32_t fwd = ForwardFlag::RespToRoot | ForwardFlag::WrapHandle | ForwardFlag::TrackFileHandle;
  // These are the same mounts for which the new files are looked up above; the full path goes
  // along because that lookup is made by full path.
  if (rwdNew && !allExisting) {
    fwd |= ForwardFlag::RegisterNewFile;
    p->m_newFullPath = routed.m_fullPath;
  }
  // The count is raised before the request leaves, so the file counts as in use while the
  // provider's answer is pending. The flag and the reference must be set together.
  if (newFile) {
    ++newFile->m_useCount;
    fwd |= ForwardFlag::HoldsNewFiles;
    p->m_newFileRefs[0] = newFile;
  }
  // The narrowed disposition tells which failure is really a missing permission. CreateNew fails
  // when the file exists, the other two when it is missing: OpenOrCreate turned into OpenExisting
  // on a missing file is reported as lacking the permission for new files.
  if (denied) {
    fwd |= ForwardFlag::LogsToRoot | (d == CreateNew ? ForwardFlag::DenyOpenIfExists : ForwardFlag::DenyOpenIfMissing);
    p->m_deniedText = RefPtrConst<QtStr>(new QtStr(Lit(denied)));
  }
  // The provider gets its own path and the narrowed disposition, which is put in after the old
  // bits are cleared; combining both values would give a different disposition.
  RefPtrConst<QuantumS> content(
      new QtKroOpen(routed.ProviderPath(), access, (flags & ~AccessDisposition) | d, open->m_attrs));
  ForwardRequest(routed.m_handlerIdx, request, content, fwd, p);
}

// --- the handle requests -----------------------------------------------------------------------

RefPtr<StrellKroRoot::Handle> StrellKroRoot::LookUpFileHandle(const QtKroRequest& r, const QtBytes* rootHandle,
                                                             DecodedHandle& decoded, bool fileOnly) {
  const SeqPtr<unsigned char> bytes = rootHandle ? rootHandle->GetData() : SeqPtr<unsigned char>();
  decoded = SplitRootHandle(bytes);
  // The index comes out of bytes sent by the client, so it is checked against the table before
  // anything uses it. The report names no handler, as none is known yet.
  if (decoded.m_handlerIdx >= m_handlers.size() || !decoded.m_providerHandle) {
    ReportInvalidHandle(r, SeqPtr<WCHAR>());
    return nullptr;
  }
  // Bytes that decode well are not enough: the whole root handle must also be a key in the table
  // of open handles.
  auto it = m_openHandles.find(KeyOf(bytes));
  if (it == m_openHandles.end()) {
    ReportInvalidHandle(r, decoded.m_handlerIdx, kNoHandler, SeqPtr<WCHAR>());
    return nullptr;
  }
  // Files and directories share the table, so a directory handle gets this far and is turned away
  // here when a file is required.
  if (fileOnly && !it->second->AsFileHandle()) {
    ReportInvalidHandle(r, decoded.m_handlerIdx, kNoHandler, Lit(kFileHandleRequiredText));
    return nullptr;
  }
  return it->second;
}

void StrellKroRoot::ReportInvalidParameter(const QtKroRequest& r) {
  // A request whose content does not match its type never comes from the
  // front end's decoder; it is refused like a bad handle would be.
  const uint32_t code = static_cast<uint32_t>(KroStatusCode::BadMessage);
  // The log code is computed from the request's type, which lets one method serve all the handlers
  // that call it.
  KroLog log(*this, KroLogCodeOfRequest(r) + 200, 4);
  log.AddParameters();
  log.AddStatusCode(code);
  log.AddResult(code);
  SendLog(r, log);
  SendStatus(r, code);
}


void StrellKroRoot::HandleRead(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRead* m = KroCast<QtKroRead>(request.GetRef());
  if (!m) return ReportInvalidParameter(request.GetRef());
  // The callback captures m by reference. That holds because ForwardFileHandleRequest calls it
  // before returning, while the request is still alive.
  ForwardFileHandleRequest(request, m->m_handle.Get(), MountMode::ReadExist,
                           [&](const RefPtrConst<QtBytes>& ph) { return new QtKroRead(ph, m->m_offset, m->m_length); });
}

void StrellKroRoot::HandleWrite(const RefPtrConst<QtKroRequest>& request) {
  const QtKroWrite* m = KroCast<QtKroWrite>(request.GetRef());
  if (!m) return ReportInvalidParameter(request.GetRef());
  ForwardFileHandleRequest(request, m->m_handle.Get(), MountMode::WriteExist,
                           [&](const RefPtrConst<QtBytes>& ph) { return new QtKroWrite(ph, m->m_offset, m->m_data); });
}

void StrellKroRoot::HandleBlock(const RefPtrConst<QtKroRequest>& request) {
  const QtKroBlock* m = KroCast<QtKroBlock>(request.GetRef());
  if (!m) return ReportInvalidParameter(request.GetRef());
  // Zero means no mount permission is asked for; a known file handle is enough to set or remove a
  // block.
  ForwardFileHandleRequest(request, m->m_handle.Get(), 0, [&](const RefPtrConst<QtBytes>& ph) {
    return new QtKroBlock(ph, m->m_offset, m->m_length, m->m_flags);
  });
}

void StrellKroRoot::HandleUnblock(const RefPtrConst<QtKroRequest>& request) {
  const QtKroUnblock* m = KroCast<QtKroUnblock>(request.GetRef());
  if (!m) return ReportInvalidParameter(request.GetRef());
  ForwardFileHandleRequest(request, m->m_handle.Get(), 0, [&](const RefPtrConst<QtBytes>& ph) {
    return new QtKroUnblock(ph, m->m_offset, m->m_length);
  });
}

void StrellKroRoot::HandleTextSeek(const RefPtrConst<QtKroRequest>& request) {
  const QtKroTextSeek* m = KroCast<QtKroTextSeek>(request.GetRef());
  if (!m) return ReportInvalidParameter(request.GetRef());
  ForwardFileHandleRequest(request, m->m_handle.Get(), kNeedsTextMode, [&](const RefPtrConst<QtBytes>& ph) {
    return new QtKroTextSeek(ph, m->m_lineNumber);
  });
}

void StrellKroRoot::HandleFSync(const RefPtrConst<QtKroRequest>& request) {
  const QtKroFSync* m = KroCast<QtKroFSync>(request.GetRef());
  if (!m) return ReportInvalidParameter(request.GetRef());
  // A flush writes: any handle may ask for one, but only where the mount
  // lets existing files change (a new file's handle aside), as writes.
  ForwardFileHandleRequest(request, m->m_handle.Get(), MountMode::WriteExist,
                           [&](const RefPtrConst<QtBytes>& ph) { return new QtKroFSync(ph); });
}

void StrellKroRoot::ForwardFileHandleRequest(const RefPtrConst<QtKroRequest>& request, const QtBytes* rootHandle,
                                             uint32_t needs, const std::function<QuantumS*(const RefPtrConst<QtBytes>&)>& make) {
  const QtKroRequest& r = request.GetRef();
  DecodedHandle decoded;
  // After this call the handle is known, it is a file, and the index is in range. On null the
  // error has already been answered.
  RefPtr<Handle> handle = LookUpFileHandle(r, rootHandle, decoded, true);
  if (!handle) return;
  const Handler& h = HandlerAt(decoded.m_handlerIdx);
  // kNeedsTextMode is a marker and not a mount permission, so it must be compared before the mask
  // test below.
  if (needs == kNeedsTextMode) {
    if (!handle->AsFileHandle()->m_textMode) {
      ReportInvalidHandle(r, decoded.m_handlerIdx, kNoHandler, Lit(kTextModeRequiredText));
      return;
    }
  } else if (needs != 0 && !(h.m_mountMode & needs)) {
    // A handle to a new file may be used without the permission for existing files. On a mount
    // with just ReadWriteDeleteNew, a read passes if the handle is among the new file handles and
    // is refused otherwise.
    const bool newFileHandle = (h.m_mountMode & MountMode::ReadWriteDeleteNew) &&
                               m_newFileHandles.count(KeyOf(rootHandle->GetData())) != 0;
    if (!newFileHandle) {
      const uint32_t status = static_cast<uint32_t>(KroStatusCode::PermissionDenied);
      KroLog log(*this, KroLogCodeOfRequest(r) + 200, 8);
      log.AddParameters();
      log.AddStatusCode(status);
      AddHandlerGroup(log, decoded.m_handlerIdx);
      // Two texts are told apart here; another permission passed as needs would be reported as
      // missing WriteExist.
      log.AddResultText(Lit(needs == MountMode::ReadExist ? KroRootTexts::kLacksReadExist : KroRootTexts::kLacksWriteExist));
      SendLog(r, log);
      SendStatus(r, status);
      return;
    }
  }
  ForwardRequest(decoded.m_handlerIdx, request, RefPtrConst<QuantumS>(make(decoded.m_providerHandle)), 0, nullptr);
}

// --- close ----------------------------------------------------------------------------------

void StrellKroRoot::HandleClose(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  const QtKroClose* m = KroCast<QtKroClose>(r);
  if (!m) return ReportInvalidParameter(r);
  const SeqPtr<unsigned char> bytes = m->m_handle ? m->m_handle->GetData() : SeqPtr<unsigned char>();
  DecodedHandle decoded = SplitRootHandle(bytes);
  if (decoded.m_handlerIdx >= m_handlers.size() || !decoded.m_providerHandle) {
    // Bytes that lead to no provider handle may still name an empty directory that the root serves
    // itself.
    EmptyDirectory* dir = FindRootOwnedHandle(bytes);
    if (!dir) {
      ReportInvalidHandle(r, SeqPtr<WCHAR>());
      return;
    }
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::CloseSuccess), 4);
    log.AddParameters();
    log.AddPath(View(dir->m_path));
    log.AddStr(u"type", u"EmptyDirectory", 0);
    // The table is keyed by the handle without the root's prefix, so the prefix is cut off before
    // the erase. The path is read beforehand, because the erase may free the directory object.
    const uint64_t n = m_rootHandlePrefix.size();
    m_rootHandles.erase(ByteKey(bytes.data() + n, bytes.size() - n));
    SendLog(r, log);
    SendStatus(r, static_cast<uint32_t>(KroStatusCode::Ok));
    return;
  }
  auto it = m_openHandles.find(KeyOf(bytes));
  if (it == m_openHandles.end()) {
    ReportInvalidHandle(r, decoded.m_handlerIdx, kNoHandler, SeqPtr<WCHAR>());
    return;
  }
  const Handler& h = HandlerAt(decoded.m_handlerIdx);
  RefPtr<ProcessParam> p(new ProcessParam);
  // The entry stays in the table for now; the relay step gets the handle object through the
  // parameter.
  p->m_openHandle = it->second;
  uint32_t fwd = ForwardFlag::RespToRoot | ForwardFlag::CloseHandle;
  const uint32_t mode = h.m_mountMode;
  // The same condition under which HandleOpen registers new files. The extra use keeps the file's
  // count up while the close is on its way.
  if ((mode & MountMode::ReadWriteDeleteNew) && (mode & MountMode::AllExisting) != MountMode::AllExisting) {
    auto nf = m_newFileHandles.find(KeyOf(bytes));
    if (nf != m_newFileHandles.end() && nf->second->m_newFile) {
      ++nf->second->m_newFile->m_useCount;
      p->m_newFileRefs[0] = nf->second->m_newFile;
      fwd |= ForwardFlag::HoldsNewFiles;
    }
  }
  ForwardRequest(decoded.m_handlerIdx, request, RefPtrConst<QuantumS>(new QtKroClose(decoded.m_providerHandle)), fwd,
                 p);
}
