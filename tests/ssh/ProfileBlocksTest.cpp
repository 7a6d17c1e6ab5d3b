// The client profile's blocks: each version's layout decodes to the record
// it must give (legacy forms, conversions, fields a version lacks), the
// writer's layout, and the checks a profile must pass before use.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "framework/CodecPrimitives.h"
#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/WinError.h"
#include "ssh/client/profile/WriteAllToFile.h"
#include "ssh/client/profile/TskProfile.h"
#include "tests/ssh/ProfileTestUtil.h"

namespace {

using namespace TskProfile;
using namespace profiletest;
using profiletest::Bytes;

// Decodes one block from raw bytes with a fresh Secrets. With wholeInput, bytes left over fail the
// test, so a row the test wrote but the decoder does not know for that version is noticed even if
// the decoded fields happen to look right.
template <class Block>
void DecodeBlock(Block& b, const Bytes& bytes, const char16_t* version, bool wholeInput = true) {
  StaticDecodeContext ctx(View(bytes));
  Secrets secrets;
  b.Decode(ctx, secrets, SeqPtr<WCHAR>(version), nullptr);
  if (wholeInput) {
    EXPECT_FALSE(ctx.AnyLeft()) << "bytes left after the block";
  }
}

// Versions order as text, not as numbers: "10.00" is below "6.10" because '1' < '6', and "9.5" is
// above "9.00" because '5' > '0'. A text that is the start of the other is the smaller one, as
// with "6" and "6.10".
TEST(ProfileVersion, ComparesCodeUnitByCodeUnit) {
  struct Case {
    const char16_t* v;
    const char16_t* lit;
    int sign;
  } cases[] = {
      {u"9.17", u"9.00", 1},  {u"9.5", u"9.00", 1},  {u"6.10.2", u"6.10", 1}, {u"6", u"6.10", -1},
      {u"10.00", u"6.10", -1}, {u"", u"6.10", -1},   {u"6.10", u"6.10", 0},   {u"9.00", u"9.17", -1},
  };
  for (const Case& c : cases) {
    const int r = CompareVersion(SeqPtr<WCHAR>(c.v), SeqPtr<WCHAR>(c.lit));
    // Just the sign is compared: (r > 0) - (r < 0) turns any result into -1, 0 or 1, so the size
    // of the difference is free.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << Narrow(SeqPtr<WCHAR>(c.v)) << " vs " << Narrow(SeqPtr<WCHAR>(c.lit));
  }
}

// The login block of a version: host, port, then the rows the version has.
Bytes LoginBytes(const char16_t* version, const std::string& host, unsigned elevation = 2) {
  // The statements below follow the order of the rows in the block, and each guard names the
  // version where its row begins. A row moved or guarded wrongly shifts what comes after it. For
  // 3.29 no guard holds, which leaves host, port, user, an empty password and one flag.
  const auto at = [&](const char16_t* lit) { return VersionAtLeast(SeqPtr<WCHAR>(version), SeqPtr<WCHAR>(lit)); };
  Wire w;
  w.utf8(host).u32(22);
  if (at(u"6.22")) w.flag(true).u32(0);
  if (at(u"4.11")) w.utf8("host/spn");
  if (at(u"3.30")) w.flag(true).flag(true);
  w.utf8("user");
  // The 3 comes back as m_nInitAuthMethod; 3.29 has no such row and decodes to 1.
  if (at(u"3.30")) w.u8(3);
  w.u32(0).flag(false);
  // Stored as false so that 7.16 can be told from older versions, where m_bKbdiFallback decodes to
  // true without the row.
  if (at(u"7.16")) w.flag(false);
  // The public key type. Versions from 3.30 up to this row have just the id below: with id 7, 6.09
  // decodes to type 2, while 3.29 has neither and gives type 0 and id 0.
  if (at(u"6.10")) w.u8(4);
  if (at(u"3.30")) w.u32(7).utf8("pam");
  if (at(u"3.63")) w.flag(false).flag(false).flag(true).flag(false);
  if (at(u"8.11")) w.u8(elevation);
  return w.b;
}

// The versions are picked on both sides of a row's first version, such as 7.15 and 7.16, so a
// guard in the decoder that is off by one version shows up as a wrong field or as bytes left over.
TEST(ProfileLogin, VersionRowsAndConversions) {
  {
    Login l;
    DecodeBlock(l, LoginBytes(u"3.29", " \t\r\nexample.org \n"), u"3.29");
    // Blank, tab, CR and LF are cut from both ends of the host. The other values checked here have
    // no row in 3.29 and come from the decoder.
    EXPECT_EQ(W(l.m_wsHost), "example.org");
    EXPECT_EQ(l.m_nInitAuthMethod, 1);
    EXPECT_EQ(l.m_publickey.m_type, 0);
    EXPECT_EQ(l.m_publickey.m_id, 0u);
    EXPECT_TRUE(l.m_password.m_bKbdiFallback);
    EXPECT_TRUE(l.m_bTryGssapiKeyexIfAvailable);
  }
  {
    Login l;
    DecodeBlock(l, LoginBytes(u"6.09", "a b"), u"6.09");
    EXPECT_EQ(W(l.m_wsHost), "a b");  // blanks inside stay
    EXPECT_EQ(l.m_publickey.m_type, 2);
    EXPECT_EQ(l.m_nInitAuthMethod, 3);
    EXPECT_FALSE(l.m_bObfuscation);
    EXPECT_TRUE(l.m_obfsKeyword.Empty());
  }
  {
    Login l;
    DecodeBlock(l, LoginBytes(u"7.15", "h"), u"7.15");
    EXPECT_TRUE(l.m_password.m_bKbdiFallback);
    EXPECT_EQ(l.m_publickey.m_type, 4);
    EXPECT_TRUE(l.m_bObfuscation);
    EXPECT_TRUE(l.m_gssapiWithMic.m_bDelegation);
  }
  {
    Login l;
    DecodeBlock(l, LoginBytes(u"7.16", "h"), u"7.16");
    EXPECT_FALSE(l.m_password.m_bKbdiFallback);
  }
  // A stored elevation of 0 becomes 1 in 8.11 but stays 0 in 8.12, and a 3 in 8.11 is left alone.
  // Validate refuses 0, so the value kept from 8.12 decodes and then fails there.
  for (auto [version, stored, expected] : {std::tuple{u"8.11", 0, 1}, std::tuple{u"8.12", 0, 0},
                                           std::tuple{u"8.11", 3, 3}}) {
    Login l;
    DecodeBlock(l, LoginBytes(version, "h", stored), version);
    EXPECT_EQ(l.m_nElevation, expected);
  }
  // A host made of blanks alone is trimmed to an empty text and is no decoding error. 9.17 has
  // each row LoginBytes can write.
  Login only;
  DecodeBlock(only, LoginBytes(u"9.17", " \t "), u"9.17");
  EXPECT_EQ(W(only.m_wsHost), "");
}

// The password is in memory while its save flag is off. Encoding must then write an empty
// password, which is checked first in the bytes and again by decoding them.
TEST(ProfileLogin, UnsavedPasswordIsNeitherKeptNorWritten) {
  KeyDir keys;
  Login l;
  l.m_password.m_password.SetPlain(View(Bytes{'p', 'w'}));
  l.m_password.m_bSavePassword = false;
  datavect<unsigned char> out;
  {
    BvectEncodeContext ctx(&out);
    Secrets secrets;
    l.Encode(ctx, secrets, nullptr);
  }
  // Host (4), port (4), obfuscation (1), keyword (4), SPN (4), two bools,
  // user (4), method (1): the password follows as four zero bytes.
  const Bytes b = Vec(out);
  // The slice below ends at offset 29, so a shorter output has to stop the test before the
  // iterators pass the end. Offset 24 holds because the new Login has empty texts, which take just
  // their four length bytes; a default with text in it would move the password.
  ASSERT_GT(b.size(), 28u);
  // Four of the zeros are the length of the password, the fifth is the flag that follows it in the
  // block.
  EXPECT_EQ(Bytes(b.begin() + 24, b.begin() + 29), (Bytes{0, 0, 0, 0, 0}));
  Login back;
  // The writer's output is read as 9.17 down to its last byte, so the writer must produce exactly
  // the rows of that version.
  DecodeBlock(back, b, u"9.17");
  EXPECT_TRUE(back.m_password.m_password.Empty());
}

// Options are decoded in three parts that sit apart in a profile, so each part gets its own input
// and its own object here. Old versions stored bools where newer ones store numbers.
TEST(ProfileOptions, LegacyBoolsBecomeNumbers) {
  Options o;
  {
    Wire w;
    w.flag(true).flag(true).flag(true);  // reconnect; terminal and desktop bools
    StaticDecodeContext ctx(View(w.b));
    Secrets s;
    o.DecodePart1(ctx, s, u"3.06", nullptr);
    EXPECT_FALSE(ctx.AnyLeft());
  }
  // A legacy true for reconnecting becomes 2, while the terminal and desktop bools become 1. The
  // timeout and the SFTP flag have no bytes in 3.06 and are filled in as 2 and false.
  EXPECT_EQ(o.m_nAutoReconnect, 2);
  EXPECT_EQ(o.m_nFirstReconnectTimeout, 2u);
  EXPECT_FALSE(o.m_bOpenSftp);
  EXPECT_EQ(o.m_nOpenTerminal, 1);
  EXPECT_EQ(o.m_nOpenRd, 1);
  Options n;
  Wire w;
  // The newer layout of the same part: a number for reconnecting, the timeout, the SFTP flag, then
  // numbers for terminal and desktop. The 2 for the terminal could not come from a bool.
  w.u8(1).u32(30).flag(true).u8(2).u8(0);
  StaticDecodeContext ctx(View(w.b));
  Secrets s;
  n.DecodePart1(ctx, s, u"9.00", nullptr);
  EXPECT_EQ(n.m_nOpenTerminal, 2);
  EXPECT_EQ(n.m_nFirstReconnectTimeout, 30u);
  Options p2;
  Wire w2;
  w2.utf8("ls").flag(true);
  StaticDecodeContext c2(View(w2.b));
  p2.DecodePart2(c2, s, u"6.16", nullptr);
  // The true flag after the command text gives 0 here, not 1.
  EXPECT_EQ(p2.m_nCloseExeOnDisconnect, 0);
  Options p3;
  Wire w3;
  w3.flag(false).flag(true);
  StaticDecodeContext c3(View(w3.b));
  p3.DecodePart3(c3, s, u"4.28", nullptr);
  EXPECT_TRUE(p3.m_bTrustedLsps);
  EXPECT_FALSE(p3.m_bShowBanner);
  EXPECT_TRUE(p3.m_bAutoLogout);
}

TEST(ProfileTerminal, LegacyRules) {
  {
    Terminal t;
    // 3.20 has no terminal rows, so an empty input is valid and the block is filled with defaults.
    DecodeBlock(t, {}, u"3.20");
    EXPECT_EQ(W(t.m_wsProtocol), "xterm");
    EXPECT_TRUE(t.m_bUseTrtermIfAvail);
    EXPECT_EQ(t.m_nAutoCloseWindow, 1);
  }
  {
    Terminal t;
    Wire w;
    // The old type name "xterm-alt" is split on reading: the protocol becomes plain "xterm" and
    // the suffix turns into m_bAltFunctionKeys.
    w.utf8("xterm-alt").flag(false);
    DecodeBlock(t, w.b, u"4.00");
    EXPECT_EQ(W(t.m_wsProtocol), "xterm");
    EXPECT_TRUE(t.m_bAltFunctionKeys);
    EXPECT_FALSE(t.m_bUseTrtermIfAvail);
  }
  // 4.45 carries the dropped bool right after the beeping row.
  const auto v445 = [](const std::string& type) {
    Wire w;
    // The dropped bool is true and stands between two false ones. If the decoder did not skip it,
    // X11 forwarding would read as true and the rows behind it would shift.
    w.utf8(type).flag(true).u32(1252).flag(false).flag(true).flag(false).utf8(":1").str({});
    return w.b;
  };
  {
    Terminal t;
    DecodeBlock(t, v445("xterm"), u"4.45");
    EXPECT_EQ(t.m_codePage, 1252u);
    EXPECT_FALSE(t.m_bEnableBeeping);
    EXPECT_FALSE(t.m_bEnableX11Forwarding);
    EXPECT_EQ(W(t.m_wsX11Display), ":1");
  }
  // From 4.52 up to 8.44 the stored cursor-key mode is inverted unless the
  // type is ANSI.
  const auto v500 = [](const std::string& type, const char16_t* version) {
    // One builder serves versions from 5.00 to 8.44; the guarded rows are those that came in
    // between. The bytes hold no title text, so the title checked below is supplied by the
    // decoder.
    Wire w;
    w.utf8(type).flag(true).u32(65001).u32(80).u32(25).u32(500).u8(7).flag(true);
    if (VersionAtLeast(SeqPtr<WCHAR>(version), u"6.13")) w.u8(0);
    w.flag(false).utf8("").flag(false).utf8("127.0.0.1:0.0").str({}).flag(false).flag(false).flag(false);
    if (VersionAtLeast(SeqPtr<WCHAR>(version), u"6.46")) w.flag(false);
    // A palette of 16 colors at four bytes each. With the same byte throughout, each color is
    // 0x11111111 whatever the byte order.
    if (VersionAtLeast(SeqPtr<WCHAR>(version), u"6.14")) w.raw(Bytes(64, 0x11));
    if (VersionAtLeast(SeqPtr<WCHAR>(version), u"6.15")) w.flag(false);
    return w.b;
  };
  // The stored mode is false in each case. xterm at 5.00 is inverted to true, ANSI at 5.00 keeps
  // false, and 8.44 is already outside the range, so xterm keeps false there.
  struct Case {
    const char* type;
    const char16_t* version;
    bool appCursor;
  } cases[] = {{"xterm", u"5.00", true}, {"ANSI", u"5.00", false}, {"xterm", u"8.44", false}};
  for (const Case& c : cases) {
    Terminal t;
    DecodeBlock(t, v500(c.type, c.version), c.version);
    EXPECT_EQ(t.m_bAppCursorKeys, c.appCursor) << c.type << " " << Narrow(SeqPtr<WCHAR>(c.version));
    EXPECT_EQ(W(t.m_titleWithoutProfile), "%Username%@%Host% - Tarvane %Protocol%");
    EXPECT_EQ(W(t.m_recording.m_dir), "");
  }
  // 6.12 lies just below the one-byte row of 6.13 and the palette of 6.14, so the auto-close
  // number and the first color must be defaults. 6.14 then takes its colors from the bytes.
  Terminal t612;
  DecodeBlock(t612, v500("xterm", u"6.12"), u"6.12");
  EXPECT_EQ(t612.m_nAutoCloseWindow, 1);
  EXPECT_EQ(t612.m_palette[0], 0x0C0C0Cu);
  Terminal t614;
  DecodeBlock(t614, v500("xterm", u"6.14"), u"6.14");
  EXPECT_EQ(t614.m_palette.size(), 16u);
  EXPECT_EQ(t614.m_palette[15], 0x11111111u);
}

TEST(ProfileRemoteDesktop, LegacyParameterText) {
  // In 4.00 the block is a server, a port and a command line whose switches are spread over fields
  // on reading.
  const auto legacy = [](const std::string& server, uint32_t port, const std::string& param) {
    return Wire().utf8(server).u32(port).utf8(param).b;
  };
  {
    RemoteDesktop r;
    // A switch may have its number after a colon or after a blank: "/w:1024" and "/h 768" are both
    // read.
    DecodeBlock(r, legacy("127.0.0.1", 3389, "/f /w:1024 /h 768"), u"4.00");
    EXPECT_TRUE(r.m_bFullScreen);
    EXPECT_EQ(r.m_nWidth, 1024u);
    EXPECT_EQ(r.m_nHeight, 768u);
    EXPECT_TRUE(r.m_bUseSshCredentials);
  }
  {
    RemoteDesktop r;
    // Another port than 3389 turns the SSH credentials off, though the server is still 127.0.0.1.
    DecodeBlock(r, legacy("127.0.0.1", 3390, "/f"), u"4.00");
    EXPECT_FALSE(r.m_bUseSshCredentials);
  }
  {
    RemoteDesktop r;
    DecodeBlock(r, legacy("", 3389, "\"My Desk\" /span"), u"4.00");
    EXPECT_EQ(W(r.m_wsServer), "127.0.0.1");
    EXPECT_EQ(W(r.m_wsProfile), "My Desk");
    EXPECT_TRUE(r.m_bSpan);
    EXPECT_FALSE(r.m_bUseSshCredentials);
  }
  {
    RemoteDesktop r;
    // The switches may come in either order, and "/w:" without digits gives width 0 rather than an
    // error.
    DecodeBlock(r, legacy("127.0.0.1", 3389, "/h:600 /w:"), u"4.00");
    EXPECT_EQ(r.m_nHeight, 600u);
    EXPECT_EQ(r.m_nWidth, 0u);
  }
  {
    RemoteDesktop r;
    // 3.28 stores the command line alone, without server and port; 3.25 below stores nothing, and
    // the server still gets its default.
    DecodeBlock(r, Wire().utf8("/console").b, u"3.28");
    EXPECT_TRUE(r.m_bConsole);
    RemoteDesktop none;
    DecodeBlock(none, {}, u"3.25");
    EXPECT_EQ(W(none.m_wsServer), "127.0.0.1");
  }
}

// The Remote Desktop block after the command line was replaced by separate rows. As in LoginBytes,
// the order of the statements is the order in the block.
Bytes RdModern(const char16_t* version, const std::string& user) {
  const auto at = [&](const char16_t* lit) { return VersionAtLeast(SeqPtr<WCHAR>(version), SeqPtr<WCHAR>(lit)); };
  Wire w;
  w.utf8("rd.example").u32(3389).utf8("").flag(false).flag(false).u32(0).u32(0).flag(false).flag(false);
  if (at(u"9.00")) w.utf8("").u8(1).u8(0).u8(1);
  if (at(u"6.23")) w.u8(1);
  w.flag(true);
  if (at(u"6.23")) w.utf8("");
  if (at(u"6.16")) w.utf8(user).u32(0).flag(false);
  if (at(u"9.00")) w.utf8("");
  return w.b;
}

TEST(ProfileRemoteDesktop, SharingCodesAndDomain) {
  RemoteDesktop r899;
  DecodeBlock(r899, RdModern(u"8.99", "u"), u"8.99");
  // No row written for 8.99 holds a 2, so these values show that the older sharing settings are
  // converted. From 9.00 the stored codes 1 and 0 are taken as they are.
  EXPECT_EQ(r899.m_nSharePrinters, 2);
  EXPECT_EQ(r899.m_nShareClipboard, 2);
  EXPECT_EQ(r899.m_nShareSmartCards, 2);
  RemoteDesktop r900;
  DecodeBlock(r900, RdModern(u"9.00", "u"), u"9.00");
  EXPECT_EQ(r900.m_nSharePrinters, 1);
  EXPECT_EQ(r900.m_nShareClipboard, 0);
  // 6.20 stores the user name but no domain, so the domain is worked out from the name: a bare
  // "admin" gets ".", while "a@b" and "d\a" already say where the user belongs and get an empty
  // one.
  for (auto [user, domain] : {std::pair{"admin", "."}, std::pair{"a@b", ""}, std::pair{"d\\a", ""}}) {
    RemoteDesktop r;
    DecodeBlock(r, RdModern(u"6.20", user), u"6.20");
    EXPECT_EQ(W(r.m_wsDomain), domain) << user;
  }
}

TEST(ProfileSsh, LegacyFlagsBecomeLists) {
  // The catalogue is not passed to Decode but is state shared by the tests, so this test sets the
  // lists it expects instead of relying on what ran before it.
  SetAlgCatalogue(AlgCatalogue::Literals());
  // bAes256, bTwofish256, bAes128, bTwofish128, bBlowfish, b3Des, bArcfour,
  // bCast128, none; nEncrMode from 4.27; five MAC flags; zlib, none; three
  // DH flags from 3.30; host-key choice from 3.07.
  const auto flags = [](bool aes128, unsigned mode, bool sha1, unsigned hostKeys, bool withMode) {
    Wire w;
    // AES-256 and 3DES are on in both inputs below, and AES-128 is the cipher flag that differs
    // between them.
    w.flag(true).flag(false).flag(aes128).flag(false).flag(false).flag(true).flag(false).flag(false).flag(false);
    if (withMode) w.u8(mode);
    // Five MAC flags starting with SHA-1, then zlib off and no compression on.
    w.flag(sha1).flag(false).flag(false).flag(false).flag(false).flag(false).flag(true);
    w.flag(true).flag(false).flag(true).u8(hostKeys);
    return w;
  };
  {
    Ssh s;
    // Mode 0 allows both forms of a cipher, so the two flags that are on give four names, the CTR
    // ones before the CBC ones.
    Wire w = flags(false, 0, false, 7, true);
    w.u32(60).flag(false);
    DecodeBlock(s, w.b, u"4.30");
    EXPECT_EQ(W(s.m_allEncrAlgs), W(AlgCatalogue::Literals().all[2]));
    // The full lists keep every default name, so nothing is merged in.
    EXPECT_EQ(W(s.m_setEncrAlgs), "aes256-ctr,3des-ctr,aes256-cbc,3des-cbc");
    // With the five old MAC flags off, the list still holds the SHA-2 names, for which the old
    // format had no flags.
    EXPECT_EQ(W(s.m_setMacAlgs),
              "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512");
    EXPECT_EQ(W(s.m_setComprAlgs), "none");
    EXPECT_EQ(W(s.m_setKexAlgs), "diffie-hellman-group14-sha1");
    EXPECT_EQ(s.m_keepAliveTimeout, 60u);
    EXPECT_FALSE(s.m_enableStartReexchange);
    // 4.30 has no rows for these two. 1023 is also the smallest value Validate accepts for the
    // first.
    EXPECT_EQ(s.m_dhGexMinBits, 1023u);
    EXPECT_EQ(s.m_sendExtInfo, 1);
  }
  {
    Ssh s;
    // The mode row begins at 4.27, so it is left out for 4.26 and the 9 passed here is not
    // written.
    Wire w = flags(true, 9, false, 7, false);
    w.u32(60).flag(true);
    DecodeBlock(s, w.b, u"4.26");
    // Mode 1 without the field: the CTR ciphers only.
    EXPECT_EQ(W(s.m_setEncrAlgs), "aes256-ctr,aes192-ctr,aes128-ctr,3des-ctr");
    // Host-key choice 7: an empty list; before 3.30 no key exchange.
    EXPECT_EQ(W(s.m_setHostKeyAlgs), "");
  }
}

// A profile stores two lists per kind: the names in use and the names it knew when it was saved. A
// catalogue default missing from the second is new and is added to both; one that is in the second
// but not in the first was removed by the user and must stay out.
TEST(ProfileSsh, MergeAddsOnlyNamesTheProfileNeverSaw) {
  AlgCatalogue c = AlgCatalogue::Literals();
  c.def[0] = u"curve25519-sha256,brand-new-kex";
  c.all[0] = u"curve25519-sha256,brand-new-kex";
  SetAlgCatalogue(c);
  Wire w;
  w.utf8("curve25519-sha256").utf8("curve25519-sha256");  // brand-new-kex never seen
  // The other four kinds hold a name the catalogue does not have, so the key exchange lists are
  // the ones under test.
  for (int i = 0; i < 4; ++i) w.utf8("x").utf8("x");
  w.u32(300).flag(true);
  Ssh s;
  DecodeBlock(s, w.b, u"4.99");
  EXPECT_EQ(W(s.m_setKexAlgs), "curve25519-sha256,brand-new-kex");
  EXPECT_EQ(W(s.m_allKexAlgs), "curve25519-sha256,brand-new-kex");
  Wire removed;
  // The empty name between the two commas is tolerated and must not hide the name after it.
  removed.utf8("").utf8("curve25519-sha256,,brand-new-kex");  // the user removed both
  for (int i = 0; i < 4; ++i) removed.utf8("x").utf8("x");
  removed.u32(300).flag(true);
  Ssh r;
  DecodeBlock(r, removed.b, u"8.42");
  EXPECT_EQ(W(r.m_setKexAlgs), "");
  EXPECT_EQ(r.m_sendExtInfo, 1);
  // Later tests would otherwise see the made-up key exchange name. Keep to EXPECT above this line:
  // a failing ASSERT would return before the catalogue is put back.
  SetAlgCatalogue(AlgCatalogue::Literals());
}

TEST(ProfileForwarding, BlocksOfOldVersions) {
  {
    ProxyFwding p;
    DecodeBlock(p, {}, u"3.30");
    EXPECT_EQ(W(p.m_listenPort), "1080");
    ProxyFwding q;
    DecodeBlock(q, Wire().flag(true).u32(0x7F000001).utf8("1081").u32(0x0A000001).b, u"3.31");
    EXPECT_EQ(W(q.m_listenInterface), "127.0.0.1");
    EXPECT_EQ(W(q.m_bindIp4Interface), "10.0.0.1");
    EXPECT_FALSE(q.m_specifyServerPublicIp4);
    EXPECT_EQ(W(q.m_serverPublicIp4), "0.0.0.0");
    ProxyFwding r;
    // 4.50 adds the public address and its flag. It has no IPv6 bind row, so that field becomes
    // "::", the counterpart of 0.0.0.0.
    DecodeBlock(r, Wire().flag(false).u32(0).utf8("1080").u32(0).flag(false).u32(0).b, u"4.50");
    EXPECT_EQ(W(r.m_bindIp4Interface), "0.0.0.0");
    EXPECT_EQ(W(r.m_bindIp6Interface), "::");
  }
  {
    FtpBridge f;
    // The last row holds nothing but line ends and must leave the password digest empty. The PASV
    // start port has no row in 4.98 and becomes "0".
    DecodeBlock(f, Wire().flag(true).u32(0x7F000001).utf8("2121").utf8("\r\n").b, u"4.98");
    EXPECT_TRUE(f.m_enabled);
    EXPECT_EQ(W(f.m_listenPort), "2121");
    EXPECT_EQ(W(f.m_ftpPasvStartPort), "0");
    EXPECT_TRUE(f.m_ftpPasswordDigest.empty());
  }
  MapSftp m;
  // 8.99 has no bytes for this block, which leaves it off.
  DecodeBlock(m, {}, u"8.99");
  EXPECT_FALSE(m.m_enabled);
  m.m_drive = 0x1234;
  datavect<unsigned char> out;
  {
    BvectEncodeContext ctx(&out);
    Secrets s;
    m.Encode(ctx, s, nullptr);
  }
  // The drive takes two bytes with the high one first: 0x1234 is written as 0x12, 0x34.
  EXPECT_EQ(Vec(out), (Bytes{0, 0x12, 0x34, 0}));
}

TEST(ProfileConsole, OldFontRecordAndClamps) {
  // Builds the block as it was when the font was stored as a raw LOGFONTW of 92 bytes: the height
  // is in the first four bytes, lowest first, and the face name starts at offset 28 in UTF-16. The
  // name is ASCII, so setting the low byte of each unit is enough.
  const auto old = [](int32_t height, size_t size, bool readOld) {
    Bytes font(size, 0);
    for (int i = 0; i < 4 && size >= 4; ++i) font[i] = static_cast<unsigned char>(static_cast<uint32_t>(height) >> (8 * i));
    const std::u16string face = u"Consolas";
    for (size_t i = 0; i < face.size() && size >= 92; ++i) font[28 + 2 * i] = static_cast<unsigned char>(face[i]);
    Wire w;
    w.flag(readOld).str(font).flag(true).flag(true).flag(true).flag(true).flag(false).flag(false).u8(9);
    return w.b;
  };
  // The sign of the height does not matter: 16 pixels are 16 * 72 / 96 = 12 points either way.
  for (int32_t h : {-16, 16}) {
    ConsoleSettings c;
    const Bytes bytes = old(h, 92, false);
    StaticDecodeContext ctx(View(bytes));
    // Whether the old settings are to be read is handed back in the result of Decode.
    EXPECT_FALSE(c.Decode(ctx, u"8.50", nullptr).m_readOldSettings);
    EXPECT_EQ(W(c.m_fontFaceName), "Consolas");
    EXPECT_EQ(c.m_fontPointSize, 12u);
    // The number stored last is 9, which is out of range; decoding goes on and leaves 3 here
    // instead of failing.
    EXPECT_EQ(c.m_clipboard.m_pasteNormalization, 3);
    EXPECT_FALSE(c.m_clipboard.m_multilineSelect);
    EXPECT_EQ(c.m_cursor.m_size, 2);
  }
  ConsoleSettings c91;
  // One byte short of a full record: the font is ignored and stays empty with size 0, but decoding
  // succeeds and the flag in front of it is still reported.
  const Bytes bytes91 = old(-16, 91, true);
  StaticDecodeContext ctx91(View(bytes91));
  EXPECT_TRUE(c91.Decode(ctx91, u"8.50", nullptr).m_readOldSettings);
  EXPECT_EQ(W(c91.m_fontFaceName), "");
  EXPECT_EQ(c91.m_fontPointSize, 0u);
  // A height without an absolute value is bad data, reported with its frame.
  ConsoleSettings bad;
  const Bytes bytesBad = old(INT32_MIN, 92, false);
  StaticDecodeContext ctxBad(View(bytesBad));
  const std::string err = ErrorOf([&] { bad.Decode(ctxBad, u"8.50", nullptr); });
  EXPECT_NE(err.find("invalid font height"), std::string::npos) << err;
  EXPECT_NE(err.find("TskProfile::ConsoleSettings::Decode: at fontData"), std::string::npos) << err;

  Wire w916;
  // By 9.16 the face name and the point size are rows of their own. The 9, 5 and 3 at the end are
  // too large for their fields.
  w916.utf8("Mono").u32(10).flag(true).flag(true).flag(true).flag(true).flag(false).flag(false).u8(9).u8(5).u8(3);
  ConsoleSettings c916;
  StaticDecodeContext ctx916(View(w916.b));
  c916.Decode(ctx916, u"9.16", nullptr);
  EXPECT_FALSE(c916.m_clipboard.m_multilineSelect);
  EXPECT_EQ(c916.m_cursor.m_size, 2);
  EXPECT_EQ(c916.m_cursor.m_blinking, 0);
  // 9.17 appends three rows to the 9.16 block, so the bytes above are reused. The added 3 is out
  // of range again and ends up as boundary characters 1.
  Wire w917 = w916;
  w917.flag(true).flag(false).u8(3);
  ConsoleSettings c917;
  StaticDecodeContext ctx917(View(w917.b));
  c917.Decode(ctx917, u"9.17", nullptr);
  EXPECT_EQ(c917.m_clipboard.m_boundaryCharacters, 1);
  EXPECT_TRUE(c917.m_clipboard.m_multilineSelect);
  EXPECT_FALSE(c917.m_clipboard.m_trimWhitespaceOnCopy);
}

TEST(ProfileLastSftpStore, HistoriesCountsAndWriterLayout) {
  Wire w623;
  // One work directory with three texts, then no transfer modes. 6.23 has no histories in an
  // entry; if the decoder looked for them, it would take the last count for a history.
  w623.u32(1).utf8("r").utf8("/l").utf8("/r").u32(0);
  LastSftpStore s;
  StaticDecodeContext c(View(w623.b));
  s.Decode(c, u"6.23", nullptr);
  ASSERT_EQ(s.m_lastWorkDirs.size(), 1u);
  EXPECT_TRUE(s.m_lastWorkDirs[0].m_localDirHistory.empty());
  // Three work directories and no transfer modes: u32 3, entries, u32 0.
  LastSftpStore three;
  for (int i = 0; i < 3; ++i) three.m_lastWorkDirs.attach_back(new LastSftpWorkDir());
  // Just the last entry gets a history, which shows that the two counts are written per entry and
  // that the local one comes before the remote one.
  three.m_lastWorkDirs[2].m_remoteDirHistory.push_back(basic_ncstring<WCHAR>(u"/x"));
  datavect<unsigned char> out;
  {
    BvectEncodeContext e(&out);
    three.Encode(e, nullptr);
  }
  Wire expect;
  expect.u32(3);
  for (int i = 0; i < 2; ++i) expect.utf8("").utf8("").utf8("").u32(0).u32(0);
  expect.utf8("").utf8("").utf8("").u32(0).u32(1).utf8("/x");
  expect.u32(0);
  EXPECT_EQ(Vec(out), expect.b);
  // A huge count runs out of data at the first missing entry, without first
  // reserving room for all of it.
  Wire huge;
  // No directories, then a count of four billion with data for two modes, each a text and two
  // bytes.
  huge.u32(0).u32(4000000000u).utf8("a").u8(1).u8(2).utf8("b").u8(3).u8(4);
  LastSftpStore h;
  StaticDecodeContext hc(View(huge.b));
  const std::string err = ErrorOf([&] { h.Decode(hc, u"9.17", nullptr); });
  // Entries are numbered from 0, so "nr: 2" is the third, the first one without data. It is
  // appended before its fields are read, hence the size of 3 below.
  EXPECT_NE(err.find("TskProfile::LastSftpStore::Decode: at m_lastXferModes.m_ref / nr: 2"), std::string::npos)
      << err;
  EXPECT_EQ(h.m_lastXferModes.size(), 3u);  // the partly read entry stays
}

// Each case changes a default Profile, so its message can be put down to that change. The limits
// are tried on both sides: 16 to 4096 for the pipeline, 1023 to 8192 for the DH bits. Port 0
// passes for the SSH server but not for Remote Desktop.
TEST(ProfileValidate, Checks) {
  struct Case {
    const char* what;
    void (*change)(Profile&);
    const char* message;  // empty: passes
  } cases[] = {
      {"server port 0", [](Profile& p) { p.m_login.m_nPort = 0; }, ""},
      {"server port 65536", [](Profile& p) { p.m_login.m_nPort = 65536; }, "invalid server port"},
      {"elevation 0", [](Profile& p) { p.m_login.m_nElevation = 0; }, "invalid elevation preferences"},
      {"desktop port 0", [](Profile& p) { p.m_remoteDesktop.m_nPort = 0; }, "invalid Remote Desktop server port"},
      {"width 9", [](Profile& p) { p.m_terminal.m_nScreenWidth = 9; }, "invalid screen width"},
      {"width 10", [](Profile& p) { p.m_terminal.m_nScreenWidth = 10; }, ""},
      {"width 999", [](Profile& p) { p.m_terminal.m_nScreenWidth = 999; }, ""},
      {"pipeline 16", [](Profile& p) { p.m_sftpSettings.m_nPipelineSizeKb = 16; }, ""},
      {"pipeline 4096", [](Profile& p) { p.m_sftpSettings.m_nPipelineSizeKb = 4096; }, ""},
      {"pipeline 15", [](Profile& p) { p.m_sftpSettings.m_nPipelineSizeKb = 15; }, "invalid pipeline size"},
      {"pipeline 4097", [](Profile& p) { p.m_sftpSettings.m_nPipelineSizeKb = 4097; }, "invalid pipeline size"},
      {"gex 1023", [](Profile& p) { p.m_ssh.m_dhGexMinBits = 1023; }, ""},
      {"gex 8192", [](Profile& p) { p.m_ssh.m_dhGexMinBits = 8192; }, ""},
      {"gex 1022", [](Profile& p) { p.m_ssh.m_dhGexMinBits = 1022; }, "invalid DH gex min bits value"},
      {"gex 8193", [](Profile& p) { p.m_ssh.m_dhGexMinBits = 8193; }, "invalid DH gex min bits value"},
      {"palette 15", [](Profile& p) { p.m_terminal.m_palette.resize(15); }, "invalid color palette"},
      {"palette 17", [](Profile& p) { p.m_terminal.m_palette.resize(17); }, "invalid color palette"},
      {"ftp bridge off, no interface", [](Profile& p) { p.m_ftpBridge.m_listenInterface.clear(); },
       "invalid FTP bridge listen interface"},
      {"ftp pasv port ssh", [](Profile& p) { p.m_ftpBridge.m_ftpPasvStartPort = u"ssh"; }, ""},
      {"ftp pasv port 65536", [](Profile& p) { p.m_ftpBridge.m_ftpPasvEndPort = u"65536"; },
       "invalid FTP bridge PASV end port"},
      {"proxy bind v6 given v4", [](Profile& p) { p.m_proxyFwding.m_bindIp6Interface = u"1.2.3.4"; },
       "invalid proxy fowarding bind IPv6 interface"},
      {"public v4 only when specified",
       [](Profile& p) {
         p.m_proxyFwding.m_serverPublicIp4 = u"name";
         p.m_proxyFwding.m_specifyServerPublicIp4 = true;
       },
       "invalid proxy fowarding server public IPv4"},
      {"send ext info 0", [](Profile& p) { p.m_ssh.m_sendExtInfo = 0; }, "invalid send EXT_INFO value"},
  };
  for (const Case& c : cases) {
    // A new Profile per case keeps an earlier bad value from hiding the message of a later one.
    Profile p;
    c.change(p);
    const std::string err = ErrorOf([&] { p.Validate(); });
    // An empty message needs its own comparison: find("") succeeds in any text, so a case meant to
    // pass would also accept an error.
    if (!*c.message) {
      EXPECT_EQ(err, "") << c.what;
    } else {
      EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    }
  }
  Profile width;
  width.m_terminal.m_nScreenWidth = 9;
  // The whole text is compared here: this message comes without the
  // "TskProfile::Profile::Validate: " in front that the forwarding messages have.
  EXPECT_EQ(ErrorOf([&] { width.Validate(); }), "invalid screen width");
}

TEST(ProfileValidate, PortTexts) {
  EXPECT_EQ(PortFromText(u"22"), 22);
  EXPECT_EQ(PortFromText(u"0"), 0);
  EXPECT_EQ(PortFromText(u"65535"), 65535);
  // "ssh" through the system's services database (netbase).
  EXPECT_EQ(PortFromText(u"ssh"), 22);
  // A number too large, an empty text, an unknown name and twenty digits that overflow an integer
  // are reported alike, as a failed service lookup, so a caller has one error to handle.
  for (const char16_t* bad : {u"65536", u"", u"no-such-service-here", u"99999999999999999999"}) {
    try {
      PortFromText(SeqPtr<WCHAR>(bad));
      // Reached when PortFromText returned instead of throwing.
      ADD_FAILURE() << Narrow(SeqPtr<WCHAR>(bad));
    } catch (const WinApiError& e) {
      EXPECT_EQ(e.GetCode(), static_cast<uint64_t>(WSANO_DATA));
      EXPECT_EQ(Narrow(e.GetOperation()), "getservbyname()");
    }
  }
}

// The listening side of a forwarding rule, the part that can clash with another.
struct Rule {
  const char16_t* intf;
  const char16_t* port;
};

// Validates a default Profile with the given client-to-server and server-to-client rules and
// returns the error text, empty when it passes. The destination port is a valid 22 throughout, so
// a port error concerns the listening side.
std::string CheckRules(std::initializer_list<Rule> c2s, std::initializer_list<Rule> s2c) {
  Profile p;
  for (const Rule& r : c2s) {
    C2SFwding* e = new C2SFwding();
    e->m_listenInterface = r.intf;
    e->m_listenPort = r.port;
    e->m_destPort = u"22";
    p.m_c2sPortFwding.m_cltSideFwdings.attach_back(e);
  }
  for (const Rule& r : s2c) {
    S2CFwding* e = new S2CFwding();
    e->m_listenInterface = r.intf;
    e->m_listenPort = r.port;
    e->m_destPort = u"22";
    p.m_s2cPortFwding.m_cltSideFwdings.attach_back(e);
  }
  return ErrorOf([&] { p.Validate(); });
}

TEST(ProfileValidate, ForwardingClashes) {
  const std::string c2sClash =
      "TskProfile::Profile::Validate: there are two C2S Port Forwarding entries attached to the same listening "
      "inteface and port";
  EXPECT_EQ(CheckRules({{u"0.0.0.0", u"8080"}, {u"127.0.0.1", u"8080"}}, {}), c2sClash);
  EXPECT_EQ(CheckRules({{u"127.0.0.1", u"8080"}, {u"127.0.0.1", u"8080"}}, {}), c2sClash);
  EXPECT_EQ(CheckRules({{u"127.0.0.1", u"8080"}, {u"::1", u"8080"}}, {}), "");
  EXPECT_EQ(CheckRules({{u"127.0.0.1", u"8080"}, {u"127.0.0.2", u"8080"}}, {}), "");
  // Port 0 lets the system choose a free port, so two such rules do not meet even on the same
  // interface.
  EXPECT_EQ(CheckRules({{u"0.0.0.0", u"0"}, {u"0.0.0.0", u"0"}}, {}), "");
  // A client-to-server interface must be an address; the same name is accepted for
  // server-to-client below.
  EXPECT_EQ(CheckRules({{u"localhost", u"8080"}}, {}),
            "TskProfile::Profile::Validate: invalid C2S Port Forwarding listen interface");
  EXPECT_EQ(CheckRules({}, {{u"localhost", u"8080"}}), "");
  // The two directions listen on different machines, so equal entries across the lists are no
  // clash.
  EXPECT_EQ(CheckRules({{u"127.0.0.1", u"8080"}}, {{u"127.0.0.1", u"8080"}}), "");
  EXPECT_EQ(CheckRules({}, {{u"::", u"80"}, {u"::1", u"80"}}),
            "TskProfile::Profile::Validate: there are two S2C Port Forwarding entries attached to the same "
            "listening inteface and port");
  EXPECT_EQ(CheckRules({{u"127.0.0.1", u"x-no-service"}}, {}),
            "TskProfile::Profile::Validate: invalid C2S Port Forwarding listen port");
  // The second port is an empty text, so one valid rule in front does not end the checks.
  EXPECT_EQ(CheckRules({}, {{u"127.0.0.1", u"1"}, {u"127.0.0.1", u""}}),
            "TskProfile::Profile::Validate: invalid S2C Port Forwarding listen port");
}

}  // namespace

namespace {

// WriteAllWith takes the write call as a parameter, so chunk sizes, short writes and failures are
// played by lambdas; the real file comes last.
TEST(ProfileWriteAll, ChunksOfOneMebibyteAndFailures) {
  std::vector<unsigned char> data(0x250000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  std::vector<DWORD> calls;
  std::vector<unsigned char> sink;
  WriteAllWith(View(data), [&](const unsigned char* p, DWORD n, DWORD* written) {
    calls.push_back(n);
    sink.insert(sink.end(), p, p + n);
    *written = n;
    return TRUE;
  });
  // 0x250000 bytes are two full chunks of 0x100000 and a rest of 0x50000.
  EXPECT_EQ(calls, (std::vector<DWORD>{0x100000, 0x100000, 0x50000}));
  EXPECT_EQ(sink, data);
  // Short writes continue where they stopped.
  calls.clear();
  sink.clear();
  // This writer takes at most four bytes a call. The next call must ask for what is left: 10, then
  // 10 - 4 = 6, then 6 - 4 = 2.
  WriteAllWith(View(std::vector<unsigned char>(10, 1)), [&](const unsigned char* p, DWORD n, DWORD* written) {
    calls.push_back(n);
    *written = n > 4 ? 4 : n;
    return TRUE;
  });
  EXPECT_EQ(calls, (std::vector<DWORD>{10, 6, 2}));
  calls.clear();
  // Empty data must not reach the writer at all, so this lambda can leave the written count unset.
  WriteAllWith(SeqPtr<unsigned char>(), [&](const unsigned char*, DWORD n, DWORD*) {
    calls.push_back(n);
    return TRUE;
  });
  EXPECT_TRUE(calls.empty());
  const auto failing = [](const unsigned char*, DWORD, DWORD*) {
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  };
  // The first 19 characters are the fixed part of the message; what follows depends on the error.
  EXPECT_EQ(ErrorOf([&] { WriteAllWith(View(data), failing); }).substr(0, 19), "WriteFile() failed:");
  // A write that succeeds with zero bytes makes no progress. It has to end in an error, or the
  // loop would go on forever.
  const auto stuck = [](const unsigned char*, DWORD, DWORD* written) {
    *written = 0;
    return TRUE;
  };
  EXPECT_NE(ErrorOf([&] { WriteAllWith(View(data), stuck); }), "");

  char dir[] = "/tmp/writeall.XXXXXX";
  // mkdtemp replaces the X characters in place, so the template has to be a writable array.
  const std::string d = mkdtemp(dir);
  // The file is opened by a Windows path and read back by its POSIX one: drive C: stands for the
  // root, and the slashes are turned into backslashes below.
  const std::u16string path = u"C:" + std::u16string(d.begin(), d.end()) + u"/out";
  std::u16string winPath = path;
  for (char16_t& c : winPath)
    if (c == u'/') c = u'\\';
  HANDLE h = CreateFileW(winPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  WriteAllToFile(h, View(data));
  // Closed before the file is read back through the stream.
  CloseHandle(h);
  std::ifstream in(d + "/out", std::ios::binary);
  EXPECT_EQ(std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), data);
  std::filesystem::remove_all(d);
}

}  // namespace
