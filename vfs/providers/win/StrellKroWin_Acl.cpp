// Owner, group and ACL mapping, the attributes of a request and the native
// times it asks for.
#include <cstring>
#include <string>

#include "base/LocalAcl.h"
#include "base/Sid.h"
#include "fsproto/FsEnumNames.h"
#include "fsproto/QtKroAce.h"
#include "fsproto/QtKroAcl.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroSetStat.h"
#include "platform/AccountIds.h"
#include "platform/FileQuery.h"
#include "platform/FileSecurity.h"
#include "platform/LastError.h"
#include "platform/LocalMem.h"
#include "vfs/KroLog.h"
#include "vfs/KroStatus.h"
#include "vfs/providers/win/StrellKroWin.h"
#include "vfs/providers/win/StrellKroWinNames.h"

using krowin::St;
using krowin::W;

namespace {

// Converts the attributes sent with an open, set-stat or mkdir request to native times and
// security, and native access entries back to the client's principals. ExtractAttrs finds the
// attribute block; NativeFileTimes and BuildSecurityFromAttrs read it, log a value that will not
// convert, and then throw a status or carry on as the settings say. BuildSecurityFromAttrs returns
// a SecurityRecord that owns the SID copies and ACL blocks its pointers lead to, so the record
// must outlive their use. DaclRefusalText needs that record together with the request it was built
// from, since it reports entries by the client's own numbering.
constexpr uint32_t kAceMaskFilter = 0x011F01FF;

// One SID with a single sub-authority and its names in the two directions: {5, 11} stands for
// S-1-5-11. SidToPrincipal reads `produced`, PrincipalToSid reads `accepted`, so a row may take
// part in one direction and not the other.
struct WellKnown {
  BYTE authority;
  DWORD sub;
  const WCHAR* produced;  // null: goes through the account lookup
  const WCHAR* accepted;  // null: never accepted
};

// In the order of the lookups of both directions.
constexpr WellKnown kWellKnown[] = {
    {3, 0, nullptr, u"Owner@"},
    {3, 1, nullptr, u"Group@"},
    {1, 0, u"EVERYONE@", u"Everyone@"},
    {5, 4, u"INTERACTIVE@", u"Interactive@"},
    {5, 2, nullptr, u"Network@"},
    {5, 1, u"DIALUP@", u"Dialup@"},
    {5, 3, u"BATCH@", u"Batch@"},
    {5, 7, u"ANONYMOUS@", u"Anonymous@"},
    {5, 11, u"AUTHENTICATED@", u"Authenticated@"},
    {5, 18, u"SERVICE@", u"Service@"},
};

// Moves the block of `from` into `to`.
void TakeInto(LocalMemPtr& to, LocalMemPtr& from) {
  *to.Receive() = from.p_;
  // Leaves the block with one holder; otherwise both would point at it once the source goes out of
  // scope.
  from.p_ = nullptr;
}

// The authority is a six-byte big-endian number, so a small value goes into the last byte:
// MakeSid(5, 18) gives S-1-5-18.
Sid MakeSid(BYTE authority, DWORD sub) {
  SID_IDENTIFIER_AUTHORITY a{{0, 0, 0, 0, 0, authority}};
  Sid s;
  s.Set(a, 1, &sub);
  return s;
}

// Copies the SID into storage the record owns and returns the copy's address. The bytes sit in
// their own heap block, so the address holds while m_sids grows and ends with the record. The
// caller may free its own SID afterwards.
void* Keep(StrellKroWin::SecurityRecord& record, PSID sid) {
  auto* copy = new datavect<unsigned char>(static_cast<const unsigned char*>(sid), GetLengthSid(sid));
  record.m_sids.push_back(copy);
  return copy->data();
}

// The SID of a file's owner or group named as stat names them here: the
// account database's user or group name, or the id in decimal. A group is
// looked up among the groups, as a user may have the same name (a private
// group); null for any other name.
void* UnixOwnerOrGroupSid(SeqPtr<WCHAR> name, bool group, StrellKroWin::SecurityRecord& record) {
  const std::u16string_view text(name.data(), name.size());
  uint32_t id = 0;
  if (!(group ? plat::GroupIdOfName(text, &id) : plat::UserIdOfName(text, &id))) return nullptr;
  // This SID is a local value, hence the copy kept in the record before returning.
  auto sid = plat::UnixAccountSid(group ? plat::UnixAccount::Group : plat::UnixAccount::User, id);
  return Keep(record, sid.data());
}

// An ACL of the record: grown by doubling as entries are appended, never
// beyond 65,535 bytes.
struct AclBuilder {
  LocalAcl acl;
  bool made = false;
  void Add(int type, uint32_t flags, ACCESS_MASK mask, PSID sid, bool success, bool failure) {
    // An entry takes a 4-byte header, a 4-byte mask and the SID. S-1-5-11 is 12 bytes long, so it
    // needs 20.
    const uint32_t need = 8 + GetLengthSid(sid);
    if (!made) {
      // The further 8 bytes are the ACL's own header. A 12-byte SID needs 28 and gets the minimum
      // of 64; a 68-byte SID, the longest there is, gets 84.
      acl.Init(64 > need + 8 ? 64 : need + 8);
      made = true;
    }
    // Room must be there before the append, because the native calls that add entries do not
    // enlarge an ACL.
    acl.Reserve(need);
    // The success and failure switches matter to audit entries alone; the two access types ignore
    // them.
    if (type == 0) acl.AddAllowed(flags, mask, sid);
    else if (type == 1) acl.AddDenied(flags, mask, sid);
    else acl.AddAudit(flags, mask, sid, success, failure);
  }
  // An empty ACL (8 bytes, no entry) when nothing was appended.
  void Finish() {
    // An empty list must still be a real ACL: an empty DACL grants nobody access, whereas a null
    // DACL lets everyone in.
    if (!made) {
      acl.Init(8);
      made = true;
    }
  }
};

}  // namespace

StrellKroWin::SecurityRecord::SecurityRecord() = default;

// Ends the life of each SID handed out by Keep, including those that m_owner and m_group point to.
StrellKroWin::SecurityRecord::~SecurityRecord() {
  for (datavect<unsigned char>* s : m_sids) delete s;
}

// Returns a reference into the request, so it must not outlive the request. A request without an
// attribute block yields a shared empty one, which spares callers a null test; a type that carries
// no attributes throws.
const QtKroAttrs& StrellKroWin::ExtractAttrs(const QtKroRequest& request) {
  const QtKroAttrs* a = nullptr;
  switch (request.m_type) {
    case KroRequestType::Open:
      if (const auto* c = KroCast<QtKroOpen>(request)) a = c->m_attrs.Get();
      break;
    case KroRequestType::SetStat:
      if (const auto* c = KroCast<QtKroSetStat>(request)) a = c->m_attrs.Get();
      break;
    case KroRequestType::FSetStat:
      if (const auto* c = KroCast<QtKroFSetStat>(request)) a = c->m_attrs.Get();
      break;
    case KroRequestType::MkDir:
      if (const auto* c = KroCast<QtKroMkDir>(request)) a = c->m_attrs.Get();
      break;
    default: {
      ncwstring text(u"StrellKroWin: Requested attributes extraction for ");
      text.append(LookupKroRequestTypeName(static_cast<uint32_t>(request.m_type)));
      text.append(u" packet.");
      throw Exit(ErrCls::Strell, 0, text.AsSeq());
    }
  }
  static const RefPtrConst<QtKroAttrs> kNone(new QtKroAttrs);
  return a ? *a : kNone.GetRef();
}

// Supplies the end of a log sentence, as in "Security identifier could not be converted to the
// native form while opening file." The users in this file call ExtractAttrs first, which throws
// for the types that get an empty text here.
SeqPtr<WCHAR> StrellKroWin::RequestActionText(const QtKroRequest& request) {
  switch (request.m_type) {
    case KroRequestType::Open: return u"while opening file.";
    case KroRequestType::SetStat:
    case KroRequestType::FSetStat: return u"while setting file status.";
    case KroRequestType::MkDir: return u"while creating directory.";
    default: return W();
  }
}

// Writes the parameters shared by the failure records of this file. The path is worked out afresh
// from the request, so callers need not have resolved it.
void StrellKroWin::AddAttrsRequestParameters(const QtKroRequest& request, KroLog& log) {
  log.AddParameters();
  ncwstring path;
  // This request names an open handle instead of a path, so the path comes from the object behind
  // it. With an unknown handle, or an object without a path, the record shows an empty one.
  if (request.m_type == KroRequestType::FSetStat) {
    KroRequestHandles handles = ExtractRequestHandles(request);
    const QtBytes* h = handles.At(0);
    if (FsObj* obj = h ? FindFsObj(h->GetData()) : nullptr)
      if (obj->m_winPath) path.assign(obj->m_winPath->AsSeq());
  } else {
    KroPathKind kind = KroPathKind::Any;
    KroRequestPaths paths = ExtractRequestPaths(request, kind);
    RefPtrConst<QtStr> p = paths.items[0];
    if (p) KroToWinPath(p, path, kind);
  }
  log.AddPath(WinPathForLog(path.AsSeq()));
  if (request.m_type == KroRequestType::FSetStat) log.AddHow(u"ByHandle");
  if (request.m_type == KroRequestType::SetStat || request.m_type == KroRequestType::FSetStat)
    log.AddAttrs(ExtractAttrs(request).m_validAttrFlags);
}

// Fills the slots for the times the client marked valid and returns whether there is anything to
// set. It stops at the first time that does not fit by logging it and throwing, so `times` may be
// partly filled then.
bool StrellKroWin::NativeFileTimes(const QtKroRequest& request, NativeTimes& times) {
  const QtKroAttrs& a = ExtractAttrs(request);
  const uint32_t f = a.m_validAttrFlags;
  // CTime is not among the flags tested, so a request with that time alone counts as having none.
  if (!(f & (KroAttrFlag::AccessTime | KroAttrFlag::CreateTime | KroAttrFlag::ModifyTime))) return false;
  const bool sub = (f & KroAttrFlag::Subseconds) != 0;
  struct One {
    uint32_t flag;
    uint64_t s;
    uint32_t ns;
    int slot;
    const WCHAR* origin;
  } const order[] = {
      {KroAttrFlag::CreateTime, a.m_createTime, a.m_createTimeNs, 0, u"CreateTime"},
      {KroAttrFlag::ModifyTime, a.m_modifyTime, a.m_modifyTimeNs, 1, u"ModifyTime"},
      {KroAttrFlag::AccessTime, a.m_accessTime, a.m_accessTimeNs, 2, u"AccessTime"},
      {KroAttrFlag::CTime, a.m_cTime, a.m_cTimeNs, 3, u"CTime"},
  };
  for (const One& o : order) {
    if (!(f & o.flag)) continue;
    // Nanoseconds count only if the client flagged them as valid; otherwise whatever the field
    // holds is dropped, and cannot fail the range test either.
    const uint32_t ns = sub ? o.ns : 0;
    // ticks = s * 10^7 + ns / 100 + the 1601 offset, all of it unsigned
    // and within 64 bits.
    constexpr uint64_t kEpoch = 116444736000000000ull;
    // The limit is moved to the right-hand side so that the test itself cannot overflow. With ns =
    // 0 the largest accepted s is 1833029933770; one more would wrap the 64-bit tick count.
    const bool ok = ns <= 999999999u && o.s <= (~uint64_t(0) - kEpoch - ns / 100) / 10000000ull;
    if (!ok) {
      ncwstring desc(u"File time could not be converted to the native form ");
      desc.append(RequestActionText(request));
      KroLog log(*this, KroLogCodeOfRequest(request) + 202, desc.AsSeq(), 0, 12);
      AddAttrsRequestParameters(request, log);
      log.AddTimeOrigin(o.origin);
      log.AddTimeS(o.s);
      log.AddTimeNs(ns);
      log.AddStatusCode(St(KroStatusCode::InvalidParameter));
      log.AddResultText(u"The provided time is invalid or it cannot be represented in the native form.");
      SendLog(request, log);
      ncwstring text(u"Failed to convert ");
      text.append(o.origin);
      text.append(u" to the native form.");
      // Thrown after the record is sent, so the log holds the offending value and the client gets
      // the short text.
      ThrowKroStatusWithText(St(KroStatusCode::InvalidParameter), text.AsSeq());
    }
    // One second and 500 ns after the start of 1970 gives 10000000 + 5 + 116444736000000000 =
    // 116444736010000005. A remainder below 100 ns is cut off.
    times.times[o.slot] = o.s * 10000000ull + ns / 100 + kEpoch;
    times.set[o.slot] = true;
  }
  return true;
}

// Writes just the times that were set. A zero time in FILE_BASIC_INFO tells the system to leave
// that time alone, so a caller that wants the others unchanged passes a zeroed structure.
void StrellKroWin::NativeTimes::Fill(FILE_BASIC_INFO& basic) const {
  if (set[0]) basic.CreationTime.QuadPart = static_cast<LONGLONG>(times[0]);
  if (set[1]) basic.LastWriteTime.QuadPart = static_cast<LONGLONG>(times[1]);
  if (set[2]) basic.LastAccessTime.QuadPart = static_cast<LONGLONG>(times[2]);
}

// Logs the converted tick values, not the seconds the client sent.
void StrellKroWin::NativeTimes::AddTo(KroLog& log) const {
  if (set[0]) log.AddCreateTime(times[0]);
  if (set[1]) log.AddModifyTime(times[1]);
  if (set[2]) log.AddAccessTime(times[2]);
}

// Tries the most specific name first: the file's owner and group, the fixed table, the account
// lookup, and last the SID's string form. PrincipalToSid accepts that string too, so an entry for
// an account without a name can still be sent back.
RefPtr<QtStr> StrellKroWin::SidToPrincipal(void* sid, void* ownerSid, void* groupSid) {
  // The owner is compared before the group, so a SID that is both comes out as OWNER@. Either
  // pointer may be null, which skips its comparison.
  if (ownerSid && EqualSid(sid, ownerSid)) return RefPtr<QtStr>(new QtStr(u"OWNER@"));
  if (groupSid && EqualSid(sid, groupSid)) return RefPtr<QtStr>(new QtStr(u"GROUP@"));
  for (const WellKnown& k : kWellKnown) {
    if (!k.produced) continue;
    const Sid s = MakeSid(k.authority, k.sub);
    if (EqualSid(sid, s.Ptr())) return RefPtr<QtStr>(new QtStr(W(k.produced)));
  }
  LookedUpName name;
  if (name.Lookup(static_cast<PSID>(sid), SeqPtr<WCHAR>())) {
    ncwstring text(name.m_name);
    // Gives name@domain, which PrincipalToSid turns round into domain\name for its own lookup.
    text.push_back(u'@');
    text.append(name.m_referencedDomain);
    return RefPtr<QtStr>(new QtStr(text.AsSeq()));
  }
  return RefPtr<QtStr>(new QtStr(Sid::ToStr(static_cast<PSID>(sid)).AsSeq()));
}

// Maps a client's principal to a SID kept in the record. The order is the fixed table, the account
// lookup, then a SID in string form. When none fits it throws an error that callers catch as
// SystemError.
void* StrellKroWin::PrincipalToSid(SeqPtr<WCHAR> name, SecurityRecord& record) {
  // Table names end in @, so other names skip the comparison. Case does not matter: OWNER@ matches
  // the first row and becomes S-1-3-0, whoever owns the file.
  if (!name.empty() && name.back() == u'@') {
    for (const WellKnown& k : kWellKnown) {
      if (CompareSeq(name, W(k.accepted), SeqCmpAsciiNoCase) == 0) {
        const Sid s = MakeSid(k.authority, k.sub);
        return Keep(record, s.Ptr());
      }
    }
  }
  // Splits at the first @: alice@CORP is looked up as CORP\alice. A name without @, or with
  // nothing after it, is looked up as the bare account.
  uint64_t at = 0;
  while (at < name.size() && name[at] != u'@') ++at;
  const W account(name.data(), at);
  const W domain = at < name.size() ? W(name.data() + at + 1, name.size() - at - 1) : W();
  ncwstring text;
  if (!domain.empty()) {
    text.assign(domain);
    text.push_back(u'\\');
  }
  text.append(account);
  LookedUpSid looked;
  if (looked.Lookup(text.AsSeq(), SeqPtr<WCHAR>())) return Keep(record, looked.m_sid.Ptr());
  // Saved now because the string conversion below sets its own last error, while the exception at
  // the end should report why the lookup failed.
  const DWORD lookupError = GetLastError();
  PSID converted = nullptr;
  if (ConvertStringSidToSidW(text.c_str(), &converted)) {
    void* kept = Keep(record, converted);
    // LocalFree may change the last error, so the value is put back afterwards. The converted SID
    // can be freed because the record holds its own copy.
    const DWORD keep = GetLastError();
    LocalFree(converted);
    SetLastError(keep);
    return kept;
  }
  throw WinApiError(u"LookupAccountName()", lookupError);
}

// Returns null for an entry type it does not handle, so callers must test the result. The owner
// and group SIDs are passed on so that their entries come out as OWNER@ and GROUP@.
RefPtr<QtKroAce> StrellKroWin::AceFromNative(const void* ace, void* ownerSid, void* groupSid) {
  const auto* h = static_cast<const ACE_HEADER*>(ace);
  // Types 0 to 3 (allowed, denied, audit, alarm) share one layout: header, mask, SID. Later ones
  // such as object entries can hold other data after the mask, and the fixed offsets below would
  // misread them.
  if (h->AceType > 3) return RefPtr<QtKroAce>();
  RefPtr<QtKroAce> a(new QtKroAce);
  a->m_type = static_cast<KroAceType>(h->AceType);
  // The four inheritance bits have the same positions in both forms; the other flags do not and
  // are translated one by one. Native 0x43 gives 0x3 plus SuccessfulAccess.
  uint32_t flags = h->AceFlags & 0xF;
  if (h->AceFlags & 0x40) flags |= KroAceFlag::SuccessfulAccess;
  if (h->AceFlags & 0x80) flags |= KroAceFlag::FailedAccess;
  if (h->AceFlags & 0x10) flags |= KroAceFlag::Inherited;
  a->m_flags = flags;
  ACCESS_MASK mask;
  // The mask follows the 4-byte header and the SID starts at byte 8. Copying the bytes avoids
  // assuming that the entry is aligned.
  std::memcpy(&mask, static_cast<const unsigned char*>(ace) + 4, 4);
  a->m_mask = mask & kAceMaskFilter;
  a->m_who = SidToPrincipal(const_cast<unsigned char*>(static_cast<const unsigned char*>(ace) + 8), ownerSid, groupSid);
  return a;
}

// Returns null when the request has no security to apply or the settings disable it, so callers
// test the record first. With buildDescriptor false the owner, group and lists are left as
// separate parts, as HandleMkDir uses them.
OwnPtr<StrellKroWin::SecurityRecord> StrellKroWin::BuildSecurityFromAttrs(const QtKroRequest& request,
                                                                           bool buildDescriptor) {
  const QtKroAttrs& a = ExtractAttrs(request);
  const bool acl = m_acl != AclMode::Disable && (a.m_validAttrFlags & KroAttrFlag::Acl);
  const bool owner = m_ownerGroup != OwnerGroupMode::Disable && (a.m_validAttrFlags & KroAttrFlag::OwnerGroup);
  if (!acl && !owner) return OwnPtr<SecurityRecord>();
  OwnPtr<SecurityRecord> record(new SecurityRecord);
  const uint32_t base = KroLogCodeOfRequest(request);

  // A name that does not map: logged; failing, ignored or dropping its list
  // as the settings say.
  auto unmapped = [&](SeqPtr<WCHAR> origin, SeqPtr<WCHAR> name, const SystemError& e, bool fail,
                      SeqPtr<WCHAR> strategy) {
    ncwstring desc(u"Security identifier could not be converted to the native form ");
    desc.append(RequestActionText(request));
    // The code differs by outcome: 203 above the request's base when the request fails, 611 when
    // it goes on. This helper only logs; throwing is left to its caller.
    KroLog log(*this, base + (fail ? 203 : 611), desc.AsSeq(), 0, 14);
    AddAttrsRequestParameters(request, log);
    log.AddStr(u"sidOrigin", origin, 0);
    log.AddStr(u"sidName", name, 0);
    if (fail) log.AddStatusCode(St(KroStatusCode::InvalidParameter));
    else log.AddStr(u"strategy", strategy, 0);
    log.AddResultError(e);
    SendLog(request, log);
  };

  if (owner) {
    struct Part {
      const QtStr* name;
      const WCHAR* origin;
      void** slot;
      bool group;
    } const parts[] = {{a.m_owner.Get(), u"Owner", &record->m_owner, false},
                       {a.m_group.Get(), u"Group", &record->m_group, true}};
    for (const Part& p : parts) {
      // A missing or empty name leaves its slot null, which later means that this part is not
      // touched.
      if (!p.name || p.name->empty()) continue;
      try {
        // The account database is asked first, with `group` choosing the table; a name it does not
        // know goes on to the general mapping.
        void* sid = UnixOwnerOrGroupSid(p.name->AsSeq(), p.group, *record);
        *p.slot = sid ? sid : PrincipalToSid(p.name->AsSeq(), *record);
      } catch (const SystemError& e) {
        // In the other modes the failure is logged as ignored and the slot stays null, so the
        // request goes ahead without that part.
        const bool fail = m_ownerGroup == OwnerGroupMode::IfUnknown_Error;
        unmapped(p.origin, p.name->AsSeq(), e, fail, u"Ignore");
        if (fail) {
          ncwstring text(u"Failed to convert ");
          text.append(p.origin);
          text.append(u" to the native form.");
          ThrowKroStatusWithText(St(KroStatusCode::InvalidParameter), text.AsSeq());
        }
      }
    }
  }

  // Logs and then throws, so control does not come back from it. A system error keeps its code in
  // the record; another exception gives just its text.
  auto aclFailure = [&](uint32_t extra, SeqPtr<WCHAR> what, const WException& e) {
    ncwstring desc(what);
    desc.append(RequestActionText(request));
    const uint32_t status = St(KroStatusCode::OpUnsuccessful);
    KroLog log(*this, base + extra, desc.AsSeq(), 0, 12);
    AddAttrsRequestParameters(request, log);
    log.AddStatusCode(status);
    if (const auto* se = dynamic_cast<const SystemError*>(&e)) log.AddResultError(*se);
    else log.AddResultText(e.GetDescription());
    SendLog(request, log);
    ThrowKroStatus(status);
  };

  if (acl) {
    // The Acl flag promises a list, and the code below dereferences it without a further test.
    KRO_ENSURE_TEXT(a.m_acl, "attrs->m_acl", "StrellKroWin::BuildSecurityFromAttrs");
    const QtKroAcl& list = a.m_acl.GetRef();
    const bool daclEntries = (list.m_flags & KroAclFlag::ControlIncluded) && (list.m_flags & KroAclFlag::ControlPresent);
    const bool saclEntries = (list.m_flags & KroAclFlag::AuditAlarmIncluded) != 0;
    // Included but not marked present is a case of its own: m_daclPresent is true while m_dacl
    // stays null, which stands for a null DACL and not for an empty one.
    record->m_daclPresent = (list.m_flags & KroAclFlag::ControlIncluded) != 0;
    // A list the client did not mark as inherited is protected, which shuts out inheritable
    // entries from the parent.
    record->m_daclProtected = !(list.m_flags & KroAclFlag::ControlInherited);
    record->m_saclPresent = saclEntries;
    record->m_saclProtected = !(list.m_flags & KroAclFlag::AuditAlarmInherited);
    try {
      AclBuilder dacl, sacl;
      bool daclDropped = false, saclDropped = false;
      if ((daclEntries || saclEntries) && list.m_aces) {
        const auto& aces = list.m_aces.GetRef();
        for (uint64_t i = 0; i < aces.Size(); ++i) {
          const QtKroAce& ace = *aces.At(i);
          const uint32_t type = static_cast<uint32_t>(ace.m_type);
          const bool forDacl = (type == 0 || type == 1) && daclEntries;
          const bool forSacl = type == 2 && saclEntries;
          // Skips entries of a list that is not being set, and types that neither list takes, such
          // as alarms.
          if (!forDacl && !forSacl) continue;
          void* sid = nullptr;
          try {
            sid = PrincipalToSid(ace.m_who ? ace.m_who->AsSeq() : W(), *record);
          } catch (const SystemError& e) {
            // Names the entry by its place in the client's list, for example Ace[2].AccessDenied.
            ncwstring origin(u"Ace[");
            const std::string n = std::to_string(i);
            for (char c : n) origin.push_back(static_cast<WCHAR>(c));
            origin.append(type == 0 ? u"].AccessAllowed" : type == 1 ? u"].AccessDenied" : u"].SystemAudit");
            const bool fail = m_acl == AclMode::IfUnknownAce_Error;
            const bool dropList = m_acl == AclMode::IfUnknownAce_DefaultAcl;
            unmapped(origin.AsSeq(), ace.m_who ? ace.m_who->AsSeq() : W(), e, fail,
                     dropList ? W(u"DefaultAcl") : W(u"Ignore"));
            if (fail) {
              ncwstring text(u"Failed to convert SID in ");
              text.append(origin);
              text.append(u" to the native form.");
              ThrowKroStatusWithText(St(KroStatusCode::InvalidParameter), text.AsSeq());
            }
            // Marks the whole list as dropped but goes on with the loop, so further names that do
            // not map are logged as well.
            if (dropList) (forDacl ? daclDropped : saclDropped) = true;
            continue;
          }
          // Only the inheritance bits pass through. The audit outcomes are bits 0x10 and 0x20 in
          // the client's form and 0x40 and 0x80 in the native one, so they travel as separate
          // arguments.
          const uint32_t flags = ace.m_flags & 0xF;
          const ACCESS_MASK mask = ace.m_mask & kAceMaskFilter;
          if (forDacl) {
            dacl.Add(static_cast<int>(type), flags, mask, sid, false, false);
            // Keeps the client's index for each native DACL entry. If entries 0, 1 and 2 are
            // allowed, audit and denied, this holds {0, 2}, so native entry 1 is the client's
            // Ace[2].
            record->m_daclFrom.push_back(i);
          } else sacl.Add(2, flags, mask, sid, (ace.m_flags & 0x10) != 0, (ace.m_flags & 0x20) != 0);
        }
      }
      if (daclEntries) {
        dacl.Finish();
        // The builder goes out of scope with this block, so the finished ACL has to move into the
        // record first.
        TakeInto(record->m_dacl, dacl.acl.m_acl);
      }
      if (saclEntries) {
        sacl.Finish();
        TakeInto(record->m_sacl, sacl.acl.m_acl);
      }
      // Clearing the flag is what drops the list. The ACL block stays in the record, so users must
      // go by the flag and not by the pointer.
      if (daclDropped) record->m_daclPresent = false;
      if (saclDropped) record->m_saclPresent = false;
    } catch (const SystemError& e) {
      aclFailure(204, u"Access control list could not be created ", e);
    } catch (const RefPtrConst<QtKroStatus>&) {
      // A status thrown for an entry that did not convert is already logged and passes on
      // unchanged, without becoming a general failure.
      throw;
    } catch (const WException& e) {
      aclFailure(204, u"Access control list could not be created ", e);
    }
  }

  if (buildDescriptor) {
    try {
      LocalSecDescr sd;
      sd.Init();
      if (record->m_owner) sd.SetOwner(record->m_owner, false);
      if (record->m_group) sd.SetGroup(record->m_group, false);
      if (record->m_daclPresent) {
        sd.SetDacl(true, static_cast<PACL>(record->m_dacl.Get()), false);
        // The first argument selects the control bit and the second gives its value, so 0 clears
        // the protection explicitly.
        sd.SetControl(SE_DACL_PROTECTED, record->m_daclProtected ? SE_DACL_PROTECTED : 0);
      }
      if (record->m_saclPresent) {
        sd.SetSacl(true, static_cast<PACL>(record->m_sacl.Get()), false);
        sd.SetControl(SE_SACL_PROTECTED, record->m_saclProtected ? SE_SACL_PROTECTED : 0);
      }
      TakeInto(record->m_descriptor, sd.m_sd);
    } catch (const SystemError& e) {
      aclFailure(205, u"Security descriptor could not be created ", e);
    }
  }
  return record;
}

// Explains why an ACL was refused, for a client that sees only a status. The text is empty for
// another error, a record without a DACL or an unknown reason. The handle must still be open on
// the object.
ncwstring StrellKroWin::DaclRefusalText(const QtKroRequest& request, const SecurityRecord& record, HANDLE h,
                                        DWORD error) {
  ncwstring text;
  if (error != ERROR_NOT_SUPPORTED || !record.m_daclPresent) return text;
  const plat::DaclRefusal why =
      plat::DaclRefusalOf(h, record.m_owner, record.m_group, static_cast<PACL>(record.m_dacl.Get()));
  using R = plat::DaclRefusal::Reason;
  if (why.reason == R::None) return text;
  text.assign(u"The ACL cannot be applied as permission bits: ");
  if (why.reason == R::NullDacl) {
    text.append(u"it has no entry list (a null ACL, which would grant everyone everything).");
    return text;
  }
  // The entry as the client sent it: its index and principal.
  text.append(u"Ace[");
  const QtKroAttrs& a = ExtractAttrs(request);
  // Translates the native index into the client's. With m_daclFrom {0, 2}, entry 1 is reported as
  // Ace[2]; an index beyond the list is used as it stands.
  const uint64_t index = why.entry < record.m_daclFrom.size() ? record.m_daclFrom[why.entry] : why.entry;
  for (char c : std::to_string(index)) text.push_back(static_cast<WCHAR>(c));
  text.append(u"] (");
  const QtKroAce* ace = nullptr;
  // The index is checked against the request's list because it may be the untranslated one.
  // Without a match the parentheses in the text stay empty.
  if (a.m_acl && a.m_acl->m_aces && index < a.m_acl->m_aces->Size()) ace = &*a.m_acl->m_aces->At(index);
  if (ace && ace->m_who) text.append(ace->m_who->AsSeq());
  text.append(u") ");
  switch (why.reason) {
    case R::NotAllowed: text.append(u"denies access, and permission bits can only grant it."); break;
    case R::InheritOnly:
      text.append(u"is inherit-only, and permission bits apply to the file itself.");
      break;
    case R::OtherPrincipal:
      text.append(
          u"is for another principal, and permission bits hold rights only for the owner (OWNER@), the group "
          u"(GROUP@) and everyone (EVERYONE@).");
      break;
    default: text.append(u"is not a valid entry."); break;
  }
  return text;
}
