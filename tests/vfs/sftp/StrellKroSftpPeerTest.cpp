// Directories, the name space and text files of a remote-SFTP mount on
// real SFTP servers (OpenSSH's sftp-server at version 3, kro-host's own at
// version 6) through the SFTP client's relay, checked on disk: listings in
// answers of 50, missing parents made, a rename that does not overwrite
// leaving its target intact, statvfs, and text turned into LF on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroCheckFileReply.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroNames.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroReadLink.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroStatvfs.h"
#include "fsproto/QtKroStatvfsReply.h"
#include "tests/net/PeerMissing.h"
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

struct Peer {
  std::string name;
  bool kroHost;
  uint32_t version;
};

const Peer kPeers[] = {{"sftp-server", false, 3}, {"kro-host", true, 6}};

// A folder served by the peer, and the mount's root path on that peer.
struct Served {
  std::string dir;
  std::string root;
  RefPtr<RelayConnector> conn;
  Served(const Peer& p, const std::string& test) {
    dir = ::testing::TempDir() + "/kro-sftp-" + test + "-" + p.name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // kro-host serves its folder as "/"; sftp-server the real tree.
    root = p.kroHost ? "" : dir;
    conn = RefPtr<RelayConnector>(new RelayConnector(
        p.kroHost ? std::vector<std::string>{kHost, "--root", dir, "sftp"} : std::vector<std::string>{kSftpServer}));
  }
  ~Served() { std::filesystem::remove_all(dir); }
  void Run(const WinDriver::Body& body) {
    RunWith(RefPtr<StrellKroSftp::Connector>(conn), MountTree({}, U(root).c_str()), body);
  }
};

// Whether the peer's program is missing. A test over kPeers leaves out
// the row of kro-host where it is not built yet, except under CI=true,
// where the build has made it and a row left out would pass unrun.
bool Missing(const Peer& p) {
  if (p.kroHost) return access(kHost.c_str(), X_OK) != 0;
  return access(kSftpServer, X_OK) != 0;
}

std::vector<std::string> Names(const RefPtr<QtKroResponse>& r, bool* end) {
  std::vector<std::string> out;
  const auto* names = r ? r->m_content.DynCast<QtKroNames>() : nullptr;
  if (!names) return {"#" + std::to_string(WinDriver::StatusOf(r))};
  for (uint64_t i = 0; i < names->m_names->Size(); ++i)
    out.push_back(vfstest::N(names->m_names->At(i)->m_fileName->AsSeq()));
  *end = names->m_endOfList;
  return out;
}

}  // namespace

TEST(StrellKroSftpPeers, ListingMkDirRenameAndText) {
  for (const Peer& peer : kPeers) {
    SCOPED_TRACE(peer.name);
    if (Missing(peer)) {
      if (!peer.kroHost || peermissing::InCi()) KRO_PEER_MISSING("no " + peer.name);
      continue;
    }
    Served s(peer, "names");
    std::filesystem::create_directories(s.dir + "/list");
    for (int i = 0; i < 120; ++i) std::ofstream(s.dir + "/list/f" + std::to_string(i)) << i;
    std::ofstream(s.dir + "/old") << "old";
    std::ofstream(s.dir + "/target") << "target";
    s.Run([&](WinDriver& d) {
      // 120 files and the dots: 50, 50, 22 with the end, then Eof.
      RefPtr<QtKroResponse> open = d.Call1(KroRequestType::OpenDir, new QtKroOpenDir(Str(u"/list")));
      const auto* h = open ? open->m_content.DynCast<QtKroHandle>() : nullptr;
      ASSERT_TRUE(h);
      RefPtr<QtBytes> handle(const_cast<QtBytes*>(h->m_handle.Get()));
      std::set<std::string> seen;
      std::vector<size_t> sizes;
      bool end = false;
      while (!end) {
        std::vector<std::string> batch = Names(d.Call1(KroRequestType::ReadDir, new QtKroReadDir(handle)), &end);
        ASSERT_FALSE(batch.empty());
        ASSERT_NE(batch[0][0], '#') << batch[0];
        if (sizes.empty()) {
          EXPECT_EQ(batch[0], ".");
          EXPECT_EQ(batch[1], "..");
        }
        sizes.push_back(batch.size());
        seen.insert(batch.begin(), batch.end());
      }
      EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 22}));
      EXPECT_EQ(seen.size(), 122u);
      EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::ReadDir, new QtKroReadDir(handle))), 1u);
      EXPECT_EQ(d.Close(handle), 0u);

      // Missing parents are made.
      EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::MkDir, new QtKroMkDir(Str(u"/x/y/z"), new QtKroAttrs))),
                0u);

      // Without overwrite the existing target stays; with it, it is replaced.
      EXPECT_NE(WinDriver::StatusOf(d.Call1(KroRequestType::Rename, new QtKroRename(Str(u"/old"), Str(u"/target"), 0, {}))),
                0u);
      EXPECT_EQ(FileText(s.dir + "/target"), "target");
      EXPECT_EQ(FileText(s.dir + "/old"), "old");
      EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::Rename, new QtKroRename(Str(u"/old"), Str(u"/target"), 1, {}))),
                0u);
      EXPECT_EQ(FileText(s.dir + "/target"), "old");

      // statvfs answers with real figures.
      RefPtr<QtKroResponse> fs = d.Call1(KroRequestType::Statvfs, new QtKroStatvfs(Str(u"/")));
      const auto* v = fs ? fs->m_content.DynCast<QtKroStatvfsReply>() : nullptr;
      ASSERT_TRUE(v) << WinDriver::StatusOf(fs);
      EXPECT_GT(v->m_blocks, 0u);
      d.End();
    });
    EXPECT_TRUE(std::filesystem::is_directory(s.dir + "/x/y/z"));
    EXPECT_FALSE(std::filesystem::exists(s.dir + "/old"));
  }
}

// A name holding U+FFFD itself (its UTF-8 bytes on disk) is a name like any
// other: listed, read, renamed and reached below, through the checks that
// compare the server's answers with the path asked. A name whose bytes are
// not UTF-8 is left out of the listing and names nothing.
TEST(StrellKroSftpPeers, ANameHoldingTheReplacementCharacterIsServedAsItIs) {
  for (const Peer& peer : kPeers) {
    SCOPED_TRACE(peer.name);
    if (Missing(peer)) {
      if (!peer.kroHost || peermissing::InCi()) KRO_PEER_MISSING("no " + peer.name);
      continue;
    }
    Served s(peer, "fffd");
    const std::string fffd = "\xEF\xBF\xBD";
    std::ofstream(s.dir + "/m" + fffd) << "replacement";
    std::ofstream(s.dir + "/m\xFF") << "not utf-8";
    std::filesystem::create_directories(s.dir + "/d" + fffd);
    std::ofstream(s.dir + "/d" + fffd + "/f") << "below";
    s.Run([&](WinDriver& d) {
      RefPtr<QtKroResponse> open = d.Call1(KroRequestType::OpenDir, new QtKroOpenDir(Str(u"/")));
      const auto* h = open ? open->m_content.DynCast<QtKroHandle>() : nullptr;
      ASSERT_TRUE(h) << WinDriver::StatusOf(open);
      RefPtr<QtBytes> handle(const_cast<QtBytes*>(h->m_handle.Get()));
      std::set<std::u16string> seen;
      for (bool end = false; !end;) {
        RefPtr<QtKroResponse> r = d.Call1(KroRequestType::ReadDir, new QtKroReadDir(handle));
        const auto* names = r ? r->m_content.DynCast<QtKroNames>() : nullptr;
        ASSERT_TRUE(names) << WinDriver::StatusOf(r);
        for (uint64_t i = 0; i < names->m_names->Size(); ++i) {
          const SeqPtr<WCHAR> n = names->m_names->At(i)->m_fileName->AsSeq();
          seen.insert(std::u16string(n.data(), n.size()));
        }
        end = names->m_endOfList;
      }
      EXPECT_EQ(seen, (std::set<std::u16string>{u".", u"..", u"m\uFFFD", u"d\uFFFD"}));
      EXPECT_EQ(d.Close(handle), 0u);

      for (const char16_t* path : {u"/m\uFFFD", u"/d\uFFFD/f"}) {
        RefPtr<QtBytes> r = d.Open(path, 2, 1);
        ASSERT_TRUE(r) << vfstest::N(SeqPtr<WCHAR>(path));
        bool eof = false;
        const std::string text = d.Read(r, 0, 64, &eof);
        EXPECT_EQ(text, path[1] == u'm' ? "replacement" : "below");
        EXPECT_EQ(d.Close(r), 0u);
      }
      EXPECT_EQ(WinDriver::StatusOf(
                    d.Call1(KroRequestType::Rename, new QtKroRename(Str(u"/m\uFFFD"), Str(u"/d\uFFFD/n\uFFFD"), 0, {}))),
                0u);
      d.End();
    });
    EXPECT_EQ(FileText(s.dir + "/d" + fffd + "/n" + fffd), "replacement");
    EXPECT_EQ(FileText(s.dir + "/m\xFF"), "not utf-8");
  }
}

// Text written through the mount lands with the server's LF on disk (the
// provider converts for sftp-server, which knows no text mode) and reads
// back with CR LF; a file hash is made locally where the server offers
// none (sftp-server) and agrees with the digest of the bytes on disk.
TEST(StrellKroSftpPeers, TextAndHashesOnSftpServer) {
  const Peer& peer = kPeers[0];
  if (Missing(peer)) KRO_PEER_MISSING("no OpenSSH sftp-server");
  Served s(peer, "text");
  std::ofstream(s.dir + "/hello") << "hello";
  s.Run([&](WinDriver& d) {
    RefPtr<QtBytes> h = d.Open(u"/t.txt", 1 | 0x20, 3);  // created anew, text mode
    ASSERT_TRUE(h);
    EXPECT_EQ(d.Write(h, 0, "one\r\ntwo\r"), 0u);
    EXPECT_EQ(d.Write(h, 0, "\nend"), 0u);
    EXPECT_EQ(d.Close(h), 0u);
    EXPECT_EQ(FileText(s.dir + "/t.txt"), "one\ntwo\nend");
    RefPtr<QtBytes> r = d.Open(u"/t.txt", 2 | 0x20, 1);
    ASSERT_TRUE(r);
    bool eof = false;
    std::string text;
    while (!eof) text += d.Read(r, 0, 4, &eof);
    EXPECT_EQ(text, "one\r\ntwo\r\nend");
    EXPECT_EQ(d.Close(r), 0u);

    RefPtr<QtKroResponse> hash = d.Call1(KroRequestType::CheckFileName,
                                         new QtKroCheckFileName(Str(u"/hello"), Str(u"sha1,md5"), 0, 0, 0));
    const auto* reply = hash ? hash->m_content.DynCast<QtKroCheckFileReply>() : nullptr;
    ASSERT_TRUE(reply) << WinDriver::StatusOf(hash);
    EXPECT_EQ(vfstest::N(reply->m_hashAlgUsed->AsSeq()), "md5");  // the first in our order
    EXPECT_EQ(vfstest::Hex(reply->m_hashData->GetData()), "5d41402abc4b2a76b9719d911017c592");
    d.End();
  });
}

// Links on the server that lead out of the mount's root path (a folder
// link, a file link, a dangling link to a name outside) are refused for
// every request that would follow them; nothing outside is read, listed or
// made. Links inside, and requests that do not follow a link (its status,
// its removal), work. A link the mount replaces with a folder is followed
// again; a mount of "/" has nothing outside.
TEST(StrellKroSftpPeers, LinksOutOfTheRootPathAreRefused) {
  const Peer& peer = kPeers[0];
  if (Missing(peer)) KRO_PEER_MISSING("no OpenSSH sftp-server");
  Served s(peer, "confine");
  const std::string outside = s.dir + "-outside";
  std::filesystem::remove_all(outside);
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/secret") << "SECRET";
  std::filesystem::create_directories(s.dir + "/sub");
  std::ofstream(s.dir + "/sub/ok") << "inside";
  std::filesystem::create_directory_symlink(outside, s.dir + "/abs");
  std::filesystem::create_symlink(outside + "/secret", s.dir + "/pw");
  std::filesystem::create_symlink(outside + "/made", s.dir + "/dangling");
  std::filesystem::create_directory_symlink("sub", s.dir + "/in");
  const uint32_t kDenied = 3;
  s.Run([&](WinDriver& d) {
    uint32_t st = 0;
    struct Case {
      const char* what;
      std::function<uint32_t()> call;
    } refused[] = {
        {"stat through a folder link", [&] { return WinDriver::StatusOf(d.Call1(KroRequestType::Stat, new QtKroStat(Str(u"/abs/secret"), 1, true))); }},
        {"stat of a file link", [&] { return WinDriver::StatusOf(d.Call1(KroRequestType::Stat, new QtKroStat(Str(u"/pw"), 1, true))); }},
        {"read through a folder link", [&] { d.Open(u"/abs/secret", 2, 1, &st); return st; }},
        {"read of a file link", [&] { d.Open(u"/pw", 2, 1, &st); return st; }},
        {"listing through a folder link", [&] { return WinDriver::StatusOf(d.Call1(KroRequestType::OpenDir, new QtKroOpenDir(Str(u"/abs")))); }},
        {"create through a folder link", [&] { d.Open(u"/abs/new", 1, 3, &st); return st; }},
        {"create through a dangling link", [&] { d.Open(u"/dangling", 3, 3, &st); return st; }},
        {"overwrite of a file link", [&] { d.Open(u"/pw", 4, 3, &st); return st; }},
        {"folder made through a folder link", [&] { return WinDriver::StatusOf(d.Call1(KroRequestType::MkDir, new QtKroMkDir(Str(u"/abs/x/y"), new QtKroAttrs))); }},
        {"rename into a folder link", [&] { return WinDriver::StatusOf(d.Call1(KroRequestType::Rename, new QtKroRename(Str(u"/sub/ok"), Str(u"/abs/moved"), 0, {}))); }},
    };
    for (const Case& c : refused) EXPECT_EQ(c.call(), kDenied) << c.what;
    // Inside: a link to a folder inside, a plain file, the status of a
    // link itself.
    RefPtr<QtBytes> h = d.Open(u"/in/ok", 2, 1);
    ASSERT_TRUE(h);
    EXPECT_EQ(d.Read(h, 0, 100), "inside");
    EXPECT_EQ(d.Close(h), 0u);
    RefPtr<QtKroResponse> link = d.Call1(KroRequestType::Stat, new QtKroStat(Str(u"/pw"), 1, false));
    EXPECT_TRUE(link && link->m_content.DynCast<QtKroAttrs>()) << WinDriver::StatusOf(link);
    // The mount replaces the link with a folder: what it resolved goes.
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::Remove, new QtKroRemove(Str(u"/abs")))), 0u);
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::MkDir, new QtKroMkDir(Str(u"/abs"), new QtKroAttrs))), 0u);
    h = d.Open(u"/abs/new", 1, 3);
    ASSERT_TRUE(h);
    EXPECT_EQ(d.Close(h), 0u);
    d.End();
  });
  EXPECT_TRUE(std::filesystem::exists(s.dir + "/abs/new"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(outside)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"secret"});
  EXPECT_EQ(FileText(outside + "/secret"), "SECRET");

  // A mount of "/": the same folder by its full path, nothing refused.
  RunWith(RefPtr<StrellKroSftp::Connector>(s.conn), MountTree({}, u"/"), [&](WinDriver& d) {
    RefPtr<QtBytes> h = d.Open(U(s.dir + "/pw").c_str(), 2, 1);
    ASSERT_TRUE(h);
    EXPECT_EQ(d.Read(h, 0, 100), "SECRET");
    EXPECT_EQ(d.Close(h), 0u);
    d.End();
  });
  std::filesystem::remove_all(outside);
}

// READLINK reads a relative text from the link's folder as the server
// resolves it: through a link to "." the folder lies higher than its path
// as written says, and a text that climbs out from there is refused as
// leading out, while one that stays inside is answered as the link holds
// it.
TEST(StrellKroSftpPeers, ALinksTextIsReadFromItsFolderAsResolved) {
  const Peer& peer = kPeers[0];
  if (Missing(peer)) KRO_PEER_MISSING("no OpenSSH sftp-server");
  Served s(peer, "readlink");
  std::filesystem::create_directories(s.dir + "/d");
  std::ofstream(s.dir + "/f") << "inside";
  std::filesystem::create_directory_symlink(".", s.dir + "/d/s");
  std::filesystem::create_symlink("../../x", s.dir + "/d/esc");
  std::filesystem::create_symlink("../f", s.dir + "/d/up");
  const struct {
    const char16_t* path;
    const char* answer;  // the name answered, or "#status"
  } cases[] = {
      {u"/d/esc", "#10"},
      {u"/d/s/esc", "#10"},
      {u"/d/up", "../f"},
      {u"/d/s/up", "../f"},
  };
  s.Run([&](WinDriver& d) {
    for (const auto& c : cases) {
      RefPtr<QtKroResponse> r = d.Call1(KroRequestType::ReadLink, new QtKroReadLink(Str(c.path)));
      const auto* name = r ? r->m_content.DynCast<QtKroName>() : nullptr;
      EXPECT_EQ(name ? vfstest::N(name->m_fileName->AsSeq()) : "#" + std::to_string(WinDriver::StatusOf(r)),
                c.answer)
          << vfstest::N(SeqPtr<WCHAR>(c.path));
    }
    d.End();
  });
}

// What one request found inside tells nothing about the next: a file and a
// folder that a listing, a status and a read found inside, then swapped on
// the server for links out of the root path, are refused in the same
// session for every request that would follow them, by path or by the
// path of a handle opened before (a folder's attributes, the removal of an
// upload left incomplete at the end).
TEST(StrellKroSftpPeers, NamesSwappedForLinksLaterInTheSessionAreRefused) {
  const Peer& peer = kPeers[0];
  if (Missing(peer)) KRO_PEER_MISSING("no OpenSSH sftp-server");
  Served s(peer, "swap");
  const std::string outside = s.dir + "-outside";
  std::filesystem::remove_all(outside);
  std::filesystem::create_directories(outside + "/dir");
  std::ofstream(outside + "/secret") << "SECRET";
  std::ofstream(outside + "/dir/f") << "SECRET";
  std::filesystem::create_directories(s.dir + "/d");
  std::ofstream(s.dir + "/f") << "inside";
  std::ofstream(s.dir + "/d/f") << "inside";
  std::filesystem::permissions(outside + "/dir", std::filesystem::perms(0755));
  const uint32_t kDenied = 3;
  RunWith(RefPtr<StrellKroSftp::Connector>(s.conn),
          MountTree({vfstest::Node(u"DeleteIncompleteUploads", u"Yes")}, U(s.root).c_str()), [&](WinDriver& d) {
    // 0 for attributes, else the status.
    auto stat = [&](const char16_t* path) {
      RefPtr<QtKroResponse> r = d.Call1(KroRequestType::Stat, new QtKroStat(Str(path), 1, true));
      return r && r->m_content.DynCast<QtKroAttrs>() ? 0u : WinDriver::StatusOf(r);
    };
    // A whole listing: the status of its open.
    auto list = [&](const char16_t* path) {
      RefPtr<QtKroResponse> open = d.Call1(KroRequestType::OpenDir, new QtKroOpenDir(Str(path)));
      const auto* h = open ? open->m_content.DynCast<QtKroHandle>() : nullptr;
      if (!h) return WinDriver::StatusOf(open);
      RefPtr<QtBytes> handle(const_cast<QtBytes*>(h->m_handle.Get()));
      for (bool end = false; !end;)
        if (Names(d.Call1(KroRequestType::ReadDir, new QtKroReadDir(handle)), &end).empty()) break;
      return d.Close(handle);
    };
    auto read = [&](const char16_t* path) {
      uint32_t st = 0;
      RefPtr<QtBytes> h = d.Open(path, 2, 1, &st);
      if (!h) return std::string("status ") + std::to_string(st);
      std::string text = d.Read(h, 0, 100);
      d.Close(h);
      return text;
    };
    // Found inside: listed, status, read.
    EXPECT_EQ(list(u"/"), 0u);
    EXPECT_EQ(list(u"/d"), 0u);
    EXPECT_EQ(stat(u"/f"), 0u);
    EXPECT_EQ(stat(u"/d/f"), 0u);
    EXPECT_EQ(read(u"/f"), "inside");
    EXPECT_EQ(read(u"/d/f"), "inside");
    RefPtr<QtKroResponse> opened = d.Call1(KroRequestType::OpenDir, new QtKroOpenDir(Str(u"/d")));
    const auto* dirHandle = opened ? opened->m_content.DynCast<QtKroHandle>() : nullptr;
    ASSERT_TRUE(dirHandle);
    RefPtr<QtBytes> folder(const_cast<QtBytes*>(dirHandle->m_handle.Get()));
    RefPtr<QtBytes> upload = d.Open(u"/d/up", 3, 3);
    ASSERT_TRUE(upload);
    EXPECT_EQ(d.Write(upload, 0, "partial"), 0u);
    std::filesystem::remove(s.dir + "/f");
    std::filesystem::remove_all(s.dir + "/d");
    std::filesystem::create_symlink(outside + "/secret", s.dir + "/f");
    std::filesystem::create_directory_symlink(outside + "/dir", s.dir + "/d");
    EXPECT_EQ(stat(u"/f"), kDenied);
    EXPECT_EQ(stat(u"/d/f"), kDenied);
    EXPECT_EQ(list(u"/d"), kDenied);
    EXPECT_EQ(read(u"/f"), "status 3");
    EXPECT_EQ(read(u"/d/f"), "status 3");
    uint32_t st = 0;
    EXPECT_FALSE(d.Open(u"/d/new", 1, 3, &st));
    EXPECT_EQ(st, kDenied) << "create through the swapped folder";
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::Remove, new QtKroRemove(Str(u"/d/f")))), kDenied);
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::Statvfs, new QtKroStatvfs(Str(u"/d")))), kDenied);
    RefPtr<QtKroAttrs> mode(new QtKroAttrs);
    mode->m_validAttrFlags = KroAttrFlag::Permissions;
    mode->m_permissions = 0700;
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::FSetStat, new QtKroFSetStat(folder, mode))), kDenied);
    // The upload, still open at the end, has a namesake outside.
    std::ofstream(outside + "/dir/up") << "SECRET";
    d.End();
  });
  EXPECT_EQ(std::filesystem::status(outside + "/dir").permissions(), std::filesystem::perms(0755));
  EXPECT_TRUE(std::filesystem::exists(outside + "/dir/up"));
  std::filesystem::remove(outside + "/dir/up");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(outside + "/dir")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"f"});
  std::filesystem::remove_all(outside);
}

// This system's own server keeps a link's absolute text as the relative
// one that leads there from the link's folder. Links with absolute
// targets, at the top and deeper, down and up to a folder above, on a
// mount of the whole served folder and on one of a root path
// below it (whose link folders are checked), are answered made, and each
// stands leading where it was asked.
TEST(StrellKroSftpPeers, AnAbsoluteLinkKeptRelativeByTheServerIsMade) {
  const Peer& peer = kPeers[1];
  if (Missing(peer)) KRO_PEER_MISSING("no kro-host");
  const struct {
    const char* root;  // the mount's root path on the server
    const char16_t* link;
    const char16_t* target;
    const char* text;  // the link's text on the disk
  } cases[] = {
      {"", u"/Labs", u"/x", "x"},
      {"", u"/a/b/L", u"/c/x", "../../c/x"},
      {"", u"/a/L", u"/a/b/x", "b/x"},
      {"", u"/a/b/up", u"/a", ".."},
      {"/top", u"/Labs", u"/x", "x"},
      {"/top", u"/a/b/L", u"/c/x", "../../c/x"},
  };
  Served s(peer, "abs-links");
  for (const char* top : {"", "/top"}) {
    std::filesystem::create_directories(s.dir + top + "/a/b");
    std::filesystem::create_directories(s.dir + top + "/c");
    for (const char* file : {"/x", "/c/x", "/a/b/x"}) std::ofstream(s.dir + top + file) << "target";
  }
  for (const char* root : {"", "/top"}) {
    RunWith(RefPtr<StrellKroSftp::Connector>(s.conn), MountTree({}, U(root).c_str()), [&](WinDriver& d) {
      for (const auto& c : cases) {
        if (std::string(c.root) != root) continue;
        EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::Link, new QtKroLink(Str(c.link), Str(c.target), true,
                                                                                 KroReqPathType::Any))),
                  0u)
            << root << vfstest::N(SeqPtr<WCHAR>(c.link)) << ": " << d.LastLog(34200);
      }
      d.End();
    });
  }
  for (const auto& c : cases) {
    const std::string link = s.dir + c.root + vfstest::N(SeqPtr<WCHAR>(c.link));
    const std::string target = s.dir + c.root + vfstest::N(SeqPtr<WCHAR>(c.target));
    ASSERT_TRUE(std::filesystem::is_symlink(link)) << link;
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), c.text) << link;
    EXPECT_EQ(std::filesystem::canonical(link), std::filesystem::canonical(target)) << link;
  }
}
