// The remote-SFTP provider against real SFTP servers reached through the
// SFTP client's relay: OpenSSH's sftp-server (version 3) and kro-host's own
// server (version 6). Files are written and read through the mount and
// checked on disk; a killed server ends the session and the next request
// starts a new one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "fsproto/QtKroNames.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroWrite.h"
#include "tests/net/PosixPeer.h"
#include "tests/vfs/sftp/SftpProviderFixture.h"

using namespace sftpprov;
using wintest::WinDriver;

namespace {

const char* kSftpServer = "/usr/lib/openssh/sftp-server";
const std::string kHost = std::string(KRO_BINARY_DIR) + "/kro-host";

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

struct Server {
  std::string name;
  std::vector<std::string> (*argv)(const std::string& dir);
  int version;
};

const Server kServers[] = {
    {"sftp-server", [](const std::string&) { return std::vector<std::string>{kSftpServer}; }, 3},
    {"kro-host", [](const std::string& dir) { return std::vector<std::string>{kHost, "--root", dir, "sftp"}; }, 6},
};

bool Available(const Server& s) {
  return access(s.name == "kro-host" ? kHost.c_str() : kSftpServer, X_OK) == 0;
}

}  // namespace

// The root and its missing parents are created at the first start; a
// megabyte goes up in one write (pieces out together) and comes back in
// one read (the read pipeline), byte for byte.
TEST(StrellKroSftpRelay, RootCreatedThenFilesRoundTrip) {
  for (const Server& server : kServers) {
    if (!Available(server)) {
      if (server.name == "sftp-server") KRO_PEER_MISSING("no OpenSSH sftp-server");
      continue;
    }
    const std::string dir = ::testing::TempDir() + "/kro-sftp-mount-" + server.name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // kro-host serves its folder as "/"; sftp-server serves the real tree.
    const std::string remoteBase = server.name == "kro-host" ? "" : dir;
    const std::string root = remoteBase + "/a/b";
    RefPtr<RelayConnector> conn(new RelayConnector(server.argv(dir)));
    const std::string data = Pattern(1 << 20);
    RunWith(RefPtr<StrellKroSftp::Connector>(conn), MountTree({vfstest::Node(u"CreateRoot", u"Yes")}, U(root).c_str()),
            [&](WinDriver& d) {
      // 11000 after the version record, the root and parent records.
      while (d.logs.empty() || static_cast<uint32_t>(d.logs.back()->m_code) != 11000)
        ASSERT_TRUE(d.Next());
      EXPECT_NE(d.LastLog(11731).find("sftpVersion#" + std::to_string(server.version)), std::string::npos)
          << d.LastLog(11731);
      // sftp-server makes the missing parent first; kro-host's own server
      // makes a folder's parents itself.
      if (server.name == "sftp-server") {
        EXPECT_NE(d.LastLog(11613), "<none>") << d.LogCodes();
      }
      EXPECT_NE(d.LastLog(11602), "<none>") << d.LogCodes();
      EXPECT_TRUE(std::filesystem::is_directory(dir + "/a/b"));

      RefPtr<QtBytes> h = d.Open(u"/f.bin", 1, 3);
      ASSERT_TRUE(h) << d.LogCodes();
      EXPECT_TRUE(d.lastCreated);
      RefPtr<QtBytes> payload = sftptest::BytesOf(data);
      EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::Write, new QtKroWrite(h, 0, payload))), 0u);
      bool eof = true;
      EXPECT_TRUE(d.Read(h, 0, 1 << 20, &eof) == data) << "the megabyte read back differs";
      EXPECT_FALSE(eof);
      EXPECT_EQ(d.Read(h, 1 << 20, 100), "#1");
      EXPECT_EQ(d.Close(h), 0u);
      EXPECT_NE(d.LastLog(90000).find("bytesWritten#1048576"), std::string::npos) << d.LastLog(90000);
      d.End();
    });
    EXPECT_TRUE(FileText(dir + "/a/b/f.bin") == data) << server.name << ": the file on disk differs";
    EXPECT_EQ(conn->connects, 1);
  }
}

// A killed server: the read in flight is answered NoMedia; the next open
// starts a new connection, and the old handle is InvalidHandle.
TEST(StrellKroSftpRelay, KilledServerEndsTheSessionAndTheNextRequestReconnects) {
  if (access(kSftpServer, X_OK) != 0) KRO_PEER_MISSING("no OpenSSH sftp-server");
  const std::string dir = ::testing::TempDir() + "/kro-sftp-kill";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/f") << "0123456789";
  RefPtr<RelayConnector> conn(new RelayConnector({kSftpServer}));
  RunWith(RefPtr<StrellKroSftp::Connector>(conn), MountTree({}, U(dir).c_str()), [&](WinDriver& d) {
    RefPtr<QtBytes> h = d.Open(u"/f", 2, 1);
    ASSERT_TRUE(h) << d.LogCodes();
    EXPECT_EQ(d.Read(h, 0, 4), "0123");
    conn->current->Kill();
    // The loss is seen at once or after the channel's end has arrived.
    EXPECT_EQ(d.Read(h, 4, 4), "#13");
    RefPtr<QtBytes> again = d.Open(u"/f", 2, 1);
    ASSERT_TRUE(again) << d.LogCodes();
    EXPECT_EQ(conn->connects, 2);
    EXPECT_EQ(d.Read(h, 4, 4), "#9");
    EXPECT_EQ(d.Read(again, 4, 4), "4567");
    EXPECT_EQ(d.Close(h), 0u);
    EXPECT_EQ(d.Close(again), 0u);
    d.End();
  });
}

// The mount's RequestTimeout (1 s here): a READ whose reply keeps coming
// for longer, 40 KiB a second, is served whole; one that gets no reply, or
// one that trickles at 2.5 KiB a second (below 8 KiB per time-out, though
// its bytes come ten times a second), fails as a lost connection after the
// time-out, and the next request connects anew.
TEST(StrellKroSftpRelay, RequestTimeoutMovesOnWithEvery8KiBOfTheReply) {
  if (access("/usr/bin/python3", X_OK) != 0) KRO_PEER_MISSING("no python3");
  const std::string script = std::string(KRO_SOURCE_DIR) + "/tests/ssh/client/scripted_sftp_server.py";
  for (const char* mode : {"0", "1", "2"}) {
    SCOPED_TRACE(mode);
    const bool answered = mode[0] == '0';
    RefPtr<RelayConnector> conn(new RelayConnector({"/usr/bin/python3", script, "slow-read", mode}));
    const RefPtr<QtNameValueTree> timeout =
        vfstest::Node(u"Sftp", nullptr, vfstest::Children({{u"RequestTimeout", u"1"}}));
    RunWith(RefPtr<StrellKroSftp::Connector>(conn), MountTree({timeout}), [&](WinDriver& d) {
      RefPtr<QtBytes> h = d.Open(u"/f", 2, 1);
      ASSERT_TRUE(h) << d.LogCodes();
      const auto started = std::chrono::steady_clock::now();
      const std::string got = d.Read(h, 0, 65536);
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (answered) {
        EXPECT_TRUE(got == std::string(65536, 's')) << got.size() << " bytes: " << got.substr(0, 20);
        EXPECT_GT(took, 1.2);  // longer than the time-out itself
        EXPECT_EQ(conn->connects, 1);
      } else {
        EXPECT_EQ(got, "#13");
        // The trickle would end after 26 s: well before that, with room for
        // a loaded machine.
        EXPECT_LT(took, 15.0);
        // The handle went with the connection; the next open connects anew.
        EXPECT_EQ(d.Read(h, 0, 4), "#9");
        RefPtr<QtBytes> again = d.Open(u"/f", 2, 1);
        EXPECT_TRUE(again) << d.LogCodes();
        EXPECT_EQ(conn->connects, 2);
      }
      d.End();
    });
  }
}

// A folder of 1,000 files takes many READDIRs kept in flight (the server
// answers 100 names or fewer each): every name comes back once, none twice.
TEST(StrellKroSftpRelay, LongListingGivesEveryNameOnce) {
  for (const Server& server : kServers) {
    if (!Available(server)) {
      if (server.name == "sftp-server") KRO_PEER_MISSING("no OpenSSH sftp-server");
      continue;
    }
    const std::string dir = ::testing::TempDir() + "/kro-sftp-list-" + server.name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/many");
    for (int i = 0; i < 1000; ++i) std::ofstream(dir + "/many/f" + std::to_string(i));
    // kro-host serves its folder as "/"; sftp-server serves the real tree.
    const std::u16string remoteBase = U(dir);
    RefPtr<RelayConnector> conn(new RelayConnector(server.argv(dir)));
    std::map<std::string, int> seen;
    RunWith(RefPtr<StrellKroSftp::Connector>(conn),
            MountTree({}, server.name == "kro-host" ? nullptr : remoteBase.c_str()), [&](WinDriver& d) {
      RefPtr<QtKroResponse> r = d.Call1(KroRequestType::OpenDir, new QtKroOpenDir(vfstest::Str(u"/many")));
      const auto* h = r ? r->m_content.DynCast<QtKroHandle>() : nullptr;
      ASSERT_TRUE(h) << d.LogCodes();
      RefPtr<QtBytes> handle(const_cast<QtBytes*>(h->m_handle.Get()));
      for (int calls = 0; calls < 100; ++calls) {
        RefPtr<QtKroResponse> page = d.Call1(KroRequestType::ReadDir, new QtKroReadDir(handle));
        const auto* names = page ? page->m_content.DynCast<QtKroNames>() : nullptr;
        if (!names) {
          EXPECT_EQ(WinDriver::StatusOf(page), 1u);
          break;
        }
        for (uint64_t i = 0; i < names->m_names->Size(); ++i)
          ++seen[vfstest::N(names->m_names->At(i)->m_fileName->AsSeq())];
        if (names->m_endOfList) break;
      }
      EXPECT_EQ(d.Close(handle), 0u);
      d.End();
    });
    seen.erase(".");
    seen.erase("..");
    EXPECT_EQ(seen.size(), 1000u) << server.name;
    int twice = 0;
    for (const auto& [name, count] : seen) twice += count > 1;
    EXPECT_EQ(twice, 0) << server.name << ": names listed more than once";
  }
}

// OpenSSH's sftp-server behind a relay that refuses (permission denied)
// the LSTAT of /usr and /proc: the answers of /bin, /lib (to /usr/...)
// and /proc/self (to /proc/<its process>) compose from their texts, and
// the look at their names, in the flight of the session's first check,
// tells nothing. That check went out in a proven server's form; it goes
// again with every name below the root path looked at, and the session's
// first OPEN, of a file in a folder, is served, as are the next ones.
TEST(StrellKroSftpRelay, AProofWhoseLookIsRefusedLeavesTheFirstOpenServed) {
  if (access(kSftpServer, X_OK) != 0) KRO_PEER_MISSING("no OpenSSH sftp-server");
  const std::string dir = ::testing::TempDir() + "/kro-sftp-look-refused";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/root/d");
  std::ofstream(dir + "/root/d/f") << "inside";
  const std::string note = dir + "/refused";
  RefPtr<RelayConnector> conn(new RelayConnector(
      {"/usr/bin/python3", std::string(KRO_SOURCE_DIR) + "/tests/vfs/sftp/sftp_ways_relay.py", "--lstat-refused",
       "/usr", "--lstat-refused", "/proc", "--note", note, "--", kSftpServer}));
  RunWith(RefPtr<StrellKroSftp::Connector>(conn), MountTree({}, U(dir + "/root").c_str()), [&](WinDriver& d) {
    for (int round = 0; round < 2; ++round) {
      uint32_t st = 0;
      RefPtr<QtBytes> h = d.Open(u"/d/f", 2, 1, &st);
      ASSERT_TRUE(h) << "open " << round << ": status " << st << " " << d.LogCodes();
      EXPECT_EQ(d.Read(h, 0, 6), "inside");
      EXPECT_EQ(d.Close(h), 0u);
    }
    d.End();
  });
  // The look was asked, and refused, once (a session).
  const std::string refused = FileText(note);
  EXPECT_NE(refused.find("/proc\n"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("/proc\n"), refused.rfind("/proc\n")) << refused;
  std::filesystem::remove_all(dir);
}

// An LSTAT through the mount (sshfs's stat, sftp's `ls -l NAME`), of a
// link that stands in the root, on OpenSSH's sftp-server, whose LSTAT
// answers with the link itself, and behind a relay that sends each LSTAT
// as a STAT (a server whose LSTAT follows links, as ProFTPD's does). The
// link's own answer tells nothing of where it leads: served wherever the
// link leads. An answer that is no link is judged as a STAT is: a link
// that leads out (to a file, a folder, by an absolute text, through a
// chain) is refused, and the mode, size and times of what lies outside
// never reach the client; a link inside and a plain file are served.
TEST(StrellKroSftpRelay, AnLStatAnswerThatIsNoLinkIsJudgedAsAStat) {
  if (access(kSftpServer, X_OK) != 0) KRO_PEER_MISSING("no OpenSSH sftp-server");
  namespace fs = std::filesystem;
  const std::string dir = ::testing::TempDir() + "/kro-sftp-lstat-follows";
  fs::remove_all(dir);
  fs::create_directories(dir + "/root/sub");
  fs::create_directories(dir + "/outside");
  std::ofstream(dir + "/outside/secret.txt") << "outside secret\n";
  std::ofstream(dir + "/root/plain") << "in";
  fs::create_symlink("../outside/secret.txt", dir + "/root/outf");
  fs::create_symlink("../outside", dir + "/root/outd");
  fs::create_symlink(dir + "/outside/secret.txt", dir + "/root/abs");
  fs::create_symlink("../outside/secret.txt", dir + "/root/mid");
  fs::create_symlink("mid", dir + "/root/chain");
  fs::create_symlink("sub", dir + "/root/lin");
  const uint32_t kLink = static_cast<uint32_t>(KroType::Symlink), kFile = static_cast<uint32_t>(KroType::Regular),
                 kFolder = static_cast<uint32_t>(KroType::Directory);
  // The answer's type, or 0 where refused with "permission denied".
  const struct {
    const char16_t* name;
    uint32_t onLinks, following;
  } rows[] = {
      {u"/outf", kLink, 0},      {u"/outd", kLink, 0},        {u"/abs", kLink, 0},
      {u"/chain", kLink, 0},     {u"/lin", kLink, kFolder},   {u"/plain", kFile, kFile},
      {u"/sub", kFolder, kFolder},
  };
  const std::string relay = std::string(KRO_SOURCE_DIR) + "/tests/vfs/sftp/sftp_ways_relay.py";
  for (const bool follows : {false, true}) {
    SCOPED_TRACE(follows ? "its LSTAT follows links" : "its LSTAT answers with the link");
    RefPtr<RelayConnector> conn(new RelayConnector(
        follows ? std::vector<std::string>{"/usr/bin/python3", relay, "--lstat-follows", "--", kSftpServer}
                : std::vector<std::string>{kSftpServer}));
    RunWith(RefPtr<StrellKroSftp::Connector>(conn), MountTree({}, U(dir + "/root").c_str()), [&](WinDriver& d) {
      for (const auto& r : rows) {
        const uint32_t want = follows ? r.following : r.onLinks;
        const RefPtr<QtKroResponse> st = d.Call1(KroRequestType::Stat, new QtKroStat(vfstest::Str(r.name), 1, false));
        const auto* attrs = st ? st->m_content.DynCast<QtKroAttrs>() : nullptr;
        const std::string name = vfstest::N(SeqPtr<WCHAR>(r.name));
        if (!want) {
          EXPECT_FALSE(attrs) << name << ": type " << (attrs ? static_cast<uint32_t>(attrs->m_type) : 0)
                              << " size " << (attrs ? attrs->m_size : 0);
          EXPECT_EQ(WinDriver::StatusOf(st), 3u) << name;
          continue;
        }
        ASSERT_TRUE(attrs) << name << ": status " << WinDriver::StatusOf(st) << " " << d.LogCodes();
        EXPECT_EQ(static_cast<uint32_t>(attrs->m_type), want) << name;
      }
      d.End();
    });
  }
  fs::remove_all(dir);
}
