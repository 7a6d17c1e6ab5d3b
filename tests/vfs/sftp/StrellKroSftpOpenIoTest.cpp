// Opening, closing, reading and writing remote files against a scripted
// server: what each open disposition reports, text mode and block flags on
// the wire, the close of a changed file that waits for its CLOSE, writes
// cut into pieces, long reads through the pipeline, and the clean-up at the
// provider's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string_view>

#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroWrite.h"
#include "sftp/messages/QtSftpFSetStat.h"
#include "sftp/messages/QtSftpLStat.h"
#include "sftp/messages/QtSftpReadLink.h"
#include "tests/vfs/sftp/SftpProviderFixture.h"
#include "vfs/KroLogPort.h"

using namespace sftpprov;
using wintest::WinDriver;
using SshClient::Sftp::Op;

namespace {

RefPtr<QtBytes> Bytes(const std::string& s) { return sftptest::BytesOf(s); }

// A scripted server with one file of the given size at "/data/f", and
// hooks for the tests.
struct Server {
  std::string file;
  bool fileExists = true;
  uint32_t openStatus = 0;      // a status for every OPEN instead of a handle
  uint32_t refuseNew = 0;       // every OPEN of a new file fails with this status (0: none)
  // Another writer makes the file just before an OPEN of a new file, or
  // removes it just before an OPEN of an existing one.
  bool appearOnNew = false;
  bool vanishOnExisting = false;
  uint32_t closeStatus = 0;     // the status of every CLOSE
  uint64_t failWriteAt = ~0ull; // a WRITE at this offset fails
  // A REALPATH sent after the first OPEN fails (a link chain longer than
  // the server follows, swapped in just before the OPEN).
  bool realPathFailsAfterOpen = false;
  // REALPATH composes paths without following links (a folder that is not
  // there, and back, answers); the file is a link where linked, which
  // the LSTAT shows unless it follows links as well.
  bool composes = false;
  bool linked = false;
  bool lstatFollows = false;
  // The status of that REALPATH where it does not compose.
  uint32_t climbStatus = 2;
  // What REALPATH answers for "/data/f" (empty: the path as written).
  std::u16string resolvedTo;
  // "/bin" is a link where set, and REALPATH answers it with this.
  std::u16string binResolvedTo;
  // READLINK's text of the link /data/f (where linked), and of /bin.
  std::u16string linkText;
  std::u16string binText = u"usr/bin";
  // The LSTAT of /usr, a name of /bin's answer: refused with this status
  // (0: found, a folder), or found a link.
  uint32_t usrStatus = 0;
  bool usrIsLink = false;
  int knownLinkLooks = 0;  // READLINKs and REALPATHs of the links most servers have
  std::vector<uint32_t> openFlags;
  std::vector<std::string> ops;  // "open", "stat", "write@<offset>+<n>", "close", "remove", ...
  // The ops are recorded on the server's thread; a request the provider
  // answers before the server is done with it (the close of a file only
  // read) is waited for by what it records.
  std::mutex opsLock;
  std::condition_variable opsChanged;
  void Record(std::string op) {
    std::lock_guard<std::mutex> g(opsLock);
    ops.push_back(std::move(op));
    opsChanged.notify_all();
  }
  std::vector<std::string> Ops() {
    std::lock_guard<std::mutex> g(opsLock);
    return ops;
  }
  void ClearOps() {
    std::lock_guard<std::mutex> g(opsLock);
    ops.clear();
  }
  // Waits until an op is recorded (a backstop ends the wait of a test
  // that would otherwise hang).
  bool AwaitOp(const std::string& op) {
    std::unique_lock<std::mutex> g(opsLock);
    return opsChanged.wait_for(g, std::chrono::minutes(2),
                               [&] { return std::find(ops.begin(), ops.end(), op) != ops.end(); });
  }

  // Flights: once given a session's server and the sizes of the flights
  // to come, the server holds what it takes until a flight's count is in
  // hand and answers it whole; what each flight held is kept by kind
  // ("realpath lstat | open realpath | ..."). A provider that waited for
  // a reply inside a flight would never have it: its request fails by the
  // request timeout, and the flights kept show where it stopped.
  sftptest::ScriptedSftpClient* flightServer = nullptr;
  std::vector<size_t> flightSizes;
  size_t inFlight = 0;
  std::string flights;
  void StartFlights(sftptest::ScriptedSftpClient& s, std::vector<size_t> sizes) {
    flightServer = &s;
    flightSizes = std::move(sizes);
    inFlight = 0;
    flights.clear();
    s.HoldUntil(flightSizes.empty() ? 0 : flightSizes.front());
  }
  void NoteFlight(const Op& op) {
    if (!flightServer || flightSizes.empty()) return;
    static const std::map<uint32_t, const char*> kKinds = {
        {3, "open"}, {4, "close"}, {5, "read"}, {6, "write"}, {7, "lstat"}, {8, "fstat"},
        {9, "setstat"}, {10, "fsetstat"}, {16, "realpath"}, {17, "stat"}, {19, "readlink"}};
    const auto kind = kKinds.find(op.GetRequestType());
    flights += (inFlight ? " " : "") + std::string(kind == kKinds.end() ? "other" : kind->second);
    if (++inFlight < flightSizes.front()) return;
    // The flight is whole: the next one is held until its count is in.
    flightSizes.erase(flightSizes.begin());
    inFlight = 0;
    if (!flightSizes.empty()) flights += " | ";
    flightServer->HoldUntil(flightSizes.empty() ? 0 : flightSizes.front());
  }

  sftptest::ScriptedSftpClient::Answer Answer() {
    return [this](Op& op, uint32_t& type, RefPtr<QuantumS>& reply) {
      NoteFlight(op);
      QuantumS* q = op.GetRequest().Get();
      auto status = [&](uint32_t code) {
        type = 101;
        reply = RefPtr<QuantumS>(sftptest::StatusOf(code, code ? u"refused" : u"").Get());
      };
      if (auto* rp = dynamic_cast<QtSftpRealPath*>(q)) {
        // (Asked only of a connector that sends REALPATH here.) Every
        // path resolves to itself: the mount's root has an outside. A
        // folder that is not there, and back, fails, as on a server that
        // follows links.
        const SeqPtr<WCHAR> p = rp->m_originalPath->AsSeq();
        if (!composes && p.size() >= 3 && p[p.size() - 1] == u'.' && p[p.size() - 2] == u'.' && p[p.size() - 3] == u'/')
          return status(climbStatus);
        if (realPathFailsAfterOpen) {
          const std::vector<std::string> seen = Ops();
          if (std::find(seen.begin(), seen.end(), "open") != seen.end()) return status(2);
        }
        RefPtr<QtStr> answer = rp->m_originalPath;
        if (!resolvedTo.empty() && std::u16string(p.data(), p.size()) == u"/data/f")
          answer = RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(resolvedTo.c_str())));
        knownLinkLooks += IsKnownLinkLook(q);
        if (!binResolvedTo.empty() && std::u16string(p.data(), p.size()) == u"/bin")
          answer = RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(binResolvedTo.c_str())));
        RefPtr<QtVectS<QtSftpName>> names(new QtVectS<QtSftpName>);
        names->Add(RefPtrConst<QtSftpName>(new QtSftpName(answer, RefPtr<QtSftpAttrs>(new QtSftpAttrs))));
        type = 104;
        reply = RefPtr<QuantumS>(new QtSftpNames(names, false));
      } else if (auto* rl = dynamic_cast<QtSftpReadLink*>(q)) {
        const SeqPtr<WCHAR> p = rl->m_path->AsSeq();
        const bool look = IsKnownLinkLook(q);
        knownLinkLooks += look;
        const std::u16string path(p.data(), p.size());
        const std::u16string text = path == u"/bin" && !binResolvedTo.empty() ? binText
                                    : path == u"/data/f" && linked           ? linkText
                                                                             : std::u16string();
        if (!look) Record("linktext");
        if (text.empty()) return status(2);
        RefPtr<QtVectS<QtSftpName>> names(new QtVectS<QtSftpName>);
        names->Add(RefPtrConst<QtSftpName>(new QtSftpName(RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(text.c_str()))),
                                                          RefPtr<QtSftpAttrs>(new QtSftpAttrs))));
        type = 104;
        reply = RefPtr<QuantumS>(new QtSftpNames(names, false));
      } else if (auto* o = dynamic_cast<QtSftpOpen*>(q)) {
        Record("open");
        openFlags.push_back(o->m_flags);
        if (openStatus) return status(openStatus);
        const uint32_t disposition = o->m_flags & 7;
        if (disposition == 0 && appearOnNew) fileExists = true;
        if (disposition == 2 && vanishOnExisting) fileExists = false;
        appearOnNew = vanishOnExisting = false;
        if (disposition == 0 && refuseNew) return status(refuseNew);
        if (disposition == 0 && fileExists) return status(11);  // create new: FileAlreadyExists
        if ((disposition == 2 || disposition == 4) && !fileExists) return status(2);
        if (fileExists && (disposition == 1 || disposition == 4)) file.clear();
        fileExists = true;
        type = 102;
        reply = RefPtr<QuantumS>(new QtSftpHandle(Bytes("h")));
      } else if (dynamic_cast<QtSftpStat*>(q) || dynamic_cast<QtSftpLStat*>(q)) {
        const bool look = IsKnownLinkLook(q);
        // The look at /bin's answer, in the flight of the first check.
        const QtSftpLStat* l = dynamic_cast<QtSftpLStat*>(q);
        const bool usr = l && l->m_path->AsSeq().size() >= 4 && std::u16string_view(l->m_path->AsSeq().data(), 4) == u"/usr";
        if (!look) Record(!l ? "stat" : usr ? "look" : "lstat");
        knownLinkLooks += look;
        const bool usrItself = usr && l->m_path->AsSeq().size() == 4;
        if (usrItself && usrStatus) return status(usrStatus);
        const bool bin = look && !binResolvedTo.empty() &&
                         dynamic_cast<QtSftpLStat*>(q)->m_path->AsSeq().size() == 4;  // "/bin"
        if (look && !bin) return status(2);
        // /usr and /usr/bin stand whether the file does or not.
        if (!fileExists && !usr) return status(2);
        RefPtr<QtSftpAttrs> a(new QtSftpAttrs);
        a->m_validAttrFlags = 1;
        a->m_size = file.size();
        // The link stands at /data/f alone.
        const bool linkItself = linked && !lstatFollows && l && std::u16string_view(l->m_path->AsSeq().data(), l->m_path->AsSeq().size()) == u"/data/f";
        a->m_type = bin || linkItself || (usrItself && usrIsLink) ? kSftpTypeSymlink : kSftpTypeRegular;
        type = 105;
        reply = RefPtr<QuantumS>(a.Get());
      } else if (dynamic_cast<QtSftpFStat*>(q)) {
        Record("fstat");
        RefPtr<QtSftpAttrs> a(new QtSftpAttrs);
        a->m_validAttrFlags = 1;
        a->m_size = file.size();
        type = 105;
        reply = RefPtr<QuantumS>(a.Get());
      } else if (auto* f = dynamic_cast<QtSftpFSetStat*>(q)) {
        Record("fsetstat");
        if (f->m_attrs && f->m_attrs->Has(1)) file.resize(f->m_attrs->m_size);
        status(0);
      } else if (auto* w = dynamic_cast<QtSftpWrite*>(q)) {
        const std::string d = sftptest::StringOf(w->m_data.Get());
        Record("write@" + std::to_string(w->m_offset) + "+" + std::to_string(d.size()));
        if (w->m_offset == failWriteAt) return status(4);
        if (file.size() < w->m_offset + d.size()) file.resize(w->m_offset + d.size());
        file.replace(w->m_offset, d.size(), d);
        status(0);
      } else if (auto* r = dynamic_cast<QtSftpRead*>(q)) {
        Record("read@" + std::to_string(r->m_offset) + "+" + std::to_string(r->m_length));
        if (r->m_offset >= file.size()) return status(1);
        const uint64_t n = std::min<uint64_t>(r->m_length, file.size() - r->m_offset);
        type = 103;
        reply = RefPtr<QuantumS>(new QtSftpData(Bytes(file.substr(r->m_offset, n)), false));
      } else if (dynamic_cast<QtSftpClose*>(q)) {
        Record("close");
        status(closeStatus);
      } else if (dynamic_cast<QtSftpRemove*>(q)) {
        Record("remove");
        status(fileExists ? 0 : 10);
        fileExists = false;
      } else {
        status(8);
      }
    };
  }
};

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

RefPtr<ScriptedConnector> ConnectorFor(Server& server, uint32_t version = 6) {
  RefPtr<ScriptedConnector> conn(new ScriptedConnector);
  conn->version = version;
  conn->answer = server.Answer();
  return conn;
}

// The same, with REALPATH answered by the server (the root path has an
// outside, so every path is checked). Its answers never show a link
// resolved: each check sends the LSTAT of /data/f along ("lstat" among
// the ops, which is also the LSTAT of a name an open may make).
RefPtr<ScriptedConnector> ConfinedConnectorFor(Server& server) {
  RefPtr<ScriptedConnector> conn = ConnectorFor(server);
  conn->realPathByAnswer = true;
  return conn;
}

}  // namespace

std::string Dispositions(const std::vector<uint32_t>& flags) {
  std::string s;
  for (uint32_t f : flags) s += std::to_string(f & 7);
  return s;
}

TEST(StrellKroSftpOpen, DispositionsReportCreationAndStartSize) {
  // Under a root path, an open that may create or truncate never goes out
  // so: a name the LSTAT finds missing is opened as a new file, an
  // existing file as such and truncated through its handle. A mount of
  // "/" has nothing outside: the STAT and the OPEN go as asked.
  const struct {
    const char16_t* root;
    uint32_t disposition;
    bool exists;
    bool created;
    const char* stats;  // of the transfer-end record
    const char* ops;
    const char* sent;  // the dispositions of the OPENs
    const char* read;  // the first 3 bytes ("#1": end of file)
  } cases[] = {
      {u"/data", 3, false, true, "createdNewFile?1; resizedFile?0; startSize#0", "lstat open lstat", "0", "xxx"},
      {u"/data", 3, true, false, "createdNewFile?0; resizedFile?0; startSize#1000", "lstat lstat stat open lstat", "2",
       "xxx"},
      {u"/data", 1, false, true, "createdNewFile?1; resizedFile?0; startSize#0", "lstat open lstat", "0", "xxx"},
      {u"/data", 1, true, false, "createdNewFile?0; resizedFile?1; startSize#0", "lstat lstat open lstat fsetstat fstat",
       "2", "#1"},
      {u"/data", 2, true, false, "createdNewFile?0; resizedFile?0; startSize#1000", "lstat lstat stat open lstat", "2",
       "xxx"},
      {u"/data", 4, true, false, "createdNewFile?0; resizedFile?1; startSize#0", "lstat lstat open lstat fsetstat fstat",
       "2", "#1"},
      {u"/data", 0, false, true, "createdNewFile?1; resizedFile?0; startSize#0", "lstat open lstat", "0", "xxx"},
      {u"/", 3, false, true, "createdNewFile?1; resizedFile?0; startSize#0", "stat open", "3", "xxx"},
      {u"/", 1, true, false, "createdNewFile?0; resizedFile?1; startSize#0", "stat open", "1", "#1"},
      {u"/", 4, true, false, "createdNewFile?0; resizedFile?1; startSize#0", "open", "4", "#1"},
  };
  for (const auto& c : cases) {
    Server server;
    server.file = std::string(1000, 'x');
    server.fileExists = c.exists;
    const std::string what = std::to_string(c.disposition) + (c.exists ? " existing" : " new") +
                             (c.root[1] ? " under a root path" : " on /");
    RunSftp(ConfinedConnectorFor(server), MountTree({}, c.root), [&](WinDriver& d) {
      RefPtr<QtBytes> h = d.Open(u"/f", c.disposition, 3);
      ASSERT_TRUE(h) << what;
      EXPECT_EQ(d.lastCreated, c.created) << what;
      EXPECT_EQ(Join(server.ops), std::string(c.ops)) << what;
      EXPECT_EQ(Dispositions(server.openFlags), std::string(c.sent)) << what;
      EXPECT_EQ(d.Read(h, 0, 3), c.read) << what;
      EXPECT_EQ(d.Close(h), 0u);
      // The records of a close of a file only read may follow its answer.
      d.End();
      EXPECT_NE(d.LastLog(90000).find(c.stats), std::string::npos) << what << ": " << d.LastLog(90000);
    });
  }
}

TEST(StrellKroSftpOpen, EachOpenThatMayCreateDecidesByItsOwnLookup) {
  // A series of create-or-truncate opens on one session: what an earlier
  // one found never decides a later one. Another writer may make the name
  // between the LSTAT and the OPEN of a new file (the file is then opened
  // as an existing one and truncated through its handle, its size read
  // back), or remove it
  // before the OPEN of an existing one (then made as a new file). No OPEN
  // truncates or creates other than exclusively.
  Server server;
  server.file = std::string(10, 'x');
  const struct {
    bool exists;
    bool appear;
    bool vanish;
    bool created;
    const char* ops;
    const char* sent;
  } steps[] = {
      {true, false, false, false, "lstat lstat open lstat fsetstat fstat", "2"},
      {false, false, false, true, "lstat open lstat", "0"},
      {true, false, false, false, "lstat lstat open lstat fsetstat fstat", "2"},
      {false, true, false, false, "lstat open lstat lstat lstat open lstat fsetstat fstat", "02"},
      {true, false, true, true, "lstat lstat open lstat lstat open lstat", "20"},
      {false, false, false, true, "lstat open lstat", "0"},
  };
  RunSftp(ConfinedConnectorFor(server), MountTree(), [&](WinDriver& d) {
    for (const auto& step : steps) {
      server.ops.clear();
      server.openFlags.clear();
      server.file = std::string(10, 'x');
      server.fileExists = step.exists;
      server.appearOnNew = step.appear;
      server.vanishOnExisting = step.vanish;
      RefPtr<QtBytes> h = d.Open(u"/f", 1, 3);
      ASSERT_TRUE(h) << step.ops;
      EXPECT_EQ(d.lastCreated, step.created) << step.ops;
      EXPECT_EQ(Join(server.ops), std::string(step.ops));
      EXPECT_EQ(Dispositions(server.openFlags), std::string(step.sent)) << step.ops;
      EXPECT_EQ(d.Close(h), 0u);
    }
    d.End();
  });
  // A server that makes no file exclusively ("unsupported"), and finds
  // none as an existing one: each such open ends with an open that may
  // create but does not truncate, and truncates through the handle (the
  // STAT ahead of it cannot tell whether another writer made the file in
  // between).
  Server refusing;
  refusing.refuseNew = 8;
  RunSftp(ConfinedConnectorFor(refusing), MountTree(), [&](WinDriver& d) {
    for (int i = 0; i < 2; ++i) {
      refusing.ops.clear();
      refusing.openFlags.clear();
      refusing.fileExists = false;
      RefPtr<QtBytes> h = d.Open(u"/f", 1, 3);
      ASSERT_TRUE(h);
      EXPECT_TRUE(d.lastCreated);
      EXPECT_EQ(Join(refusing.ops), "lstat open lstat lstat lstat open lstat lstat lstat stat open lstat fsetstat fstat");
      EXPECT_EQ(Dispositions(refusing.openFlags), "023");
      EXPECT_EQ(d.Close(h), 0u);
    }
    d.End();
  });
  // One whose exclusive create finds the name there (a plain failure, as
  // version 3 tells "already exists") while the LSTAT right behind finds
  // it missing: a link to nothing seen through an LSTAT that follows
  // links. It is refused there; no open that may create (and would follow
  // the link to make its end) is sent.
  Server dangling;
  dangling.refuseNew = 4;
  dangling.fileExists = false;
  RunSftp(ConfinedConnectorFor(dangling), MountTree(), [&](WinDriver& d) {
    uint32_t status = 0;
    EXPECT_FALSE(d.Open(u"/f", 1, 3, &status));
    EXPECT_EQ(status, 3u);
    EXPECT_EQ(Dispositions(dangling.openFlags), "0");
    d.End();
    EXPECT_NE(d.LastLog(20200).find("a link to nothing"), std::string::npos) << d.LastLog(20200);
  });
}

TEST(StrellKroSftpOpen, ACheckBehindTheOpenThatDoesNotResolveRefusesIt) {
  // The name's check right behind the OPEN fails (as a REALPATH does on a
  // link chain longer than the server follows, while the OPEN follows it):
  // the handle is closed before anything is read, written or truncated,
  // and what the OPEN made is logged as made where no check saw inside.
  const struct {
    uint32_t disposition;
    uint32_t access;
    bool exists;
  } cases[] = {{2, 1, true}, {2, 3, true}, {1, 3, true}, {4, 3, true}, {3, 3, false}, {0, 3, false}};
  for (const auto& c : cases) {
    Server server;
    server.file = "inside";
    server.fileExists = c.exists;
    server.realPathFailsAfterOpen = true;
    const std::string what = std::to_string(c.disposition) + (c.exists ? " existing" : " new");
    RunSftp(ConfinedConnectorFor(server), MountTree({}, u"/data"), [&](WinDriver& d) {
      uint32_t st = 0;
      EXPECT_FALSE(d.Open(u"/f", c.disposition, c.access, &st)) << what;
      EXPECT_NE(st, 0u) << what;
      if (!c.exists) {
        EXPECT_NE(d.LastLog(20215).find("FileMadeOutside"), std::string::npos) << what;
      }
      d.End();
    });
    // The handle's CLOSE goes out without waiting (right behind the check
    // sent behind the OPEN): seen once the session ended.
    const std::string ops = Join(server.ops);
    EXPECT_NE(ops.find("open lstat close"), std::string::npos) << what << ": " << ops;
    EXPECT_EQ(ops.find("fsetstat"), std::string::npos) << what << ": " << ops;
    EXPECT_EQ(ops.find("write"), std::string::npos) << what << ": " << ops;
    EXPECT_EQ(ops.find("read"), std::string::npos) << what << ": " << ops;
    EXPECT_EQ(server.file, "inside") << what;
  }
}

// A file left where no check saw inside reaches a log that keeps only
// what the default level keeps (sessions and the changes they make), as
// the refusal does: also where an internal request made it (a copy's or a
// move's temporary file, made beside the target through the mount), whose
// other records count as every operation's.
TEST(StrellKroSftpOpen, AFileMadeOutsideIsLoggedAtTheDefaultLevel) {
  for (const bool internal : {false, true}) {
    Server server;
    server.file = "inside";
    server.fileExists = false;
    server.realPathFailsAfterOpen = true;
    bool logged = false;
    RunWith(RefPtr<StrellKroSftp::Connector>(ConfinedConnectorFor(server)), MountTree({}, u"/data"),
            [&](WinDriver& d) {
              const RefPtr<QtKroResponse> r = d.Call({d.Request(
                  KroRequestType::Open, new QtKroOpen(Str(u"/f"), 3, 3, RefPtr<QtKroAttrs>(new QtKroAttrs)),
                  internal)})[0];
              EXPECT_FALSE(r && r->m_content.DynCast<QtKroHandle>()) << internal;
              d.End();
              for (const RefPtr<QtKroLog>& l : d.logs)
                logged = logged || vfstest::RenderEncoded(l->m_data->GetData(), true).find("FileMadeOutside") !=
                                       std::string::npos;
              EXPECT_TRUE(logged) << internal << ": " << d.LogCodes();
            },
            nullptr, RefPtr<QtOutPort<QtKroLog>>(new KroLogPort(SubsysLogLevel::Sessions)));
    EXPECT_TRUE(logged) << internal;
  }
}

TEST(StrellKroSftpOpen, ALinkCountsOnlyWhereTheServerIsProvenToResolveIt) {
  // Each check sends the LSTAT of every name below the root path with its
  // REALPATH. /data/f is a link, the first met below the root: it faces
  // the proof of the server's ways (its READLINK text, composed onto its
  // folder, is the REALPATH answer for it). Where the answer still passes
  // through it (a server that composes, or that checks the path is there
  // and answers it as written), or where its text does not lead where the
  // answer says (a server that answers some other path), the read's OPEN,
  // sent along with its check, is closed unread and the refusal logged;
  // where the proof holds, the answer decides, and the session's later
  // checks are the REALPATH alone. A plain file is served. A server whose
  // LSTAT follows links as well shows no link: the link is followed.
  const struct {
    const char* kind;
    bool composes;
    bool linked;
    bool lstatFollows;
    const char16_t* resolvedTo;
    const char16_t* linkText;
    bool served;
    bool learns;
  } cases[] = {
      {"composes, a link", true, true, false, u"", u"g", false, false},
      {"composes, a file", true, false, false, u"", u"", true, false},
      {"answers as written where the path is there, a link", false, true, false, u"", u"g", false, false},
      {"answers as written where the path is there, a file", false, false, false, u"", u"", true, false},
      {"resolves, a link inside", false, true, false, u"/data/g", u"g", true, true},
      {"resolves, a link inside, absolute text", false, true, false, u"/data/g", u"/data/./g", true, true},
      {"resolves, a link out", false, true, false, u"/elsewhere/g", u"../elsewhere/g", false, true},
      {"answers other than its text", false, true, false, u"/data/g", u"h", false, false},
      {"answers in other letters", false, true, false, u"/data/G", u"g", false, false},
      {"answers as written, its LSTAT follows links", false, true, true, u"", u"g", true, false},
  };
  for (const auto& c : cases) {
    Server server;
    server.file = "inside";
    server.composes = c.composes;
    server.linked = c.linked;
    server.lstatFollows = c.lstatFollows;
    server.resolvedTo = c.resolvedTo;
    server.linkText = c.linkText;
    RunSftp(ConfinedConnectorFor(server), MountTree({}, u"/data"), [&](WinDriver& d) {
      for (int round = 0; round < 2; ++round) {
        server.ClearOps();
        uint32_t st = 0;
        RefPtr<QtBytes> h = d.Open(u"/f", 2, 1, &st);
        if (!c.served) {
          EXPECT_FALSE(h) << c.kind;
          EXPECT_EQ(st, 3u) << c.kind;
          EXPECT_NE(d.LastLog(20200), "<none>") << c.kind;
        } else {
          ASSERT_TRUE(h) << c.kind << ": " << st;
          EXPECT_EQ(d.Read(h, 0, 6), "inside") << c.kind;
          EXPECT_EQ(d.Close(h), 0u);
        }
        // The round's file is closed on the server (its CLOSE may follow the
        // answer): nothing of this round reaches the next one's ops.
        ASSERT_TRUE(server.AwaitOp("close")) << c.kind << ": " << Join(server.Ops());
        const std::string ops = Join(server.Ops());
        EXPECT_EQ(ops.find("read") == std::string::npos, !c.served) << c.kind << ": " << ops;
        if (!c.served) {
          EXPECT_NE(ops.find("open"), std::string::npos) << c.kind << ": " << ops;
        }
        if (round == 1) {
          EXPECT_EQ(ops.find("lstat") == std::string::npos, c.learns) << c.kind << ": " << ops;
        }
      }
      d.End();
    });
  }
}

TEST(StrellKroSftpOpen, ALinkThatMostServersHaveShowsTheServerResolvesBeforeAnyClientPath) {
  // Beside the root path's REALPATH a session looks at /proc/self, /bin
  // and /lib. Where /bin is a link whose REALPATH answer no longer passes
  // through it to where its READLINK text leads, the session's first
  // check is already the REALPATH alone; where the answer is /bin as
  // written, elsewhere than its text says, or no such link stands, every
  // name below the root path is looked at.
  const struct {
    const char* kind;
    const char16_t* binResolvedTo;
    const char16_t* binText;
    bool names;
  } cases[] = {
      {"/bin resolved to /usr/bin", u"/usr/bin", u"usr/bin", false},
      {"/bin resolved, an absolute text", u"/usr/bin", u"/usr//bin", false},
      {"/bin answered as written", u"/bin", u"usr/bin", true},
      {"/bin answered in other letters", u"/BIN", u"usr/bin", true},
      {"/bin answered elsewhere than its text", u"/usr/sbin", u"usr/bin", true},
      {"/bin answered in other letters than its text", u"/usr/BIN", u"usr/bin", true},
      {"no such link", u"", u"", true},
  };
  for (const auto& c : cases) {
    Server server;
    server.file = "inside";
    server.binResolvedTo = c.binResolvedTo;
    server.binText = c.binText;
    RunSftp(ConfinedConnectorFor(server), MountTree({}, u"/data"), [&](WinDriver& d) {
      RefPtr<QtBytes> h = d.Open(u"/f", 2, 1);
      ASSERT_TRUE(h) << c.kind;
      EXPECT_EQ(d.Read(h, 0, 6), "inside") << c.kind;
      EXPECT_EQ(d.Close(h), 0u);
      d.End();
    });
    const std::string ops = Join(server.ops);
    EXPECT_EQ(ops.find("lstat") != std::string::npos, c.names) << c.kind << ": " << ops;
    // A proof's answer is looked at (/usr, /usr/bin), in the flight of the
    // first check, ahead of its OPEN.
    EXPECT_EQ(ops.rfind("look look stat open", 0) == 0, !c.names) << c.kind << ": " << ops;
    // A READLINK and a REALPATH of each of the three, once.
    EXPECT_EQ(server.knownLinkLooks, 6) << c.kind;
  }
}

TEST(StrellKroSftpOpen, AProofWhoseLookDoesNotHoldSendsTheFirstCheckAgainInFull) {
  // /bin's answer /usr/bin composes from its text, and its names are
  // looked at in the flight of the first check, which goes in a proven
  // server's form (its REALPATH alone). Where the look holds, that check
  // counts; where it does not (the LSTAT of /usr refused, or /usr a
  // link), nothing on the check's way was looked at: the check goes again
  // with the LSTAT of every name below the root path, and the file, no
  // link, is served. The session stays unproven: its next open looks at
  // the names as well.
  const struct {
    const char* kind;
    uint32_t usrStatus;
    bool usrIsLink;
    bool holds;
  } cases[] = {
      {"the look finds /usr and /usr/bin", 0, false, true},
      {"the LSTAT of /usr is refused (permission denied)", 3, false, false},
      {"the LSTAT of /usr is refused (failure)", 4, false, false},
      {"/usr is a link", 0, true, false},
  };
  for (const auto& c : cases) {
    Server server;
    server.file = "inside";
    server.binResolvedTo = u"/usr/bin";
    server.usrStatus = c.usrStatus;
    server.usrIsLink = c.usrIsLink;
    RunSftp(ConfinedConnectorFor(server), MountTree({}, u"/data"), [&](WinDriver& d) {
      for (int round = 0; round < 2; ++round) {
        server.ClearOps();
        uint32_t st = 0;
        RefPtr<QtBytes> h = d.Open(u"/f", 2, 1, &st);
        ASSERT_TRUE(h) << c.kind << ", round " << round << ": " << st << " " << d.LogCodes();
        EXPECT_EQ(d.Read(h, 0, 6), "inside") << c.kind;
        EXPECT_EQ(d.Close(h), 0u);
        ASSERT_TRUE(server.AwaitOp("close")) << c.kind;
        const std::string ops = Join(server.Ops());
        // The look went once, in the first check's flight.
        EXPECT_EQ(ops.rfind("look look stat open", 0) == 0, round == 0) << c.kind << ": " << ops;
        EXPECT_EQ(ops.find("lstat") != std::string::npos, !c.holds) << c.kind << ", round " << round << ": " << ops;
      }
      d.End();
    });
  }
}

TEST(StrellKroSftpOpen, ANewFileTakesFourFlightsAndAFileReadTwo) {
  // On a server proven to resolve links (its /bin), a put of a new file
  // in a folder below the root path: the name's check (its REALPATH, its
  // folder's, its LSTAT) is one flight and is judged before the exclusive
  // create, which goes with its check behind; the write; the final size
  // and the close. A get: the check ahead, the STAT, the OPEN and the
  // check behind in one flight; the read. Each flight is held until it is
  // whole, so a provider that waited inside one would stop there.
  Server server;
  server.binResolvedTo = u"/usr/bin";
  server.fileExists = false;
  RefPtr<ScriptedConnector> conn = ConfinedConnectorFor(server);
  RunSftp(conn, MountTree(), [&](WinDriver& d) {
    // The session's start, and its look at the links most servers have.
    uint32_t status = 0;
    EXPECT_FALSE(d.Open(u"/d/f", 2, 1, &status));
    server.StartFlights(conn->Server(), {3, 2, 1, 2});
    RefPtr<QtBytes> h = d.Open(u"/d/f", 1, 3);
    ASSERT_TRUE(h) << "held after: " << server.flights << " ops: " << Join(server.ops);
    EXPECT_TRUE(d.lastCreated);
    EXPECT_EQ(d.Write(h, 0, "abc"), 0u);
    EXPECT_EQ(d.Close(h), 0u);
    EXPECT_EQ(server.flights, "realpath realpath lstat | open realpath | write | fstat close");
    server.StartFlights(conn->Server(), {4, 1});
    h = d.Open(u"/d/f", 2, 1);
    ASSERT_TRUE(h) << "held after: " << server.flights;
    EXPECT_EQ(server.flights, "realpath stat open realpath | ");
    EXPECT_EQ(d.Read(h, 0, 3), "abc");
    EXPECT_EQ(server.flights, "realpath stat open realpath | read");
    EXPECT_EQ(d.Close(h), 0u);
    d.End();
  });
}

TEST(StrellKroSftpOpen, TextModeAndBlockFlagsOnTheWire) {
  // Version 3: the provider converts text itself; the OPEN goes without
  // the text bit.
  Server v3;
  RunSftp(ConnectorFor(v3, 3), MountTree(), [&](WinDriver& d) {
    ASSERT_TRUE(d.Open(u"/f", 2 | 0x20, 1));
    d.End();
  });
  ASSERT_EQ(v3.openFlags.size(), 1u);
  EXPECT_EQ(v3.openFlags[0], 2u);
  // Version 6 opens text files in text mode.
  Server v6;
  RunSftp(ConnectorFor(v6, 6), MountTree(), [&](WinDriver& d) {
    ASSERT_TRUE(d.Open(u"/f", 2 | 0x20, 1));
    d.End();
  });
  ASSERT_EQ(v6.openFlags.size(), 1u);
  EXPECT_EQ(v6.openFlags[0], 0x22u);

  // A server that refuses block flags: the failure record says which were
  // sent and what to configure.
  Server refusing;
  refusing.openStatus = 8;
  RunSftp(ConnectorFor(refusing, 6), MountTree(), [&](WinDriver& d) {
    uint32_t status = 0;
    EXPECT_FALSE(d.Open(u"/f", 2 | 0xC0, 3, &status));
    EXPECT_EQ(status, 4u) << "OpUnsupported from the server is the provider's failure";
    const std::string record = d.LastLog(20200);
    EXPECT_NE(record.find("We sent the request with block flags Read, Write. If the other server"), std::string::npos)
        << record;
    d.End();
  });
}

TEST(StrellKroSftpClose, AChangedFileWaitsForItsCloseAndReportsItsFailure) {
  Server server;
  server.closeStatus = 4;
  RunSftp(ConnectorFor(server), MountTree(), [&](WinDriver& d) {
    RefPtr<QtBytes> reader = d.Open(u"/f", 2, 1);
    ASSERT_TRUE(reader);
    EXPECT_EQ(d.Close(reader), 0u) << "a file only read does not wait for its CLOSE";
    RefPtr<QtBytes> writer = d.Open(u"/f", 3, 3);
    ASSERT_TRUE(writer);
    EXPECT_EQ(d.Write(writer, 0, "abc"), 0u);
    EXPECT_EQ(d.Close(writer), 4u) << "the refused CLOSE of an upload reaches the client";
    EXPECT_NE(d.LastLog(21200), "<none>");
    EXPECT_EQ(d.Close(writer), 9u) << "the handle is gone all the same";
    d.End();
  });
}

TEST(StrellKroSftpIo, LongWritesGoInPiecesAndLongReadsThroughThePipeline) {
  Server server;
  StrellKroSftp* provider = nullptr;
  RunWith(RefPtr<StrellKroSftp::Connector>(ConnectorFor(server)), MountTree(), [&](WinDriver& d) {
    RefPtr<QtBytes> h = d.Open(u"/f", 3, 3);
    ASSERT_TRUE(h);
    const uint32_t io = provider->GetMaxIoSize();
    ASSERT_GT(io, 0u);
    server.ops.clear();
    const std::string data(io * 5 / 2, 'q');
    EXPECT_EQ(d.Write(h, 0, data), 0u);
    EXPECT_EQ(Join(server.ops), "write@0+" + std::to_string(io) + " write@" + std::to_string(io) + "+" +
                                    std::to_string(io) + " write@" + std::to_string(2 * io) + "+" +
                                    std::to_string(io / 2));
    // The second piece fails: the answer is the failure, with the first
    // piece counted as written.
    server.failWriteAt = 100 + io;
    EXPECT_EQ(d.Write(h, 100, data), 4u);
    EXPECT_NE(d.LastLog(23200).find("bytesWritten#" + std::to_string(io)), std::string::npos) << d.LastLog(23200);
    server.failWriteAt = ~0ull;
    // A read of one byte more than a READ takes goes through the pipeline
    // and comes back whole.
    bool eof = true;
    const std::string back = d.Read(h, 0, io + 1, &eof);
    EXPECT_EQ(back.size(), io + 1u);
    EXPECT_FALSE(eof);
    // A read longer than 5 MiB is cut to 5 MiB.
    server.file.assign(6 << 20, 'z');
    EXPECT_EQ(d.Read(h, 0, 8 << 20).size(), 5u << 20);
    EXPECT_EQ(d.Read(h, 6 << 20, 10), "#1");
    // The server's EOF status (not empty data) ends every download: a
    // read that reached the end, never a failed one.
    EXPECT_EQ(d.LastLog(22200), "<none>");
    EXPECT_NE(d.LastLog(22000).find("reachedEof?1"), std::string::npos) << d.LastLog(22000);
    EXPECT_NE(d.LastLog(22000).find("statusCode=Eof"), std::string::npos) << d.LastLog(22000);
    d.End();
  }, &provider);
}

// The STAT a client sends before it creates a file finds nothing: the
// answer is no such file, and its record says so without being a failure.
TEST(StrellKroSftpIo, AMissingFileIsNoFailedStatus) {
  Server server;
  server.fileExists = false;
  RunSftp(ConnectorFor(server), MountTree(), [&](WinDriver& d) {
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::Stat, new QtKroStat(Str(u"/new"), 1, true))), 2u);
    EXPECT_EQ(d.LastLog(24200), "<none>") << d.LogCodes();
    EXPECT_NE(d.LastLog(24612).find("statusCode=NoSuchFile"), std::string::npos) << d.LogCodes();
    d.End();
  });
}

TEST(StrellKroSftpShutdown, OpenUploadsAreClosedAndRemovedWhenAsked) {
  Server server;
  server.fileExists = false;
  RunSftp(ConnectorFor(server), MountTree({vfstest::Node(u"DeleteIncompleteUploads", u"Yes")}), [&](WinDriver& d) {
    RefPtr<QtBytes> up = d.Open(u"/up", 3, 3);
    ASSERT_TRUE(up);
    EXPECT_EQ(d.Write(up, 0, "partial"), 0u);
    RefPtr<QtBytes> down = d.Open(u"/f", 2, 1);
    ASSERT_TRUE(down);
    EXPECT_EQ(d.Read(down, 0, 3), "par");
    server.ops.clear();
    d.End();
    EXPECT_NE(d.LastLog(28000).find("how=DeleteIncompleteUpload"), std::string::npos) << d.LogCodes();
    EXPECT_NE(d.LastLog(21000).find("how=ByCleanup"), std::string::npos) << d.LogCodes();
  });
  const std::string ops = Join(server.ops);
  EXPECT_NE(ops.find("close"), std::string::npos) << ops;
  EXPECT_NE(ops.find("remove"), std::string::npos) << ops;
}
