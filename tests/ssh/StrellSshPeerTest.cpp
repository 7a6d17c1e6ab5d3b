// Peer software identification: version lines of real and edge-case peers
// with the kinds and versions they classify to, the version parser's modes,
// and the predicates that other layers ask.
#include <gtest/gtest.h>

#include <string>

#include "base/WException.h"
#include "framework/quanta/QtStr.h"
#include "ssh/transport/StrellSshPeer.h"

using namespace StrellSsh;

namespace {

// Widens char by char with no decoding, so it suits ASCII text. A UTF-8 sequence would come out as
// several separate units instead of one character.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The view points into s and does not keep it alive. Callers therefore hold the wide string in a
// named local for as long as they read the view; a view of a temporary would dangle.
SeqPtr<WCHAR> View(const std::u16string& s) { return SeqPtr<WCHAR>(s.data(), s.size()); }

// "8.9", "7.2.0.1", "-" for unset.
std::string Str(const Ver& v) {
  // The dash keeps an unset version apart from a version that is really zero, which would print as
  // "0".
  if (!v.IsSet()) return "-";
  std::string s;
  for (int i = 0; i < 4 && v.IsSetAt(i); ++i) s += (i ? "." : "") + std::to_string(v[i]);
  return s;
}

// The widened copy of the line dies on return, so the result is used after its source text is
// gone. PeerSoftware must hold nothing that points into the line.
PeerSoftware Id(const std::string& line) {
  std::u16string w = W(line);
  return IdentifyPeerSoftware(View(w));
}

// Each line yields two independent pairs, implementation and product, and either may stay 0. An
// hpn14 line fills both: v11 gives product version 11 and, derived from it, implementation version
// 7.2, while v5 has no known counterpart and leaves that version unset. A plain mod_sftp gets
// 1.0.0 by default. Some matches need the whole text: "SFTP Server" is product 10, but "SFTP
// Server 2" is nothing.
TEST(StrellSshPeer, ClassifiesVersionLines) {
  struct Case {
    const char* line;
    uint16_t impl;
    const char* implVer;
    // A product named after the implementation counts for some implementations and not for others:
    // "8.1 wirelib Drosmel 9.5" gives product 2, while "OpenSSH_9 Drosmel 9.5" gives 0.
    uint16_t product;
    const char* productVer;
  } cases[] = {
      {"SSH-2.0-OpenSSH_8.9p1 Ubuntu-3ubuntu0.1", 3, "8.9", 0, "-"},
      {"SSH-2.0-OpenSSH_8", 3, "8", 0, "-"},
      {"SSH-2.0-dropbear_2022.83", 10, "2022.83", 0, "-"},
      {"SSH-2.0-DropBear_2022.83", 10, "2022.83", 0, "-"},
      {"SSH-2.0-Server-VIII-hpn14v11", 3, "7.2", 1, "11"},
      {"SSH-2.0-Server-VIII-hpn14v2", 3, "6.6.1", 1, "2"},
      {"SSH-2.0-Server-VIII-hpn14v5", 3, "-", 1, "5"},
      {"SSH-2.0-libssh2_1.10.0 libssh", 8, "1.10.0", 0, "-"},
      {"SSH-2.0-libssh_0.10.5", 7, "0.10.5", 0, "-"},
      {"SSH-2.0-9.99 StrellSsh", 2, "-", 0, "-"},
      {"SSH-2.0-8.1 StrellSsh", 2, "8.1", 0, "-"},
      {"SSH-2.0-9.99.1 StrellSsh", 2, "9.99.1", 0, "-"},
      {"SSH-2.0-SFTP Server", 0, "-", 10, "-"},
      {"SSH-2.0-SFTP Server 2", 0, "-", 0, "-"},
      {"SSH-2.0-PuTTY_Release_0.78", 0, "-", 17, "0.78"},
      {"SSH-2.0-JSCH-0.1.54", 6, "0.1.54", 0, "-"},
      {"SSH-2.0-jsch-0.2.9", 6, "0.2.9", 0, "-"},
      {"SSH-2.0-WeOnlyDo 2.1.3", 9, "-", 0, "-"},
      {"SSH-2.0-J2SSH_Maverick_1.7.53", 13, "1.7.53", 0, "-"},
      {"SSH-2.0-Maverick_SSHD", 13, "-", 0, "-"},
      {"SSH-2.0-Pragma FortressSSH 5.0.10", 14, "5.0.10", 0, "-"},
      {"SSH-2.0-moussh-1.2", 11, "1.2", 0, "-"},
      {"SSH-2.0-cryptlib", 12, "-", 0, "-"},
      {"SSH-2.0-6.1.9.95 SSH Tectia Server", 4, "-", 3, "6.1.9.95"},
      {"SSH-2.0-3.2.9.1 SSH Secure Shell (non-commercial)", 4, "-", 14, "3.2.9.1"},
      {"SSH-2.0-VShell_4_7_5_1245 VShell", 5, "-", 4, "4.7.5.1245"},
      {"SSH-2.0-SecureFX_9.4.1 (x64 build 3051)", 5, "-", 16, "9.4.1"},
      {"SSH-2.0-SecureCRT_9.4.1 (x64 build 3051)", 5, "-", 15, "9.4.1"},
      {"SSH-2.0-CerberusFTPServer_12.0", 0, "-", 5, "12.0"},
      {"SSH-2.0-Sun_SSH_1.5", 0, "-", 6, "1.5"},
      {"SSH-2.0-WingFTPserver", 0, "-", 7, "-"},
      {"SSH-2.0-mod_sftp/1.0.0", 0, "-", 8, "1.0.0"},
      {"SSH-2.0-mod_sftp/0.9.7", 0, "-", 8, "0.9.7"},
      {"SSH-2.0-mod_sftp", 0, "-", 8, "1.0.0"},
      {"SSH-2.0-GXSSSHD_Comments", 0, "-", 9, "-"},
      {"SSH-2.0-CrushFTPSSHD", 0, "-", 11, "-"},
      {"SSH-2.0-GoAnywhere6.8.3", 0, "-", 12, "6.8.3"},
      {"SSH-2.0-MFT_v2.1", 0, "-", 12, "2.1"},
      {"SSH-2.0-Tarvane SSH Server 9.4", 0, "-", 2, "9.4"},
      {"SSH-2.0-Tarvane SSH Server 9", 0, "-", 2, "-"},
      {"SSH-2.0-8.1 wirelib Drosmel 9.5", 1, "8.1", 2, "9.5"},
      {"SSH-2.0-OpenSSH_9 Drosmel 9.5", 3, "9", 0, "-"},
      {"SSH-2.0-Tarvane SSH Client 6.1", 0, "-", 13, "6.1"},
      {"SSH-2.0-1.0 wirelib Pontivare 3.4", 1, "1.0", 13, "3.4"},
      {"SSH-2.0-1.0 StrellSsh Pontivare 3.4", 2, "1.0", 0, "-"},
      {"SSH-2.0-FileZilla_3.63.1", 0, "-", 18, "3.63.1"},
      {"SSH-2.0-WinSCP_release_6.1", 0, "-", 19, "6.1"},
      {"SSH-2.0-Cyberduck/8.6.0", 0, "-", 20, "8.6.0"},
      {"SSH-2.0-WS_FTP-12.8.1-3", 0, "-", 21, "12.8.1.3"},
      {"SSH-2.0-Cisco-1.25", 0, "-", 22, "1.25"},
      {"SSH-2.0-IP*Works! SSH Client 2020", 0, "-", 23, "2020"},
      {"SSH-2.0-Beyond", 0, "-", 24, "-"},
      {"SSH-2.0-AutoMate", 0, "-", 25, "-"},
      {"SSH-2.0-1.0 wirelib: ClientSftp", 1, "1.0", 26, "-"},
      {"SSH-2.0-1.0 wirelib: SftpXfer", 1, "1.0", 27, "-"},
      {"SSH-2.0-1.0 StrellSsh: SftpXfer", 2, "1.0", 0, "-"},
      {"", 0, "-", 0, "-"},
      {"garbage", 0, "-", 0, "-"},
  };
  for (const Case& c : cases) {
    PeerSoftware p = Id(c.line);
    EXPECT_EQ(p.m_impl, c.impl) << c.line;
    EXPECT_EQ(Str(p.m_implVer), c.implVer) << c.line;
    EXPECT_EQ(p.m_product, c.product) << c.line;
    EXPECT_EQ(Str(p.m_productVer), c.productVer) << c.line;
  }
  // A null reference must give the same empty result as an unrecognised line, so callers can ask
  // before the peer's version has arrived.
  PeerSoftware none = IdentifyPeer(RefPtr<QtStr>());
  EXPECT_EQ(none.m_impl, 0);
  EXPECT_FALSE(none.m_implVer.IsSet());
  RefPtr<QtStr> q(new QtStr(SeqPtr<WCHAR>(u"SSH-2.0-OpenSSH_9.6")));
  EXPECT_EQ(Str(IdentifyPeer(q).m_implVer), "9.6");
}

// The mode picks the separators. Mode 0 takes dots, mode 1 underscores. Mode 2 takes either, but
// the first one found binds the rest, so "6.2_1" stops after 6.2. Mode 3 takes dots and a dash
// before the fourth part: "5.2.3-4" is read whole, while "5.2-3" leaves "-3".
TEST(StrellSshPeer, ParsesVersionsByMode) {
  struct Case {
    const char* text;
    int mode;
    const char* ver;
    // A separator is consumed together with the number after it or not at all, so "7." leaves "."
    // and "7.65535" leaves ".65535". The largest part accepted is 65534. If the first part fails,
    // the version is unset and the text is left whole.
    const char* rest;  // what the parser left
  } cases[] = {
      {"8.9p1", 0, "8.9", "p1"},
      {"1.2.3.4.5", 0, "1.2.3.4", ".5"},
      {"5.2.3-4", 3, "5.2.3.4", ""},
      {"5.2-3", 3, "5.2", "-3"},
      {"6_2_1", 2, "6.2.1", ""},
      {"6.2.1", 2, "6.2.1", ""},
      {"6.2_1", 2, "6.2", "_1"},
      {"6_2_1", 1, "6.2.1", ""},
      {"6.2", 1, "6", ".2"},
      {"", 0, "-", ""},
      {"x1", 0, "-", "x1"},
      {"65535.1", 0, "-", "65535.1"},
      {"65534.1", 0, "65534.1", ""},
      {"7.65535", 0, "7", ".65535"},
      {"7.", 0, "7", "."},
      {"0007.01", 0, "7.1", ""},
  };
  for (const Case& c : cases) {
    std::u16string w = W(c.text);
    SeqPtr<WCHAR> t = View(w);
    // Parse moves t past what it has read, so afterwards t is the remainder that the second check
    // compares.
    Ver v = Ver::Parse(t, c.mode);
    EXPECT_EQ(Str(v), c.ver) << c.text << " mode " << c.mode;
    EXPECT_EQ(std::u16string(t.data(), t.size()), W(c.rest)) << c.text << " mode " << c.mode;
  }
}

// Missing trailing parts count as zero, so 7 and 7.0 are equal in both directions, and 7.5.1 is
// above 7.5.
TEST(StrellSshPeer, ComparesVersionsWithUnsetAsZero) {
  EXPECT_TRUE(Ver::FromList({7, 5, 1}) >= Ver::FromList({7, 5}));
  EXPECT_FALSE(Ver::FromList({7, 5, 1}) <= Ver::FromList({7, 5}));
  EXPECT_TRUE(Ver::FromList({7}) >= Ver::FromList({7, 0}));
  EXPECT_TRUE(Ver::FromList({7}) <= Ver::FromList({7, 0}));
  // A wholly unset version is different: both operators give false when either side is unset, even
  // against itself. A false >= therefore does not mean "older", and code that negates a comparison
  // has to check IsSet first.
  EXPECT_FALSE(Ver() >= Ver());
  EXPECT_FALSE(Ver() <= Ver::FromList({1}));
  EXPECT_FALSE(Ver::FromList({1}) >= Ver());
  // A version has four parts at most. The fifth number is dropped without an error, whereas
  // reading index 4 throws.
  const uint16_t many[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(Str(Ver::FromList(many, 5)), "1.2.3.4");
  Ver v;
  EXPECT_THROW(v[4], WException);
}

TEST(StrellSshPeer, SplitsTheProtocolPrefix) {
  std::u16string w = u"SSH-2.0-OpenSSH_9.6";
  SeqPtr<WCHAR> t = View(w);
  // The returned prefix is a view into w, so its data stays readable after the temporary view is
  // gone. The call also moves t past these eight characters.
  EXPECT_EQ(std::u16string(SplitProtoVersion(t).data(), 8), u"SSH-2.0-");
  EXPECT_EQ(std::u16string(t.data(), t.size()), u"OpenSSH_9.6");
  std::u16string bad = u"SSH-2.0";
  SeqPtr<WCHAR> b = View(bad);
  // Without the second dash there is no complete prefix: the result is empty and the input stays
  // where it was, so a caller can still try the text another way.
  EXPECT_TRUE(SplitProtoVersion(b).empty());
  EXPECT_EQ(b.size(), bad.size());
  // The prefix is matched by case. With "ssh-" the 7.1 behind it is not reached and the version
  // stays unset.
  std::u16string lower = u"ssh-2.0-7.1";
  SeqPtr<WCHAR> l = View(lower);
  EXPECT_FALSE(ParseVerAfterProto(l).IsSet());
}

TEST(StrellSshPeer, Predicates) {
  // NotOpenSsh70To75: EXT_INFO may carry delay-compression.
  struct Ext {
    const char* line;
    // False does not prove a version from 7.0 to 7.5. OpenSSH lines without a minor number, such
    // as "OpenSSH_8" or a bare "OpenSSH", also give false.
    bool notOpenSsh70To75;
  } ext[] = {
      {"SSH-2.0-OpenSSH_7.4", false},  {"SSH-2.0-OpenSSH_7.6", true}, {"SSH-2.0-OpenSSH_6.9", true},
      {"SSH-2.0-OpenSSH_8", false},    {"SSH-2.0-OpenSSH_7.5", false}, {"SSH-2.0-OpenSSH", false},
      {"SSH-2.0-dropbear_2022.83", true},
  };
  for (const Ext& c : ext) EXPECT_EQ(NotOpenSsh70To75(Id(c.line)), c.notOpenSsh70To75) << c.line;

  struct Glob {
    const char* line;
    // The two flags are the answers for first argument 1 and 2, and they differ for the same peer:
    // dropbear passes for 2 alone, OpenSSH 3.5 for 1 alone. An unknown peer passes for 1 and fails
    // for 2. A missing version does not count as an old one: PuTTY_Local passes both, PuTTY 0.57
    // just the first.
    bool side1;
    bool side2;
  } glob[] = {
      {"SSH-2.0-OpenSSH_9.6", true, true},
      {"SSH-2.0-OpenSSH_2.3", false, false},
      {"SSH-2.0-OpenSSH_3.5p1", true, false},
      {"SSH-2.0-OpenSSH", true, true},
      {"SSH-2.0-dropbear_2022.83", false, true},
      {"SSH-2.0-CerberusFTPServer_8.0", false, false},
      {"SSH-2.0-CerberusFTPServer_12.0", true, false},
      {"SSH-2.0-PuTTY_Release_0.57", true, false},
      {"SSH-2.0-PuTTY_Release_0.78", true, true},
      {"SSH-2.0-PuTTY_Local", true, true},
      {"SSH-2.0-WS_FTP-12.8", true, false},
      {"SSH-2.0-AutoMate", true, false},
      {"SSH-2.0-3.2.9.1 SSH Secure Shell", true, false},
      {"SSH-2.0-SecureFX_9.4", true, true},
      {"SSH-2.0-Beyond", true, true},
      {"SSH-2.0-Unknown", true, false},
  };
  for (const Glob& c : glob) {
    EXPECT_EQ(RemoteGlobalRequestCapable(1, Id(c.line)), c.side1) << c.line;
    EXPECT_EQ(RemoteGlobalRequestCapable(2, Id(c.line)), c.side2) << c.line;
  }
  // A side other than 1 or 2 is a caller's error and throws instead of returning a default.
  EXPECT_THROW(RemoteGlobalRequestCapable(3, Id("SSH-2.0-OpenSSH_9.6")), WException);

  struct Win {
    const char* line;
    bool windows;
  } win[] = {
      {"SSH-2.0-OpenSSH_for_Windows_8.1", true}, {"SSH-2.0-OpenSSH_8.1 X-Windows", false},
      {"SSH-2.0-xwindows windows", false},       {"SSH-2.0-Tarvane SSH Server 9.4", true},
      {"SSH-2.0-CerberusFTPServer_12.0", true},  {"SSH-2.0-OpenSSH_9.6", false},
  };
  for (const Win& c : win) {
    std::u16string w = W(c.line);
    // The raw line is passed beside the classification because "for_Windows" is not part of the
    // kind or version. The word alone is not enough: "X-Windows" after OpenSSH gives false.
    // Tarvane and Cerberus servers pass without the word in their line.
    EXPECT_EQ(IsWindowsSftpServer(Id(c.line), View(w)), c.windows) << c.line;
  }

  EXPECT_FALSE(PeerAcceptsDefaultExtInfo(1, Id("SSH-2.0-Maverick_SSHD")));
  EXPECT_FALSE(PeerAcceptsDefaultExtInfo(1, Id("SSH-2.0-CrushFTPSSHD")));
  EXPECT_FALSE(PeerAcceptsDefaultExtInfo(1, Id("SSH-2.0-GoAnywhere6.8")));
  // The same GoAnywhere peer is refused for side 1 and accepted for side 2, so the exclusion hangs
  // on the side as well as the product.
  EXPECT_TRUE(PeerAcceptsDefaultExtInfo(2, Id("SSH-2.0-GoAnywhere6.8")));
  EXPECT_TRUE(PeerAcceptsDefaultExtInfo(1, Id("SSH-2.0-OpenSSH_9.6")));

  EXPECT_TRUE(IsOldModSftp(Id("SSH-2.0-mod_sftp/0.9.7")));
  // A mod_sftp line without a version is classified as 1.0.0, which is why it does not count as
  // old.
  EXPECT_FALSE(IsOldModSftp(Id("SSH-2.0-mod_sftp")));
  // Sun_SSH is classified with implementation 0 and product 6, so this predicate has to look
  // beyond the OpenSSH implementation number.
  EXPECT_TRUE(IsOpenSshLike(Id("SSH-2.0-Sun_SSH_1.5")));
  EXPECT_TRUE(IsPragmaFortress(Id("SSH-2.0-Pragma FortressSSH 5.0")));

  struct Compat {
    const char* line;
    bool compat;
  } compat[] = {
      {"SSH-2.0-FileZilla_3.63.1", true},           {"SSH-2.0-WinSCP_release_6.1", true},
      {"SSH-2.0-Tarvane SSH Client 6.1", true},      {"SSH-2.0-8.1 StrellSsh", true},
      {"SSH-2.0-3.2.9.1 SSH Secure Shell", true},    {"SSH-2.0-SecureFX_9.4", true},
      {"SSH-2.0-SecureCRT_9.4", true},               {"SSH-2.0-1.0 wirelib: ClientSftp", false},
      {"SSH-2.0-OpenSSH_9.6", false},                {"SSH-2.0-PuTTY_Release_0.78", false},
  };
  for (const Compat& c : compat) EXPECT_EQ(ClientSftpCompat(Id(c.line)), c.compat) << c.line;
}

}  // namespace
