// Symbolic links made through a remote-SFTP mount on real servers, behind
// an SSH server that names itself OpenSSH (the relay's identification):
// gesftpserver at versions 6 and 3 (it states its orders in its VERSION),
// OpenSSH's sftp-server at version 3 (which states none: a link made and
// removed in the link's folder shows its order). Each link lands where it
// was asked, with the asked text, and nothing else stays in the folder. A
// server that states the wrong order makes the link elsewhere: the client
// is told the link failed, in a record that the default log level keeps;
// so is a client whose server shows no order (no link is sent for it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "fsproto/QtKroLink.h"
#include "sftp/messages/QtSftpReadLink.h"
#include "sftp/messages/QtSftpRemove.h"
#include "sftp/messages/QtSftpSymlink.h"
#include "tests/net/PeerMissing.h"
#include "tests/vfs/sftp/SftpProviderFixture.h"
#include "vfs/KroLogPort.h"
#include "vfs/providers/sftp/StrellKroSftpExt.h"

using namespace sftpprov;
using KroSftpExt::LinkOrder;
using wintest::WinDriver;

namespace {

const char* kGreenEnd = "/usr/libexec/gesftpserver";
const char* kOpenSsh = "/usr/lib/openssh/sftp-server";
const char* kPython = "/usr/bin/python3";
const std::string kRelay = std::string(KRO_SOURCE_DIR) + "/tests/vfs/sftp/sftp_version_relay.py";

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

RefPtr<QtSftpVersion> VersionWith(std::vector<std::pair<std::string, std::string>> extensions) {
  RefPtr<QtVectS<QtSftpExtensionPair>> pairs(new QtVectS<QtSftpExtensionPair>);
  for (const auto& [name, value] : extensions)
    pairs->Add(RefPtrConst<QtSftpExtensionPair>(
        new QtSftpExtensionPair(RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(U(name).c_str()))), sftptest::BytesOf(value))));
  return RefPtr<QtSftpVersion>(new QtSftpVersion(6, pairs));
}

struct Served {
  std::string dir;
  explicit Served(const std::string& name) {
    dir = (std::filesystem::path(::testing::TempDir()) / ("kro-sftp-linkorder-" + name)).lexically_normal().string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/sub");
  }
  ~Served() { std::filesystem::remove_all(dir); }
  // The names in the folder, links shown with their text.
  std::string Listing(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir + folder)) {
      std::string n = e.path().filename().string();
      if (e.is_symlink()) n += " -> " + std::filesystem::read_symlink(e.path()).string();
      names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : "; ") + n;
    return out;
  }
};

uint32_t MakeLink(WinDriver& d, const char16_t* link, const char16_t* target) {
  return WinDriver::StatusOf(
      d.Call1(KroRequestType::Link, new QtKroLink(vfstest::Str(link), vfstest::Str(target), true, {})));
}

}  // namespace

// What a VERSION states: the order extension of the version's request
// (SYMLINK's below 6, LINK's from 6), else the order version 6 defines;
// unknown for a value of another kind or two values that disagree.
TEST(StrellKroSftpLinkOrder, TheStatedOrderComesFromTheExtensionOfTheVersionsRequest) {
  const std::string sym = "symlink-order@rjk.greenend.org.uk", link = "link-order@rjk.greenend.org.uk";
  const struct {
    std::vector<std::pair<std::string, std::string>> extensions;
    uint32_t version;
    LinkOrder order;
  } cases[] = {
      {{}, 3, LinkOrder::Unknown},
      {{}, 6, LinkOrder::LinkFirst},
      {{{sym, "linkpath-targetpath"}}, 3, LinkOrder::LinkFirst},
      {{{sym, "targetpath-linkpath"}}, 5, LinkOrder::TargetFirst},
      {{{sym, "targetpath-linkpath"}}, 6, LinkOrder::LinkFirst},
      {{{link, "targetpath-linkpath"}}, 6, LinkOrder::TargetFirst},
      {{{link, "targetpath-linkpath"}}, 3, LinkOrder::Unknown},
      {{{sym, "either"}}, 3, LinkOrder::Unknown},
      {{{link, ""}}, 6, LinkOrder::Unknown},
      {{{sym, "linkpath-targetpath"}, {sym, "targetpath-linkpath"}}, 3, LinkOrder::Unknown},
      {{{sym, "linkpath-targetpath"}, {sym, "linkpath-targetpath"}}, 3, LinkOrder::LinkFirst},
  };
  for (const auto& c : cases) {
    const RefPtr<QtSftpVersion> v = VersionWith(c.extensions);
    EXPECT_EQ(KroSftpExt::StatedLinkOrder(v.Get(), c.version), c.order) << c.version << " " << c.extensions.size();
  }
  EXPECT_EQ(KroSftpExt::StatedLinkOrder(nullptr, 3), LinkOrder::Unknown);
}

TEST(StrellKroSftpLinkOrder, LinksLandWhereAskedOnRealServers) {
  const struct {
    const char* name;
    const char* server;
    std::vector<std::string> relay;  // the relay's options, or none
    uint32_t version;
  } peers[] = {
      {"gesftpserver-6", kGreenEnd, {}, 6},
      {"gesftpserver-3", kGreenEnd, {"--version", "3"}, 3},
      {"sftp-server-3", kOpenSsh, {}, 3},
  };
  for (const auto& p : peers) {
    SCOPED_TRACE(p.name);
    if (access(p.server, X_OK) != 0) KRO_PEER_MISSING(std::string("no ") + p.server);
    Served s(p.name);
    std::vector<std::string> argv;
    if (!p.relay.empty()) {
      argv = {kPython, kRelay};
      argv.insert(argv.end(), p.relay.begin(), p.relay.end());
      argv.push_back("--");
    }
    argv.push_back(p.server);
    RefPtr<RelayConnector> conn(new RelayConnector(argv));
    RunWith(RefPtr<StrellKroSftp::Connector>(conn), MountTree({}, U(s.dir).c_str()), [&](WinDriver& d) {
      // An absolute target (the server's path of it), a relative one kept
      // as written, and a second link of the same session.
      EXPECT_EQ(MakeLink(d, u"/mk-in", u"/t"), 0u);
      EXPECT_EQ(MakeLink(d, u"/sub/rel", u"../t"), 0u);
      EXPECT_EQ(MakeLink(d, u"/sub/second", u"rel"), 0u);
      d.End();
      EXPECT_NE(d.LastLog(11731).find("sftpVersion#" + std::to_string(p.version)), std::string::npos)
          << d.LastLog(11731);
      // Only the server that states nothing had a link made to show its
      // order (once a session).
      EXPECT_EQ(d.LastLog(34616).find("how=TargetFirst") != std::string::npos, p.server == kOpenSsh)
          << d.LastLog(34616);
      EXPECT_EQ(d.LogCodes().find("34616"), d.LogCodes().rfind("34616"));
    });
    EXPECT_EQ(s.Listing(""), "mk-in -> " + s.dir + "/t; sub");
    EXPECT_EQ(s.Listing("/sub"), "rel -> ../t; second -> rel");
  }
}

// gesftpserver at version 6 behind a relay that states the order of LINK
// the other way round: the link is made at the target's path, so none
// stands where it was asked; the client is told the link failed, and the
// record of the failure reaches a log kept at the default level.
TEST(StrellKroSftpLinkOrder, ALinkNotWhereAskedIsToldAsAFailure) {
  if (access(kGreenEnd, X_OK) != 0) KRO_PEER_MISSING("no gesftpserver");
  Served s("stated-wrong");
  RefPtr<RelayConnector> conn(new RelayConnector(
      {kPython, kRelay, "--set", "link-order@rjk.greenend.org.uk=targetpath-linkpath", "--", kGreenEnd}));
  std::string failure;
  RunWith(
      RefPtr<StrellKroSftp::Connector>(conn), MountTree({}, U(s.dir).c_str()),
      [&](WinDriver& d) {
        EXPECT_NE(MakeLink(d, u"/mk-in", u"/t"), 0u);
        failure = d.LastLog(34200);
        d.End();
      },
      nullptr, RefPtr<QtOutPort<QtKroLog>>(new KroLogPort(SubsysLogLevel::Sessions)));
  EXPECT_NE(failure.find("no link with that text stands at the path asked"), std::string::npos) << failure;
  EXPECT_FALSE(std::filesystem::is_symlink(s.dir + "/mk-in"));
  EXPECT_EQ(s.Listing(""), "sub; t -> " + s.dir + "/mk-in");
}

// A server below version 6 that states no order and whose link made to
// show it reads back under neither name shows nothing: the link asked for
// is never sent, and the client is told it failed. Both names of the
// probe are removed, and a later link request of the session makes no
// other probe. Where neither name held a link to remove (the server made
// it elsewhere: its folder swapped for a link around the SYMLINK alone),
// that is recorded at the default level; where a REMOVE was refused
// (permission denied), each name is recorded as left there, and nothing
// says the link stands elsewhere.
TEST(StrellKroSftpLinkOrder, AnOrderNotShownSendsNoLink) {
  for (const uint32_t removeStatus : {0u, 2u, 3u}) {
    SCOPED_TRACE(removeStatus);
    RefPtr<ScriptedConnector> conn(new ScriptedConnector);
    conn->version = 3;
    std::mutex lock;
    std::vector<std::string> symlinks, removes;
    conn->answer = [&](SshClient::Sftp::Op& op, uint32_t& type, RefPtr<QuantumS>& reply) {
      std::lock_guard<std::mutex> g(lock);
      if (const auto* l = op.GetRequest().DynCast<QtSftpSymlink>())
        symlinks.push_back(vfstest::N(l->m_newLinkPath->AsSeq()) + " " + vfstest::N(l->m_existingPath->AsSeq()));
      const auto* r = op.GetRequest().DynCast<QtSftpRemove>();
      if (r) removes.push_back(vfstest::N(r->m_fileName->AsSeq()));
      type = 101;
      reply = RefPtr<QuantumS>(
          sftptest::StatusOf(op.GetRequest().DynCast<QtSftpReadLink>() ? 2 : r ? removeStatus : 0).Get());
    };
    std::string failure, left;
    RunWith(
        RefPtr<StrellKroSftp::Connector>(conn), MountTree({}, nullptr),
        [&](WinDriver& d) {
          EXPECT_NE(MakeLink(d, u"/sub/l", u"/t"), 0u);
          failure = d.LastLog(34200);
          EXPECT_NE(MakeLink(d, u"/sub/l2", u"/t"), 0u);
          d.End();
          left = d.LastLog(34216);
        },
        nullptr, RefPtr<QtOutPort<QtKroLog>>(new KroLogPort(SubsysLogLevel::Sessions)));
    EXPECT_NE(failure.find("does not show in which order"), std::string::npos) << failure;
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(symlinks.size(), 1u);
    EXPECT_EQ(symlinks[0].rfind("/sub/.kro-link-order-", 0), 0u) << symlinks[0];
    const std::string first = symlinks[0].substr(0, symlinks[0].find(' '));
    const std::string second = symlinks[0].substr(symlinks[0].find(' ') + 1);
    std::sort(removes.begin(), removes.end());
    EXPECT_EQ(removes, (std::vector<std::string>{first, second}));
    // The last record of what was left: none, the probe's first name (made
    // elsewhere), or its second name with the server's refusal.
    if (removeStatus == 3)
      EXPECT_EQ(left.rfind("[parameters]; path=" + second + ";", 0), 0u) << left;
    else
      EXPECT_EQ(left, removeStatus ? "[parameters]; path=" + first : "<none>");
  }
}

// OpenSSH's sftp-server behind a relay whose READLINK answers a relative
// text composed onto the folder of the path asked (as ProFTPD's mod_sftp
// does): the links are made as asked and counted so once a link moved
// into a new folder answered that folder (once a session, and nothing of
// it stays). Behind a relay that also stores the composed text in place
// of the asked one, the moved link answers its old folder: the client is
// told the link failed.
TEST(StrellKroSftpLinkOrder, AReadLinkAnswerComposedCountsWhereTheServerShowsItComposes) {
  if (access(kOpenSsh, X_OK) != 0) KRO_PEER_MISSING("no sftp-server");
  for (const bool stores : {false, true}) {
    SCOPED_TRACE(stores ? "stores the composed text" : "answers it composed");
    Served s(stores ? "composed-stored" : "composed-read");
    RefPtr<RelayConnector> conn(new RelayConnector(
        {kPython, kRelay, stores ? "--symlink-composed" : "--readlink-composed", "--", kOpenSsh}));
    std::string failure;
    RunWith(
        RefPtr<StrellKroSftp::Connector>(conn), MountTree({}, U(s.dir).c_str()),
        [&](WinDriver& d) {
          EXPECT_EQ(MakeLink(d, u"/sub/rel", u"../t") == 0u, !stores);
          failure = d.LastLog(34200);
          if (!stores) {
            EXPECT_EQ(MakeLink(d, u"/sub/second", u"rel"), 0u);
          }
          d.End();
          EXPECT_EQ(d.LastLog(34617).find(".kro-link-text-") != std::string::npos, !stores) << d.LastLog(34617);
          EXPECT_EQ(d.LogCodes().find("34617"), d.LogCodes().rfind("34617"));
        },
        // The failure reaches a log kept at the default level.
        nullptr, stores ? RefPtr<QtOutPort<QtKroLog>>(new KroLogPort(SubsysLogLevel::Sessions))
                        : RefPtr<QtOutPort<QtKroLog>>());
    EXPECT_EQ(s.Listing(""), "sub");
    if (stores) {
      EXPECT_NE(failure.find("no link with that text stands at the path asked"), std::string::npos) << failure;
      EXPECT_EQ(s.Listing("/sub"), "rel -> " + s.dir + "/t");
    } else {
      EXPECT_EQ(s.Listing("/sub"), "rel -> ../t; second -> rel");
    }
  }
}

// OpenSSH's sftp-server behind a relay that keeps an absolute target as a
// relative text (as this system's own server does): a text that leads to
// the asked place from the link's folder counts, and the link stands as
// the server keeps it; one that leads elsewhere is refused, the link the
// server made is taken back (nothing of it stays, nor of the move aside),
// and the record that says so reaches a log kept at the default level.
TEST(StrellKroSftpLinkOrder, AnAbsoluteTargetKeptRelativeCountsWhereItLeadsAsAsked) {
  if (access(kOpenSsh, X_OK) != 0) KRO_PEER_MISSING("no sftp-server");
  Served s("kept-relative");
  std::filesystem::create_directories(s.dir + "/sub/deep");
  RefPtr<RelayConnector> conn(new RelayConnector({kPython, kRelay, "--symlink-text", "/same=../same",
                                                  "--symlink-text", "/deeper=../../deeper", "--symlink-text",
                                                  "/other=other", "--", kOpenSsh}));
  std::string failure;
  RunWith(
      RefPtr<StrellKroSftp::Connector>(conn), MountTree({}, U(s.dir).c_str()),
      [&](WinDriver& d) {
        EXPECT_EQ(MakeLink(d, u"/sub/same", u"/same"), 0u);
        EXPECT_EQ(MakeLink(d, u"/sub/deep/deeper", u"/deeper"), 0u);
        EXPECT_NE(MakeLink(d, u"/sub/other", u"/other"), 0u);
        failure = d.LastLog(34200);
        d.End();
      },
      nullptr, RefPtr<QtOutPort<QtKroLog>>(new KroLogPort(SubsysLogLevel::Sessions)));
  EXPECT_NE(failure.find("no link with that text stands at the path asked: the link there, with another text, was "
                         "taken back"),
            std::string::npos)
      << failure;
  EXPECT_EQ(s.Listing(""), "sub");
  EXPECT_EQ(s.Listing("/sub"), "deep; same -> ../same");
  EXPECT_EQ(s.Listing("/sub/deep"), "deeper -> ../../deeper");
}
