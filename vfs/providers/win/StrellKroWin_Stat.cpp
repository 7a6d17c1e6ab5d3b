// Stat and FStat, and the attribute builders every reply with attributes
// uses.
#include <cstring>

#include "base/FileQueries.h"
#include "base/Guards.h"
#include "fsproto/QtKroAce.h"
#include "fsproto/QtKroAcl.h"
#include "fsproto/QtKroFStat.h"
#include "fsproto/QtKroStat.h"
#include "platform/AccountIds.h"
#include "platform/DiskFile.h"
#include "platform/DirQuery.h"
#include "platform/FileQuery.h"
#include "platform/FileSecurity.h"
#include "platform/LastError.h"
#include "link/KroLogEvents.h"
#include "platform/LocalMem.h"
#include "vfs/KroLog.h"
#include "vfs/KroLogPort.h"
#include "vfs/providers/win/StrellKroWin.h"
#include "vfs/providers/win/StrellKroWinNames.h"

using krowin::St;
using krowin::W;

namespace {


// A Windows time into seconds and nanoseconds since 1970; false for times
// before 1970 (and 0, a time the volume does not keep).
bool ToUnix(uint64_t ticks, uint64_t& seconds, uint32_t& ns) {
  // Ticks are 100 ns units counted from 1601, and 11644473600 is the number of seconds from there
  // to 1970. For example, 116444736015000000 ticks give whole = 11644473601, so seconds = 1, and
  // the remainder 5000000 * 100 gives ns = 500000000.
  const uint64_t whole = ticks / 10000000ull;
  if (whole < 11644473600ull) return false;
  seconds = whole - 11644473600ull;
  ns = static_cast<uint32_t>((ticks % 10000000ull) * 100);
  return true;
}

enum Which { kAccess, kCreate, kModify, kChange };

// Writes one time with its nanoseconds and marks it valid.
void SetTime(QtKroAttrs& a, Which which, uint64_t ticks) {
  uint64_t s;
  uint32_t ns;
  // A time that cannot be expressed leaves both the field and its valid flag as they were.
  // AttrsFromFileInfo relies on this when it sets the same time twice.
  if (!ToUnix(ticks, s, ns)) return;
  switch (which) {
    case kAccess: a.m_accessTime = s; a.m_accessTimeNs = ns; a.m_validAttrFlags |= KroAttrFlag::AccessTime; break;
    case kCreate: a.m_createTime = s; a.m_createTimeNs = ns; a.m_validAttrFlags |= KroAttrFlag::CreateTime; break;
    case kModify: a.m_modifyTime = s; a.m_modifyTimeNs = ns; a.m_validAttrFlags |= KroAttrFlag::ModifyTime; break;
    case kChange: a.m_cTime = s; a.m_cTimeNs = ns; a.m_validAttrFlags |= KroAttrFlag::CTime; break;
  }
  a.m_validAttrFlags |= KroAttrFlag::Subseconds;
}

// Translates the Windows attribute word into protocol bits, replacing whatever bits were there
// before.
void SetBits(QtKroAttrs& a, uint32_t w) {
  // Names are case-sensitive on this system: the case-insensitive bit stays
  // clear (and valid), so a client never folds two names into one.
  uint32_t b = 0;
  if (w & FILE_ATTRIBUTE_READONLY) b |= KroAttrBit::ReadOnly;
  if (w & FILE_ATTRIBUTE_SYSTEM) b |= KroAttrBit::System;
  if (w & FILE_ATTRIBUTE_HIDDEN) b |= KroAttrBit::Hidden;
  if (w & FILE_ATTRIBUTE_ARCHIVE) b |= KroAttrBit::Archive;
  if (w & FILE_ATTRIBUTE_ENCRYPTED) b |= KroAttrBit::Encrypted;
  if (w & FILE_ATTRIBUTE_COMPRESSED) b |= KroAttrBit::Compressed;
  if (w & FILE_ATTRIBUTE_SPARSE_FILE) b |= KroAttrBit::Sparse;
  a.m_attrBits = b;
  // Declares the clear bits valid too, so a client reads a clear bit as a definite no and not as
  // unknown.
  a.m_attrBitsValid = 0xFF;
  a.m_validAttrFlags |= KroAttrFlag::Bits;
}

// The cast has to come before the shift: dwHighDateTime is 32 bits wide, and shifting it by 32 at
// that width is undefined.
uint64_t Ticks(const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// The strict UTF-8 decoder of the text hint: the well-formed sequences of
// the Unicode standard's table 3-7.
struct Utf8 {
  int need = 0;       // continuation bytes still expected
  uint8_t lo = 0x80;  // bounds of the next continuation byte
  uint8_t hi = 0xBF;
  // -1 rejected, 1 completed a character, 0 went on.
  int Feed(uint8_t c) {
    if (need == 0) {
      // Lead bytes start at C2 because C0 and C1 could only begin overlong forms of ASCII. A stray
      // continuation byte (80 to BF) matches no case here and is rejected below.
      if (c >= 0xC2 && c <= 0xDF) { need = 1; lo = 0x80; hi = 0xBF; return 0; }
      // The raised lower bound refuses overlong forms: E0 80 80 would encode a value that fits in
      // fewer bytes.
      if (c == 0xE0) { need = 2; lo = 0xA0; hi = 0xBF; return 0; }
      if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) { need = 2; lo = 0x80; hi = 0xBF; return 0; }
      // The lowered upper bound keeps out the surrogates U+D800 to U+DFFF, which would start at ED
      // A0.
      if (c == 0xED) { need = 2; lo = 0x80; hi = 0x9F; return 0; }
      // As with E0, a second byte below 90 would be an overlong form.
      if (c == 0xF0) { need = 3; lo = 0x90; hi = 0xBF; return 0; }
      if (c >= 0xF1 && c <= 0xF3) { need = 3; lo = 0x80; hi = 0xBF; return 0; }
      // F4 8F BF BF is U+10FFFF, the last code point, so a second byte above 8F is refused.
      if (c == 0xF4) { need = 3; lo = 0x80; hi = 0x8F; return 0; }
      return -1;
    }
    // The decoder does not resynchronise after a rejection; the caller has to stop feeding it.
    if (c < lo || c > hi) return -1;
    // Only the byte right after the lead has a narrowed range, so the bounds widen again here. E2
    // 82 AC runs need = 2, 1, 0 and returns 0, 0, 1.
    lo = 0x80;
    hi = 0xBF;
    return --need == 0 ? 1 : 0;
  }
};

// A symbolic link's mode is the link's own (a link's permission bits are
// always 0777 here), never a default for files.
void SetLinkMode(QtKroAttrs& a) {
  // The type must be set before this is called. AttrsOfStatus later overwrites this mode through
  // AddPosixStatus, so it lasts only for callers that add no status of their own.
  if (a.m_type != KroType::Symlink) return;
  a.m_permissions = 0120777;
  a.m_validAttrFlags |= KroAttrFlag::Permissions;
}

}  // namespace

// Builds the attributes the two Windows records can give, without owner, group or ACL. Type and
// bits come from info.dwFileAttributes, not from basic, so a caller with a better attribute word
// must put it into info first.
RefPtr<QtKroAttrs> StrellKroWin::AttrsFromFileInfo(const BY_HANDLE_FILE_INFORMATION& info, const FILE_BASIC_INFO& basic,
                                                   bool isSymlink) {
  RefPtr<QtKroAttrs> a(new QtKroAttrs);
  // The link test comes first because a link to a folder carries the directory attribute as well.
  a->m_type = isSymlink ? KroType::Symlink
                        : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? KroType::Directory : KroType::Regular;
  SetLinkMode(a.GetRef());
  a->m_size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  a->m_validAttrFlags |= KroAttrFlag::Size;
  SetTime(a.GetRef(), kAccess, Ticks(info.ftLastAccessTime));
  SetTime(a.GetRef(), kCreate, Ticks(info.ftCreationTime));
  SetTime(a.GetRef(), kModify, Ticks(info.ftLastWriteTime));
  SetBits(a.GetRef(), info.dwFileAttributes);
  a->m_linkCount = info.nNumberOfLinks;
  a->m_validAttrFlags |= KroAttrFlag::LinkCount;
  // The same three times again from the second record. They replace the values above where usable;
  // where basic holds 0, SetTime does nothing and the time from info stands.
  SetTime(a.GetRef(), kAccess, static_cast<uint64_t>(basic.LastAccessTime.QuadPart));
  SetTime(a.GetRef(), kCreate, static_cast<uint64_t>(basic.CreationTime.QuadPart));
  SetTime(a.GetRef(), kModify, static_cast<uint64_t>(basic.LastWriteTime.QuadPart));
  // The change time exists only in basic, so it has no earlier value to fall back on.
  SetTime(a.GetRef(), kChange, static_cast<uint64_t>(basic.ChangeTime.QuadPart));
  return a;
}

// Joins the separately read records into one set of attributes. StatOfPath, StatOfHandle and
// HandleStat all end up here, so the same file gets the same answer by path or by handle.
RefPtr<QtKroAttrs> StrellKroWin::AttrsOfStatus(const BY_HANDLE_FILE_INFORMATION& info, const FILE_BASIC_INFO& basic,
                                               const FILE_ATTRIBUTE_TAG_INFO& tag, const plat::PosixStatus& posix,
                                               bool driveRoot, bool withOwner) const {
  DWORD word = basic.FileAttributes;
  bool symlink = false;
  if (word & FILE_ATTRIBUTE_REPARSE_POINT) {
    // For a reparse point the attributes are taken from the record that also holds the tag, so the
    // two belong together. Only the symlink tag makes a link; a junction, for instance, stays a
    // directory.
    word = tag.FileAttributes;
    symlink = (word & FILE_ATTRIBUTE_REPARSE_POINT) && tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
  }
  // info is const, so the chosen attribute word goes into a copy, from which AttrsFromFileInfo
  // derives both type and bits.
  BY_HANDLE_FILE_INFORMATION withWord = info;
  withWord.dwFileAttributes = word;
  RefPtr<QtKroAttrs> a = AttrsFromFileInfo(withWord, basic, symlink);
  // Windows marks the root folder of a drive as system and hidden, which could make a client hide
  // the whole drive. The bits remain valid, so they read as definitely clear.
  if (driveRoot) a->m_attrBits &= ~(KroAttrBit::System | KroAttrBit::Hidden);
  // Must follow AttrsFromFileInfo, since the mode from the status replaces the one SetLinkMode
  // gave a link.
  AddPosixStatus(a.GetRef(), posix.mode, posix.uid, posix.gid, withOwner);
  return a;
}

void StrellKroWin::AddPosixStatus(QtKroAttrs& a, uint32_t mode, uint32_t uid, uint32_t gid, bool withOwner) const {
  a.m_permissions = mode;
  a.m_validAttrFlags |= KroAttrFlag::Permissions;
  // The mode is reported even without owner and group; only the name lookups are skipped.
  if (!withOwner || m_ownerGroup == OwnerGroupMode::Disable) return;
  // A listing names the same owner and group entry after entry: the names
  // of the last ids are kept and shared (the texts never change), as the
  // system's answers are kept below.
  auto name = [](NameOfId& last, uint32_t id, std::u16string (*lookUp)(uint32_t)) {
    // The text is tested first because before the first lookup the stored id means nothing, yet
    // could equal the one asked for. Uids 1000, 1000, 1001 cost two lookups; alternating ids cost
    // one each time.
    if (!last.text || last.id != id) {
      const std::u16string s = lookUp(id);
      last.text = RefPtrConst<QtStr>(new QtStr(W(s.data(), s.size())));
      last.id = id;
    }
    return last.text;
  };
  a.m_owner = name(m_lastOwner, uid, plat::UserNameOfId);
  a.m_group = name(m_lastGroup, gid, plat::GroupNameOfId);
  a.m_validAttrFlags |= KroAttrFlag::OwnerGroup;
}

// Turns a failed call into a WinApiError, so callers need not test a result.
void StrellKroWin::GetFileInformationByHandleT(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
  if (!GetFileInformationByHandle(h, &info)) throw WinApiError(u"GetFileInformationByHandle()", GetLastError());
}

// Classifies data by its bytes: 2 for a control byte that text does not use, otherwise 0, 1 or 3
// depending on line ends, UTF-8 validity and the share of bytes from 0x80 up. Empty data gives 1;
// HandleStat does not pass any.
uint8_t StrellKroWin::TextHintOfData(SeqPtr<unsigned char> data) {
  uint64_t high = 0, chars = 0, lf = 0, crlf = 0, lonecr = 0;
  bool invalid = false;
  Utf8 dec;
  const uint64_t n = data.size();
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t c = data[i];
    if (c >= 0x80) {
      ++high;
      // After the first malformed sequence decoding stops for good, but high goes on counting
      // because the ratio below needs it.
      if (!invalid) {
        const int r = dec.Feed(c);
        if (r < 0) invalid = true;
        else if (r > 0) ++chars;
      }
      continue;
    }
    // An ASCII byte in the middle of a multi-byte character breaks that character. A sequence cut
    // off by the end of the data is not counted as broken, since the data may be just the start of
    // a file.
    if (!invalid && dec.need) invalid = true;
    // NUL, vertical tab and DEL are among the bytes not allowed. ASCII text stored as UTF-16
    // therefore returns 2 at its first zero byte.
    const bool allowed = c == 7 || c == 8 || c == 9 || c == 10 || c == 12 || c == 13 || c == 27 || (c >= 32 && c <= 126);
    if (!allowed) return 2;
    if (c == 10) {
      ++lf;
    } else if (c == 13) {
      // The bound is tested before the next byte is read, so a CR at the very end counts as a lone
      // one. A pair is consumed whole, which keeps its LF out of lf.
      if (i + 1 < n && data[i + 1] == 10) {
        ++crlf;
        ++i;
      } else {
        ++lonecr;
      }
    }
  }
  // True only if there is at least one line end and all of them are CR LF. "a\r\nb" qualifies;
  // "a\nb" and a text without line ends do not.
  const bool crlfOnly = crlf > 0 && lonecr == 0 && lf == 0;
  // Reached when the high bytes do not make up UTF-8 text. With n = 100, 25 high bytes give 2500 /
  // 125 = 20 and return 1; 50 give 5000 / 150 = 33 and return 1 only with pure CR LF ends; 70 give
  // 7000 / 170 = 41 and return 3.
  if ((invalid || chars == 0) && high != 0) {
    const uint64_t ratio = 100 * high / (n + high);
    if (ratio > 40) return 3;
    if (ratio <= 20) return 1;
    return crlfOnly ? 1 : 3;
  }
  return crlfOnly ? 0 : 1;
}

namespace {

// What a STAT reads of a file, and the handle it read it through: none
// when it was read by name beneath the mount's root.
struct Looked {
  // Set only when LookAtPath opened the file itself. A handle lent by a caller goes into h alone,
  // so it is not closed with this struct.
  AutoHandle owned;
  HANDLE h = nullptr;
  // The access h was opened with; HandleStat uses it to decide whether the text hint needs a
  // second handle.
  DWORD granted = 0;
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  // Zeroed because LookAtHandle fills it only for a reparse point, while AttrsOfStatus receives it
  // in every case.
  FILE_ATTRIBUTE_TAG_INFO tag{};
  plat::PosixStatus posix;
};

// Reads the records of the file open on l.h (the reparse tag only for a
// reparse point).
void LookAtHandle(Looked& l) {
  if (!plat::QueryFileInformation(l.h, &l.info, &l.basic, &l.posix))
    throw WinApiError(u"GetFileInformationByHandle()", GetLastError());
  if (l.basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) GetFileAttributeTagInfo(l.h, l.tag);
}

// Reads the records of the file a long path names, following a final
// symbolic link or not. Attributes alone (withData of read-attributes only)
// are read by name beneath the root where that answers as an open would;
// otherwise the name is opened with withData, else with less: base, and
// read-attributes alone, with backup semantics last (a folder, or a file
// only that reaches). A failure throws.
void LookAtPath(const StrellKroWin& w, W longPath, bool follow, DWORD base, DWORD withData, Looked& l) {
  uint64_t below = 0;
  // The by-name route leaves l.h null and l.granted 0. That is fine only because a caller who
  // needs the handle for an ACL or for data asks for more than read-attributes and so does not
  // come this way.
  if (withData == FILE_READ_ATTRIBUTES && w.RootDirHandle() && w.BelowRootAt(longPath, below)) {
    // The names below the root end where longPath does: its terminator ends them too.
    switch (plat::QueryInformationBeneath(w.RootDirHandle(), longPath.data() + below, !follow, &l.info, &l.basic,
                                          &l.tag, &l.posix)) {
      case plat::ByName::Done: return;
      // Reported under the name of the open, so a failure looks the same whichever route found it.
      case plat::ByName::Failed: throw WinApiError(u"CreateFileW()", GetLastError());
      case plat::ByName::OpenIt: break;
    }
  }
  HANDLE h;
  if (follow) {
    h = w.CreateFileOpenExisting(longPath, FILE_FLAG_OVERLAPPED, withData, 7);
    l.granted = withData;
    // Reading the data may be refused where reading the attributes is not, so the stat still
    // succeeds with less access.
    if (h == INVALID_HANDLE_VALUE && withData != FILE_READ_ATTRIBUTES) {
      h = w.CreateFileOpenExisting(longPath, FILE_FLAG_OVERLAPPED, FILE_READ_ATTRIBUTES, 7);
      l.granted = FILE_READ_ATTRIBUTES;
    }
    if (h == INVALID_HANDLE_VALUE) {
      // Windows opens a folder only with backup semantics, so a folder fails the attempts above
      // and gets its handle here.
      h = w.CreateFileOpenExisting(longPath, FILE_FLAG_OVERLAPPED | FILE_FLAG_BACKUP_SEMANTICS, base, 7);
      l.granted = base;
      if (h == INVALID_HANDLE_VALUE && base != FILE_READ_ATTRIBUTES) {
        h = w.CreateFileOpenExistingOrThrow(longPath, FILE_FLAG_OVERLAPPED | FILE_FLAG_BACKUP_SEMANTICS,
                                            FILE_READ_ATTRIBUTES, 7);
        l.granted = FILE_READ_ATTRIBUTES;
      }
      // Still invalid here only if base was read-attributes alone, as the smaller retry was then
      // skipped; otherwise that retry has thrown already.
      if (h == INVALID_HANDLE_VALUE) throw WinApiError(u"CreateFileW()", GetLastError());
    }
  } else {
    // Opening the reparse point itself keeps the system from following the link, and backup
    // semantics lets a link to a folder open too.
    h = w.CreateFileOpenExistingOrThrow(
        longPath, FILE_FLAG_OVERLAPPED | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
        FILE_READ_ATTRIBUTES, 7);
    l.granted = FILE_READ_ATTRIBUTES;
  }
  // Ownership is taken before the records are read, because LookAtHandle can throw.
  l.owned.Reset(h);
  l.h = h;
  LookAtHandle(l);
}

}  // namespace

// Attributes for the top of the drive view, which is no real folder: times, permissions and
// attribute bits are not marked valid, so a client does not take them for real values.
RefPtrConst<QtKroAttrs> StrellKroWin::DriveViewAttrs() {
  RefPtr<QtKroAttrs> a(new QtKroAttrs);
  a->m_type = KroType::Directory;
  a->m_size = 0;
  a->m_linkCount = 1;
  a->m_validAttrFlags = KroAttrFlag::Size | KroAttrFlag::LinkCount;
  return a;
}

// Asks for read-attributes only, both as base and with data, which lets LookAtPath avoid opening
// the file where it can.
RefPtr<QtKroAttrs> StrellKroWin::StatOfPath(SeqPtr<WCHAR> winPath, bool follow, bool withOwner) const {
  int kind = 1;
  const ncwstring longPath = ToLongPathChecked(winPath, &kind);
  Looked l;
  LookAtPath(*this, longPath.AsSeq(), follow, FILE_READ_ATTRIBUTES, FILE_READ_ATTRIBUTES, l);
  // ToLongPathChecked sets kind to 2 for the root of a drive.
  return AttrsOfStatus(l.info, l.basic, l.tag, l.posix, kind == 2, withOwner);
}

// The handle stays the caller's: it is put into l.h and not into l.owned.
RefPtr<QtKroAttrs> StrellKroWin::StatOfHandle(HANDLE h, bool driveRoot, bool withOwner) const {
  Looked l;
  l.h = h;
  LookAtHandle(l);
  return AttrsOfStatus(l.info, l.basic, l.tag, l.posix, driveRoot, withOwner);
}

// Answers both STAT and FSTAT. After the records are read, a failure to get the ACL or the text
// hint costs only that attribute and a remark in the log; a failure to reach the file itself fails
// the request.
void StrellKroWin::HandleStat(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  const bool byHandle = request.m_type == KroRequestType::FStat;
  ncwstring winPath;
  uint32_t flags = 0;
  bool follow = true;
  FsHandle* fsHandle = nullptr;
  FsFile* fsFile = nullptr;
  SeqPtr<WCHAR> how;
  if (byHandle) {
    FsObj* obj = ExtractObject(request, 0);
    winPath.assign(obj->m_winPath ? obj->m_winPath->AsSeq() : W());
    fsHandle = obj->AsHandle();
    fsFile = obj->AsFile();
    // An object with a path must be an open handle, because fsHandle is dereferenced below without
    // another test.
    KRO_ENSURE_TEXT(winPath.empty() || fsHandle != nullptr, "winPath->empty() || fsHandle != nullptr",
                    "StrellKroWin::HandleStat");
    if (const auto* c = KroCast<QtKroFStat>(request)) flags = c->m_flags;
    how = u"ByHandle";
  } else {
    ExtractPath(request, winPath);
    if (const auto* c = KroCast<QtKroStat>(request)) {
      flags = c->m_flags;
      follow = c->m_followSymlink;
    }
    if (!follow) how = u"NoFollow";
  }

  // Shared by the records written below so that they describe the request alike. It captures by
  // reference and therefore shows the values as they are when called.
  auto parameters = [&](KroLog& log) {
    log.AddParameters();
    log.AddPath(winPath.AsSeq());
    if (!how.empty()) log.AddHow(how);
    log.AddAttrs(flags);
  };

  if (winPath.empty()) {
    // The top of the drive view: a directory.
    const RefPtrConst<QtKroAttrs> a = DriveViewAttrs();
    KroLog log(*this, 24000, 8);
    parameters(log);
    log.AddAttrsReturned(a->m_validAttrFlags);
    SendLog(request, log);
    SendAttrsResponse(request, a);
    return;
  }

  // If ACLs are disabled the request still succeeds; the reply just lacks the ACL flag.
  const bool wantAcl = (flags & KroAttrFlag::Acl) && m_acl != AclMode::Disable;
  // Owner and group come with the file's status, as names: SFTP version 3
  // asks for them as ids and gets the names' ids.
  const bool wantOwner = (flags & (KroAttrFlag::OwnerGroup | KroAttrFlag::UidGid)) != 0;
  // No process privilege is ever granted here, so the audit part (and the
  // access to system security it needs) is never asked for.
  const DWORD base = FILE_READ_ATTRIBUTES | (wantAcl ? READ_CONTROL : 0);
  // With neither an ACL nor a text hint wanted this equals FILE_READ_ATTRIBUTES, the condition for
  // LookAtPath's route by name.
  const DWORD withData = base | ((flags & KroAttrFlag::TextHint) ? FILE_READ_DATA : 0);

  // A failure of the system's: its record and status (answered here, not
  // thrown: a missing name is a common answer, whose record is not even
  // built below the level of every operation).
  auto failed = [&](const SystemError& e) {
    const uint32_t status = MapError(e);
    if (KroLogWanted(request.m_outLog.Get(), request.m_internal, 24200, KroLogIsLookupMiss(24200, status))) {
      KroLog log(*this, 24200, 10);
      parameters(log);
      log.AddStatusCode(status);
      log.AddResultError(e);
      SendLog(request, log);
    }
    SendStatusResponse(request, ErrorStatus(status, e));
  };

  Looked l;
  bool driveRoot = false;
  ncwstring longPath;
  // Runs ahead of the try block, so an exception from the path check leaves this method instead of
  // being answered through failed.
  if (!byHandle) {
    int kind = 1;
    longPath = ToLongPathChecked(winPath.AsSeq(), &kind);
    driveRoot = kind == 2;
  }
  try {
    if (byHandle) {
      // Writes still held in the bridge must reach the file first, or the size and times read
      // below would be out of date.
      if (fsFile && fsFile->m_bridgeFile.Valid()) {
        uint32_t bridgeFlags = 0;
        const AsyncResult r = BufIoBridge::Instance().Bridge_FlushFile(fsFile->m_bridgeFile, bridgeFlags);
        if (!r.Ok()) {
          const uint32_t status = St(KroStatusCode::OpUnsuccessful);
          KroLog log(*this, 24200, 10);
          parameters(log);
          log.AddStatusCode(status);
          log.AddResultError(WinApiError(r.text ? W(r.text) : W(), r.code));
          SendLog(request, log);
          ThrowKroStatusWithText(status, u"Could not flush file to process this request.");
        }
      }
      l.h = fsHandle->m_hFile.Get();
      l.granted = fsHandle->m_accessMask;
      LookAtHandle(l);
    } else {
      LookAtPath(*this, longPath.AsSeq(), follow, base, withData, l);
    }
    // Null if the file was read by name. The ACL and text hint parts below do not run then, since
    // wanting either of them forces an open.
    const HANDLE h = l.h;
    const DWORD granted = l.granted;
    RefPtr<QtKroAttrs> attrs = AttrsOfStatus(l.info, l.basic, l.tag, l.posix, driveRoot, wantOwner);

    ncwstring remarks;
    // Joins the remarks with commas, as in "AclNotInterpreted,TextHintNotDetected".
    auto remark = [&](SeqPtr<WCHAR> text) {
      if (!remarks.empty()) remarks.push_back(u',');
      remarks.append(text);
    };
    bool aclFailed = false, secFailed = false, hintFailed = false;

    if (wantAcl) {
      try {
        // Owner and group are fetched along with the list because AceFromNative needs them to
        // translate the entries.
        const DWORD what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                           ((flags & KroAttrFlag::Acl) ? DACL_SECURITY_INFORMATION : 0);
        void* owner = nullptr;
        void* group = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (DWORD e = GetSecurityInfo(h, SE_FILE_OBJECT, what, &owner, &group, &dacl, nullptr, &sd))
          throw WinApiError(u"GetSecurityInfo()", e);
        // owner, group and dacl point into this one allocation, so it has to outlive the loop over
        // the entries.
        LocalMemPtr sdGuard(sd);
        {
          // The inner try separates a descriptor that was read but could not be interpreted from
          // one that could not be read at all; each has its own log record and remark.
          try {
            SECURITY_DESCRIPTOR_CONTROL control = 0;
            DWORD revision = 0;
            if (!GetSecurityDescriptorControl(sd, &control, &revision))
              throw WinApiError(u"GetSecurityDescriptorControl()", GetLastError());
            RefPtr<QtKroAcl> acl(new QtKroAcl);
            acl->m_flags = KroAclFlag::ControlIncluded;
            // A protected list is one that takes no entries from its parent, so the inherited flag
            // is the opposite of that bit.
            if (!(control & SE_DACL_PROTECTED)) acl->m_flags |= KroAclFlag::ControlInherited;
            RefPtr<QtVectS<QtKroAce>> aces(new QtVectS<QtKroAce>);
            // In Windows a missing list grants everyone access and an empty one grants nobody.
            // Both give zero entries here, so ControlPresent is what tells them apart.
            if (dacl) {
              acl->m_flags |= KroAclFlag::ControlPresent;
              ACL_SIZE_INFORMATION size{};
              if (!GetAclInformation(dacl, &size, sizeof size, AclSizeInformation))
                throw WinApiError(u"GetAclInformation(dacl)", GetLastError());
              for (DWORD i = 0; i < size.AceCount; ++i) {
                void* ace = nullptr;
                if (!GetAce(dacl, i, &ace)) throw WinApiError(u"GetAce(dacl)", GetLastError());
                RefPtr<QtKroAce> k = AceFromNative(ace, owner, group);
                // Entries for which AceFromNative returns null are left out, so the reply can hold
                // fewer than AceCount.
                if (k) aces->Add(k);
              }
            }
            acl->m_aces = aces;
            // Attached only after all entries were read, so an error halfway does not send a
            // partial list.
            attrs->m_acl = acl;
            attrs->m_validAttrFlags |= KroAttrFlag::Acl;
          } catch (const SystemError& e) {
            aclFailed = true;
            KroLog log(*this, 24606, u"Access control list could not be interpreted while retrieving file status.", 0, 10);
            parameters(log);
            log.AddResultError(e);
            SendLog(request, log);
          }
        }
      } catch (const SystemError& e) {
        secFailed = true;
        KroLog log(*this, 24607, u"Security info could not be retrieved while retrieving file status.", 0, 10);
        parameters(log);
        log.AddResultError(e);
        SendLog(request, log);
      }
    }

    if ((flags & KroAttrFlag::TextHint) && attrs->m_type == KroType::Regular) {
      try {
        AutoHandle reopened;
        HANDLE rh = h;
        // Reuses the open handle if it can read data; otherwise a second one is opened from it,
        // owned by reopened and closed apart from h.
        if (!(granted & FILE_READ_DATA) && !(granted & 0x80000000u)) {
          rh = ReOpenHandle(1, h, FILE_FLAG_OVERLAPPED, FILE_READ_DATA, 7);
          reopened.Reset(rh);
        }
        RefPtr<QtBytes> data;
        ReadSynchronousT(rh, data, 0, 65536);
        // An empty file gives nothing to judge, so its reply carries no text hint.
        if (data && data->GetData().size() > 0) {
          attrs->m_textHint = TextHintOfData(data->GetData());
          attrs->m_validAttrFlags |= KroAttrFlag::TextHint;
        }
        // The file's content is needed only for the hint, so the buffer is zeroed before it is
        // released.
        if (data && data->IsWritable()) {
          auto& bytes = data->GetWritable();
          std::memset(bytes.data(), 0, bytes.size());
        }
      } catch (const SystemError& e) {
        hintFailed = true;
        KroLog log(*this, 24608, u"Text hint could not be detected while retrieving file status.", 0, 10);
        parameters(log);
        log.AddResultError(e);
        SendLog(request, log);
      }
    }
    if (aclFailed) remark(u"AclNotInterpreted");
    if (secFailed) remark(u"SecurityInfoNotRetrieved");
    if (hintFailed) remark(u"TextHintNotDetected");

    // Tested first so that the record is not built when nobody wants it.
    if (LogWanted(request, 24000)) {
      KroLog log(*this, 24000, 12);
      parameters(log);
      log.AddAttrsReturned(attrs->m_validAttrFlags);
      log.AddFileType(static_cast<uint32_t>(attrs->m_type));
      if (!remarks.empty()) log.AddRemarks(remarks.AsSeq());
      SendLog(request, log);
    }
    SendAttrsResponse(request, attrs);
  } catch (const ReOpenMismatch& e) {
    const uint32_t status = St(KroStatusCode::OpUnsuccessful);
    KroLog log(*this, 24200, 10);
    parameters(log);
    log.AddStatusCode(status);
    log.AddResultText(e.GetDescription());
    SendLog(request, log);
    ThrowKroStatusWithText(status, e.GetDescription());
  } catch (const SystemError& e) {
    failed(e);
  }
}
