/*
 * Translates an attribute record to and from its SFTP wire form for the protocol versions below 4,
 * 4, 5 and 6. A flags word comes first and says which fields follow; the fields have one fixed
 * order, so EncodeSftpAttrs and DecodeSftpAttrs must change together. Both call helpers for ACLs
 * and extension pairs, and both fail by adding a message to the context and returning false. The
 * default permissions are the only shared state, held in two atomics that the encoder reads when a
 * reply's record has none.
 */
#include "sftp/codec/SftpAttrsCodec.h"

#include <atomic>

#include "base/NumCast.h"
#include "framework/CodecPrimitives.h"
#include "platform/Time.h"
#include "base/OpCxMove.h"

namespace {

// 0x1F8 is octal 770 and 0x1B0 is octal 660: full or read-write access for owner and group,
// nothing for others.
std::atomic<uint32_t> g_dirPermissions{0x1F8};
std::atomic<uint32_t> g_filePermissions{0x1B0};

// ACE types versions 4 and 5 cannot carry in an ACL (audit and alarm).
constexpr uint32_t kAceSystemAudit = 2;
constexpr uint32_t kAceSystemAlarm = 3;
// ACL flags given to ACLs of versions 4 and 5 (control included and
// present), and the flag that marks an audit or alarm entry in them.
constexpr uint32_t kAclFlagsBelow6 = 3;
constexpr uint32_t kAclAuditAlarmIncluded = 0x10;
// The attribute bits version 5 defines.
constexpr uint32_t kAttrBitsValidV5 = 0x7FF;
// The least bytes one ACE and one extension pair take on the wire.
constexpr uint64_t kMinAceBytes = 16;
// An ACE has three words and the length of its who text, 4 x 4 = 16 bytes with an empty text. A
// pair has two string lengths, 8 bytes with both strings empty.
constexpr uint64_t kMinPairBytes = 8;

// The result is false in every case, so a caller can add its message and leave in one return
// statement.
bool Fail(OpCx& cx, SeqPtr<WCHAR> msg) {
  cx.Add(msg);
  return false;
}

bool PutText(EncodeContext& c, const RefPtr<QtStr>& s) { return EncodeWStrAsUtf8(c, s.GetRef().AsSeq()).ok; }

// Decodes into a fresh object and moves it out only on success, so a failed read leaves the
// caller's earlier value in place.
bool GetText(DecodeContext& c, RefPtr<QtStr>& out) {
  RefPtr<QtStr> s(new QtStr);
  if (!DecodeWStrAsUtf8(c, s.GetRef()).ok) return false;
  out.MoveFrom(s);
  return true;
}

bool GetBytes(DecodeContext& c, RefPtr<QtBytes>& out) {
  RefPtr<QtBytes> b(new QtBytes);
  if (!DecodeString(c, b->GetWritable()).ok) return false;
  out.MoveFrom(b);
  return true;
}

// A count read from the wire may announce no more items than the bytes left
// can hold.
bool CountFits(DecodeContext& c, uint32_t count, uint64_t minItemBytes, SeqPtr<WCHAR> what) {
  // With 40 bytes left and 16 per item at most 2 items fit, so a count of 3 is refused before the
  // loop creates an object for it. A count of 0 passes.
  if (count <= c.BytesLeft() / minItemBytes) return true;
  AddCodecMsg(c, {u"DecodeSftpAttrs(): ", what, u" ", count, u" is more than the ", c.BytesLeft(),
                  u" bytes left can hold"});
  return false;
}

// Both macros return from the function they stand in and expect its context to be called ctx. The
// field must be a u"" literal, as it is joined to the message at compile time. The do-while makes
// each use a single statement, which lets it stand in an if-else chain without braces.
#define KRO_ATTRS_PUT(expr, field)                                               \
  do {                                                                           \
    if (!(expr)) return Fail(ctx, u"EncodeSftpAttrs(): failed at encoding " field); \
  } while (0)
#define KRO_ATTRS_GET(expr, field)                                               \
  do {                                                                           \
    if (!(expr)) return Fail(ctx, u"DecodeSftpAttrs(): failed at decoding " field); \
  } while (0)

// The entries are built in a buffer of their own because the ACL travels as a string whose length
// comes before its bytes. Nothing reaches ctx until the whole list has been encoded.
bool EncodeAcl(EncodeContext& ctx, uint32_t version, const QtSftpAcl& acl) {
  datavect<unsigned char> bytes;
  BvectEncodeContext c(&bytes);
  const QtVectS<QtSftpAce>* aces = acl.m_aces.Get();
  // A missing entry list is written as a count of 0, the same as an empty one.
  const uint64_t n = aces ? aces->Size() : 0;
  bool ok = true;
  const char16_t* failed = nullptr;
  // The flags word exists on the wire from version 6 only; below that the record's ACL flags are
  // not sent.
  if (version >= 6 && !EncodeWord32(c, acl.m_flags).ok) {
    failed = u"EncodeSftpAttrs(): failed at encoding ACL flags";
  } else if (!EncodeWord32(c, NumCast<uint32_t>(n)).ok) {
    failed = u"EncodeSftpAttrs(): failed at encoding ACE count";
  } else {
    for (uint64_t i = 0; i < n && !failed; ++i) {
      const QtSftpAce& ace = *aces->At(i);
      if (!EncodeWord32(c, ace.m_type).ok)
        failed = u"EncodeSftpAttrs(): failed at encoding ACE type";
      else if (!EncodeWord32(c, ace.m_flags).ok)
        failed = u"EncodeSftpAttrs(): failed at encoding ACE flags";
      else if (!EncodeWord32(c, ace.m_mask).ok)
        failed = u"EncodeSftpAttrs(): failed at encoding ACE mask";
      else if (!PutText(c, ace.m_who))
        failed = u"EncodeSftpAttrs(): failed at encoding ACE who";
    }
  }
  if (failed) {
    // The inner context holds the detailed cause. Its messages move over first, so the general one
    // follows them.
    MoveAllMessages(ctx, c);
    ok = Fail(ctx, failed);
  }
  if (!ok) return false;
  KRO_ATTRS_PUT(EncodeString(ctx, bytes.p_, bytes.s_).ok, u"ACL bytes");
  return true;
}

// The new ACL is moved to out at the very end, so a failure at any entry leaves out as it was.
bool DecodeAcl(DecodeContext& ctx, uint32_t version, RefPtr<QtSftpAcl>& out) {
  uint32_t size;
  KRO_ATTRS_GET(DecodeWord32(ctx, size).ok, u"ACL size");
  // Checked before the window is opened, since a window cannot be longer than the data around it.
  if (size > ctx.BytesLeft()) {
    AddCodecMsg(ctx, {u"DecodeSftpAttrs(): ACL size ", size, u" is more than the ", ctx.BytesLeft(),
                      u" bytes left"});
    return Fail(ctx, u"DecodeSftpAttrs(): failed at decoding ACL size");
  }
  RefPtr<QtSftpAcl> acl(new QtSftpAcl);
  RefPtr<QtVectS<QtSftpAce>> aces(new QtVectS<QtSftpAce>);
  const char16_t* failed = nullptr;
  {
    // The window ends the ACL string: bytes its entries do not use are
    // skipped when it closes.
    NestedDecodeContext c(ctx, size);
    uint32_t count = 0;
    if (version >= 6 && !DecodeWord32(c, acl->m_flags).ok) {
      failed = u"DecodeSftpAttrs(): failed at decoding ACL flags";
    } else if (!DecodeWord32(c, count).ok || !CountFits(c, count, kMinAceBytes, u"ACE count")) {
      failed = u"DecodeSftpAttrs(): failed at decoding ACE count";
    } else {
      // Gives the record the flags that the older versions have no word for. This comes before the
      // loop, which may add one more flag to them.
      if (version < 6) acl->m_flags = kAclFlagsBelow6;
      for (uint32_t i = 0; i < count && !failed; ++i) {
        // Asks for two objects per entry, the ACE and its who text, before either is created, so
        // the context can end a long list early.
        if (!c.TakeObjects(2)) {
          failed = u"DecodeSftpAttrs(): failed at decoding ACE type";
          break;
        }
        RefPtr<QtSftpAce> ace(new QtSftpAce);
        if (!DecodeWord32(c, ace->m_type).ok)
          failed = u"DecodeSftpAttrs(): failed at decoding ACE type";
        else if (!DecodeWord32(c, ace->m_flags).ok)
          failed = u"DecodeSftpAttrs(): failed at decoding ACE flags";
        else if (!DecodeWord32(c, ace->m_mask).ok)
          failed = u"DecodeSftpAttrs(): failed at decoding ACE mask";
        else if (!GetText(c, ace->m_who))
          failed = u"DecodeSftpAttrs(): failed at decoding ACE who";
        if (failed) break;
        // Versions 4 and 5 have no flags word to say that audit or alarm
        // entries are included: the ACL is kept with that flag added
        // rather than losing the whole attribute block.
        if (version < 6 && (ace->m_type == kAceSystemAudit || ace->m_type == kAceSystemAlarm))
          acl->m_flags |= kAclAuditAlarmIncluded;
        aces->Add(ace);
      }
    }
    // Must happen inside the block, because the nested context and its messages end with it.
    if (failed) MoveAllMessages(ctx, c);
  }
  if (failed) return Fail(ctx, failed);
  acl->m_aces.MoveFrom(aces);
  out.MoveFrom(acl);
  return true;
}

// A missing vector is written as a count of 0 and a pair without data as an empty string, so the
// reader finds both parts of every announced pair.
bool EncodeExtensions(EncodeContext& ctx, const QtVectS<QtSftpExtensionPair>* pairs) {
  const uint64_t n = pairs ? pairs->Size() : 0;
  KRO_ATTRS_PUT(EncodeWord32(ctx, NumCast<uint32_t>(n)).ok, u"extended count");
  for (uint64_t i = 0; i < n; ++i) {
    const QtSftpExtensionPair& p = *pairs->At(i);
    KRO_ATTRS_PUT(PutText(ctx, p.m_name), u"extension name");
    const SeqPtr<unsigned char> data = p.m_data ? p.m_data->GetData() : SeqPtr<unsigned char>();
    KRO_ATTRS_PUT(EncodeString(ctx, data).ok, u"extension data");
  }
  return true;
}

bool DecodeExtensions(DecodeContext& ctx, RefPtr<QtVectS<QtSftpExtensionPair>>& out) {
  uint32_t count;
  KRO_ATTRS_GET(DecodeWord32(ctx, count).ok && CountFits(ctx, count, kMinPairBytes, u"extension count"),
                u"extended count");
  RefPtr<QtVectS<QtSftpExtensionPair>> pairs(new QtVectS<QtSftpExtensionPair>);
  for (uint32_t i = 0; i < count; ++i) {
    // Three objects for each pair: the pair itself, its name and its data.
    KRO_ATTRS_GET(ctx.TakeObjects(3), u"extension name");
    RefPtr<QtSftpExtensionPair> p(new QtSftpExtensionPair);
    KRO_ATTRS_GET(GetText(ctx, p->m_name), u"extension name");
    KRO_ATTRS_GET(GetBytes(ctx, p->m_data), u"extension data");
    pairs->Add(p);
  }
  out.MoveFrom(pairs);
  return true;
}

// Replaces the present times that look like a client's placeholder with the
// current time.
void RepairTimes(QtSftpAttrs& a, uint32_t flags, uint32_t options) {
  // Ties each time's flag to its two fields, so that one loop can serve all four times.
  struct Slot {
    uint32_t bit;
    uint64_t* seconds;
    uint32_t* nanoseconds;
  };
  Slot slots[] = {{kSftpAttrAccessTime, &a.m_accessTime, &a.m_accessTimeNs},
                  {kSftpAttrCreateTime, &a.m_createTime, &a.m_createTimeNs},
                  {kSftpAttrModifyTime, &a.m_modifyTime, &a.m_modifyTimeNs},
                  {kSftpAttrCTime, &a.m_cTime, &a.m_cTimeNs}};
  bool passes[4] = {};
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    if (!(flags & slots[i].bit)) continue;
    const int64_t t = static_cast<int64_t>(*slots[i].seconds);
    // The wide test takes 0 and -1 and allows 93600 seconds, or 26 hours, on either side: -1 -
    // 93600 = -93601 up to 0 + 93600. Without that option only exactly 0 or -1 counts as a
    // placeholder.
    passes[i] = (options & kSftpAttrsRepairEpochTimes) ? (t >= -93601 && t <= 93600) : (t == 0 || t == -1);
    any = any || passes[i];
  }
  if (!any) return;
  // The clock is read once, after all tests, so every repaired time in a record gets the same
  // value. If it cannot be read, the times stay as they were received.
  int64_t now;
  uint32_t ns;
  if (!SftpCurrentTime(&now, &ns)) return;
  for (int i = 0; i < 4; ++i) {
    if (!passes[i]) continue;
    *slots[i].seconds = static_cast<uint64_t>(now);
    *slots[i].nanoseconds = ns;
  }
}

}  // namespace

uint32_t SftpDefaultDirPermissions() { return g_dirPermissions.load(std::memory_order_relaxed); }
uint32_t SftpDefaultFilePermissions() { return g_filePermissions.load(std::memory_order_relaxed); }

// The mask keeps the low 12 bits and drops file-type bits, which the encoder adds from the
// record's own type: 0x41F8 is stored as 0x1F8. The two stores are separate, so a thread reading
// between them can see one new and one old value.
void SetSftpDefaultPermissions(uint32_t dirPermissions, uint32_t filePermissions) {
  g_dirPermissions.store(dirPermissions & 0xFFF, std::memory_order_relaxed);
  g_filePermissions.store(filePermissions & 0xFFF, std::memory_order_relaxed);
}

// These are the Unix file-type bits of a mode word. A type with no such bits gives 0, which
// SftpModeBitsToType reads back as unknown.
uint32_t SftpTypeToModeBits(uint32_t type) {
  switch (type) {
    case kSftpTypeRegular: return 0x8000;
    case kSftpTypeDirectory: return 0x4000;
    case kSftpTypeSymlink: return 0xA000;
    case kSftpTypeSocket: return 0xC000;
    case kSftpTypeCharDevice: return 0x2000;
    case kSftpTypeBlockDevice: return 0x6000;
    case kSftpTypeFifo: return 0x1000;
    default: return 0;
  }
}

unsigned char SftpModeBitsToType(uint32_t permissions) {
  // Only the top four of the 16 mode bits name the type. They are compared as one value, not bit
  // by bit, because 0x6000 contains both 0x4000 and 0x2000.
  switch (permissions & 0xF000) {
    case 0x1000: return kSftpTypeFifo;
    case 0x2000: return kSftpTypeCharDevice;
    case 0x4000: return kSftpTypeDirectory;
    case 0x6000: return kSftpTypeBlockDevice;
    case 0x8000: return kSftpTypeRegular;
    case 0xA000: return kSftpTypeSymlink;
    case 0xC000: return kSftpTypeSocket;
    default: return kSftpTypeUnknown;
  }
}

// Returns false for a clock set before 1970 and then leaves both outputs unwritten. The
// nanoseconds can come from the full count because the epoch offset is a whole number of seconds;
// a remainder of 1234567 units gives 123456700.
bool SftpCurrentTime(int64_t* seconds, uint32_t* nanoseconds) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t now = FileTimeToU64(ft);
  if (now < kFileTimeUnixEpoch) return false;
  *seconds = static_cast<int64_t>((now - kFileTimeUnixEpoch) / 10000000);
  *nanoseconds = static_cast<uint32_t>(now % 10000000) * 100;
  return true;
}

// A holds the flags of the record and F the flags that are sent. F is settled completely before
// the first byte goes out, and every later field is chosen by F, so the announced flags and the
// written fields agree.
bool EncodeSftpAttrs(EncodeContext& ctx, uint32_t v, uint32_t t, const QtSftpAttrs& a, uint32_t options) {
  const uint32_t A = a.m_validAttrFlags;
  const bool nameWithTime = t == kSftpNames && (options & kSftpAttrsNamesCarryModifyTime);
  uint32_t F = A & (kSftpAttrSize | kSftpAttrPermissions | kSftpAttrExtended);
  // SFTP numbers its replies from 101, so each reply carries permissions, if need be from the
  // defaults. A request sends them only when the record has them.
  if (t > 100) F |= kSftpAttrPermissions;
  if (v < 4) {
    F |= A & kSftpAttrUidGid;
    // Below version 4 one flag announces both times together. The modify time decides whether it
    // is set, so a record with an access time alone sends neither.
    if ((A & kSftpAttrModifyTime) || nameWithTime) F |= kSftpAttrAccessTime;
  } else {
    // This mask covers flag bits 3 to 8, which are understood from version 4 on. It is unrelated
    // to the default directory permissions of the same value.
    F |= A & 0x1F8;
    if (nameWithTime) F |= kSftpAttrModifyTime;
    if (v >= 5) F |= A & kSftpAttrBits;
    // Flag bits 10 to 15, which the older versions do not know.
    if (v >= 6) F |= A & 0xFC00;
  }

  KRO_ATTRS_PUT(EncodeWord32(ctx, F).ok, u"valid attribute flags()");
  if (v >= 4) {
    // Version 4 knows the types 1 to 5 only.
    const unsigned char type =
        (v == 4 && a.m_type > kSftpTypeUnknown) ? static_cast<unsigned char>(kSftpTypeSpecial) : a.m_type;
    KRO_ATTRS_PUT(EncodeByte(ctx, type).ok, u"type");
  }
  if (F & kSftpAttrSize) KRO_ATTRS_PUT(EncodeWord64(ctx, a.m_size).ok, u"size");
  if (F & kSftpAttrAllocationSize) KRO_ATTRS_PUT(EncodeWord64(ctx, a.m_allocSize).ok, u"allocation size");
  if (F & kSftpAttrUidGid) {
    KRO_ATTRS_PUT(EncodeWord32(ctx, a.m_uid).ok, u"user ID");
    KRO_ATTRS_PUT(EncodeWord32(ctx, a.m_gid).ok, u"group ID");
  }
  if (F & kSftpAttrOwnerGroup) {
    KRO_ATTRS_PUT(PutText(ctx, a.m_owner), u"owner");
    KRO_ATTRS_PUT(PutText(ctx, a.m_group), u"group");
  }
  if (F & kSftpAttrPermissions) {
    // Falls back to a default when a reply's record has no permissions of its own, with
    // directories told apart by the record's type.
    uint32_t perm = (A & kSftpAttrPermissions) ? a.m_permissions
                    : a.m_type == kSftpTypeDirectory ? SftpDefaultDirPermissions()
                                                     : SftpDefaultFilePermissions();
    // Old replies have no type byte, so the type travels in the mode bits: a directory with 0x1F8
    // is sent as 0x41F8. Bits already there are cleared first, so that two types cannot mix.
    if (v < 4 && t > 100) perm = (perm & ~0xF000u) | SftpTypeToModeBits(a.m_type);
    KRO_ATTRS_PUT(EncodeWord32(ctx, perm).ok, u"permissions");
  }
  if (v < 4) {
    if (F & kSftpAttrAccessTime) {
      uint64_t atime = a.m_accessTime;
      // The pair cannot be sent by halves, so a missing access time is filled with the current
      // time, or with the modify time if the clock gives none.
      if (!(A & kSftpAttrAccessTime)) {
        int64_t now;
        uint32_t ns;
        atime = SftpCurrentTime(&now, &ns) ? static_cast<uint64_t>(now) : a.m_modifyTime;
      }
      // Can be missing when only the names option asked for the times; 0 then fills its place.
      const uint64_t mtime = (A & kSftpAttrModifyTime) ? a.m_modifyTime : 0;
      // These versions have 32-bit times, so only the low half of each value is sent.
      KRO_ATTRS_PUT(EncodeWord32(ctx, static_cast<uint32_t>(atime)).ok, u"access time");
      KRO_ATTRS_PUT(EncodeWord32(ctx, static_cast<uint32_t>(mtime)).ok, u"modify time");
    }
  } else {
    // One flag governs the nanoseconds of all the times, so each time sent is followed by its own
    // or none is.
    const bool ns = F & kSftpAttrSubsecondTimes;
    if (F & kSftpAttrAccessTime) {
      KRO_ATTRS_PUT(EncodeWord64(ctx, a.m_accessTime).ok, u"access time");
      if (ns) KRO_ATTRS_PUT(EncodeWord32(ctx, a.m_accessTimeNs).ok, u"access time ns");
    }
    if (F & kSftpAttrCreateTime) {
      KRO_ATTRS_PUT(EncodeWord64(ctx, a.m_createTime).ok, u"create time");
      if (ns) KRO_ATTRS_PUT(EncodeWord32(ctx, a.m_createTimeNs).ok, u"create time ns");
    }
    if (F & kSftpAttrModifyTime) {
      // The names option can set the flag without a value in the record; the field is then written
      // as 0 to keep the layout whole.
      const bool have = A & kSftpAttrModifyTime;
      KRO_ATTRS_PUT(EncodeWord64(ctx, have ? a.m_modifyTime : 0).ok, u"modify time");
      if (ns) KRO_ATTRS_PUT(EncodeWord32(ctx, have ? a.m_modifyTimeNs : 0).ok, u"modify time ns");
    }
    if (F & kSftpAttrCTime) {
      KRO_ATTRS_PUT(EncodeWord64(ctx, a.m_cTime).ok, u"ctime");
      if (ns) KRO_ATTRS_PUT(EncodeWord32(ctx, a.m_cTimeNs).ok, u"ctime ns");
    }
  }
  if (F & kSftpAttrAcl) {
    // The flags word has already gone out and announces an ACL, so leaving it out would make the
    // reader take the next field for one.
    if (!a.m_acl) {
      ctx.Add(u"EncodeSftpAttrs(): the ACL flag is set but the record holds no ACL");
      return Fail(ctx, u"EncodeSftpAttrs(): failed at encoding ACL bytes");
    }
    if (!EncodeAcl(ctx, v, a.m_acl.GetRef())) return false;
  }
  if (F & kSftpAttrBits) {
    KRO_ATTRS_PUT(EncodeWord32(ctx, a.m_attrBits).ok, u"attribute bits");
    // Version 6 adds a second word saying which of the bits are meaningful.
    if (v >= 6) KRO_ATTRS_PUT(EncodeWord32(ctx, a.m_attrBitsValid).ok, u"attribute bit mask");
  }
  if (F & kSftpAttrTextHint) KRO_ATTRS_PUT(EncodeByte(ctx, a.m_textHint).ok, u"text hint");
  if (F & kSftpAttrMimeType) KRO_ATTRS_PUT(PutText(ctx, a.m_mimeType), u"MIME type");
  if (F & kSftpAttrLinkCount) KRO_ATTRS_PUT(EncodeWord32(ctx, a.m_linkCount).ok, u"link count");
  if (F & kSftpAttrUntranslatedName) KRO_ATTRS_PUT(PutText(ctx, a.m_untranslatedName), u"untranslated name");
  if (F & kSftpAttrExtended) {
    // An empty vector is fine and gives a count of 0; only a missing one contradicts the flag
    // already sent.
    if (!a.m_extensions) {
      ctx.Add(u"EncodeSftpAttrs(): the extended flag is set but the record holds no extensions");
      return Fail(ctx, u"EncodeSftpAttrs(): failed at encoding extended count");
    }
    if (!EncodeExtensions(ctx, a.m_extensions.Get())) return false;
  }
  return true;
}

// A starts as the received flags and loses those of fields the version does not have, whose bytes
// are then not read. The record is filled as the fields arrive, so after a failure it may hold
// part of the block.
bool DecodeSftpAttrs(DecodeContext& ctx, uint32_t v, QtSftpAttrs& a, uint32_t options) {
  uint32_t A;
  KRO_ATTRS_GET(DecodeWord32(ctx, A).ok, u"valid attribute flags()");
  a.m_validAttrFlags = A;
  // There is no type byte here, so the type stays unknown unless the permissions supply one
  // further down.
  if (v < 4) {
    a.m_type = kSftpTypeUnknown;
  } else if (!ctx.AnyLeft() && A == 0) {
    // A zero flags word alone at the end of the packet.
    a.m_type = kSftpTypeUnknown;
  } else {
    KRO_ATTRS_GET(DecodeByte(ctx, a.m_type).ok, u"type");
  }
  if (A & kSftpAttrSize) KRO_ATTRS_GET(DecodeWord64(ctx, a.m_size).ok, u"size");
  // An older version has no allocation size on the wire. Its flag is dropped so that the record
  // does not claim a value it never got.
  if (v < 6)
    A &= ~uint32_t(kSftpAttrAllocationSize);
  else if (A & kSftpAttrAllocationSize)
    KRO_ATTRS_GET(DecodeWord64(ctx, a.m_allocSize).ok, u"allocation size");
  if (v >= 4) {
    A &= ~uint32_t(kSftpAttrUidGid);
  } else if (A & kSftpAttrUidGid) {
    KRO_ATTRS_GET(DecodeWord32(ctx, a.m_uid).ok, u"user ID");
    KRO_ATTRS_GET(DecodeWord32(ctx, a.m_gid).ok, u"group ID");
  }
  if (v < 4) {
    A &= ~uint32_t(kSftpAttrOwnerGroup);
  } else if (A & kSftpAttrOwnerGroup) {
    // Both texts are read before either is stored, so a failure at the group does not leave a new
    // owner beside an old group.
    RefPtr<QtStr> owner, group;
    KRO_ATTRS_GET(GetText(ctx, owner), u"owner");
    KRO_ATTRS_GET(GetText(ctx, group), u"group");
    a.m_owner.MoveFrom(owner);
    a.m_group.MoveFrom(group);
  }
  if (A & kSftpAttrPermissions) {
    KRO_ATTRS_GET(DecodeWord32(ctx, a.m_permissions).ok, u"permissions");
    if (v < 4) {
      // Reverses what the encoder does for replies: 0x81B0 becomes a regular file with permissions
      // 0x1B0. The type must be taken before the next line clears its bits.
      a.m_type = SftpModeBitsToType(a.m_permissions);
      a.m_permissions &= ~0xF000u;
    }
  }
  if (v >= 4) {
    const bool ns = A & kSftpAttrSubsecondTimes;
    if (A & kSftpAttrAccessTime) {
      KRO_ATTRS_GET(DecodeWord64(ctx, a.m_accessTime).ok, u"access time");
      if (ns) KRO_ATTRS_GET(DecodeWord32(ctx, a.m_accessTimeNs).ok, u"access time ns");
    }
    if (A & kSftpAttrCreateTime) {
      KRO_ATTRS_GET(DecodeWord64(ctx, a.m_createTime).ok, u"create time");
      if (ns) KRO_ATTRS_GET(DecodeWord32(ctx, a.m_createTimeNs).ok, u"create time ns");
    }
    if (A & kSftpAttrModifyTime) {
      KRO_ATTRS_GET(DecodeWord64(ctx, a.m_modifyTime).ok, u"modify time");
      if (ns) KRO_ATTRS_GET(DecodeWord32(ctx, a.m_modifyTimeNs).ok, u"modify time ns");
    }
    if (v < 6) {
      A &= ~uint32_t(kSftpAttrCTime);
    } else if (A & kSftpAttrCTime) {
      KRO_ATTRS_GET(DecodeWord64(ctx, a.m_cTime).ok, u"ctime");
      if (ns) KRO_ATTRS_GET(DecodeWord32(ctx, a.m_cTimeNs).ok, u"ctime ns");
    }
  } else if (A & kSftpAttrAccessTime) {
    // ACMODTIME: two 32-bit times; the record holds them as access and
    // modification time.
    A = (A & ~uint32_t(kSftpAttrCreateTime | kSftpAttrSubsecondTimes | kSftpAttrCTime)) | kSftpAttrModifyTime;
    uint32_t atime, mtime;
    KRO_ATTRS_GET(DecodeWord32(ctx, atime).ok, u"access time");
    KRO_ATTRS_GET(DecodeWord32(ctx, mtime).ok, u"modify time");
    // The 32-bit values widen without a sign, so times after January 2038 stay positive.
    a.m_accessTime = atime;
    a.m_modifyTime = mtime;
  }
  a.m_validAttrFlags = A;
  // Runs once all the times have been read, and looks only at those whose flag is still set in A.
  if (options & (kSftpAttrsRepairZeroTimes | kSftpAttrsRepairEpochTimes)) RepairTimes(a, A, options);
  if (v < 4)
    A &= ~uint32_t(kSftpAttrAcl);
  else if ((A & kSftpAttrAcl) && !DecodeAcl(ctx, v, a.m_acl))
    return false;
  if (v < 5) {
    A &= ~uint32_t(kSftpAttrBits);
  } else if (A & kSftpAttrBits) {
    KRO_ATTRS_GET(DecodeWord32(ctx, a.m_attrBits).ok, u"attribute bits");
    // Version 5 sends no mask word, so the record gets the set of bits that version defines and a
    // user of the record can treat both versions alike.
    if (v >= 6)
      KRO_ATTRS_GET(DecodeWord32(ctx, a.m_attrBitsValid).ok, u"attribute bit mask");
    else
      a.m_attrBitsValid = kAttrBitsValidV5;
  }
  // Clears four flags at once; their fields come last before the extensions and exist from version
  // 6 only.
  if (v < 6) {
    A &= ~uint32_t(kSftpAttrTextHint | kSftpAttrMimeType | kSftpAttrLinkCount | kSftpAttrUntranslatedName);
  } else {
    if (A & kSftpAttrTextHint) KRO_ATTRS_GET(DecodeByte(ctx, a.m_textHint).ok, u"text hint");
    if (A & kSftpAttrMimeType) KRO_ATTRS_GET(GetText(ctx, a.m_mimeType), u"MIME type");
    if (A & kSftpAttrLinkCount) KRO_ATTRS_GET(DecodeWord32(ctx, a.m_linkCount).ok, u"link count");
    if (A & kSftpAttrUntranslatedName) KRO_ATTRS_GET(GetText(ctx, a.m_untranslatedName), u"untranslated name");
  }
  // Stores the reduced flags before the extensions are read. The extended flag is kept in every
  // version, so a failure there returns with it still set.
  a.m_validAttrFlags = A;
  if ((A & kSftpAttrExtended) && !DecodeExtensions(ctx, a.m_extensions)) return false;
  return true;
}
