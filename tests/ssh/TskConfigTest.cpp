// Client profile files: the written header, the section table of each
// layout, the encryption type and the secrets it protects, keypairs and
// host keys, the golden files of every layout (made by
// tests/ssh/data/profile/make_golden.py) and full round trips.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "crypto/Keypair.h"
#include "crypto/Xe.h"
#include "framework/CodecPrimitives.h"
#include "fuzz/TskConfigSupport.h"
#include "tests/ssh/ProfileTestUtil.h"

namespace {

using namespace profiletest;
using profiletest::Bytes;
using tskconfigtest::DecodeFile;
using tskconfigtest::EncodeFile;
using tskconfigtest::RecordText;

// The text is stored behind a 4-byte length, so a four-character version gives an 18-byte header:
// 4 for the length and 14 for "Pontivare 9.17". The offsets of 18 used further down rest on that
// and hold only for versions written like "9.17".
Bytes Header(const std::string& version) { return Wire().utf8("Pontivare " + version).b; }

// Takes the record by non-const reference because writing can change it: a missing profile or
// missing proxy settings are created in c itself. A caller that wants to check what was absent
// must do so before encoding.
Bytes Encoded(TskConfig& c) { return Vec(EncodeFile(c)); }

TEST(TskConfig, WrittenHeader) {
  TskConfig c;
  const Bytes b = Encoded(c);
  Wire expect;
  // After the version come the section count, 7, and the first entry of the size table. That entry
  // is 2 because the encryption-type section has two bytes, the type and the flag for asking about
  // it.
  expect.utf8("Pontivare 9.17").u32(7).u32(2);
  ASSERT_GE(b.size(), expect.b.size());
  EXPECT_EQ(Bytes(b.begin(), b.begin() + expect.b.size()), expect.b);
  EXPECT_EQ(ToHexText(Bytes(b.begin(), b.begin() + 4)), "0000000e");
  // The writer made the profile and the proxy settings it lacked, and no
  // console settings: that section's size is 0 and it reads back absent.
  EXPECT_TRUE(c.profile);
  EXPECT_TRUE(c.proxySettings);
  // The count follows the 18-byte header, so size i lies at 22 + 4 * i. For the console settings,
  // section 6, that is 46 to 50, the same range as 18 + 4 * 7 up to 18 + 4 * 8.
  const Bytes consoleSize(b.begin() + 18 + 4 * 7, b.begin() + 18 + 4 * 8);
  EXPECT_EQ(consoleSize, (Bytes{0, 0, 0, 0}));
  TskConfig back;
  ASSERT_TRUE(DecodeFile(back, View(b)));
  EXPECT_FALSE(back.consoleSettings);
  EXPECT_EQ(back.m_nEncryptionType, 0);
}

// A 9.17 file of the given sections: sizes, then bodies.
Bytes File917(const std::vector<Bytes>& sections, uint32_t count, const Bytes& tail = {}) {
  // The count is passed separately and is not taken from the vector, so a caller has to keep the
  // two in step. The sizes come from the vectors themselves, so bytes added to a section are
  // covered by its size. The tail lies beyond what the sizes describe.
  Wire w;
  w.raw(Header("9.17")).u32(count);
  for (const Bytes& s : sections) w.u32(static_cast<uint32_t>(s.size()));
  for (const Bytes& s : sections) w.raw(s);
  w.raw(tail);
  return w.b;
}

// The sections of a default configuration as the writer makes them.
std::vector<Bytes> DefaultSections() {
  // The store and the console settings are set here because the writer leaves an absent console
  // section empty, and the tests need bodies that read back as present. The resulting order is
  // encryption type, profile, last SFTP store, proxy settings, keypairs, host keys, console
  // settings; the tests pick sections by these indexes.
  TskConfig c;
  c.m_nEncryptionType = TskConfig::BuiltinKey;
  c.lastSftpStore = new TskProfile::LastSftpStore();
  c.consoleSettings = new TskProfile::ConsoleSettings();
  const Bytes b = Encoded(c);
  std::vector<Bytes> out;
  // The first body starts after the 18-byte header, the 4-byte count and seven 4-byte sizes, which
  // is offset 50. From there pos moves on by each size in turn, since the bodies lie back to back
  // in table order.
  uint64_t pos = 18 + 4 + 4 * 7;
  for (int i = 0; i < 7; ++i) {
    const uint64_t at = 22 + 4 * i;
    // Sizes are big-endian. Bytes 00 00 01 02 give 0x102, or 258. The casts come before the shifts
    // so that a high first byte is not shifted into the sign bit of an int.
    const uint32_t n = (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
    out.emplace_back(b.begin() + pos, b.begin() + pos + n);
    pos += n;
  }
  return out;
}

TEST(TskConfig, SectionCounts) {
  const std::vector<Bytes> s = DefaultSections();
  {
    TskConfig c;
    // With no sections at all the file is still valid. The type then reads as 2 with the ask flag
    // set, not as the 0 that a newly made record writes, so a file without that section can be
    // told from one that states its type.
    ASSERT_TRUE(DecodeFile(c, View(File917({}, 0))));
    EXPECT_FALSE(c.profile);
    EXPECT_EQ(c.m_nEncryptionType, 2);
    EXPECT_TRUE(c.m_askForEncryptionType);
    EXPECT_FALSE(c.proxySettings);
    EXPECT_TRUE(c.useGlobalProxySettings);
  }
  {
    TskConfig c;
    // A short table ends the file early without an error. Sections 0 to 2 are read, and the proxy
    // and console settings that would have followed stay null.
    ASSERT_TRUE(DecodeFile(c, View(File917({s[0], s[1], s[2]}, 3))));
    EXPECT_TRUE(c.profile);
    EXPECT_TRUE(c.lastSftpStore);
    EXPECT_FALSE(c.proxySettings);
    EXPECT_FALSE(c.consoleSettings);
  }
  {
    // Two sections this reader does not know: their sizes are read, their
    // bodies at the end are left alone.
    std::vector<Bytes> nine = s;
    // File917 puts these bodies last, so the 5 and 3 bytes must remain unread. That is why the
    // test calls TskConfig::Decode on its own context: it can then see BytesLeft return 8.
    nine.push_back(Bytes(5, 0xEE));
    nine.push_back(Bytes(3, 0xDD));
    TskConfig c;
    const Bytes f = File917(nine, 9);
    StaticDecodeContext ctx(View(f));
    uint64_t notImported = 0;
    basic_ncstring<WCHAR> v;
    TskConfig::Decode(c, ctx, notImported, v);
    EXPECT_EQ(W(v), "9.17");
    EXPECT_EQ(ctx.BytesLeft(), 8u);
    EXPECT_TRUE(c.consoleSettings);
    EXPECT_TRUE(c.proxySettings);
  }
  {
    // Extra bytes inside a section's size are skipped.
    std::vector<Bytes> padded = s;
    // Section 1 is the profile, whose size grows by 3 with its body. If the reader went on from
    // where the profile's fields end instead of from the section's end, the store and the console
    // settings after it would start 3 bytes early and fail.
    padded[1].insert(padded[1].end(), {1, 2, 3});
    TskConfig c;
    ASSERT_TRUE(DecodeFile(c, View(File917(padded, 7))));
    EXPECT_TRUE(c.lastSftpStore);
    EXPECT_TRUE(c.consoleSettings);
  }
}

TEST(TskConfig, RefusedFiles) {
  const std::vector<Bytes> s = DefaultSections();
  // The message is looked up as a substring, so a case may give the innermost line alone or the
  // whole chain. In the first case the cause comes first and the place it passed through follows
  // after "- ".
  struct Case {
    const char* what;
    Bytes file;
    const char* message;
  } cases[] = {
      {"prefix in other case", Wire().utf8("pontivare 9.17").u32(0).b,
       "TskConfig::DecodeVersion: unrecognized config version\n- TskConfig::Decode: at decode version"},
      {"no version string", Bytes{0, 0, 0}, "TskConfig::DecodeVersion: unrecognized config version"},
      {"encryption type 3", File917({Bytes{3, 1}}, 1), "TskConfig::Decode: at m_nEncryptionType"},
      {"section count larger than the sizes", Wire().raw(Header("9.17")).u32(2).u32(2).b,
       "TskConfig::Decode: at profileSize"},
      {"short section", File917({s[0], Bytes(s[1].begin(), s[1].begin() + 10)}, 2), "TskConfig::Decode: at profile decode"},
  };
  // A new TskConfig for each case keeps one failure from leaking into the next. The profile must
  // stay null even when the failure lies inside its own body, as in the short section case, so a
  // caller does not get a half-read profile.
  for (const Case& c : cases) {
    TskConfig cfg;
    std::string why;
    EXPECT_FALSE(DecodeFile(cfg, View(c.file), &why)) << c.what;
    EXPECT_NE(why.find(c.message), std::string::npos) << c.what << ": " << why;
    EXPECT_FALSE(cfg.profile) << c.what;
  }
  // An empty version text is the oldest layout: the rest is one profile body.
  TskConfig legacy;
  // Header("") holds just "Pontivare " and nothing follows it, so reading the profile stops at its
  // first field, the host. The type is already 2 at that point, which shows that it is set before
  // the profile is read.
  std::string why;
  EXPECT_FALSE(DecodeFile(legacy, View(Header("")), &why));
  EXPECT_NE(why.find("TskProfile::Login::Decode: at m_wsHost"), std::string::npos) << why;
  EXPECT_EQ(legacy.m_nEncryptionType, 2);
}

TEST(TskConfig, ValidationFailureBecomesADecodeError) {
  TskConfig c;
  c.profile = new TskProfile::Profile();
  // The writer accepts 15, since encoding does not validate, and the reader then refuses it. The
  // message is compared in full to fix its order: the reason given by Validate first, then the
  // step of the decode where it came up.
  c.profile->m_sftpSettings.m_nPipelineSizeKb = 15;
  const Bytes b = Encoded(c);
  TskConfig back;
  std::string why;
  EXPECT_FALSE(DecodeFile(back, View(b), &why));
  EXPECT_EQ(why, "- TskProfile::Profile::Validate: invalid pipeline size\n- TskConfig::Decode: at profile decode");
}

// --- golden files ------------------------------------------------------------------------

Bytes ReadGolden(const std::string& version) {
  const std::string path = std::string(KRO_SOURCE_DIR) + "/tests/ssh/data/profile/profile-" + version + ".bin";
  std::ifstream in(path, std::ios::binary);
  // This check does not stop the test. If a file cannot be opened, its path is reported here and
  // empty bytes go back to the caller, whose decode then fails too.
  EXPECT_TRUE(in) << path;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void ExpectCommon(const TskConfig& c, const std::string& v) {
  // Versions are compared as text, which matches their numeric order only while they have one
  // digit, a dot and two digits. "8.99" sorts below "9.00" as it should, but "10.00" would sort
  // below "9.00" as well.
  const auto at = [&](const char* lit) { return v >= lit; };
  const TskProfile::Profile& p = c.profile.GetRef();
  EXPECT_EQ(W(p.m_login.m_wsHost), "golden.example");
  EXPECT_EQ(p.m_login.m_nPort, 2222u);
  EXPECT_EQ(W(p.m_login.m_wsUsername), "alice");
  // The conditions pin the value on both sides of the version where it changes. Here the golden
  // files 3.04 and 3.29 must give 1, and those from 4.13 on must give 2. A changed cutoff is
  // noticed only if it moves past one of the golden versions.
  EXPECT_EQ(p.m_login.m_nInitAuthMethod, at("3.30") ? 2 : 1);
  EXPECT_EQ(p.m_login.m_publickey.m_type, at("6.10") ? 3 : at("3.30") ? 2 : 0);
  EXPECT_EQ(p.m_login.m_bObfuscation, at("6.22"));
  EXPECT_EQ(p.m_login.m_nElevation, at("8.11") ? 2 : 1);
  EXPECT_EQ(p.m_options.m_nAutoReconnect, at("3.07") ? 1 : 2);
  EXPECT_EQ(p.m_options.m_nOpenTerminal, at("9.00") ? 2 : 1);
  EXPECT_EQ(W(p.m_options.m_wsExecute), "echo hi");
  EXPECT_EQ(p.m_options.m_bPreferIp6, at("8.11"));
  EXPECT_EQ(W(p.m_terminal.m_wsProtocol), at("3.21") ? "vt100" : "xterm");
  EXPECT_EQ(p.m_terminal.m_nScreenWidth, at("4.52") ? 120u : 100u);
  // Stored set; inverted from 4.52 up to 8.44 for a type other than ANSI.
  EXPECT_EQ(p.m_terminal.m_bAppCursorKeys, at("4.52") && !at("8.44") ? false : at("4.52"));
  EXPECT_EQ(p.m_terminal.m_nAutoCloseWindow, at("6.13") ? 0 : 1);
  EXPECT_EQ(p.m_terminal.m_palette[1], at("6.14") ? 0x07060504u : 0x1F0FC5u);
  EXPECT_EQ(W(p.m_terminal.m_recording.m_dir), at("9.00") ? "/rec" : "");
  EXPECT_EQ(W(p.m_remoteDesktop.m_wsServer), at("3.29") ? "rd.example" : "127.0.0.1");
  EXPECT_EQ(p.m_remoteDesktop.m_nWidth, at("3.26") ? 800u : 0u);
  EXPECT_EQ(W(p.m_remoteDesktop.m_wsProfile), at("3.26") ? "Office" : "");
  EXPECT_EQ(p.m_remoteDesktop.m_bUseSshCredentials, !at("3.26"));
  // This has three stages: 0 for 3.04 to 4.13, 2 for 4.98 to 8.99 and 1 for 9.00 and 9.17. The
  // later cutoff has to be tested first, because a 9.00 file also passes the test for 4.22.
  EXPECT_EQ(p.m_remoteDesktop.m_nSharePrinters, at("9.00") ? 1 : at("4.22") ? 2 : 0);
  EXPECT_EQ(W(p.m_remoteDesktop.m_wsDomain), at("6.23") ? "CORP" : at("6.16") ? "." : "");
  EXPECT_EQ(p.m_ssh.m_dhGexMinBits, at("9.00") ? 3072u : 1023u);
  EXPECT_EQ(p.m_ssh.m_sendExtInfo, at("8.43") ? 2 : 1);
  EXPECT_EQ(p.m_ssh.m_keepAliveTimeout, 60u);
  EXPECT_EQ(p.m_ssh.m_enableStartReexchange, !at("3.09"));
  // From 4.99 on, only the start of the long lists is compared: 25 characters of the host key
  // list, up to and including the second comma, and 40 of the key exchange list, which is its
  // first two names. The lengths must change with the literals.
  if (at("4.99")) {
    EXPECT_EQ(W(p.m_ssh.m_setHostKeyAlgs).substr(0, 25), "ssh-ed25519,rsa-sha2-512,");
    EXPECT_EQ(W(p.m_ssh.m_setKexAlgs).substr(0, 40), "curve25519-sha256,ecdh-sha2-1.3.132.0.10");
    EXPECT_EQ(W(p.m_ssh.m_setComprAlgs), "none");
  } else {
    EXPECT_EQ(W(p.m_ssh.m_setEncrAlgs), at("3.07") ? "aes256-ctr,aes192-ctr,aes128-ctr" : "aes256-ctr");
    EXPECT_EQ(W(p.m_ssh.m_setKexAlgs), at("3.30") ? "diffie-hellman-group14-sha1" : "");
    EXPECT_EQ(W(p.m_ssh.m_setHostKeyAlgs),
              at("3.07") ? "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-dss" : "ssh-dss,rsa-sha2-512,rsa-sha2-256,ssh-rsa");
  }
  // The element at index 0 is used next, so a wrong size has to stop here. ASSERT returns from
  // this helper alone; the calling test goes on to ExpectContainer with the same record.
  ASSERT_EQ(p.m_c2sPortFwding.m_cltSideFwdings.size(), 1u);
  const TskProfile::C2SFwding& c2s = p.m_c2sPortFwding.m_cltSideFwdings[0];
  EXPECT_EQ(W(c2s.m_listenInterface), "127.0.0.1");
  EXPECT_EQ(W(c2s.m_listenPort), "8080");
  EXPECT_EQ(W(c2s.m_destPort), "5432");
  EXPECT_EQ(W(c2s.m_comment), at("3.62") ? "db" : "");
  EXPECT_EQ(p.m_c2sPortFwding.m_acceptSrvSideFwding, at("4.14"));
  ASSERT_EQ(p.m_s2cPortFwding.m_cltSideFwdings.size(), 1u);
  const TskProfile::S2CFwding& s2c = p.m_s2cPortFwding.m_cltSideFwdings[0];
  EXPECT_EQ(W(s2c.m_listenInterface), "0.0.0.0");
  EXPECT_EQ(W(s2c.m_connectIntf), at("9.00") ? "10.1.1.1" : "");
  EXPECT_EQ(p.m_proxyFwding.m_enabled, at("3.31"));
  EXPECT_EQ(W(p.m_proxyFwding.m_listenPort), at("3.31") ? "1081" : "1080");
  EXPECT_EQ(W(p.m_ftpBridge.m_listenPort), at("3.21") ? "2121" : "21");
  EXPECT_EQ(W(p.m_ftpBridge.m_ftpPasvStartPort), at("4.99") ? "50000" : "0");
  EXPECT_EQ(p.m_mapSftp.m_drive, at("9.00") ? 0x5A : 0);
  const TskProfile::SftpSettings& sftp = p.m_sftpSettings;
  EXPECT_EQ(W(sftp.m_local.m_wsInitDir), at("3.23") ? "C:\\data" : "");
  EXPECT_EQ(sftp.m_remote.m_bAutoRefresh, !at("3.25"));
  EXPECT_EQ(sftp.m_local.m_nXferMode, at("3.64") ? 2 : 0);
  EXPECT_EQ(sftp.m_local.m_bEnqueuePaused, at("9.00"));  // stored 1: inverted from 3.64 up to 9.00
  // Stored as 0 on this side, so the inversion makes it true from 3.64 up to 9.00, for example in
  // 4.13 and 8.99. From 9.00 the 0 is read as it stands, and below 3.64 the result is false. The
  // local pane shows the opposite for the stored 1.
  EXPECT_EQ(sftp.m_remote.m_bEnqueuePaused, at("3.64") && !at("9.00"));
  EXPECT_EQ(sftp.m_local.m_nFilePermissions, at("7.12") ? 0644u : 0660u);
  EXPECT_EQ(sftp.m_local.m_bSetDirPermissions, at("7.12"));
  EXPECT_EQ(sftp.m_nPipelineSizeKb, at("4.50") ? 256u : 512u);
  EXPECT_EQ(W(sftp.m_subsystem), at("9.00") ? "sftp" : "");
  EXPECT_EQ(W(p.m_notes), at("8.24") ? "golden " + v : "");
}

void ExpectContainer(const TskConfig& c, const std::string& v) {
  const auto at = [&](const char* lit) { return v >= lit; };
  EXPECT_EQ(c.m_nEncryptionType, 2);
  // Files below 7.12 have no encryption-type section. They get type 2 with the ask flag set, while
  // the later golden files state type 2 themselves with the flag off.
  EXPECT_EQ(c.m_askForEncryptionType, !at("7.12"));
  EXPECT_TRUE(c.keypairs.empty());
  EXPECT_TRUE(c.hostKeys.empty());
  // Proxy settings of a file's own begin with 6.10. Before that the pointer stays null and the
  // global settings are chosen, so code that uses the record must look at the flag before it
  // touches the pointer.
  if (!at("6.10")) {
    EXPECT_FALSE(c.proxySettings);
    EXPECT_TRUE(c.useGlobalProxySettings);
    if (at("3.64")) {
      // The legacy lists: references known on both sides, in key order.
      ASSERT_TRUE(c.lastSftpStore);
      ASSERT_EQ(c.lastSftpStore->m_lastWorkDirs.size(), 2u);
      EXPECT_EQ(W(c.lastSftpStore->m_lastWorkDirs[0].m_ref), "ref-a");
      EXPECT_EQ(W(c.lastSftpStore->m_lastWorkDirs[0].m_localWorkDir), "/a-local");
      EXPECT_EQ(W(c.lastSftpStore->m_lastWorkDirs[0].m_remoteWorkDir), "/a-remote");
      EXPECT_EQ(W(c.lastSftpStore->m_lastWorkDirs[1].m_ref), "ref-c");
      EXPECT_EQ(W(c.lastSftpStore->m_lastWorkDirs[1].m_remoteWorkDir), "/c");
      ASSERT_EQ(c.lastSftpStore->m_lastXferModes.size(), 1u);
      EXPECT_EQ(c.lastSftpStore->m_lastXferModes[0].m_downloadXferMode, 4);
    } else {
      EXPECT_FALSE(c.lastSftpStore);
    }
  } else {
    ASSERT_TRUE(c.lastSftpStore);
    EXPECT_EQ(W(c.lastSftpStore->m_lastWorkDirs[0].m_localWorkDir), "/l");
    EXPECT_EQ(c.lastSftpStore->m_lastWorkDirs[0].m_localDirHistory.size(), 1u);
    ASSERT_TRUE(c.proxySettings);
    EXPECT_FALSE(c.useGlobalProxySettings);
    EXPECT_EQ(c.proxySettings->m_proxyType, SshClient::ProxySettings::HttpConnect);
    EXPECT_EQ(W(c.proxySettings->m_server), "proxy.example");
    ASSERT_EQ(c.proxySettings->m_proxyBypassList.size(), 2u);
    EXPECT_EQ(W(c.proxySettings->m_proxyBypassList[0].ToString()), "10.0.0.0/8");
  }
  if (at("8.11") && !at("9.00")) {
    ASSERT_TRUE(c.consoleSettings);
    EXPECT_EQ(W(c.consoleSettings->m_fontFaceName), "Courier");
    // Points are pixels * 72 / dpi: 13 * 72 / 96 is 9.75, which becomes 10. Cutting off the
    // fraction would give 9.
    EXPECT_EQ(c.consoleSettings->m_fontPointSize, 10u);  // 13 pixels at 96 dpi
    EXPECT_FALSE(c.consoleSettings->m_clipboard.m_multilineSelect);
  } else if (at("9.00")) {
    ASSERT_TRUE(c.consoleSettings);
    EXPECT_EQ(W(c.consoleSettings->m_fontFaceName), "Cascadia Mono");
    EXPECT_EQ(c.consoleSettings->m_cursor.m_blinking, 1);
    EXPECT_EQ(c.consoleSettings->m_clipboard.m_boundaryCharacters, at("9.17") ? 2 : 1);
  } else {
    EXPECT_FALSE(c.consoleSettings);
  }
}

TEST(TskConfig, GoldenFilesOfEveryLayout) {
  // Set before the first decode, because the algorithm lists checked below are compared with fixed
  // names. The full round trip test sets it again for itself, so neither depends on the order in
  // which tests run.
  TskProfile::SetAlgCatalogue(TskProfile::AlgCatalogue::Literals());
  for (const char* v : {"3.04", "3.29", "4.13", "4.98", "5.00", "6.09", "6.50", "7.11", "8.50", "8.99", "9.00",
                        "9.17"}) {
    SCOPED_TRACE(v);
    const Bytes file = ReadGolden(v);
    TskConfig c;
    std::string why;
    basic_ncstring<WCHAR> version;
    // ASSERT ends the whole test, so a layout that does not decode also keeps the later versions
    // in the list from being tried. SCOPED_TRACE puts the version into the failures, including
    // those raised inside the helpers.
    ASSERT_TRUE(DecodeFile(c, View(file), &why, &version)) << why;
    EXPECT_EQ(W(version), v);
    ASSERT_TRUE(c.profile);
    ExpectCommon(c, v);
    // This has to come before the record is encoded. It expects null proxy settings for layouts
    // below 6.10, and the writer fills them in.
    ExpectContainer(c, v);
    // Written as 9.17, it reads back to the same record.
    const Bytes written = Encoded(c);
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 18), Header("9.17"));
    TskConfig back;
    ASSERT_TRUE(DecodeFile(back, View(written), &why, &version)) << why;
    EXPECT_EQ(W(version), "9.17");
    // The text of c is taken after encoding, so it includes whatever the writer added. For a 3.04
    // file both sides then have proxy settings; a text taken before encoding would lack them and
    // differ from what was read back.
    EXPECT_EQ(RecordText(back), RecordText(c));
  }
}

// --- secrets, keypairs, host keys ----------------------------------------------------------

// A key made by ssh-keygen, in the keypair record's form: the public blob
// and the private key as PKCS#8 DER (the body of ssh-keygen's PKCS8 PEM
// file) under the built-in keypair key.
Bytes KeypairRecord(const std::string& type, const std::string& comment) {
  // Static because SetBuiltinKeypairKey is given its address, which must stay valid after this
  // function returns. The second argument is the length of the literal, 35 characters, and must
  // change with it.
  static CryptLiteralB builtin("profile-test-keypair-key-of-its-own", 35);
  SshKeys::SetBuiltinKeypairKey(&builtin);
  // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters in
  // place.
  char dir[] = "/tmp/profilekey.XXXXXX";
  const std::string d = mkdtemp(dir);
  const std::string key = d + "/k";
  // The steps are joined by && so that a failed one makes the exit status non-zero. Dropping the
  // PEM marker lines and decoding the rest gives the DER key. The public line has its base64 blob
  // in the second field, which cut picks out. The test machine needs ssh-keygen and a shell with
  // grep, cut and base64.
  const std::string cmd = "ssh-keygen -q -t " + type + " -N '' -C '' -m PKCS8 -f " + key +
                          " && grep -v -- ----- " + key + " | base64 -d > " + key + ".der && ssh-keygen -y -f " +
                          key + " | cut -d' ' -f2 | base64 -d > " + key + ".blob";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const auto read = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const Bytes der = read(key + ".der"), blob = read(key + ".blob");
  // Both files are in memory by now, so the folder with the unprotected private key can go before
  // the record is built.
  std::filesystem::remove_all(d);
  SshKeys::KeypairData k;
  // Each char is widened to one UTF-16 unit without decoding UTF-8, so comments passed in here
  // should be plain ASCII.
  k.m_comment = basic_ncstring<WCHAR>(std::u16string(comment.begin(), comment.end()).c_str());
  k.m_publicKey.assign(blob.data(), blob.size());
  k.m_privateKey = SshKeys::EncryptDecrypt::Encrypt(View(der), builtin, false);
  datavect<unsigned char> out;
  {
    BvectEncodeContext e(&out);
    k.EncodeT(e, nullptr);
  }
  return Vec(out);
}

RefPtr<SshKeys::KeypairToken> Token(const Bytes& record) {
  StaticDecodeContext ctx(View(record));
  return RefPtr<SshKeys::KeypairToken>(new SshKeys::KeypairToken(ctx, nullptr));
}

// A host key of a key type the module does not know: kept with all its data.
RefPtr<SshKeys::HostKeyToken> UnknownHostKey(const std::string& host) {
  SshKeys::HostKeyData d;
  d.m_host = basic_ncstring<WCHAR>(std::u16string(host.begin(), host.end()).c_str());
  d.m_nPort = 22;
  // The length is given explicitly because the blob contains zero bytes, at which a C string would
  // end. It is 4 bytes of length, 7 for "ssh-xyz", 4 more of length and 1 byte of data, 16 in
  // total.
  d.m_publicKey.assign(reinterpret_cast<const unsigned char*>("\0\0\0\x07ssh-xyz\0\0\0\x01\x01"), 16);
  datavect<unsigned char> rec;
  {
    BvectEncodeContext e(&rec);
    d.EncodeT(e, nullptr);
  }
  StaticDecodeContext ctx(View(rec));
  return RefPtr<SshKeys::HostKeyToken>(new SshKeys::HostKeyToken(ctx, false, nullptr));
}

void Set(TskProfile::ProfileSecret& s, const std::string& plain) {
  s.SetPlain(View(Bytes(plain.begin(), plain.end())));
}

std::string Plain(const TskProfile::ProfileSecret& s) {
  datavect<unsigned char> p;
  s.GetPlain(p);
  return std::string(p.begin(), p.end());
}

// A profile with every field away from its default.
RefPtr<TskProfile::Profile> EverythingSet() {
  using namespace TskProfile;
  // The values are unusual but must still pass Validate, which the round trip test calls on this
  // profile before encoding. A field added to the profile needs a value here that differs from its
  // default, or the round trip cannot notice when it is not written.
  RefPtr<Profile> p(new Profile());
  Login& l = p->m_login;
  l.m_wsHost = u"host.example";
  l.m_nPort = 2200;
  l.m_bObfuscation = true;
  Set(l.m_obfsKeyword, "keyword");
  l.m_wsServicePrincipalName = u"host/x";
  l.m_bEnableGssKex = l.m_bDelegation = true;
  l.m_wsUsername = u"u\u00e9";
  l.m_nInitAuthMethod = 4;
  Set(l.m_password.m_password, "s3cret");
  l.m_password.m_bSavePassword = true;
  l.m_password.m_bKbdiFallback = false;
  l.m_publickey.m_type = 5;
  l.m_publickey.m_id = 9;
  l.m_keyboardInteractive.m_submethods = u"pam";
  // Negating the current value moves the flag off its default without this code having to know
  // what the default is.
  l.m_gssapiWithMic.m_bKerberos5 = !l.m_gssapiWithMic.m_bKerberos5;
  l.m_gssapiWithMic.m_bNtlmSsp = !l.m_gssapiWithMic.m_bNtlmSsp;
  l.m_gssapiWithMic.m_bDelegation = true;
  l.m_bTryGssapiKeyexIfAvailable = false;
  l.m_nElevation = 3;
  Options& o = p->m_options;
  o.m_nAutoReconnect = 0;
  o.m_nFirstReconnectTimeout = 9999;
  o.m_bOpenSftp = true;
  o.m_nOpenTerminal = 2;
  o.m_nOpenRd = 1;
  o.m_wsExecute = u"x";
  o.m_bAutoReExecute = true;
  o.m_nCloseExeOnDisconnect = 3;
  o.m_bShowBanner = false;
  o.m_bAutoLogout = true;
  o.m_bTrustedLsps = false;
  o.m_bPreferIp6 = true;
  o.m_connectIntf = u"::1";
  Terminal& t = p->m_terminal;
  t.m_wsProtocol = u"ansi";
  t.m_bUseTrtermIfAvail = false;
  t.m_codePage = 437;
  t.m_nScreenWidth = 999;
  t.m_nScreenHeight = 5;
  t.m_nHistoryHeight = 9999;
  t.m_nDefaultColors = 1;
  t.m_bEnableBeeping = false;
  t.m_nAutoCloseWindow = 0;
  // Gives each of the 16 entries its own value, so a swapped or repeated entry shows up. The
  // largest is 0x01020304 * 16 = 0x10203040, which still fits in 32 bits.
  for (int i = 0; i < 16; ++i) t.m_palette[i] = 0x01020304u * (i + 1);
  t.m_bEnableExec = true;
  t.m_wsExec = u"top";
  t.m_bEnableX11Forwarding = true;
  t.m_wsX11Display = u":9";
  t.m_bvX11MitMagicCookie1.assign(reinterpret_cast<const unsigned char*>("cookie"), 6);
  t.m_wsX11ConnectIntf = u"10.0.0.9";
  t.m_bAltBackspaceKey = t.m_bAppCursorKeys = t.m_bAltFunctionKeys = t.m_bAltShiftFunctionKeys = true;
  t.m_bEnableAuthAgentForwarding = true;
  t.m_recording.m_type = 2;
  t.m_recording.m_dir = u"/r";
  t.m_recording.m_prefix = u"p";
  t.m_titleWithProfile = u"a";
  t.m_titleWithoutProfile = u"b";
  RemoteDesktop& r = p->m_remoteDesktop;
  r.m_wsServer = u"rd";
  r.m_nPort = 1;
  r.m_wsProfile = u"prof";
  r.m_bConsole = r.m_bFullScreen = r.m_bPublic = r.m_bSpan = true;
  r.m_nWidth = 1;
  r.m_nHeight = 2;
  r.m_wsCustomCmdParam = u"c";
  r.m_nSharePrinters = 2;
  r.m_nShareClipboard = 0;
  r.m_nShareSmartCards = 1;
  r.m_nSmartSizing = 0;
  r.m_bUseSshCredentials = false;
  r.m_wsDomain = u"D";
  r.m_wsUsername = u"U";
  Set(r.m_password.m_password, "rdpw");
  r.m_password.m_bSavePassword = true;
  r.m_wsCustomRdpSettings = u"s";
  Ssh& s = p->m_ssh;
  // The list ends in x-kex, a name outside the standard ones, so the round trip also shows that
  // such an entry is kept.
  s.m_setKexAlgs = s.m_allKexAlgs = u"curve25519-sha256,ecdh-sha2-1.3.132.0.10,ecdh-sha2-nistp521,"
                                    u"ecdh-sha2-nistp384,ecdh-sha2-nistp256,diffie-hellman-group16-sha512,"
                                    u"diffie-hellman-group15-sha512,diffie-hellman-group14-sha256,"
                                    u"diffie-hellman-group-exchange-sha256,gss-group16-sha512-toWM5Slw5Ew8Mqkay+al2g==,"
                                    u"gss-group15-sha512-toWM5Slw5Ew8Mqkay+al2g==,"
                                    u"gss-group14-sha256-toWM5Slw5Ew8Mqkay+al2g==,x-kex";
  s.m_sendExtInfo = 3;
  s.m_keepAliveTimeout = 0;
  s.m_enableStartReexchange = false;
  s.m_dhGexMinBits = 8192;
  p->m_c2sPortFwding.m_acceptSrvSideFwding = true;
  p->m_s2cPortFwding.m_acceptSrvSideFwding = true;
  C2SFwding* c = new C2SFwding();
  c->m_enabled = true;
  c->m_listenPort = u"ssh";
  c->m_destHost = u"d";
  c->m_destPort = u"1";
  c->m_comment = u"c";
  p->m_c2sPortFwding.m_cltSideFwdings.attach_back(c);
  S2CFwding* sc = new S2CFwding();
  sc->m_listenInterface = u"name.example";
  sc->m_listenPort = u"2";
  sc->m_destPort = u"3";
  sc->m_connectIntf = u"10.0.0.1";
  p->m_s2cPortFwding.m_cltSideFwdings.attach_back(sc);
  p->m_proxyFwding.m_enabled = p->m_proxyFwding.m_specifyServerPublicIp4 = p->m_proxyFwding.m_specifyServerPublicIp6 = true;
  p->m_proxyFwding.m_listenInterface = u"::1";
  p->m_proxyFwding.m_listenPort = u"1";
  p->m_proxyFwding.m_bindIp4Interface = u"1.2.3.4";
  p->m_proxyFwding.m_bindIp6Interface = u"::2";
  p->m_proxyFwding.m_serverPublicIp4 = u"5.6.7.8";
  p->m_proxyFwding.m_serverPublicIp6 = u"::3";
  FtpBridge& f = p->m_ftpBridge;
  f.m_enabled = true;
  f.m_listenInterface = u"0.0.0.0";
  f.m_listenPort = u"2";
  f.m_ftpPasswordDigest.assign(reinterpret_cast<const unsigned char*>("dg"), 2);
  f.m_ftpPasvStartPort = u"3";
  f.m_ftpPasvEndPort = u"4";
  f.m_ftpPortInterface = u"i";
  f.m_sftpNewline = u"\n";
  f.m_sftpStartDir = u"/s";
  p->m_mapSftp.m_enabled = p->m_mapSftp.m_multiThread = true;
  // Needs 16 bits. If the field were written as a single byte it would come back as 0xEF, which a
  // small value would not reveal.
  p->m_mapSftp.m_drive = 0xBEEF;
  SftpSettings& sftp = p->m_sftpSettings;
  // Both panes get the same values here. The lines after the loop then make them differ, so that a
  // reader or writer that mixed up local and remote would be noticed.
  for (SftpPane* pane : {&sftp.m_local, &sftp.m_remote}) {
    pane->m_wsInitDir = u"\u00e4/dir";
    pane->m_bTreatAsHome = true;
    pane->m_bStartInLwd = pane->m_bAutoRefresh = false;
    pane->m_nXferMode = 6;
    pane->m_bAutoResume = pane->m_bAutoOverwrite = pane->m_bEnqueuePaused = true;
    pane->m_bFollowXfer = false;
  }
  sftp.m_remote.m_bCacheFolders = false;
  sftp.m_local.m_bSetFilePermissions = sftp.m_local.m_bSetDirPermissions = true;
  sftp.m_local.m_nFilePermissions = 0600;
  sftp.m_local.m_nDirPermissions = 0700;
  sftp.m_nPipelineSizeKb = 4096;
  sftp.m_subsystem = u"sub";
  sftp.m_sftpVersion = 6;
  p->m_notes = u"notes";
  return p;
}

TEST(TskConfig, FullRecordRoundTripsUnderEachEncryptionType) {
  KeyDir keys;
  TskProfile::SetAlgCatalogue(TskProfile::AlgCatalogue::Literals());
  // The keys are generated once, outside the loop, so both encryption types are tested with the
  // same records.
  const Bytes ecdsa = KeypairRecord("ecdsa", "ecdsa key");
  const Bytes rsa = KeypairRecord("rsa", "rsa key");
  for (unsigned char type : {TskConfig::CryptProtectUser, TskConfig::BuiltinKey}) {
    SCOPED_TRACE(static_cast<int>(type));
    TskConfig c;
    c.m_nEncryptionType = type;
    c.m_askForEncryptionType = false;
    c.profile = EverythingSet();
    // Checked before encoding so that a value out of range in EverythingSet is reported by name
    // here. Otherwise it would first appear as a decode error that looks like a fault in the file
    // format.
    EXPECT_EQ(ErrorOf([&] { c.profile->Validate(); }), "");
    c.lastSftpStore = new TskProfile::LastSftpStore();
    c.lastSftpStore->m_lastXferModes.attach_back(new TskProfile::LastSftpXferMode());
    c.lastSftpStore->m_lastXferModes[0].m_ref = u"r";
    c.useGlobalProxySettings = false;
    c.proxySettings = new SshClient::ProxySettings();
    c.proxySettings->m_usingProxy = true;
    c.proxySettings->m_proxyType = SshClient::ProxySettings::SshJump;
    c.proxySettings->m_sshProfilePath = u"C:\\jump.profile";
    c.proxySettings->SetPassword(View(Bytes{'p', 'x'}));
    // Slot 7 is filled before slot 2 on purpose: the check further down that the first entry is
    // slot 2 then tests the order by slot and not the order of insertion.
    c.keypairs[7] = Token(rsa);
    c.keypairs[2] = Token(ecdsa);
    c.hostKeys.push_back(UnknownHostKey("h1"));
    c.hostKeys.push_back(UnknownHostKey("h2"));
    c.consoleSettings = new TskProfile::ConsoleSettings();
    c.consoleSettings->m_fontFaceName = u"F";
    c.consoleSettings->m_cursor.m_blinking = 1;
    // Without this the test could pass with tokens that only carry their raw record along, and
    // would say nothing about keys that were really loaded.
    ASSERT_TRUE(c.keypairs[2]->m_keypair) << "the module did not load the ssh-keygen key";

    uint64_t exported = 0;
    datavect<unsigned char> out;
    {
      BvectEncodeContext e(&out);
      TskConfig::Encode(c, e, exported);
    }
    // Keyword, two passwords, the proxy password, two keypairs.
    EXPECT_EQ(exported, 6u);
    EXPECT_EQ(c.secretsExported, 6u);
    TskConfig back;
    std::string why;
    ASSERT_TRUE(DecodeFile(back, View(out), &why)) << why;
    EXPECT_EQ(RecordText(back), RecordText(c));
    EXPECT_EQ(back.secretsNotImported, 0u);
    EXPECT_EQ(back.m_nEncryptionType, type);
    EXPECT_EQ(Plain(back.profile->m_login.m_password.m_password), "s3cret");
    EXPECT_EQ(Plain(back.profile->m_login.m_obfsKeyword), "keyword");
    EXPECT_EQ(Plain(back.profile->m_remoteDesktop.m_password.m_password), "rdpw");
    EXPECT_EQ(back.proxySettings->m_proxyType, SshClient::ProxySettings::SshJump);
    EXPECT_TRUE(back.proxySettings->m_usingProxy);
    // The size is checked first because the lookups by slot use operator[], which this test also
    // uses to add entries; a missing slot should fail here and not be looked up.
    ASSERT_EQ(back.keypairs.size(), 2u);
    EXPECT_EQ(back.keypairs.begin()->first, 2u);  // written in ascending slot order
    EXPECT_EQ(Narrow(back.keypairs[7]->GetComment()), "rsa key");
    EXPECT_TRUE(back.keypairs[7]->m_keypair);
    ASSERT_EQ(back.hostKeys.size(), 2u);
    EXPECT_EQ(Narrow(back.hostKeys[1]->GetHost()), "h2");
  }
}

TEST(TskConfig, SecretsThatDoNotOpenHereAreCountedNotFatal) {
  KeyDir keys;
  TskConfig c;
  // A type tied to the user's key is needed here, since the second KeyDir below stands for a
  // different user.
  c.m_nEncryptionType = TskConfig::CryptProtectUser;
  c.profile = new TskProfile::Profile();
  Set(c.profile->m_login.m_password.m_password, "pw");
  c.profile->m_login.m_password.m_bSavePassword = true;
  c.keypairs[1] = Token(KeypairRecord("ecdsa", "k"));
  const Bytes sealed = Encoded(c);
  // The same file opened by another user: a key of its own.
  KeyDir other;
  TskConfig back;
  ASSERT_TRUE(DecodeFile(back, View(sealed)));
  // The two are the login password and the keypair. They end differently: the password field stays
  // in the profile and reads as empty, while the keypair is left out of the map. The rest of the
  // file still loads.
  EXPECT_EQ(back.secretsNotImported, 2u);
  EXPECT_TRUE(back.keypairs.empty());
  EXPECT_EQ(Plain(back.profile->m_login.m_password.m_password), "");
}

TEST(TskConfig, KeypairEntries) {
  KeyDir keys;
  const Bytes a = KeypairRecord("ecdsa", "first");
  const Bytes b = KeypairRecord("ecdsa", "second");
  // Keypairs below 7.12: size, slot and token in plain form.
  const auto entry = [](uint32_t slot, const Bytes& rec) {
    Wire e;
    e.u32(slot).raw(rec);
    return e.b;
  };
  Wire kp;
  // Three entries, two of them for slot 5. The later one replaces the earlier, so two keypairs
  // remain: "second" in slot 5 and "first" in slot 1.
  kp.u32(3).str(entry(5, a)).str(entry(5, b)).str(entry(1, a));
  const std::vector<Bytes> s = DefaultSections();
  Wire f;
  f.raw(Header("7.11"));
  // No profile section: its body would have the layout of 7.11.
  const std::vector<Bytes> sections = {Bytes{}, s[2], s[3], kp.b, s[5]};
  // Unlike the 9.17 layout, 7.11 has no section count: the sizes follow the version directly.
  // There are five, for the profile, the SFTP store, the proxy settings, the keypairs and the host
  // keys, and the order must match that of the bodies.
  for (const Bytes& x : sections) f.u32(static_cast<uint32_t>(x.size()));
  for (const Bytes& x : sections) f.raw(x);
  TskConfig c;
  std::string why;
  ASSERT_TRUE(DecodeFile(c, View(f.b), &why)) << why;
  ASSERT_EQ(c.keypairs.size(), 2u);
  EXPECT_EQ(Narrow(c.keypairs[5]->GetComment()), "second");  // the last entry of a slot wins
  EXPECT_EQ(Narrow(c.keypairs[1]->GetComment()), "first");
  EXPECT_EQ(c.m_nEncryptionType, 2);  // no encryption-type section before 7.12
  // From 7.12: an empty entry is no keypair and no failure.
  Wire empty;
  // One entry of size 0. It must be skipped before a slot or token is read from it, and it does
  // not add to secretsNotImported, which stands for secrets that were there but could not be
  // opened.
  empty.u32(1).u32(0);
  std::vector<Bytes> s9 = s;
  s9[4] = empty.b;
  TskConfig d;
  ASSERT_TRUE(DecodeFile(d, View(File917(s9, 7))));
  EXPECT_TRUE(d.keypairs.empty());
  EXPECT_EQ(d.secretsNotImported, 0u);
}

TEST(TskConfig, MachineSealedSecretThatCannotBeSealedIsAnError) {
  // A machine key that cannot exist: sealing fails for root as well.
  setenv("KRO_MACHINE_KEY_DIR", "/dev/null/no-such-folder", 1);
  TskConfig c;
  c.m_nEncryptionType = TskConfig::CryptProtectMachine;
  c.profile = new TskProfile::Profile();
  Set(c.profile->m_login.m_obfsKeyword, "k");
  // ErrorOf returns the failure as text, so the line that clears the variable still runs and later
  // tests do not inherit the bad folder. Writing is stricter than reading: a secret that cannot be
  // sealed stops the encode, while one that cannot be opened is only counted.
  const std::string err = ErrorOf([&] { Encoded(c); });
  unsetenv("KRO_MACHINE_KEY_DIR");
  // The two checks cover both ends of the message: the call that failed and the field being
  // written at the time.
  EXPECT_NE(err.find("CryptProtectData"), std::string::npos) << err;
  EXPECT_NE(err.find("TskProfile::Login::Encode: at m_obfsKeyword"), std::string::npos) << err;
}

TEST(TskConfig, HostKeyOps) {
  TskConfig c;
  RefPtr<SshKeys::HostKeyToken> t = UnknownHostKey("h");
  // The token holds its data in m_unknownHostKey because the key type is not known to the module,
  // so GetRef is valid here. Operation 1 is kept as given, while 7 is still added to the list but
  // recorded as 0.
  TskConfig::AddHostKeyOp(c, t->m_unknownHostKey.GetRef(), 1);
  TskConfig::AddHostKeyOp(c, t->m_unknownHostKey.GetRef(), 7);
  ASSERT_EQ(c.hostKeyOps.size(), 2u);
  EXPECT_EQ(c.hostKeyOps[0].m_op, 1u);
  EXPECT_EQ(c.hostKeyOps[1].m_op, 0u);
  EXPECT_EQ(Narrow(c.hostKeyOps[0].m_key->GetHost()), "h");
}

}  // namespace
