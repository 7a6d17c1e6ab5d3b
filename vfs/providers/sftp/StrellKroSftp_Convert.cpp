// StrellKroSftp: the translations between the server's attributes, ACLs and
// statuses and those of the file system. Inconsistent input is repaired,
// never refused: an unknown file type becomes Unknown, a flag whose data is
// missing is cleared, and flags the server cannot take are left out (and
// reported to the caller that asks).
#include "base/FileQueries.h"
#include "framework/TextSanitizer.h"
#include "platform/Time.h"
#include "vfs/KroStatus.h"
#include "vfs/providers/sftp/StrellKroSftp.h"

namespace {

constexpr uint32_t kTypeUnknown = 5;
// What the file system keeps of the server's flags: not the version 3
// user and group ids, the untranslated name, the extended pairs or any bit
// above the version 6 set.
constexpr uint32_t kKeptFromServer = 0x0000BFFD;
// Properties a server reports and a client cannot set: text hint, link count.
constexpr uint32_t kReportOnly = kSftpAttrTextHint | kSftpAttrLinkCount;

uint32_t KnownType(uint32_t type) { return type >= 1 && type <= 9 ? type : kTypeUnknown; }

// Owner and group only as a pair, the ACL and MIME type only with their
// data: the flags of what is missing are cleared. Both attribute classes
// share the member names; share turns a string reference of one into the
// other's.
template <class To, class From, class AclOf, class Share>
void CopyOptional(To& to, const From& from, AclOf aclOf, Share share) {
  if (to.m_validAttrFlags & kSftpAttrOwnerGroup) {
    if (from.m_owner && from.m_group) {
      to.m_owner = share(from.m_owner);
      to.m_group = share(from.m_group);
    } else {
      to.m_validAttrFlags &= ~uint32_t(kSftpAttrOwnerGroup);
    }
  }
  if (to.m_validAttrFlags & kSftpAttrAcl) {
    if (from.m_acl)
      to.m_acl = aclOf(from.m_acl.Get());
    else
      to.m_validAttrFlags &= ~uint32_t(kSftpAttrAcl);
  }
  if ((to.m_validAttrFlags & kSftpAttrMimeType) && !from.m_mimeType)
    to.m_validAttrFlags &= ~uint32_t(kSftpAttrMimeType);
}

// The plain numbers both classes hold under one name.
template <class To, class From>
void CopyNumbers(To& to, const From& from) {
  to.m_size = from.m_size;
  to.m_allocSize = from.m_allocSize;
  to.m_permissions = from.m_permissions;
  to.m_accessTime = from.m_accessTime;
  to.m_accessTimeNs = from.m_accessTimeNs;
  to.m_createTime = from.m_createTime;
  to.m_createTimeNs = from.m_createTimeNs;
  to.m_modifyTime = from.m_modifyTime;
  to.m_modifyTimeNs = from.m_modifyTimeNs;
  to.m_cTime = from.m_cTime;
  to.m_cTimeNs = from.m_cTimeNs;
  to.m_attrBits = from.m_attrBits;
  to.m_attrBitsValid = from.m_attrBitsValid;
  to.m_textHint = from.m_textHint;
  to.m_linkCount = from.m_linkCount;
}

// The message classes hold shared strings as writable references; the
// encoder only reads them.
RefPtr<QtStr> Share(const RefPtrConst<QtStr>& t) { return RefPtr<QtStr>(const_cast<QtStr*>(t.Get())); }
RefPtrConst<QtStr> Share(const RefPtr<QtStr>& t) { return RefPtrConst<QtStr>(t); }

// A new list of the same entries; the who-strings are shared.
template <class ToAcl, class ToAce, class FromAcl, class MakeType>
RefPtr<ToAcl> CopyAcl(const FromAcl* acl, MakeType makeType) {
  if (!acl) return RefPtr<ToAcl>();
  RefPtr<QtVectS<ToAce>> aces(new QtVectS<ToAce>);
  if (acl->m_aces) {
    const auto& in = acl->m_aces.GetRef();
    aces->Reserve(in.Size());
    for (uint64_t i = 0; i < in.Size(); ++i) {
      const auto& ace = *in.At(i);
      aces->Add(RefPtr<ToAce>(new ToAce(makeType(static_cast<uint32_t>(ace.m_type)), ace.m_flags, ace.m_mask,
                                        Share(ace.m_who))));
    }
  }
  RefPtr<ToAcl> out(new ToAcl);
  out->m_flags = acl->m_flags;
  out->m_aces = aces;
  return out;
}

RefPtr<QtStr> SanitizedOrNull(const QtStr* text, uint64_t maxChars) {
  if (!text || text->empty()) return RefPtr<QtStr>();
  basic_ncstring<WCHAR> clean;
  SanitizeUntrustedText(clean, text->AsSeq(), maxChars, kSanitizeSingleLine);
  return RefPtr<QtStr>(new QtStr(clean.AsSeq()));
}

}  // namespace

RefPtr<QtKroAttrs> StrellKroSftp::ToKroAttrs(const QtSftpAttrs& s) {
  RefPtr<QtKroAttrs> a(new QtKroAttrs);
  a->m_validAttrFlags = s.m_validAttrFlags & kKeptFromServer;
  a->m_type = static_cast<KroType>(KnownType(s.m_type));
  CopyNumbers(a.GetRef(), s);
  a->m_mimeType = s.m_mimeType;
  CopyOptional(a.GetRef(), s, [](const QtSftpAcl* acl) { return RefPtrConst<QtKroAcl>(ToKroAcl(acl)); },
               [](const RefPtr<QtStr>& t) { return Share(t); });
  return a;
}

RefPtr<QtSftpAttrs> StrellKroSftp::ToSftpAttrs(const QtKroAttrs& a, const SshClient::Sftp::Session& session,
                                               uint32_t* unsupported) {
  uint32_t flags = a.m_validAttrFlags;
  // Version 3 sets access and modify time only together: a modify time
  // alone goes with the current time as the access time.
  bool fillAccess = false;
  int64_t nowSeconds = 0;
  uint32_t nowNs = 0;
  if (session.GetVersion() <= 3 && (flags & kSftpAttrModifyTime) && !(flags & kSftpAttrAccessTime)) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    if (FileTimeToUnixTime(ticks, nowSeconds, &nowNs)) {
      flags |= kSftpAttrAccessTime;
      fillAccess = true;
    }
  }
  const uint32_t reportOnly = flags & kReportOnly;
  flags &= ~reportOnly;

  RefPtr<QtSftpAttrs> s(new QtSftpAttrs);
  s->m_validAttrFlags = session.FilterAttrFlags(flags, unsupported);
  if (reportOnly && unsupported) *unsupported |= reportOnly;
  s->m_type = static_cast<unsigned char>(KnownType(static_cast<uint32_t>(a.m_type)));
  CopyNumbers(s.GetRef(), a);
  if (fillAccess) {
    s->m_accessTime = static_cast<uint64_t>(nowSeconds);
    s->m_accessTimeNs = nowNs;
  }
  auto share = [](const RefPtrConst<QtStr>& t) { return Share(t); };
  CopyOptional(s.GetRef(), a, [](const QtKroAcl* acl) { return ToSftpAcl(acl); }, share);
  if (s->m_validAttrFlags & kSftpAttrMimeType) s->m_mimeType = Share(a.m_mimeType);
  return s;
}

RefPtr<QtKroAcl> StrellKroSftp::ToKroAcl(const QtSftpAcl* acl) {
  return CopyAcl<QtKroAcl, QtKroAce>(acl, [](uint32_t t) { return static_cast<KroAceType>(t); });
}

RefPtr<QtSftpAcl> StrellKroSftp::ToSftpAcl(const QtKroAcl* acl) {
  return CopyAcl<QtSftpAcl, QtSftpAce>(acl, [](uint32_t t) { return t; });
}

RefPtr<QtSftpStatus> StrellKroSftp::NotConnectedStatus(SeqPtr<WCHAR> why) {
  RefPtr<QtSftpStatus> s(new OwnStatus);
  s->m_statusCode = 6;
  s->m_errMsgUnsanitized = RefPtr<QtStr>(new QtStr(why));
  s->m_langTagUnsanitized = RefPtr<QtStr>(new QtStr(u"en"));
  return s;
}

RefPtr<QtKroStatus> StrellKroSftp::ToKroStatus(const QtSftpStatus& status) {
  const uint32_t code = static_cast<uint32_t>(status.m_statusCode);
  if (code == 0) return KroStatusFromCode(0);
  // A lost connection is a medium gone; a malformed request or an
  // unsupported operation is the provider's failure, not the client's.
  // The mount's own account of why it has no connection (a start that
  // failed, NotConnectedStatus) stays with it as the text, cleaned as
  // well: it may quote what the server said when it ended the connection.
  if (dynamic_cast<const OwnStatus*>(&status))
    if (RefPtr<QtStr> why = SanitizedOrNull(status.m_errMsgUnsanitized.Get(), 1000))
      return KroStatusWithText(static_cast<uint32_t>(KroStatusCode::NoMedia), RefPtrConst<QtStr>(why));
  if (KroSftpCode::IsLost(code)) return KroStatusFromCode(static_cast<uint32_t>(KroStatusCode::NoMedia));
  if (code == 5 || code == 8 || code > 31) return KroStatusFromCode(static_cast<uint32_t>(KroStatusCode::OpUnsuccessful));
  RefPtr<QtStr> message = SanitizedOrNull(status.m_errMsgUnsanitized.Get(), 1000);
  if (!message) return KroStatusFromCode(code);
  return KroStatusWithText(code, RefPtrConst<QtStr>(message),
                           RefPtrConst<QtStr>(SanitizedOrNull(status.m_langTagUnsanitized.Get(), 79)));
}
