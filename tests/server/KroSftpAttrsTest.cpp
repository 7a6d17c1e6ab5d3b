// Attribute conversion at the SFTP border: what the file system never
// receives from a client, what a client never sees of the file system, and
// the vendor extension pairs.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "fsproto/QtKroAce.h"
#include "server/KroSftpAttrs.h"
#include "sftp/codec/SftpAttrsCodec.h"
#include "sftp/messages/QtSftpAce.h"
#include "tests/framework/CodecTestUtil.h"

namespace {

RefPtr<QtBytes> Data(const std::string& hex) {
  RefPtr<QtBytes> b(new QtBytes);
  const std::vector<unsigned char> v = Hex(hex);
  b->GetWritable().assign(v.data(), v.size());
  return b;
}

RefPtr<QtSftpExtensionPair> Pair(const ncwstring& name, const std::string& hex) {
  return RefPtr<QtSftpExtensionPair>(new QtSftpExtensionPair(RefPtr<QtStr>(new QtStr(name)), Data(hex)));
}

ncwstring Vendor(const char16_t* base) { return SftpVendorExtensionName(base); }

TEST(KroSftpAttrs, VendorDomainIsOursAndSettable) {
  EXPECT_EQ(Narrow(SftpVendorDomain().AsSeq()), "kroserver64.net");
  SetSftpVendorDomain(u"example.net");
  EXPECT_EQ(Narrow(SftpVendorExtensionName(u"max-io").AsSeq()), "max-io@example.net");
  SetSftpVendorDomain(kSftpDefaultVendorDomain);
}

TEST(KroSftpAttrs, ClientFieldsTheFileSystemNeverReceives) {
  QtSftpAttrs s;
  s.m_validAttrFlags = kSftpAttrSize | kSftpAttrUidGid | kSftpAttrPermissions | kSftpAttrBits | kSftpAttrExtended;
  s.m_type = kSftpTypeDirectory;
  s.m_size = 0x123456789;
  s.m_uid = 1000;
  s.m_gid = 100;
  s.m_permissions = 0755;
  s.m_attrBits = 0xFFF;
  s.m_attrBitsValid = 0x801;
  s.m_untranslatedName = RefPtr<QtStr>(new QtStr(u"raw"));
  RefPtr<QtKroAttrs> k = SftpAttrsToKroAttrs(s);
  // The numeric owner and group arrive as names.
  EXPECT_EQ(k->m_validAttrFlags, kSftpAttrSize | kSftpAttrOwnerGroup | kSftpAttrPermissions | kSftpAttrBits);
  EXPECT_EQ(k->m_type, KroType::Directory);
  EXPECT_EQ(k->m_size, 0x123456789u);
  EXPECT_EQ(k->m_permissions, 0755u);
  EXPECT_EQ(k->m_attrBits, 0x7FFu);
  EXPECT_EQ(k->m_attrBitsValid, 0x1u);
  EXPECT_EQ(k->m_validExtAttrFlags, 0u);
  EXPECT_FALSE(k->m_acl);
  EXPECT_FALSE(SftpAttrsAllDropped(s, k.GetRef()));
}

TEST(KroSftpAttrs, VendorPairsBecomeExtensionAttributes) {
  struct Case {
    const char* name;
    std::vector<RefPtr<QtSftpExtensionPair>> pairs;
    uint32_t extFlags;
    uint64_t intendedSize;
    unsigned char noBuffering;
  };
  const Case cases[] = {
      {"intended size, 8 bytes", {Pair(Vendor(u"intended-size"), "0000000100000002")}, 0x1, 0x100000002, 0},
      {"intended size, extra bytes ignored", {Pair(Vendor(u"intended-size"), "00000000000000ff 99")}, 0x1, 0xff, 0},
      {"intended size, 7 bytes", {Pair(Vendor(u"intended-size"), "00000001000000")}, 0, 0, 0},
      {"intended size without the domain", {Pair(ncwstring(u"intended-size"), "0000000000000001")}, 0, 0, 0},
      {"name in other case", {Pair(Vendor(u"Intended-Size"), "0000000000000001")}, 0, 0, 0},
      {"no buffering 0", {Pair(Vendor(u"no-buffering"), "00")}, 0x2, 0, 0},
      {"no buffering 7", {Pair(Vendor(u"no-buffering"), "07")}, 0x2, 0, 7},
      {"no buffering, 2 bytes", {Pair(Vendor(u"no-buffering"), "0101")}, 0, 0, 0},
      {"later pair wins",
       {Pair(Vendor(u"intended-size"), "0000000000000001"), Pair(Vendor(u"intended-size"), "0000000000000002"),
        Pair(Vendor(u"no-buffering"), "01")},
       0x3, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QtSftpAttrs s;
    s.m_validAttrFlags = kSftpAttrExtended;
    s.m_extensions = RefPtr<QtVectS<QtSftpExtensionPair>>(new QtVectS<QtSftpExtensionPair>);
    for (const auto& p : c.pairs) s.m_extensions->Add(p);
    RefPtr<QtKroAttrs> k = SftpAttrsToKroAttrs(s);
    EXPECT_EQ(k->m_validAttrFlags, 0u);
    EXPECT_EQ(k->m_validExtAttrFlags, c.extFlags);
    EXPECT_EQ(k->m_intendedSize, c.intendedSize);
    EXPECT_EQ(k->m_noBuffering, c.noBuffering);
    // Only a record that ends up asking for nothing counts as all dropped.
    EXPECT_EQ(SftpAttrsAllDropped(s, k.GetRef()), c.extFlags == 0);
  }
}

// A chown by numbers (versions 2 and 3) reaches the file system as the
// names of the ids, the id in decimal where it has none; an id of all ones
// leaves its part unchanged (empty).
TEST(KroSftpAttrs, NumericOwnersArriveAsNames) {
  const std::string rootUser = getpwuid(0) ? getpwuid(0)->pw_name : "0";
  const std::string rootGroup = getgrgid(0) ? getgrgid(0)->gr_name : "0";
  struct Case {
    uint32_t uid, gid;
    std::string owner, group;
  } const cases[] = {
      {0, 0, rootUser, rootGroup},
      {54321, 54320, "54321", "54320"},
      {0xFFFFFFFF, 0, "", rootGroup},
      {0, 0xFFFFFFFF, rootUser, ""},
  };
  for (const Case& c : cases) {
    QtSftpAttrs chown;
    chown.m_validAttrFlags = kSftpAttrUidGid;
    chown.m_uid = c.uid;
    chown.m_gid = c.gid;
    RefPtr<QtKroAttrs> k = SftpAttrsToKroAttrs(chown);
    EXPECT_EQ(k->m_validAttrFlags, static_cast<uint32_t>(kSftpAttrOwnerGroup)) << c.uid;
    ASSERT_TRUE(k->m_owner && k->m_group);
    EXPECT_EQ(Narrow(k->m_owner->AsSeq()), c.owner) << c.uid;
    EXPECT_EQ(Narrow(k->m_group->AsSeq()), c.group) << c.gid;
    EXPECT_FALSE(SftpAttrsAllDropped(chown, k.GetRef()));
  }
  QtSftpAttrs empty;  // asks for nothing: not a refusal
  EXPECT_FALSE(SftpAttrsAllDropped(empty, SftpAttrsToKroAttrs(empty).GetRef()));
}

// Below version 4 a client knows owners by number: names that are accounts
// here, or plain numbers, go as ids (the long name keeps the names); from
// version 4 on, and for names of elsewhere, no ids are made up.
TEST(KroSftpAttrs, OwnerNamesBecomeIdsBelowVersion4) {
  const passwd* me = getpwuid(getuid());
  const group* mine = getgrgid(getgid());
  ASSERT_TRUE(me && mine);
  auto attrs = [](const std::string& owner, const std::string& group) {
    QtKroAttrs a;
    a.m_validAttrFlags = kSftpAttrOwnerGroup | kSftpAttrPermissions;
    auto text = [](const std::string& t) {
      const std::u16string w(t.begin(), t.end());
      return RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(w.data(), w.size())));
    };
    a.m_owner = text(owner);
    a.m_group = text(group);
    return a;
  };
  struct Case {
    std::string owner, group;
    uint32_t version;
    bool ids;
    uint32_t uid, gid;
  } cases[] = {
      {me->pw_name, mine->gr_name, 3, true, getuid(), getgid()},
      {"54321", "54320", 3, true, 54321, 54320},
      {me->pw_name, mine->gr_name, 4, false, 0, 0},
      {std::string(me->pw_name) + "@elsewhere.example", mine->gr_name, 3, false, 0, 0},
  };
  for (const Case& c : cases) {
    RefPtr<QtSftpAttrs> s = KroAttrsToSftpAttrs(attrs(c.owner, c.group), c.version);
    EXPECT_EQ((s->m_validAttrFlags & kSftpAttrUidGid) != 0, c.ids) << c.owner << " v" << c.version;
    EXPECT_TRUE(s->m_validAttrFlags & kSftpAttrOwnerGroup);
    if (c.ids) {
      EXPECT_EQ(std::make_pair(s->m_uid, s->m_gid), std::make_pair(c.uid, c.gid)) << c.owner;
    }
  }
}

TEST(KroSftpAttrs, AclBitsBothWays) {
  // File system to client: the inherited flag and the system-security
  // right are cleared, every other bit passes.
  RefPtr<QtVectS<QtKroAce>> kaces(new QtVectS<QtKroAce>);
  kaces->Add(RefPtr<QtKroAce>(new QtKroAce(KroAceType::AccessDenied, 0x01000003, 0x01100001,
                                           RefPtrConst<QtStr>(new QtStr(u"EVERYONE@")))));
  QtKroAttrs k;
  k.m_type = KroType::Symlink;
  k.m_acl = RefPtrConst<QtKroAcl>(new QtKroAcl(5, kaces));
  RefPtr<QtSftpAttrs> s = KroAttrsToSftpAttrs(k);
  EXPECT_EQ(s->m_type, kSftpTypeSymlink);
  ASSERT_TRUE(s->m_acl);
  EXPECT_EQ(s->m_acl->m_flags, 5u);
  ASSERT_EQ(s->m_acl->m_aces->Size(), 1u);
  const QtSftpAce& sa = *s->m_acl->m_aces->At(0);
  EXPECT_EQ(sa.m_type, 1u);
  EXPECT_EQ(sa.m_flags, 0x3u);
  EXPECT_EQ(sa.m_mask, 0x100001u);
  EXPECT_EQ(Narrow(sa.m_who->AsSeq()), "EVERYONE@");
  EXPECT_EQ(s->m_uid, 0u);
  ASSERT_TRUE(s->m_extensions);
  EXPECT_EQ(s->m_extensions->Size(), 0u);

  // Client to file system: unchanged.
  QtSftpAttrs in;
  in.m_validAttrFlags = kSftpAttrAcl;
  RefPtr<QtVectS<QtSftpAce>> saces(new QtVectS<QtSftpAce>);
  saces->Add(RefPtr<QtSftpAce>(new QtSftpAce(0, 0x01000003, 0x01100001, RefPtr<QtStr>(new QtStr(u"u")))));
  in.m_acl = RefPtr<QtSftpAcl>(new QtSftpAcl(9, saces));
  RefPtr<QtKroAttrs> out = SftpAttrsToKroAttrs(in);
  ASSERT_TRUE(out->m_acl);
  EXPECT_EQ(out->m_acl->m_flags, 9u);
  EXPECT_EQ(out->m_acl->m_aces->At(0)->m_flags, 0x01000003u);
  EXPECT_EQ(out->m_acl->m_aces->At(0)->m_mask, 0x01100001u);

  // An empty list stays an empty list with its flags; no list stays none.
  QtKroAttrs emptyAcl;
  emptyAcl.m_acl = RefPtrConst<QtKroAcl>(new QtKroAcl(7, RefPtrConst<QtVectS<QtKroAce>>(new QtVectS<QtKroAce>)));
  RefPtr<QtSftpAttrs> e = KroAttrsToSftpAttrs(emptyAcl);
  ASSERT_TRUE(e->m_acl);
  EXPECT_EQ(e->m_acl->m_flags, 7u);
  EXPECT_EQ(e->m_acl->m_aces->Size(), 0u);
  EXPECT_FALSE(KroAttrsToSftpAttrs(QtKroAttrs())->m_acl);
}

}  // namespace

// An event handler's record may announce owner, group, MIME type or an
// ACE's principal without the text, or flags of fields the file system
// does not have (untranslated name, extension pairs): the reply carries
// empty ones instead of failing the session.
TEST(KroSftpAttrs, AnnouncedFieldsThatAreMissingGoOutEmpty) {
  RefPtr<QtVectS<QtKroAce>> aces(new QtVectS<QtKroAce>);
  aces->Add(RefPtr<QtKroAce>(new QtKroAce(KroAceType::AccessAllowed, 0, 1, RefPtrConst<QtStr>())));
  QtKroAttrs k;
  k.m_validAttrFlags = KroAttrFlag::OwnerGroup | KroAttrFlag::MimeType | KroAttrFlag::Acl | kSftpAttrUntranslatedName |
                       kSftpAttrExtended;
  k.m_type = KroType::Regular;
  k.m_acl = RefPtrConst<QtKroAcl>(new QtKroAcl(0, aces));
  RefPtr<QtSftpAttrs> s = KroAttrsToSftpAttrs(k);
  for (uint32_t version : {3u, 4u, 6u}) {
    datavect<unsigned char> out;
    BvectEncodeContext ctx(&out);
    EXPECT_TRUE(EncodeSftpAttrs(ctx, version, kSftpAttrs, s.GetRef(), 0)) << version;
  }
  EXPECT_EQ(s->m_owner->size(), 0u);
  EXPECT_EQ(s->m_mimeType->size(), 0u);
  EXPECT_EQ(s->m_acl->m_aces->At(0)->m_who->size(), 0u);
}
