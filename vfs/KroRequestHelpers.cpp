/*
 * Turns a request's type and typed content into plain facts other components can check: the
 * handles it names, the paths it names with their kind, and which of those paths it would create.
 * A switch on m_type picks the content class, and KroCast confirms it before a member is read. The
 * order in which ExtractRequestPaths adds paths is the index KroRequestMakesName takes, so the two
 * must change together. Two further functions decide whether a listed name can be shown and how a
 * left-out name is written for the log.
 */
#include "vfs/KroRequestHelpers.h"

#include "fsproto/QtKroBlock.h"
#include "fsproto/QtKroCheckFileHandle.h"
#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroFStat.h"
#include "fsproto/QtKroFStatvfs.h"
#include "fsproto/QtKroFSync.h"
#include "fsproto/QtKroFileCopy.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroNativePath.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroReadLink.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroRmDir.h"
#include "fsproto/QtKroSetStat.h"
#include "fsproto/QtKroSpaceAvail.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroStatvfs.h"
#include "fsproto/QtKroTextSeek.h"
#include "fsproto/QtKroUnblock.h"
#include "fsproto/QtKroWrite.h"
#include "platform/NameMap.h"

namespace {

// Adds nothing when the content is null or of a class other than T, so a request whose type and
// content disagree yields count 0 instead of a bad read.
template <class T>
void AddHandleOf(const QtKroRequest& r, KroRequestHandles& out) {
  if (const T* c = KroCast<T>(r)) out.Add(c->m_handle);
}

// Takes the result of KroCast as it comes, null included; the member is read only after the check.
// A path that is null inside valid content is still added and counts as an entry.
template <class T, class M>
void AddPathOf(const T* c, M T::*member, KroRequestPaths& out) {
  if (c) out.Add(c->*member);
}

}  // namespace

KroRequestHandles ExtractRequestHandles(const QtKroRequest& r) {
  KroRequestHandles out;
  switch (r.m_type) {
    case KroRequestType::Close: AddHandleOf<QtKroClose>(r, out); break;
    case KroRequestType::Read: AddHandleOf<QtKroRead>(r, out); break;
    case KroRequestType::Write: AddHandleOf<QtKroWrite>(r, out); break;
    case KroRequestType::FStat: AddHandleOf<QtKroFStat>(r, out); break;
    case KroRequestType::FSetStat: AddHandleOf<QtKroFSetStat>(r, out); break;
    case KroRequestType::ReadDir: AddHandleOf<QtKroReadDir>(r, out); break;
    case KroRequestType::Block: AddHandleOf<QtKroBlock>(r, out); break;
    case KroRequestType::Unblock: AddHandleOf<QtKroUnblock>(r, out); break;
    case KroRequestType::TextSeek: AddHandleOf<QtKroTextSeek>(r, out); break;
    case KroRequestType::CheckFileHandle: AddHandleOf<QtKroCheckFileHandle>(r, out); break;
    case KroRequestType::FSync: AddHandleOf<QtKroFSync>(r, out); break;
    case KroRequestType::FStatvfs: AddHandleOf<QtKroFStatvfs>(r, out); break;
    case KroRequestType::DataCopy:
      // The read handle must go in first: callers tell the two apart only by position, 0 for
      // reading and 1 for writing.
      if (const QtKroDataCopy* c = KroCast<QtKroDataCopy>(r)) {
        out.Add(c->m_readHandle);
        out.Add(c->m_writeHandle);
      }
      break;
    case KroRequestType::NativePath:
      // The request carries a handle or a path depending on m_mode; in the path modes it yields no
      // handle here and ExtractRequestPaths lists its path instead.
      if (const QtKroNativePath* c = KroCast<QtKroNativePath>(r))
        if (c->m_mode == KroNativePath::FromHandle) out.Add(c->m_handle);
      break;
    default: break;
  }
  return out;
}

// The kind is gathered in a local and stored only at the end, once a path was really added. An
// Open with mismatched content therefore leaves the caller's kind as it was, although its case has
// already chosen File.
KroRequestPaths ExtractRequestPaths(const QtKroRequest& r, KroPathKind& kind) {
  KroRequestPaths out;
  KroPathKind k = KroPathKind::Any;
  switch (r.m_type) {
    case KroRequestType::Open:
      AddPathOf(KroCast<QtKroOpen>(r), &QtKroOpen::m_fileName, out);
      k = KroPathKind::File;
      break;
    case KroRequestType::OpenDir:
      AddPathOf(KroCast<QtKroOpenDir>(r), &QtKroOpenDir::m_path, out);
      k = KroPathKind::Directory;
      break;
    // Cases that set no kind, like this one, keep Any, since the request itself does not tell
    // whether the path is a file or a directory.
    case KroRequestType::SetStat: AddPathOf(KroCast<QtKroSetStat>(r), &QtKroSetStat::m_path, out); break;
    case KroRequestType::Remove:
      AddPathOf(KroCast<QtKroRemove>(r), &QtKroRemove::m_fileName, out);
      k = KroPathKind::File;
      break;
    case KroRequestType::MkDir:
      AddPathOf(KroCast<QtKroMkDir>(r), &QtKroMkDir::m_path, out);
      k = KroPathKind::Directory;
      break;
    case KroRequestType::RmDir:
      AddPathOf(KroCast<QtKroRmDir>(r), &QtKroRmDir::m_path, out);
      k = KroPathKind::Directory;
      break;
    case KroRequestType::RealPath: AddPathOf(KroCast<QtKroRealPath>(r), &QtKroRealPath::m_originalPath, out); break;
    case KroRequestType::Stat: AddPathOf(KroCast<QtKroStat>(r), &QtKroStat::m_path, out); break;
    case KroRequestType::Rename:
      // Old path at index 0, new path at index 1; KroRequestMakesName answers true for index 1 on
      // the strength of this order.
      AddPathOf(KroCast<QtKroRename>(r), &QtKroRename::m_oldPath, out);
      AddPathOf(KroCast<QtKroRename>(r), &QtKroRename::m_newPath, out);
      break;
    case KroRequestType::ReadLink: AddPathOf(KroCast<QtKroReadLink>(r), &QtKroReadLink::m_path, out); break;
    case KroRequestType::Link:
      // The new link comes first here, the reverse of Rename and FileCopy, so index 0 is the name
      // being made.
      AddPathOf(KroCast<QtKroLink>(r), &QtKroLink::m_newLinkPath, out);
      AddPathOf(KroCast<QtKroLink>(r), &QtKroLink::m_existingPath, out);
      break;
    case KroRequestType::CheckFileName:
      AddPathOf(KroCast<QtKroCheckFileName>(r), &QtKroCheckFileName::m_fileName, out);
      k = KroPathKind::File;
      break;
    case KroRequestType::SpaceAvail: AddPathOf(KroCast<QtKroSpaceAvail>(r), &QtKroSpaceAvail::m_path, out); break;
    case KroRequestType::FileCopy:
      AddPathOf(KroCast<QtKroFileCopy>(r), &QtKroFileCopy::m_srcFileName, out);
      AddPathOf(KroCast<QtKroFileCopy>(r), &QtKroFileCopy::m_dstFileName, out);
      k = KroPathKind::File;
      break;
    case KroRequestType::NativePath:
      if (const QtKroNativePath* c = KroCast<QtKroNativePath>(r))
        if (c->m_mode == KroNativePath::FromPath || c->m_mode == KroNativePath::FromPathForKroWin) out.Add(c->m_path);
      break;
    case KroRequestType::Statvfs: AddPathOf(KroCast<QtKroStatvfs>(r), &QtKroStatvfs::m_path, out); break;
    default: break;
  }
  if (out.count != 0) kind = k;
  return out;
}

// The index is a position in the list from ExtractRequestPaths, not checked against its count. A
// new request type that creates a name needs a case here, or it falls to the default and counts as
// a mere lookup.
bool KroRequestMakesName(const QtKroRequest& r, uint32_t index) {
  switch (r.m_type) {
    case KroRequestType::MkDir: return index == 0;
    case KroRequestType::Open: {
      const QtKroOpen* open = KroCast<QtKroOpen>(r);
      if (!open || index != 0) return false;
      // The disposition is one field within m_flags, so it is masked out before comparing. Only
      // the two values that need an existing file count as lookups; every other value is taken as
      // able to create.
      const uint32_t disposition = open->m_flags & KroOpenFlag::AccessDisposition;
      return disposition != KroOpenFlag::OpenExisting && disposition != KroOpenFlag::TruncateExisting;
    }
    case KroRequestType::Rename: return index == 1;
    case KroRequestType::Link: {
      const QtKroLink* link = KroCast<QtKroLink>(r);
      // Index 1 is the existing path: for a hard link it is only looked up, while for a symbolic
      // link it is the text the new link will hold, so it counts as made.
      return index == 0 || (index == 1 && link && link->m_symlink);
    }
    case KroRequestType::FileCopy: return index == 1;
    default: return false;
  }
}

bool KroIsListableName(SeqPtr<WCHAR> name) {
  // Only the exact names "." and ".." are refused here; "..." passes on to the next checks.
  if (name.empty() || name.Equals(u".") || name.Equals(u"..")) return false;
  for (uint64_t i = 0; i < name.size(); ++i)
    if (name[i] == u'/') return false;
  return plat::IsSystemText(std::u16string_view(name.data(), name.size()));
}

basic_ncstring<WCHAR> KroShownName(SeqPtr<WCHAR> name) {
  static const char kHex[] = "0123456789ABCDEF";
  basic_ncstring<WCHAR> shown;
  // Writes a backslash, the kind letter and the hex digits from the highest down: value 0xE9 with
  // 2 digits is shifted by 4, then by 0, giving "E9".
  auto escape = [&](WCHAR kind, uint32_t value, int digits) {
    shown.push_back(u'\\');
    shown.push_back(kind);
    for (int d = digits - 1; d >= 0; --d) shown.push_back(static_cast<WCHAR>(kHex[(value >> (4 * d)) & 0xF]));
  };
  for (uint64_t i = 0; i < name.size();) {
    const WCHAR c = name[i];
    // A nonzero n is the number of units that are copied unchanged as one piece; zero sends the
    // single unit at i to the escapes below. Either way i advances, so the loop ends.
    const uint64_t n = plat::SystemUnitsAt(std::u16string_view(name.data(), name.size()), i);
    if (n != 0) {
      shown.append(SeqPtr<WCHAR>(name.data() + i, n));
      i += n;
      continue;
    }
    if (c == 0 || (c >= 0xDC80 && c <= 0xDCFF))
      escape(u'x', c & 0xFF, 2);
    else
      escape(u'u', c, 4);
    ++i;
  }
  return shown;
}

RefPtr<QtVect<QtKroRequest>> MakeRequestBatch(const RefPtrConst<QtKroRequest>& request) {
  RefPtr<QtVect<QtKroRequest>> batch(new QtVect<QtKroRequest>);
  batch->Add(request);
  return batch;
}
