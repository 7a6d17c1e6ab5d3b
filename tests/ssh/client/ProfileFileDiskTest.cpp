// Client profile files on disk: the zone mark and what it leads to, the
// size limit, updates with merged host keys under the lock (also from two
// processes at once), backups of old files, and what a failed update
// leaves; the merge and the restricted form as tables.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/HostKeyToken.h"
#include "fuzz/TskConfigSupport.h"
#include "platform/ModuleText.h"
#include "ssh/client/SshClientProfileFile.h"
#include "ssh/client/profile/TskConfigFile.h"
#include "ssh/connection/SshClientAuth.h"
#include "tests/ssh/ProfileTestUtil.h"
#include "tests/ssh/SshKeygenKeys.h"

namespace {

using namespace profiletest;
using WStr = basic_ncstring<WCHAR>;

std::u16string U(const std::string& s) { return plat::Utf8ToUtf16(s); }
SeqPtr<WCHAR> Seq(const std::u16string& s) { return SeqPtr<WCHAR>(s.data(), s.size()); }

// The same kind stands for the same key throughout these tests, so two calls that differ only in
// host, port or origin give entries the merge can tell apart or match. Origin 0 is a key saved by
// the user, 1 one saved automatically.
RefPtr<SshKeys::HostKey> HostKey(const std::string& kind, const std::u16string& host, uint32_t port,
                                 unsigned char origin = 0) {
  const std::string& b = keygen::Get(kind).blob;
  uint64_t info = 0;
  RefPtr<SshKeys::HostKey> k(new SshKeys::HostKey(
      Seq(host), port, SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(b.data()), b.size()), info));
  k->m_data.m_origin = origin;
  return k;
}

// The token gets a copy of the key, so a later change to the caller's object does not reach into
// the token.
RefPtr<SshKeys::HostKeyToken> Token(const RefPtr<SshKeys::HostKey>& k) {
  RefPtr<SshKeys::HostKey> copy(new SshKeys::HostKey(k.GetRef()));
  return RefPtr<SshKeys::HostKeyToken>(new SshKeys::HostKeyToken(copy));
}

std::string HostOf(const SshKeys::HostKeyToken& t) { return W(t.GetHost()); }

// A folder of the test's own with one profile file in it.
struct ProfileDir {
  // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
  // literal. The result is copied into dir before the array goes out of scope.
  ProfileDir() {
    char t[] = "/tmp/kro-profile-XXXXXX";
    dir = mkdtemp(t);
    path = dir + "/jump.tsk";
  }
  // Removes the whole folder, and with it the backups or other files an update has put beside the
  // profile.
  ~ProfileDir() { std::filesystem::remove_all(dir); }
  void Write(TskConfig& c) const { WriteBytes(Vec(tskconfigtest::EncodeFile(c))); }
  void WriteBytes(const Bytes& b) const {
    // The stream is closed when the method returns, so the bytes are on file before the code under
    // test opens it. Truncating replaces the content in place and leaves other files in the
    // folder, such as earlier backups, alone.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  Bytes Read() const {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  std::u16string WPath() const { return U(path); }
  // Marks the file with a zone stream as a download would; false where the
  // file system keeps no user attributes.
  bool Mark(const std::string& text) const {
    // Single quotes keep the shell from expanding $DATA and pass line breaks in the text through
    // unchanged; neither the text nor the path may therefore hold a single quote. Where setxattr
    // fails, python ends with a non-zero status and Mark returns false.
    const std::string cmd = "python3 -c 'import os,sys; os.setxattr(sys.argv[1], \"user.DosStream.Zone.Identifier:$DATA\", "
                            "sys.argv[2].encode())' '" + path + "' '" + text + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
  }
  // A size of 0 asks only for the attribute's length. A missing attribute gives -1, while an empty
  // one gives 0 and still counts as a mark.
  bool Marked() const { return getxattr(path.c_str(), "user.DosStream.Zone.Identifier:$DATA", nullptr, 0) >= 0; }

  static Bytes Vec(const datavect<unsigned char>& d) { return Bytes(d.data(), d.data() + d.size()); }

  std::string dir, path;
};

// A profile that the restricted form changes: an unsafe terminal type, a
// command and X11 forwarding, a forwarding rule and a key-exchange list
// with an unknown and a repeated name.
RefPtr<TskProfile::Profile> RiskyProfile() {
  RefPtr<TskProfile::Profile> p(new TskProfile::Profile);
  // Host, user, login method, the IPv6 preference and the keep-alive time are the harmless part:
  // the Form test expects them to survive the restriction, while the command, the forwardings and
  // the program to execute must go.
  p->m_login.m_wsHost = WStr(u"jump.example");
  p->m_login.m_wsUsername = WStr(u"alice");
  p->m_login.m_nInitAuthMethod = 2;
  p->m_terminal.m_wsProtocol = WStr(u"xterm/../..\\evil");
  p->m_terminal.m_bEnableExec = true;
  p->m_terminal.m_wsExec = WStr(u"rm -rf ~");
  p->m_terminal.m_bEnableX11Forwarding = true;
  p->m_options.m_wsExecute = WStr(u"calc");
  p->m_options.m_bPreferIp6 = true;
  TskProfile::C2SFwding* rule = new TskProfile::C2SFwding;
  rule->m_enabled = true;
  rule->m_listenPort = WStr(u"2000");
  rule->m_destHost = WStr(u"127.0.0.1");
  rule->m_destPort = WStr(u"22");
  p->m_c2sPortFwding.m_cltSideFwdings.attach_back(rule);
  p->m_ssh.m_keepAliveTimeout = 17;
  return p;
}

// Gives the same answer to each question and counts the questions, so a test can tell "not asked"
// from "asked and allowed".
struct Query : TskConfig::LoadQuery {
  explicit Query(uint32_t a) : answer(a) {}
  uint32_t Ask() override {
    ++asked;
    return answer;
  }
  uint32_t answer;
  int asked = 0;
};

// --- tables ---------------------------------------------------------------------------

TEST(ProfileZone, ZoneLines) {
  // The rows fix the syntax: letter case and blanks around the name or the equals sign do not
  // matter, but a blank inside the name does. Digits are read up to the first other character, so
  // "3garbage" is 3 while "x3" is no number. Zones 1 and 2 do not restrict; 3, 4 and the largest
  // 32-bit value do.
  struct Case {
    std::string stream;
    bool restricting;
    uint32_t zone;
  } cases[] = {
      {"[ZoneTransfer]\r\nZoneId=3\r\n", true, 3},
      {"zoneid = 4", true, 4},
      {"\t ZONEID\t=\t 3 \r\n", true, 3},
      {"[ZoneTransfer]\r\nZoneId=2\r\nReferrerUrl=x\r\n", false, 0},
      {"ZoneId=1\nZoneId=2\nZoneId=4\n", true, 4},  // smaller numbers are passed over
      {"ZoneId=", false, 0},
      {"ZoneId=x3", false, 0},
      {"ZoneIdx=3", false, 0},
      {" Zone Id=3", false, 0},
      {"ZoneId=4294967296", false, 0},  // above 32 bits: not a number
      {"ZoneId=4294967295", true, 4294967295u},
      {"ZoneId=3garbage", true, 3},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t zone = 0;
    const bool r = TskConfigFile::FindRestrictingZone(
        SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(c.stream.data()), c.stream.size()), zone);
    EXPECT_EQ(r, c.restricting) << c.stream;
    // The zone number is compared only for a restricting result; what it holds otherwise is left
    // open.
    if (r) {
      EXPECT_EQ(zone, c.zone) << c.stream;
    }
  }
}

TEST(ProfileZone, BackupVersions) {
  // The expected values agree with a comparison as text against "9.00", not with one by number:
  // "10.0" sorts before it because '1' is below '9', "9" and "9.0" are shorter beginnings of it,
  // and "9.001" sorts after it.
  struct Case {
    std::u16string version;
    bool backup;
  } cases[] = {{u"8.99", true}, {u"9.00", false}, {u"9.17", false}, {u"9", true},
               {u"9.0", true},  {u"3.04", true},  {u"10.0", true}, {u"9.001", false}};
  for (const Case& c : cases) EXPECT_EQ(TskConfigFile::NeedsBackup(Seq(c.version)), c.backup) << W(WStr(Seq(c.version)));
}

TEST(ProfileMerge, HostKeyOperations) {
  KeyDir keys;
  // The operation codes as the rows show them: 0 adds or replaces but leaves an automatically
  // saved key that is already held, 1 replaces even then, 2 removes whatever the origin, 3 removes
  // automatically saved entries only. Entries match on key, port and host, the host without regard
  // to letter case. Replacing two copies counts as one replacement, removing two as two removals.
  struct Case {
    const char* what;
    std::vector<RefPtr<SshKeys::HostKey>> stored;
    uint32_t op;
    RefPtr<SshKeys::HostKey> key;
    std::vector<std::string> hostsAfter;  // host and origin of each entry
    uint64_t added, replaced, removed;
  };
  // Rows that name no kind share one ed25519 key, so their entries differ in host, port and origin
  // only. In the row for code 1, the list h, other, h loses both copies of h and gets the new one
  // at its end, which gives other, h.
  const auto k = [](const char* host, uint32_t port, unsigned char origin, const char* kind = "ed25519") {
    return HostKey(kind, U(host), port, origin);
  };
  const std::vector<Case> cases = {
      {"user key with capitals replaces the stored one", {k("jump.example", 22, 0)}, 0, k("JUMP.example", 22, 0),
       {"JUMP.example/0"}, 0, 1, 0},
      {"auto-saved key already held stays", {k("jump.example", 22, 1)}, 0, k("jump.example", 22, 1),
       {"jump.example/1"}, 0, 0, 0},
      {"code 1 replaces both copies", {k("h", 22, 1), k("other", 22, 0), k("h", 22, 0)}, 1, k("h", 22, 1),
       {"other/0", "h/1"}, 0, 1, 0},
      {"new key appended", {k("h", 22, 0)}, 0, k("h", 2222, 0), {"h/0", "h/0"}, 1, 0, 0},
      {"other key for the same host appended", {k("h", 22, 0)}, 0, k("h", 22, 0, "ecdsa256"), {"h/0", "h/0"}, 1, 0, 0},
      {"remove auto-saved only leaves a user key", {k("h", 22, 0)}, 3, k("h", 22, 1), {"h/0"}, 0, 0, 0},
      {"remove auto-saved", {k("h", 22, 1), k("x", 22, 0)}, 3, k("h", 22, 1), {"x/0"}, 0, 0, 1},
      {"remove with another port", {k("h", 22, 0)}, 2, k("h", 23, 0), {"h/0"}, 0, 0, 0},
      {"remove both copies", {k("h", 22, 0), k("H", 22, 1)}, 2, k("h", 22, 0), {}, 0, 0, 2},
  };
  for (const Case& c : cases) {
    TskConfig fresh, d;
    for (const auto& s : c.stored) fresh.hostKeys.push_back(Token(s));
    TskConfig::HostKeyOp* op = new TskConfig::HostKeyOp;
    op->m_op = c.op;
    op->m_key = Token(c.key);
    d.hostKeyOps.attach_back(op);
    // The first three slots are the keys added, replaced and removed, in this order; the others
    // are not checked here. The array is new for each row, so no count carries over.
    uint64_t n[6] = {};
    TskConfig::MergeConfig(fresh, d, 0x10, n);
    std::vector<std::string> after;
    for (const auto& t : fresh.hostKeys) after.push_back(HostOf(t.GetRef()) + "/" + std::to_string(t->GetOrigin()));
    EXPECT_EQ(after, c.hostsAfter) << c.what;
    EXPECT_EQ(n[0], c.added) << c.what;
    EXPECT_EQ(n[1], c.replaced) << c.what;
    EXPECT_EQ(n[2], c.removed) << c.what;
  }
  // Flags without 0x10 leave the host keys alone.
  TskConfig fresh, d;
  TskConfig::AddHostKeyOp(d, k("h", 22, 0).GetRef(), 0);
  // 0x6F is 0x7F without the bit 0x10, so the pending key stays out although the other sections
  // are selected. The null pointer shows that a caller may do without the counts.
  TskConfig::MergeConfig(fresh, d, 0x6F, nullptr);
  EXPECT_TRUE(fresh.hostKeys.empty());
  // A remove needs a key at all, an add a verified one.
  TskConfig bad;
  TskConfig::HostKeyOp* op = new TskConfig::HostKeyOp;
  // This token holds no key, so the merge has to throw, and the message has to name the check that
  // failed.
  op->m_key = RefPtr<SshKeys::HostKeyToken>(new SshKeys::HostKeyToken);
  bad.hostKeyOps.attach_back(op);
  EXPECT_NE(ErrorOf([&] { TskConfig::MergeConfig(fresh, bad, 0x10, nullptr); }).find("IsVerifiedKey"),
            std::string::npos);
}

TEST(ProfileMerge, SectionsAndLists) {
  TskConfig fresh, d;
  fresh.profile = RefPtr<TskProfile::Profile>(new TskProfile::Profile);
  fresh.profile->m_login.m_wsHost = WStr(u"old");
  d.profile = RefPtr<TskProfile::Profile>(new TskProfile::Profile);
  d.profile->m_login.m_wsHost = WStr(u"new");
  d.useGlobalProxySettings = false;
  d.m_nEncryptionType = 1;
  d.m_askForEncryptionType = false;
  fresh.lastSftpStore = RefPtr<TskProfile::LastSftpStore>(new TskProfile::LastSftpStore);
  // 104 entries are more than the 100 that remain after the merge, so the trimming is seen
  // together with the updates.
  for (int i = 0; i < 104; ++i) {
    TskProfile::LastSftpWorkDir e;
    e.m_ref = WStr(Seq(U("ref" + std::to_string(i))));
    fresh.lastSftpStore->m_lastWorkDirs.push_back(e);
  }
  TskProfile::LastSftpWorkDir again;
  again.m_ref = WStr(u"ref3");
  again.m_remoteWorkDir = WStr(u"/new");
  // The updates are applied in the order they are queued: ref3 is taken from its old place and put
  // at the end, then ref-new follows it. That is why they are found at 98 and 99.
  d.lastSftpWorkDirUpdates.push_back(again);
  TskProfile::LastSftpWorkDir more;
  more.m_ref = WStr(u"ref-new");
  d.lastSftpWorkDirUpdates.push_back(more);

  // Only what the flags select changes.
  TskConfig::MergeConfig(fresh, d, 0x02, nullptr);
  // The pending profile and proxy setting differ from the stored ones, so these two checks would
  // notice if 0x02 let anything but the work folders through.
  EXPECT_EQ(W(fresh.profile->m_login.m_wsHost), "old");
  EXPECT_TRUE(fresh.useGlobalProxySettings);
  const auto& dirs = fresh.lastSftpStore->m_lastWorkDirs;
  ASSERT_EQ(dirs.size(), 100u);  // 104 - 1 + 2 = 105: the oldest five go
  EXPECT_EQ(W(dirs[0].m_ref), "ref6");  // ref0-2, ref4 and ref5 went; ref3 moved to the end
  EXPECT_EQ(W(dirs[98].m_ref), "ref3");
  EXPECT_EQ(W(dirs[98].m_remoteWorkDir), "/new");
  EXPECT_EQ(W(dirs[99].m_ref), "ref-new");

  TskConfig::MergeConfig(fresh, d, 0x01 | 0x04 | 0x20, nullptr);
  // The pointers are equal: the merge takes over the pending profile object itself and makes no
  // copy. A later change through d.profile, such as the port below, is therefore seen through
  // fresh.profile as well.
  EXPECT_EQ(fresh.profile.Get(), d.profile.Get());
  EXPECT_FALSE(fresh.useGlobalProxySettings);
  EXPECT_EQ(fresh.m_nEncryptionType, 1);
  EXPECT_FALSE(fresh.m_askForEncryptionType);

  // A pending profile that fails validation stops the merge.
  d.profile->m_login.m_nPort = 70000;
  EXPECT_NE(ErrorOf([&] { TskConfig::MergeConfig(fresh, d, 0x01, nullptr); }), "");
}

TEST(ProfileRestricted, Form) {
  RefPtr<TskProfile::Profile> p = RiskyProfile();
  // This second reference keeps the old object alive, so its address cannot be used again and the
  // pointer comparison below proves that MakeRestricted put a new object in place.
  const RefPtr<TskProfile::Profile> before = p;
  // The list mixes an unknown name, a known one, an empty entry, a repeat and a second known name,
  // so that dropping, order and repetition are all seen in one result.
  p->m_ssh.m_setKexAlgs = WStr(u"no-such-kex,curve25519-sha256,,curve25519-sha256,ecdh-sha2-nistp256");
  const std::u16string sixty(60, u'x');
  // 60 characters are over the limit for the terminal type; the check below expects them cut to
  // 50.
  p->m_terminal.m_wsProtocol = WStr(Seq(sixty));
  TskProfile::MakeRestricted(p);
  ASSERT_NE(p.Get(), before.Get());
  const TskProfile::Profile def;
  EXPECT_EQ(W(p->m_login.m_wsHost), "jump.example");
  EXPECT_EQ(W(p->m_login.m_wsUsername), "alice");
  EXPECT_EQ(p->m_login.m_nInitAuthMethod, 2);
  EXPECT_EQ(p->m_terminal.m_wsProtocol.size(), 50u);
  EXPECT_FALSE(p->m_terminal.m_bEnableExec);
  EXPECT_EQ(W(p->m_terminal.m_wsExec), "");
  EXPECT_FALSE(p->m_terminal.m_bEnableX11Forwarding);
  EXPECT_EQ(W(p->m_options.m_wsExecute), "");
  EXPECT_TRUE(p->m_options.m_bPreferIp6);
  EXPECT_EQ(p->m_c2sPortFwding.m_cltSideFwdings.size(), 0u);
  EXPECT_EQ(p->m_ssh.m_keepAliveTimeout, 17u);
  // Only default names, in the profile's order, once each.
  std::string kex = W(p->m_ssh.m_setKexAlgs);
  EXPECT_EQ(kex.find("no-such-kex"), std::string::npos) << kex;
  EXPECT_EQ(kex.find("curve25519-sha256"), 0u) << kex;
  // The search starts at 1 to pass over the first entry. The comma closes the name, so a longer
  // name with the same beginning is not taken for a repeat.
  EXPECT_EQ(kex.find("curve25519-sha256,", 1), std::string::npos) << kex;
  EXPECT_EQ(W(p->m_ssh.m_setEncrAlgs), W(def.m_ssh.m_setEncrAlgs));

  // Separators, control characters and non-ASCII become U+FFFD.
  RefPtr<TskProfile::Profile> q = RiskyProfile();
  // The last hex escape ends before the x, which is no hex digit. The text is thus eight units: a,
  // slash, b, backslash, c, U+0001, U+00E9 and x, and the separators stand at 1 and 3.
  q->m_terminal.m_wsProtocol = WStr(u"a/b\\c\x01\x00e9x");
  TskProfile::MakeRestricted(q);
  const WStr& t = q->m_terminal.m_wsProtocol;
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(t[0], u'a');
  EXPECT_EQ(t[1], 0xFFFD);
  EXPECT_EQ(t[2], u'b');
  EXPECT_EQ(t[3], 0xFFFD);
  for (size_t i = 0; i < t.size(); ++i) EXPECT_TRUE(t[i] < 0x7F || t[i] == 0xFFFD) << i;
}

// --- files ----------------------------------------------------------------------------

// Each mark and answer is a test of its own: a read of the file is costly
// (its profile is decoded whole), and seven in one test came near the
// time-out of a single test on a loaded machine.
struct ZoneCase {
  // One marked file and one answer. The label becomes part of the test's name; loaded is the
  // result of the read, asked whether the query was used, restricted which form of the profile
  // came back, and markAfter whether the file still has its mark.
  const char* what;
  std::string mark;
  uint32_t answer;
  bool loaded, asked, restricted, markAfter;
};

class ProfileFileDiskZone : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(ProfileFileDiskZone, ZoneMarks) {
  const ZoneCase& k = GetParam();
  KeyDir keys;
  ProfileDir f;
  TskConfig c;
  c.profile = RiskyProfile();
  f.Write(c);
  if (!f.Mark(k.mark)) GTEST_SKIP() << "no user attributes on this file system";
  TskConfig r;
  Query q(k.answer);
  const bool loaded = TskConfigFile::ReadConfigFile(r, Seq(f.WPath()), &q);
  EXPECT_EQ(loaded, k.loaded) << k.mark << " " << k.answer;
  EXPECT_EQ(q.asked, k.asked ? 1 : 0) << k.mark;
  if (loaded) {
    ASSERT_TRUE(r.profile);
    // RiskyProfile enables the command and has one forwarding rule, so these two values tell the
    // whole profile from its restricted form.
    EXPECT_EQ(r.profile->m_terminal.m_bEnableExec, !k.restricted) << k.mark;
    EXPECT_EQ(r.profile->m_c2sPortFwding.m_cltSideFwdings.size(), k.restricted ? 0u : 1u) << k.mark;
  } else {
    // A refused file must leave the caller's configuration without a profile, not with one half
    // filled in.
    EXPECT_FALSE(r.profile);
  }
  EXPECT_EQ(f.Marked(), k.markAfter) << k.mark << " " << k.answer;
}

// Together the rows give the meaning of the answers: 0 refuses the file, 1 loads the restricted
// form, 3 loads the whole profile and removes the mark, and another number such as 7 loads it
// whole but keeps the mark. The labels have to be unique and made of letters and digits, as gtest
// builds test names from them.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileFileDiskZone,
    ::testing::Values(ZoneCase{"InternetRestricted", "[ZoneTransfer]\r\nZoneId=3\r\n", 1, true, true, true, true},
                      ZoneCase{"UntrustedLooseSyntaxRestricted", "zoneid = 4", 1, true, true, true, true},
                      ZoneCase{"TrustedNotAsked", "[ZoneTransfer]\r\nZoneId=2\r\n", 1, true, false, false, true},
                      ZoneCase{"Refused", "ZoneId=3", 0, false, true, false, true},
                      ZoneCase{"TrustedForGoodDropsTheMark", "ZoneId=3", 3, true, true, false, false},
                      ZoneCase{"OtherAnswerLoadsWhole", "ZoneId=3", 7, true, true, false, true}),
    [](const ::testing::TestParamInfo<ZoneCase>& i) { return std::string(i.param.what); });

// Without a query the mark is not looked at.
TEST(ProfileFileDisk, ZoneMarkUnreadWithoutAQuery) {
  KeyDir keys;
  ProfileDir f;
  TskConfig c;
  c.profile = RiskyProfile();
  f.Write(c);
  if (!f.Mark("ZoneId=3")) GTEST_SKIP() << "no user attributes on this file system";
  TskConfig r;
  EXPECT_TRUE(TskConfigFile::ReadConfigFile(r, Seq(f.WPath()), nullptr));
  EXPECT_TRUE(r.profile->m_terminal.m_bEnableExec);
}

TEST(ProfileFileDisk, SizeLimitAndMissingFile) {
  ProfileDir f;
  // Exactly 4 MiB is read (and then fails to decode); one byte more is
  // refused before decoding.
  f.WriteBytes(Bytes(0x400000, 0));
  TskConfig c;
  std::string err = ErrorOf([&] { TskConfigFile::ReadConfigFile(c, Seq(f.WPath()), nullptr); });
  EXPECT_NE(err, "");
  // An error with another text shows that the file got past the size check and failed later.
  EXPECT_EQ(err.find("The file is too big."), std::string::npos) << err;
  f.WriteBytes(Bytes(0x400001, 0));
  err = ErrorOf([&] { TskConfigFile::ReadConfigFile(c, Seq(f.WPath()), nullptr); });
  EXPECT_EQ(err, "The file is too big.");
  err = ErrorOf([&] { TskConfigFile::ReadConfigFile(c, Seq(U(f.dir + "/none.tsk")), nullptr); });
  // Only the beginning is compared, so the rest of the message may vary.
  EXPECT_EQ(err.rfind("CreateFile() failed", 0), 0u) << err;
}

TEST(ProfileFileDisk, UpdateMergesAndKeepsTheMark) {
  KeyDir keys;
  ProfileDir f;
  TskConfig c;
  c.profile = RiskyProfile();
  c.hostKeys.push_back(Token(HostKey("ed25519", u"a", 22)));
  f.Write(c);
  // The result is kept and not used to skip the test: without user attributes the checks on
  // merging, mode and leftovers still run.
  const bool marks = f.Mark("ZoneId=3");
  // 0640 is neither the 0644 a new file gets under the common umask 022 nor the 0600 of mkstemp,
  // so finding it afterwards shows that the update carries the mode over.
  chmod(f.path.c_str(), 0640);

  TskConfig d;
  TskConfig::AddHostKeyOp(d, HostKey("ecdsa256", u"b", 22).GetRef(), 0);
  TskConfigFile::MergeCounters n;
  TskConfigFile::UpdateConfigFile(d, Seq(f.WPath()), 0x10, n);
  EXPECT_EQ(n.hostKeysAdded, 1u);
  // An update that went through takes the operations out of d, so using d for another update does
  // not apply them a second time.
  EXPECT_TRUE(d.hostKeyOps.empty());
  struct stat st{};
  ASSERT_EQ(stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  if (marks) {
    EXPECT_TRUE(f.Marked());
  }
  // A 9.17 file gets no backup.
  EXPECT_FALSE(std::filesystem::exists(f.path + ".bak"));
  // Nothing but the profile file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.dir), std::filesystem::directory_iterator()), 1);

  TskConfig r;
  ASSERT_TRUE(TskConfigFile::ReadConfigFile(r, Seq(f.WPath()), nullptr));
  ASSERT_EQ(r.hostKeys.size(), 2u);
  EXPECT_EQ(HostOf(r.hostKeys[0].GetRef()), "a");
  EXPECT_EQ(HostOf(r.hostKeys[1].GetRef()), "b");
  // The update itself must work on the whole profile: if it read the marked file in the restricted
  // form, it would write the profile back without its command.
  EXPECT_EQ(W(r.profile->m_terminal.m_wsExec), "rm -rf ~");
}

TEST(ProfileFileDisk, BackupsOfOldFiles) {
  KeyDir keys;
  ProfileDir f;
  const std::string golden = std::string(KRO_SOURCE_DIR) + "/tests/ssh/data/profile/profile-8.99.bin";
  std::ifstream in(golden, std::ios::binary);
  // The extra parentheses around the first argument keep this from being read as the declaration
  // of a function.
  const Bytes old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(old.empty());
  // Each round puts the old file back while the earlier backups stay, so the update has to find
  // the next free name: first .bak, then .0001.bak, then .0002.bak.
  for (const char* expected : {".bak", ".0001.bak", ".0002.bak"}) {
    f.WriteBytes(old);
    TskConfig d;
    TskConfig::AddHostKeyOp(d, HostKey("ed25519", u"h", 22).GetRef(), 0);
    TskConfigFile::MergeCounters n;
    TskConfigFile::UpdateConfigFile(d, Seq(f.WPath()), 0x10, n);
    std::ifstream b(f.path + expected, std::ios::binary);
    // A backup that does not exist reads as empty, and old was checked not to be, so a missing
    // file fails here too.
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(b), std::istreambuf_iterator<char>()), old) << expected;
  }
  // The rewritten file is of the newest version: its next update backs up
  // nothing.
  TskConfig d;
  TskConfig::AddHostKeyOp(d, HostKey("ed25519", u"h2", 22).GetRef(), 0);
  TskConfigFile::MergeCounters n;
  TskConfigFile::UpdateConfigFile(d, Seq(f.WPath()), 0x10, n);
  // .0003.bak is the name a fourth backup would get after the three above.
  EXPECT_FALSE(std::filesystem::exists(f.path + ".0003.bak"));
}

TEST(ProfileFileDisk, FailedUpdatesLeaveTheFile) {
  KeyDir keys;
  ProfileDir f;
  TskConfig c;
  c.profile = RiskyProfile();
  f.Write(c);
  const Bytes before = f.Read();
  // A pending profile that fails validation: nothing is written.
  TskConfig d;
  d.profile = RiskyProfile();
  d.profile->m_login.m_nPort = 70000;
  TskConfigFile::MergeCounters n;
  EXPECT_NE(ErrorOf([&] { TskConfigFile::UpdateConfigFile(d, Seq(f.WPath()), 0x01, n); }), "");
  EXPECT_EQ(f.Read(), before);

  // A file whose password does not open here (sealed for another user's
  // key): the update refuses rather than write the password back empty.
  TskConfig s;
  s.profile = RiskyProfile();
  s.profile->m_login.m_password.m_password.SetPlain(SeqPtr<unsigned char>(
      reinterpret_cast<const unsigned char*>("secret"), 6));
  s.profile->m_login.m_password.m_bSavePassword = true;
  f.Write(s);
  const Bytes sealed = f.Read();
  // While this second KeyDir is in force, the password sealed under the first one cannot be
  // opened.
  KeyDir otherUser;
  TskConfig add;
  TskConfig::AddHostKeyOp(add, HostKey("ed25519", u"h", 22).GetRef(), 0);
  // Only host keys are selected, yet the update must fail: it rewrites the whole file, and so the
  // password with it.
  EXPECT_NE(ErrorOf([&] { TskConfigFile::UpdateConfigFile(add, Seq(f.WPath()), 0x10, n); }), "");
  EXPECT_EQ(f.Read(), sealed);
  // A single entry in the folder means that neither failed update left a temporary file or a
  // backup behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.dir), std::filesystem::directory_iterator()), 1);
}

TEST(ProfileFileDisk, TwoProcessesAddingAtOnce) {
  KeyDir keys;
  ProfileDir f;
  TskConfig c;
  f.Write(c);
  // Both children prepare their key first, then start together.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t kids[2];
  const char* hosts[2] = {"first.example", "second.example"};
  for (int i = 0; i < 2; ++i) {
    // The key is made before the fork, so the child inherits it finished and its time is not spent
    // after the start signal.
    RefPtr<SshKeys::HostKey> key = HostKey(i ? "ecdsa256" : "ed25519", U(hosts[i]), 22);
    kids[i] = fork();
    ASSERT_GE(kids[i], 0);
    if (kids[i] == 0) {
      // The child gives up its own copy of the write end. Otherwise the pipe would stay open
      // through the child itself, and its read could wait for ever if the parent went away without
      // writing.
      close(go[1]);
      char b;
      if (read(go[0], &b, 1) != 1) _exit(3);
      int rc = 0;
      for (int round = 0; round < 10 && rc == 0; ++round) {
        try {
          TskConfig d;
          RefPtr<SshKeys::HostKey> k(new SshKeys::HostKey(key.GetRef()));
          // The rounds use ports 100 to 109. As the port is part of what makes an entry, each
          // round adds a new one, and a count other than 1 is an error.
          k->m_data.m_nPort = static_cast<uint32_t>(100 + round);
          TskConfig::AddHostKeyOp(d, k.GetRef(), 0);
          TskConfigFile::MergeCounters n;
          TskConfigFile::UpdateConfigFile(d, Seq(f.WPath()), 0x10, n);
          if (n.hostKeysAdded != 1) rc = 2;
        } catch (...) {
          // Exceptions must not leave the child's loop, or they would unwind into the test in a
          // second process. The exit codes tell the causes apart: 1 is an exception, 2 a wrong
          // count, 3 a missing start signal.
          rc = 1;
        }
      }
      // _exit runs no destructors, so the child's copy of ProfileDir does not delete the folder
      // that the parent and the other child still use.
      _exit(rc);
    }
  }
  close(go[0]);
  // Two bytes, one for each child, as each reads exactly one; both are released by the same write.
  ASSERT_EQ(write(go[1], "xx", 2), 2);
  close(go[1]);
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  TskConfig r;
  ASSERT_TRUE(TskConfigFile::ReadConfigFile(r, Seq(f.WPath()), nullptr));
  // Two children with ten keys each make 20. If one update read the file before the other had
  // written it, the later write would drop a key and the number would be lower.
  EXPECT_EQ(r.hostKeys.size(), 20u);
}

TEST(ProfileFileDisk, HeldFileTimesOut) {
  ProfileDir f;
  TskConfig c;
  f.Write(c);
  // Another process holds the file exclusively for six seconds.
  const std::string cmd = "python3 -c 'import fcntl,sys,time; f=open(sys.argv[1],\"r+b\"); "
                          "fcntl.flock(f, fcntl.LOCK_EX); print(\"held\", flush=True); time.sleep(6)' '" +
                          f.path + "'";
  FILE* holder = popen(cmd.c_str(), "r");
  ASSERT_TRUE(holder);
  char line[16] = {};
  // The holder prints its line only after it has the lock, so waiting for the line makes sure the
  // read below meets a held file.
  ASSERT_TRUE(fgets(line, sizeof line, holder));
  TskConfig r;
  EXPECT_EQ(ErrorOf([&] { TskConfigFile::ReadConfigFile(r, Seq(f.WPath()), nullptr); }),
            "Cannot open the file with write block.");
  TskConfig d;
  TskConfigFile::MergeCounters n;
  // pclose waits until the holder has ended, and its lock ends with it, so the update below cannot
  // meet the lock.
  pclose(holder);
  // Free again: the update goes through.
  TskConfigFile::UpdateConfigFile(d, Seq(f.WPath()), 0x10, n);
}

// A profile file with a password login, an unknown and a known key
// exchange, and two host keys (the second saved automatically).
void WriteProfileWithHostKeys(ProfileDir& f, const RefPtr<SshKeys::HostKey>& a, const RefPtr<SshKeys::HostKey>& c) {
  TskConfig cfg;
  cfg.profile = RiskyProfile();
  // RiskyProfile sets 2 here; with 1 the profile leads to the password method that the settings
  // are checked for later.
  cfg.profile->m_login.m_nInitAuthMethod = 1;
  cfg.profile->m_login.m_bTryGssapiKeyexIfAvailable = false;
  cfg.profile->m_ssh.m_setKexAlgs = WStr(u"no-such-kex,curve25519-sha256");
  cfg.hostKeys.push_back(Token(a));
  cfg.hostKeys.push_back(Token(c));
  f.Write(cfg);
}

TEST(ProfileFileDisk, ProfileFileObject) {
  KeyDir keys;
  ProfileDir f;
  const RefPtr<SshKeys::HostKey> a = HostKey("ed25519", u"a.example", 22);
  const RefPtr<SshKeys::HostKey> c = HostKey("ecdsa256", u"c.example", 22, 1);
  WriteProfileWithHostKeys(f, a, c);
  SshClientProfileFile file(Seq(f.WPath()));
  EXPECT_FALSE(file.GetProxySettings());  // the file uses the global proxy settings
  EXPECT_TRUE(file.GetKeypairs().empty());
  ASSERT_EQ(file.GetHostKeys().size(), 2u);

  // Saving: a new key is added, a user-saved key replaces the stored one,
  // an automatically saved key the file holds changes nothing.
  EXPECT_TRUE(file.SaveHostKey(HostKey("ecdsa256", u"b.example", 22).GetRef()));
  // The host differs from the stored a.example in letter case only, so it is the same entry: the
  // old one goes and the new spelling is put at the end.
  EXPECT_TRUE(file.SaveHostKey(HostKey("ed25519", u"A.EXAMPLE", 22).GetRef()));
  // The return value tells whether the file's keys changed, not whether the key is held.
  EXPECT_FALSE(file.SaveHostKey(HostKey("ecdsa256", u"c.example", 22, 1).GetRef()));
  // Erasing touches automatically saved keys only.
  EXPECT_FALSE(file.RemoveAutoSavedHostKey(Token(HostKey("ecdsa256", u"b.example", 22)).GetRef()));
  EXPECT_TRUE(file.RemoveAutoSavedHostKey(Token(c).GetRef()));
  std::vector<std::string> hosts;
  for (const auto& k : file.GetHostKeys()) hosts.push_back(W(k->m_data.m_host));
  // Traced through: a, c becomes a, c, b with the first save and c, b, A with the second; the
  // third changes nothing, and removing c leaves b, A.
  EXPECT_EQ(hosts, (std::vector<std::string>{"b.example", "A.EXAMPLE"}));

  // Settings: the profile's methods only for settings without any.
  SshClient::Settings s;
  file.LoadSettings(s, nullptr);
  ASSERT_EQ(s.m_authMethods.size(), 1u);
  EXPECT_EQ(W(s.m_authMethods.at(0)->Describe()), "password");
  EXPECT_EQ(W(WStr(s.m_connect->m_host->AsSeq())), "jump.example");
  // This file has no mark, so the unknown name stays in the list; the restricted form of the same
  // profile loses it in the next test.
  EXPECT_EQ(W(WStr(s.m_kexAlgs->AsSeq())), "no-such-kex,curve25519-sha256");
  ASSERT_TRUE(s.m_profileFile);
  EXPECT_EQ(W(WStr(s.m_profileFile->GetPath()->AsSeq())), f.path);
  SshClient::Settings own;
  // The settings bring a method of their own, so the profile's password method must not be added
  // to it.
  own.m_authMethods.push_back(new SshClient::NoneAuth);
  file.LoadSettings(own, nullptr);
  ASSERT_EQ(own.m_authMethods.size(), 1u);
  EXPECT_EQ(W(own.m_authMethods.at(0)->Describe()), "none");
}

// From the Internet: the settings come from the restricted form, and the
// file's host keys vouch for no server.
TEST(ProfileFileDisk, ProfileFileObjectFromTheInternet) {
  KeyDir keys;
  ProfileDir f;
  WriteProfileWithHostKeys(f, HostKey("ed25519", u"a.example", 22), HostKey("ecdsa256", u"c.example", 22, 1));
  if (!f.Mark("[ZoneTransfer]\r\nZoneId=3\r\n")) GTEST_SKIP() << "no user attributes on this file system";
  SshClientProfileFile file(Seq(f.WPath()));
  SshClient::Settings r;
  file.LoadSettings(r, nullptr);
  EXPECT_EQ(W(WStr(r.m_kexAlgs->AsSeq())), "curve25519-sha256");
  // Loading the settings works for a marked file, but asking for its host keys has to throw, so
  // that a caller cannot mistake the refusal for an empty list.
  EXPECT_EQ(ErrorOf([&] { file.GetHostKeys(); }),
            "The profile file carries the mark of a file from the Internet: its host keys are not trusted.");
  EXPECT_TRUE(f.Marked());
}

}  // namespace
