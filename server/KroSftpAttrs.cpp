/*
 * Translates attribute records both ways between the SFTP codec and the file system. Replies go
 * through KroAttrsToSftpAttrs, which lends the source's texts to the result. Client records go
 * through SftpAttrsToKroAttrs, which masks out what the file system must not see and turns known
 * extension pairs into typed fields. SftpAttrsAllDropped then compares the record as sent with the
 * converted one. Nothing is kept between calls but two shared empty objects.
 */
#include "server/KroSftpAttrs.h"

#include "base/NumCast.h"
#include "platform/AccountIds.h"

namespace {

std::u16string_view View(const QtStr& s) { return std::u16string_view(s.c_str(), s.size()); }

// Big-endian, as SFTP sends its integers: the bytes 00 00 00 00 00 00 01 02 give 258. The caller
// must have checked that eight bytes are there.
uint64_t ReadBe64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

RefPtr<QtSftpAttrs> KroAttrsToSftpAttrs(const QtKroAttrs& a, uint32_t version) {
  RefPtr<QtSftpAttrs> s(new QtSftpAttrs);
  // The reply only reads the shared texts (the encoder writes them out), so
  // they are passed on without a copy. A record from an event handler may
  // announce a text it does not hold; the client then gets an empty one.
  static const RefPtr<QtStr> kEmpty(new QtStr);
  // A missing text becomes the one shared empty text. It stands in many records at once, so nobody
  // may write into it.
  auto share = [](const RefPtrConst<QtStr>& t) { return t ? RefPtr<QtStr>(const_cast<QtStr*>(t.Get())) : kEmpty; };
  s->m_validAttrFlags = a.m_validAttrFlags;
  // Checked narrowing: a plain cast would turn 256 into 0 and pass it off as another type.
  s->m_type = NumCast<unsigned char>(static_cast<uint32_t>(a.m_type));
  s->m_size = a.m_size;
  s->m_allocSize = a.m_allocSize;
  s->m_owner = share(a.m_owner);
  s->m_group = share(a.m_group);
  s->m_permissions = a.m_permissions;
  s->m_accessTime = a.m_accessTime;
  s->m_accessTimeNs = a.m_accessTimeNs;
  s->m_createTime = a.m_createTime;
  s->m_createTimeNs = a.m_createTimeNs;
  s->m_modifyTime = a.m_modifyTime;
  s->m_modifyTimeNs = a.m_modifyTimeNs;
  s->m_cTime = a.m_cTime;
  s->m_cTimeNs = a.m_cTimeNs;
  s->m_attrBits = a.m_attrBits;
  s->m_attrBitsValid = a.m_attrBitsValid;
  s->m_textHint = a.m_textHint;
  s->m_mimeType = share(a.m_mimeType);
  s->m_linkCount = a.m_linkCount;
  // Both names must resolve before the bit is added. If only the group lookup fails, m_uid may
  // already be written, but this step then does not announce it.
  if (version < 4 && (a.m_validAttrFlags & kSftpAttrOwnerGroup) && a.m_owner && a.m_group &&
      plat::UserIdOfName(View(a.m_owner.GetRef()), &s->m_uid) &&
      plat::GroupIdOfName(View(a.m_group.GetRef()), &s->m_gid))
    s->m_validAttrFlags |= kSftpAttrUidGid;
  // The file system has no untranslated name and no extension pairs for the
  // client: both go out empty (the flags may still announce them).
  static const RefPtr<QtVectS<QtSftpExtensionPair>> kNoPairs(new QtVectS<QtSftpExtensionPair>);
  s->m_untranslatedName = kEmpty;
  s->m_extensions = kNoPairs;
  // Without an ACL the field stays as constructed; an ACL without entries goes out with an empty
  // list, not a null one.
  if (a.m_acl) {
    const QtKroAcl& acl = a.m_acl.GetRef();
    RefPtr<QtSftpAcl> out(new QtSftpAcl);
    out->m_flags = acl.m_flags;
    RefPtr<QtVectS<QtSftpAce>> aces(new QtVectS<QtSftpAce>);
    if (acl.m_aces) {
      const QtVectS<QtKroAce>& in = acl.m_aces.GetRef();
      aces->Reserve(in.Size());
      for (uint64_t i = 0; i < in.Size(); ++i) {
        const QtKroAce& ace = *in.At(i);
        // The bit is cleared in the flags and in the mask: a mask of 0x011F01FF goes out as
        // 0x001F01FF.
        aces->Add(RefPtr<QtSftpAce>(new QtSftpAce(static_cast<uint32_t>(ace.m_type), ace.m_flags & ~kKroAceOnlyBit,
                                                  ace.m_mask & ~kKroAceOnlyBit, share(ace.m_who))));
      }
    }
    out->m_aces = aces;
    s->m_acl = out;
  }
  return s;
}

RefPtr<QtKroAttrs> SftpAttrsToKroAttrs(const QtSftpAttrs& s) {
  RefPtr<QtKroAttrs> a(new QtKroAttrs);
  // Masked first, before the owner step below, which may add the owner-group bit: an owner sent by
  // number thus survives although the bit that announced it is dropped.
  a->m_validAttrFlags = s.m_validAttrFlags & ~kSftpAttrsDroppedFlags;
  a->m_type = static_cast<KroType>(s.m_type);
  a->m_size = s.m_size;
  a->m_allocSize = s.m_allocSize;
  a->m_owner = s.m_owner;
  a->m_group = s.m_group;
  // Names win where the client sent both; the ids are looked up only when no names are announced.
  if ((s.m_validAttrFlags & kSftpAttrUidGid) && !(s.m_validAttrFlags & kSftpAttrOwnerGroup)) {
    // Numeric ids (versions 2 and 3) become the names the file system knows
    // owners by, as stat gives them; an id of all ones leaves its part as it
    // is (empty), as chown(2) takes -1.
    auto name = [](uint32_t id, std::u16string (*of)(uint32_t)) {
      const std::u16string n = id == 0xFFFFFFFFu ? std::u16string() : of(id);
      return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(n.data(), n.size())));
    };
    a->m_owner = name(s.m_uid, plat::UserNameOfId);
    a->m_group = name(s.m_gid, plat::GroupNameOfId);
    a->m_validAttrFlags |= kSftpAttrOwnerGroup;
  }
  a->m_permissions = s.m_permissions;
  a->m_accessTime = s.m_accessTime;
  a->m_accessTimeNs = s.m_accessTimeNs;
  a->m_createTime = s.m_createTime;
  a->m_createTimeNs = s.m_createTimeNs;
  a->m_modifyTime = s.m_modifyTime;
  a->m_modifyTimeNs = s.m_modifyTimeNs;
  a->m_cTime = s.m_cTime;
  a->m_cTimeNs = s.m_cTimeNs;
  a->m_textHint = s.m_textHint;
  a->m_mimeType = s.m_mimeType;
  a->m_linkCount = s.m_linkCount;
  // Cleared in the value and in the valid mask, so the file system sees the bit neither as set nor
  // as deliberately off.
  a->m_attrBits = s.m_attrBits & ~kSftpAttrBitTranslationError;
  a->m_attrBitsValid = s.m_attrBitsValid & ~kSftpAttrBitTranslationError;
  if (s.m_acl) {
    const QtSftpAcl& acl = s.m_acl.GetRef();
    RefPtr<QtKroAcl> out(new QtKroAcl);
    out->m_flags = acl.m_flags;
    RefPtr<QtVectS<QtKroAce>> aces(new QtVectS<QtKroAce>);
    if (acl.m_aces) {
      const QtVectS<QtSftpAce>& in = acl.m_aces.GetRef();
      aces->Reserve(in.Size());
      for (uint64_t i = 0; i < in.Size(); ++i) {
        const QtSftpAce& ace = *in.At(i);
        aces->Add(RefPtr<QtKroAce>(
            new QtKroAce(static_cast<KroAceType>(ace.m_type), ace.m_flags, ace.m_mask, ace.m_who)));
      }
    }
    out->m_aces = aces;
    a->m_acl = out;
  }
  // Bit 0x1 announces m_intendedSize and 0x2 m_noBuffering; each is raised only together with its
  // value.
  a->m_validExtAttrFlags = 0;
  if (s.m_extensions && s.m_extensions->Size()) {
    const ncwstring intendedSize = SftpVendorExtensionName(u"intended-size");
    const ncwstring noBuffering = SftpVendorExtensionName(u"no-buffering");
    const QtVectS<QtSftpExtensionPair>& pairs = s.m_extensions.GetRef();
    for (uint64_t i = 0; i < pairs.Size(); ++i) {
      const QtSftpExtensionPair& p = *pairs.At(i);
      // An incomplete pair is skipped and the others still count, since this conversion has no way
      // to report a failure.
      if (!p.m_name || !p.m_data) continue;
      const SeqPtr<unsigned char> data = p.m_data->GetData();
      const ncwstring& name = p.m_name.GetRef();
      if (name == intendedSize) {
        // A shorter value is passed over as if the pair had not come; of a longer one the first
        // eight bytes count. When a name comes twice, the later usable value stays.
        if (data.size() >= 8) {
          a->m_intendedSize = ReadBe64(data.data());
          a->m_validExtAttrFlags |= 0x1;
        }
      } else if (name == noBuffering && data.size() == 1) {
        a->m_noBuffering = data.data()[0];
        a->m_validExtAttrFlags |= 0x2;
      }
    }
  }
  return a;
}

// Flags of zero give false: nothing was asked, so nothing was lost. With only kSftpAttrExtended
// sent, an unknown pair leaves both converted flags at 0 and gives true, while a usable
// no-buffering pair leaves 0x2 and gives false.
bool SftpAttrsAllDropped(const QtSftpAttrs& sent, const QtKroAttrs& converted) {
  return sent.m_validAttrFlags != 0 && converted.m_validAttrFlags == 0 && converted.m_validExtAttrFlags == 0;
}
