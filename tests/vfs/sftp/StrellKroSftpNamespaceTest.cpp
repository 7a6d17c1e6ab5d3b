// The remote-SFTP provider's status, listing and name-space requests
// against a small scripted server: listings of 50 entries an answer with
// "." and ".." first, missing parents made top-down, renames that replace
// a target only when asked to, and where a lost connection is retried.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fsproto/QtKroFStatvfs.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroNames.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroReadLink.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroSetStat.h"
#include "fsproto/QtKroStat.h"
#include "sftp/messages/QtSftpLStat.h"
#include "sftp/messages/QtSftpLink.h"
#include "sftp/messages/QtSftpMkDir.h"
#include "sftp/messages/QtSftpOpenDir.h"
#include "sftp/messages/QtSftpRealPath.h"
#include "sftp/messages/QtSftpReadLink.h"
#include "sftp/messages/QtSftpRemove.h"
#include "sftp/messages/QtSftpRename.h"
#include "sftp/messages/QtSftpRmDir.h"
#include "sftp/messages/QtSftpStat.h"
#include "sftp/messages/QtSftpSymlink.h"
#include "tests/vfs/sftp/SftpProviderFixture.h"
#include "vfs/KroLogPort.h"

using namespace sftpprov;
using sftptest::StatusOf;
using wintest::WinDriver;

namespace {

std::string N8(const QtStr* s) { return s ? vfstest::N(s->AsSeq()) : std::string(); }

// A path's plain form as written: "//", "." and ".." walked, no link followed.
std::string Plain(const std::string& p) {
  std::vector<std::string> names;
  for (size_t at = 0; at < p.size();) {
    const size_t end = std::min(p.find('/', at), p.size());
    const std::string n = p.substr(at, end - at);
    if (n == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!n.empty() && n != ".") {
      names.push_back(n);
    }
    at = end + 1;
  }
  std::string out;
  for (const std::string& n : names) out += "/" + n;
  return out.empty() ? "/" : out;
}

RefPtr<QtStr> Q(const std::string& s) {
  const std::u16string w(s.begin(), s.end());
  return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(w.data(), w.size())));
}

RefPtr<QtSftpAttrs> AttrsOf(uint32_t type) {
  RefPtr<QtSftpAttrs> a(new QtSftpAttrs);
  a->m_validAttrFlags = 1;
  a->m_type = static_cast<decltype(a->m_type)>(type);
  a->m_size = 0;
  return a;
}

// A remote tree of directories and files; what was asked, in order.
struct FakeServer {
  std::mutex m;
  std::set<std::string> dirs{"/data"};
  std::set<std::string> files;
  std::map<std::string, std::string> links;
  std::vector<std::string> asked;
  // REALPATH follows a link of an absolute text (the whole path's) and
  // fails on a name that is not there, as realpath(3) does; LSTAT tells a
  // link as one. Else every path resolves to the top: nothing outside.
  bool resolves = false;
  // Relays and servers of other ways: an LSTAT that follows links (a link
  // to a folder shows as a folder); a REALPATH that answers a path that is
  // not there composed as written; one that answers every path below
  // asWrittenBelow as written, links and all.
  bool lstatFollows = false;
  bool composeMissing = false;
  std::string asWrittenBelow;
  // A REALPATH that resolves the first link of a path one step, and
  // answers the rest as written.
  bool oneStep = false;
  // Names of one READDIR reply of any directory (the server's own "."
  // and ".." among them), then Eof; failAfterNames: a failure instead.
  std::vector<std::string> listing;
  std::vector<std::u16string> wideListing;  // names as the client's decoder keeps them, after listing
  uint32_t failAfterNames = 0;
  int readDirs = 0;
  // Another writer at work: run (under the server's lock) as a RENAME
  // comes in, before it acts, and once it has acted; and as a SYMLINK
  // comes in (its link path).
  std::function<void(const std::string& from, const std::string& to)> beforeRename, afterRename;
  std::function<void(const std::string& link)> onSymlink;
  // REMOVE and RMDIR act on a link itself, as unlink(2) and rmdir(2) do
  // (else they are not served).
  bool removes = false;
  // A RENAME of a link looks at its target with a STAT and replaces one
  // that leads to nothing (as OpenSSH's sftp-server does).
  bool renameReplacesLinkToNothing = false;
  // SYMLINK keeps another text than the one asked: target -> text kept.
  std::map<std::string, std::string> keeps;

  sftptest::ScriptedSftpClient::Answer Answer() {
    return [this](SshClient::Sftp::Op& op, uint32_t& type, RefPtr<QuantumS>& reply) {
      std::lock_guard<std::mutex> g(m);
      const RefPtr<QuantumS>& q = op.GetRequest();
      auto status = [&](uint32_t code) {
        type = 101;
        reply = RefPtr<QuantumS>(StatusOf(code).Get());
      };
      auto attrsOf = [&](const std::string& p) {
        if (dirs.count(p) || files.count(p)) {
          type = 105;
          reply = RefPtr<QuantumS>(AttrsOf(dirs.count(p) ? 2 : 1).Get());
        } else {
          status(2);
        }
      };
      // A NAME reply of one name.
      auto nameReply = [&](const std::string& n) {
        RefPtr<QtVectS<QtSftpName>> names(new QtVectS<QtSftpName>);
        names->Add(RefPtrConst<QtSftpName>(new QtSftpName(Q(n), RefPtr<QtSftpAttrs>(new QtSftpAttrs))));
        type = 104;
        reply = RefPtr<QuantumS>(new QtSftpNames(names, false));
      };
      // Where a path leads: each name's link followed where it stands
      // (its text read from its folder), the last name's only where
      // followLast; plain: the names reached. False where a name on the
      // way is not there, or after too many links.
      auto walk = [&](const std::string& p, bool followLast, std::string& plain) {
        std::vector<std::string> rest, names;
        auto push = [&](const std::string& t) {
          std::vector<std::string> add;
          for (size_t at = 0; at < t.size();) {
            const size_t end = std::min(t.find('/', at), t.size());
            add.push_back(t.substr(at, end - at));
            at = end + 1;
          }
          rest.insert(rest.end(), add.rbegin(), add.rend());
        };
        auto joined = [&] {
          std::string out;
          for (const std::string& x : names) out += "/" + x;
          return out.empty() ? std::string("/") : out;
        };
        push(p);
        bool there = true;
        int hops = 0;
        while (!rest.empty()) {
          const std::string n = rest.back();
          rest.pop_back();
          if (n == "..") {
            if (!names.empty()) names.pop_back();
            continue;
          }
          if (n.empty() || n == ".") continue;
          names.push_back(n);
          const std::string sofar = joined();
          if (links.count(sofar) && (followLast || !rest.empty())) {
            if (++hops > 32) return false;
            const std::string text = links[sofar];
            names.pop_back();
            if (text.rfind("/", 0) == 0) names.clear();
            push(text);
            continue;
          }
          there = there && (dirs.count(sofar) || files.count(sofar) || links.count(sofar));
        }
        plain = joined();
        return there;
      };
      auto resolve = [&](const std::string& p, std::string& plain) { return walk(p, true, plain); };
      // One step: the first link met on the path replaced by its text read
      // from its folder, the rest as written (a relay that resolves one
      // link one step, and nothing more).
      auto oneStepOf = [&](const std::string& p) {
        std::string sofar;
        for (size_t at = 1; at <= p.size();) {
          const size_t end = std::min(p.find('/', at), p.size());
          sofar = p.substr(0, end);
          if (links.count(sofar)) {
            const std::string& text = links[sofar];
            const std::string folder = sofar.substr(0, sofar.rfind('/'));
            return Plain((text.rfind("/", 0) == 0 ? text : folder + "/" + text) + p.substr(end));
          }
          at = end + 1;
        }
        return Plain(p);
      };
      switch (op.GetRequestType()) {
        case 17: {
          // STAT follows a link (its absolute text).
          const std::string p = N8(q.DynCast<QtSftpStat>()->m_path.Get());
          asked.push_back("STAT " + p);
          std::string plain;
          resolve(p, plain);
          attrsOf(plain);
          break;
        }
        case 16: {
          // A server that resolves no path where it does not: the mount has
          // no links to keep inside its root path, and asks once.
          const std::string p = N8(q.DynCast<QtSftpRealPath>()->m_originalPath.Get());
          std::string plain;
          if (!resolves) {
            status(8);
            break;
          }
          if (!asWrittenBelow.empty() && (p + "/").rfind(asWrittenBelow + "/", 0) == 0) {
            nameReply(Plain(p));
            break;
          }
          if (oneStep) {
            if (resolve(p, plain)) nameReply(oneStepOf(p));
            else status(2);
            break;
          }
          if (!resolve(p, plain) && composeMissing) {
            nameReply(Plain(p));
            break;
          }
          if (!resolve(p, plain)) {
            status(2);
            break;
          }
          nameReply(plain);
          break;
        }
        case 21: {
          // A LINK that follows a final link, as some servers' do.
          const auto* l = q.DynCast<QtSftpLink>();
          const std::string made = N8(l->m_newLinkPath.Get());
          std::string existing;
          asked.push_back("LINK " + N8(l->m_existingPath.Get()) + " " + made);
          if (!resolve(N8(l->m_existingPath.Get()), existing) || !files.count(existing)) {
            status(2);
          } else {
            files.insert(made);
            status(0);
          }
          break;
        }
        case 20: {
          // Version 6's LINK (the fixture's server speaks it): link, target.
          const auto* l = q.DynCast<QtSftpSymlink>();
          const std::string link = N8(l->m_newLinkPath.Get()), target = N8(l->m_existingPath.Get());
          asked.push_back("SYMLINK " + link + " -> " + target);
          if (onSymlink) onSymlink(link);
          links[link] = keeps.count(target) ? keeps[target] : target;
          status(0);
          break;
        }
        case 7: {
          const std::string p = N8(q.DynCast<QtSftpLStat>()->m_path.Get());
          if (!IsKnownLinkLook(q.Get())) asked.push_back("LSTAT " + p);
          std::string plain;
          if (lstatFollows) {
            resolve(p, plain);
            attrsOf(plain);
          } else if (!resolves) {
            attrsOf(p);
          } else if (!walk(p, false, plain)) {
            status(2);
          } else if (links.count(plain)) {
            type = 105;
            reply = RefPtr<QuantumS>(AttrsOf(3).Get());
          } else {
            attrsOf(plain);
          }
          break;
        }
        case 14: {
          const std::string p = N8(q.DynCast<QtSftpMkDir>()->m_path.Get());
          asked.push_back("MKDIR " + p);
          const std::string parent = p.substr(0, p.rfind('/'));
          if (dirs.count(p) || files.count(p)) {
            status(11);
          } else if (!dirs.count(parent.empty() ? "/" : parent)) {
            status(2);
          } else {
            dirs.insert(p);
            status(0);
          }
          break;
        }
        case 11:
          asked.push_back("OPENDIR " + N8(q.DynCast<QtSftpOpenDir>()->m_path.Get()));
          type = 102;
          reply = RefPtr<QuantumS>(new QtSftpHandle(sftptest::BytesOf("d")));
          break;
        case 12: {
          asked.push_back("READDIR");
          if (readDirs++ == 0 && (!listing.empty() || !wideListing.empty())) {
            RefPtr<QtVectS<QtSftpName>> names(new QtVectS<QtSftpName>);
            for (const std::string& n : listing)
              names->Add(RefPtrConst<QtSftpName>(new QtSftpName(
                  Q(n), AttrsOf(links.count("/data/" + n) ? 3 : 1))));
            for (const std::u16string& n : wideListing)
              names->Add(RefPtrConst<QtSftpName>(
                  new QtSftpName(RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(n.data(), n.size()))), AttrsOf(1))));
            type = 104;
            reply = RefPtr<QuantumS>(new QtSftpNames(names, false));
          } else {
            status(failAfterNames ? failAfterNames : 1);
          }
          break;
        }
        case 18: {
          const auto* r = q.DynCast<QtSftpRename>();
          const std::string from = N8(r->m_oldPath.Get()), to = N8(r->m_newPath.Get());
          asked.push_back("RENAME " + from + " " + to + " " + std::to_string(r->m_flags));
          if (beforeRename) beforeRename(from, to);
          // Without the overwrite flag an existing target stays. A link
          // moves with its text.
          std::string ignored;
          const bool replaced = renameReplacesLinkToNothing && links.count(from) && links.count(to) &&
                                !resolve(to, ignored);
          if ((files.count(to) || links.count(to)) && !(r->m_flags & 1) && !replaced) {
            status(4);
          } else if (links.count(from)) {
            files.erase(to);
            links[to] = links[from];
            links.erase(from);
            status(0);
          } else {
            links.erase(to);
            files.erase(from);
            files.insert(to);
            status(0);
          }
          if (afterRename) afterRename(from, to);
          break;
        }
        case 19: {
          const std::string p = N8(q.DynCast<QtSftpReadLink>()->m_path.Get());
          if (!IsKnownLinkLook(q.Get())) asked.push_back("READLINK " + p);
          // A name that is no link fails, as readlink(2) does.
          if (links.count(p)) nameReply(links[p]);
          else status(dirs.count(p) || files.count(p) ? 4 : 2);
          break;
        }
        case 200: {
          const auto* e = q.DynCast<QtSftpExtended>();
          const std::string name = N8(e->m_request.Get());
          asked.push_back("EXTENDED " + name);
          if (name == "posix-rename@openssh.com") {
            // Two SSH strings: the old and the new path; the target goes.
            const std::string body = sftptest::StringOf(e->m_data.Get());
            auto take = [&](size_t& at) {
              const size_t n = (uint8_t(body[at]) << 24) | (uint8_t(body[at + 1]) << 16) |
                               (uint8_t(body[at + 2]) << 8) | uint8_t(body[at + 3]);
              at += 4 + n;
              return body.substr(at - n, n);
            };
            size_t at = 0;
            const std::string from = take(at), to = take(at);
            files.erase(from);
            files.insert(to);
            status(0);
          } else {
            status(8);
          }
          break;
        }
        case 13:
        case 15: {
          if (!removes) {
            asked.push_back("OP " + std::to_string(op.GetRequestType()));
            status(8);
            break;
          }
          const bool file = op.GetRequestType() == 13;
          const std::string p =
              N8(file ? q.DynCast<QtSftpRemove>()->m_fileName.Get() : q.DynCast<QtSftpRmDir>()->m_path.Get());
          asked.push_back((file ? "REMOVE " : "RMDIR ") + p);
          const bool empty = std::none_of(dirs.begin(), dirs.end(), [&](const std::string& d) {
            return d.rfind(p + "/", 0) == 0;
          }) && std::none_of(files.begin(), files.end(), [&](const std::string& f) { return f.rfind(p + "/", 0) == 0; });
          if (file && (links.erase(p) || files.erase(p))) status(0);
          else if (!file && dirs.count(p) && empty) status(dirs.erase(p) ? 0 : 4);
          else status(dirs.count(p) || files.count(p) || links.count(p) ? 4 : 2);
          break;
        }
        default:
          asked.push_back("OP " + std::to_string(op.GetRequestType()));
          status(8);
      }
    };
  }
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> g(m);
    return asked;
  }
};

RefPtr<ScriptedConnector> ConnectorFor(FakeServer& server, uint32_t version = 6) {
  RefPtr<ScriptedConnector> conn(new ScriptedConnector);
  conn->version = version;
  conn->answer = server.Answer();
  conn->realPathByAnswer = server.resolves;
  return conn;
}

std::vector<std::string> NamesOf(const RefPtr<QtKroResponse>& r, bool* end) {
  std::vector<std::string> out;
  const auto* names = r ? r->m_content.DynCast<QtKroNames>() : nullptr;
  if (!names) return {"#" + std::to_string(WinDriver::StatusOf(r))};
  for (uint64_t i = 0; i < names->m_names->Size(); ++i) out.push_back(N8(names->m_names->At(i)->m_fileName.Get()));
  *end = names->m_endOfList;
  return out;
}

RefPtr<QtBytes> OpenDir(WinDriver& d, const char16_t* path) {
  RefPtr<QtKroResponse> r = d.Call1(KroRequestType::OpenDir, new QtKroOpenDir(Str(path)));
  const auto* h = r ? r->m_content.DynCast<QtKroHandle>() : nullptr;
  return h ? RefPtr<QtBytes>(const_cast<QtBytes*>(h->m_handle.Get())) : RefPtr<QtBytes>();
}

}  // namespace

// 120 entries in one reply, then Eof: 50 (with "." and ".." first), 50
// without a server request, 22 with the end of the list, then Eof.
TEST(StrellKroSftpNames, ListingOf120EntriesIn50s) {
  FakeServer server;
  server.listing = {".", ".."};
  for (int i = 0; i < 120; ++i) server.listing.push_back("f" + std::to_string(i));
  RunSftp(ConnectorFor(server), MountTree(), [&](WinDriver& d) {
    RefPtr<QtBytes> h = OpenDir(d, u"/sub");
    ASSERT_TRUE(h);
    bool end = true;
    std::vector<std::string> first = NamesOf(d.Call1(KroRequestType::ReadDir, new QtKroReadDir(h)), &end);
    ASSERT_EQ(first.size(), 50u);
    EXPECT_EQ(first[0], ".");
    EXPECT_EQ(first[1], "..");
    EXPECT_EQ(first[2], "f0");
    EXPECT_FALSE(end);
    const size_t asked = server.Asked().size();
    std::vector<std::string> second = NamesOf(d.Call1(KroRequestType::ReadDir, new QtKroReadDir(h)), &end);
    EXPECT_EQ(second.size(), 50u);
    EXPECT_EQ(second[0], "f48");
    EXPECT_FALSE(end);
    EXPECT_EQ(server.Asked().size(), asked);
    std::vector<std::string> third = NamesOf(d.Call1(KroRequestType::ReadDir, new QtKroReadDir(h)), &end);
    EXPECT_EQ(third.size(), 22u);
    EXPECT_EQ(third.back(), "f119");
    EXPECT_TRUE(end);
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::ReadDir, new QtKroReadDir(h))), 1u);
    d.End();
  });
  EXPECT_EQ(server.Asked()[0], "OPENDIR /data/sub");
}

// An empty directory: the dots with the end of the list, then Eof. A
// failure after entries: the entries, then the failure, again and again.
TEST(StrellKroSftpNames, EmptyListingAndFailureAfterEntries) {
  FakeServer empty;
  RunSftp(ConnectorFor(empty), MountTree(), [&](WinDriver& d) {
    RefPtr<QtBytes> h = OpenDir(d, u"/");
    bool end = false;
    EXPECT_EQ(NamesOf(d.Call1(KroRequestType::ReadDir, new QtKroReadDir(h)), &end),
              (std::vector<std::string>{".", ".."}));
    EXPECT_TRUE(end);
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::ReadDir, new QtKroReadDir(h))), 1u);
    d.End();
  });

  FakeServer failing;
  failing.listing = {"a", "b"};
  failing.failAfterNames = 3;
  RunSftp(ConnectorFor(failing), MountTree(), [&](WinDriver& d) {
    RefPtr<QtBytes> h = OpenDir(d, u"/x");
    bool end = true;
    EXPECT_EQ(NamesOf(d.Call1(KroRequestType::ReadDir, new QtKroReadDir(h)), &end),
              (std::vector<std::string>{".", "..", "a", "b"}));
    EXPECT_FALSE(end);
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::ReadDir, new QtKroReadDir(h))), 3u);
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::ReadDir, new QtKroReadDir(h))), 3u);
    d.End();
  });
}

// Every name Linux allows is listed as the server sent it (a newline or a
// control character too: the log escapes it, the SCP source refuses to
// send it in a record, as OpenSSH's does); what cannot be a name here (a "/", U+0000, an empty name,
// bytes that were no UTF-8) is left out, and the listing says so in one
// record (ReadDir's code + 250), however many there are.
TEST(StrellKroSftpNames, ListingKeepsEveryLinuxNameAndLogsWhatItLeavesOutOnce) {
  FakeServer server;
  server.listing = {".", "..", "a\\b", "notes?.txt", "say \"hi\"", "x|y", "<*>", "...", "C:", "a:b:c",
                    "x::$DATA", "tab\there", "end.", "end ", "x\nC0644 3 y", "../x", "a/b", "/abs", "", std::string("n\0l", 3)};
  server.wideListing = {u"\xF05C", u"\xE9t\xE9", u"bad\xDCFF", u"half\xD83D"};
  for (int i = 0; i < 60; ++i) server.listing.push_back("z/" + std::to_string(i));
  std::vector<std::string> listed;
  std::string leftOut;
  size_t records = 0;
  RunSftp(ConnectorFor(server), MountTree(), [&](WinDriver& d) {
    RefPtr<QtBytes> h = OpenDir(d, u"/");
    bool end = false;
    for (int i = 0; i < 4 && !end; ++i) {
      const std::vector<std::string> part = NamesOf(d.Call1(KroRequestType::ReadDir, new QtKroReadDir(h)), &end);
      listed.insert(listed.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(end);
    for (const RefPtr<QtKroLog>& l : d.logs) records += static_cast<uint32_t>(l->m_code) == 27250;
    leftOut = d.LastLog(27250);
    d.End();
  });
  EXPECT_EQ(listed, (std::vector<std::string>{".", "..", "a\\b", "notes?.txt", "say \"hi\"", "x|y", "<*>", "...", "C:",
                                              "a:b:c", "x::$DATA", "tab\there", "end.", "end ", "x\nC0644 3 y",
                                              "?", "?t?"}));
  EXPECT_EQ(records, 1u);
  EXPECT_NE(leftOut.find("path=/data; name=../x"), std::string::npos) << leftOut;
}

// MkDir /a/b/c under the root /data where only /data exists: the parents
// are looked up bottom-up, then made top-down in one burst.
TEST(StrellKroSftpNames, MkDirMakesMissingParentsTopDown) {
  FakeServer server;
  RunSftp(ConnectorFor(server), MountTree(), [&](WinDriver& d) {
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::MkDir, new QtKroMkDir(Str(u"/a/b/c"), new QtKroAttrs))),
              0u);
    d.End();
  });
  EXPECT_EQ(server.Asked(), (std::vector<std::string>{"STAT /data/a/b", "STAT /data/a", "STAT /data",
                                                      "MKDIR /data/a", "MKDIR /data/a/b", "MKDIR /data/a/b/c"}));

  // An existing directory: its parent is found, the one MKDIR fails.
  FakeServer again;
  again.dirs.insert("/data/a");
  RunSftp(ConnectorFor(again), MountTree(), [&](WinDriver& d) {
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::MkDir, new QtKroMkDir(Str(u"/a"), new QtKroAttrs))), 11u);
    d.End();
  });
  EXPECT_EQ(again.Asked(), (std::vector<std::string>{"STAT /data", "MKDIR /data/a"}));

  // A missing parent above the root: refused before any MKDIR.
  FakeServer outside;
  outside.dirs.clear();
  RunSftp(ConnectorFor(outside), MountTree(), [&](WinDriver& d) {
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::MkDir, new QtKroMkDir(Str(u"/a"), new QtKroAttrs))), 10u);
    d.End();
  });
  EXPECT_EQ(outside.Asked(), (std::vector<std::string>{"STAT /data", "STAT /"}));
}

// Without the overwrite flag a rename goes as RENAME, which leaves an
// existing target alone, also where posix-rename is announced; with it,
// posix-rename on a version-3 server, RENAME with the flag on version 6.
TEST(StrellKroSftpNames, RenameReplacesOnlyWhenAsked) {
  struct Case {
    uint32_t version;
    uint32_t flags;
    uint32_t status;
    std::string asked;
  } cases[] = {
      {3, 0, 4, "RENAME /data/a /data/b 0"},
      {3, 1, 0, "EXTENDED posix-rename@openssh.com"},
      {6, 0, 4, "RENAME /data/a /data/b 0"},
      {6, 1, 0, "RENAME /data/a /data/b 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.flags));
    FakeServer server;
    server.files = {"/data/a", "/data/b"};
    RefPtr<ScriptedConnector> conn = ConnectorFor(server, c.version);
    conn->extensions = {"posix-rename@openssh.com"};
    RunSftp(conn, MountTree(), [&](WinDriver& d) {
      EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::Rename,
                                            new QtKroRename(Str(u"/a"), Str(u"/b"), c.flags, {}))),
                c.status);
      d.End();
    });
    EXPECT_EQ(server.Asked(), std::vector<std::string>{c.asked});
    EXPECT_EQ(server.files.count("/data/a"), c.status ? 1u : 0u);
  }
}

// A link target inside the root is answered mount-relative; one outside
// is refused with NoSuchPath. Stat without following links sends LSTAT.
TEST(StrellKroSftpNames, ReadLinkAndStatWithoutFollowing) {
  FakeServer server;
  server.links = {{"/data/in", "/data/x/y"}, {"/data/out", "/datax/y"}};
  server.files = {"/data/f", "/data/x/y"};
  RunSftp(ConnectorFor(server), MountTree(), [&](WinDriver& d) {
    RefPtr<QtKroResponse> in = d.Call1(KroRequestType::ReadLink, new QtKroReadLink(Str(u"/in")));
    const auto* name = in ? in->m_content.DynCast<QtKroName>() : nullptr;
    ASSERT_TRUE(name);
    EXPECT_EQ(N8(name->m_fileName.Get()), "/x/y");
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::ReadLink, new QtKroReadLink(Str(u"/out")))), 10u);
    RefPtr<QtKroResponse> st = d.Call1(KroRequestType::Stat, new QtKroStat(Str(u"/f"), 1, false));
    ASSERT_TRUE(st && st->m_content.DynCast<QtKroAttrs>());
    d.End();
  });
  EXPECT_EQ(server.Asked().back(), "LSTAT /data/f");
}


// READLINK answers as a local mount does: an absolute text inside the root
// path in its plain form (no ".." below the root: any name may be a link), and only where its target is there; a relative
// text as the link holds it ("C:/x" is the name "C:" and below it) unless
// it climbs out of the mount from the link's folder.
TEST(StrellKroSftpNames, ReadLinkAnswersAsALocalMount) {
  FakeServer server;
  server.dirs.insert("/data/sub");
  server.files = {"/data/f"};
  const struct {
    const char* link;
    const char* text;
    const char* answer;  // the name answered, or "#status"
  } cases[] = {
      {"/data/doubled", "/data//f", "/f"},
      {"/data/dotted", "/data/./f", "/f"},
      // "sub" may be a link: a ".." after a name may climb from anywhere.
      {"/data/round", "/data/sub/../f", "#10"},
      {"/data/root", "/data", "/"},
      {"/data/dangling", "/data/nothere", "#2"},
      {"/data/outside", "/other/f", "#10"},
      {"/data/climbing", "/data/../other/f", "#10"},
      {"/data/drive", "C:/x", "C:/x"},
      {"/data/sub/up", "../f", "../f"},
      {"/data/sub/out", "../../f", "#10"},
  };
  for (const auto& c : cases) server.links[c.link] = c.text;
  RunSftp(ConnectorFor(server), MountTree(), [&](WinDriver& d) {
    for (const auto& c : cases) {
      const std::string path = std::string(c.link).substr(5);
      RefPtr<QtKroResponse> r = d.Call1(KroRequestType::ReadLink, new QtKroReadLink(Q(path)));
      const auto* name = r ? r->m_content.DynCast<QtKroName>() : nullptr;
      EXPECT_EQ(name ? N8(name->m_fileName.Get()) : "#" + std::to_string(WinDriver::StatusOf(r)), c.answer) << c.link;
    }
    d.End();
  });
}

// A symbolic link made through the mount keeps a relative text as the
// client wrote it where it stays inside the mount from the link's folder
// by its shape (leading ".." steps only); one that may climb out is refused before anything is sent; an absolute
// target becomes the server's path. Each reads back as it was written.
TEST(StrellKroSftpNames, SymlinkKeepsARelativeTextThatStaysInside) {
  FakeServer server;
  server.dirs.insert("/data/sub");
  server.files = {"/data/f", "/data/x"};
  const struct {
    const char16_t* link;
    const char16_t* target;
    uint32_t status;
    const char* sent;      // the SYMLINK the server gets, or ""
    const char* readBack;  // READLINK's answer
  } cases[] = {
      {u"/sub/rel", u"../f", 0, "SYMLINK /data/sub/rel -> ../f", "../f"},
      {u"/rel2", u"x", 0, "SYMLINK /data/rel2 -> x", "x"},
      {u"/rel3", u"sub/../x", 3, "", ""},  // "sub" may be (or become) a link
      {u"/sub/out", u"../../etc/passwd", 3, "", ""},
      {u"/abs", u"/f", 0, "SYMLINK /data/abs -> /data/f", "/f"},
  };
  RunSftp(ConnectorFor(server), MountTree(), [&](WinDriver& d) {
    for (const auto& c : cases) {
      const size_t before = server.Asked().size();
      EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::Link, new QtKroLink(Str(c.link), Str(c.target), true,
                                                                               KroReqPathType::Any))),
                c.status)
          << vfstest::N(SeqPtr<WCHAR>(c.link));
      std::vector<std::string> symlinks;
      const std::vector<std::string> asked = server.Asked();
      for (size_t i = before; i < asked.size(); ++i)
        if (asked[i].rfind("SYMLINK", 0) == 0) symlinks.push_back(asked[i]);
      EXPECT_EQ(symlinks, *c.sent ? std::vector<std::string>{c.sent} : std::vector<std::string>{});
      if (c.status != 0) continue;
      RefPtr<QtKroResponse> r = d.Call1(KroRequestType::ReadLink, new QtKroReadLink(Str(c.link)));
      const auto* name = r ? r->m_content.DynCast<QtKroName>() : nullptr;
      EXPECT_EQ(name ? N8(name->m_fileName.Get()) : "#" + std::to_string(WinDriver::StatusOf(r)), c.readBack);
    }
    d.End();
  });
}

// A hard link's existing name is checked with its last link followed: on a
// server whose LINK follows a final link, a link to a file outside would
// otherwise give that file a second name inside. No LINK goes out for it;
// a file inside gets its second name.
TEST(StrellKroSftpNames, HardLinkOfALinkOutIsRefusedBeforeTheLink) {
  FakeServer server;
  server.resolves = true;
  server.dirs.insert("/out");
  server.files = {"/data/f", "/out/secret"};
  server.links = {{"/data/lnk", "/out/secret"}};
  RunSftp(ConnectorFor(server), MountTree(), [&](WinDriver& d) {
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::Link, new QtKroLink(Str(u"/h2"), Str(u"/lnk"), false,
                                                                             KroReqPathType::Any))),
              3u);
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::Link, new QtKroLink(Str(u"/h3"), Str(u"/f"), false,
                                                                             KroReqPathType::Any))),
              0u);
    d.End();
  });
  std::vector<std::string> links;
  for (const std::string& a : server.Asked())
    if (a.rfind("LINK", 0) == 0) links.push_back(a);
  EXPECT_EQ(links, std::vector<std::string>{"LINK /data/f /data/h3"});
  EXPECT_FALSE(server.files.count("/data/h2"));
}

// Servers that do not show where a name that is not there would land: an
// LSTAT that follows links (a link out to a folder shows as a folder) with
// a REALPATH that fails on a missing name, and a REALPATH that composes
// what is not there as written (a link to nothing answers as its own
// path). An open that may create its file through a standing link out, or
// onto a link to nothing out, sends no OPEN: the name's folder, resolved
// in the same flight, is outside, or the name stands as a link its answer
// does not resolve. The same open of a name inside goes out.
TEST(StrellKroSftpNames, MissingNameCountsOnlyByItsFolderResolvedInside) {
  const struct {
    const char* server;
    bool lstatFollows, composeMissing, topLink;
    const char16_t* path;
    bool opened;
  } cases[] = {
      {"LSTAT follows, chroot", true, false, false, u"/out/newfile", false},
      {"LSTAT follows, chroot", true, false, false, u"/sub/newfile", true},
      {"LSTAT follows, /bin", true, false, true, u"/out/newfile", false},
      {"LSTAT follows, /bin", true, false, true, u"/sub/newfile", true},
      {"composes missing, /bin", false, true, true, u"/out/newfile", false},
      {"composes missing, /bin", false, true, true, u"/new", false},
      {"composes missing, /bin", false, true, true, u"/sub/newfile", true},
      {"composes missing, chroot", false, true, false, u"/out/newfile", false},
      {"composes missing, chroot", false, true, false, u"/new", false},
      {"composes missing, chroot", false, true, false, u"/sub/newfile", true},
  };
  for (const auto& c : cases) {
    FakeServer server;
    server.resolves = true;
    server.lstatFollows = c.lstatFollows;
    server.composeMissing = c.composeMissing;
    server.dirs.insert({"/data/sub", "/outside"});
    server.links = {{"/data/out", "/outside"}, {"/data/new", "/outside/created"}};
    if (c.topLink) {
      server.dirs.insert({"/usr", "/usr/bin"});
      server.links["/bin"] = "/usr/bin";
    }
    RunSftp(ConnectorFor(server), MountTree(), [&](WinDriver& d) {
      d.Call1(KroRequestType::Open, new QtKroOpen(Str(c.path), 3, 3, RefPtr<QtKroAttrs>(new QtKroAttrs)));
      d.End();
    });
    const std::vector<std::string> asked = server.Asked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "OP 3") > 0, c.opened)
        << c.server << " " << vfstest::N(SeqPtr<WCHAR>(c.path));
  }
}

// A relay that answers the links most servers have resolved and every path
// below the root path as written: the first link below the root that a
// listing shows faces the same proof, fails it, and from then on the
// server resolves nothing (every name is looked at, a link refuses). The
// same link on a server that resolves it confirms the start.
TEST(StrellKroSftpNames, TheFirstLinkBelowTheRootDecidesARelayResolvesNothing) {
  for (const bool relay : {true, false}) {
    FakeServer server;
    server.resolves = true;
    server.asWrittenBelow = relay ? "/data" : "";
    server.dirs.insert({"/usr", "/usr/bin", "/outside", "/data/sub"});
    server.files = {"/outside/secret", "/data/sub/f"};
    server.links = {{"/bin", "/usr/bin"}, {"/data/out", "/outside"}};
    server.listing = {"out", "sub"};
    uint32_t out = 0;
    bool inside = false;
    auto found = [](const RefPtr<QtKroResponse>& r) { return r && r->m_content.DynCast<QtKroAttrs>(); };
    RunSftp(ConnectorFor(server), MountTree(), [&](WinDriver& d) {
      RefPtr<QtBytes> h = OpenDir(d, u"/");
      bool end = false;
      EXPECT_EQ(NamesOf(d.Call1(KroRequestType::ReadDir, new QtKroReadDir(h)), &end),
                (std::vector<std::string>{".", "..", "out", "sub"}));
      out = WinDriver::StatusOf(d.Call1(KroRequestType::Stat, new QtKroStat(Str(u"/out/secret"), 1, false)));
      inside = found(d.Call1(KroRequestType::Stat, new QtKroStat(Str(u"/sub/f"), 1, false)));
      d.End();
    });
    // Refused by the mount (its server follows the link in the middle of
    // the path to the file outside).
    EXPECT_EQ(out, 3u) << (relay ? "relay" : "resolving server");
    EXPECT_TRUE(inside) << (relay ? "relay" : "resolving server");
    const std::vector<std::string> asked = server.Asked();
    // Proven by the listed link: only the relay has its names looked at.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "LSTAT /data/sub") > 0, relay);
  }
}

// A server not proven at the start (a chroot: no link at the top), whose
// REALPATH resolves the first link of a path one step only (l1 -> lout,
// lout -> ../out): its answer for l1 is ROOT/lout, which composes right
// from l1's text, and is a link itself. Looked at, it proves nothing but
// that the server resolves nothing: a read and a new file through l1 are
// refused, and no OPEN goes out. A server that resolves the whole chain
// (cin1 -> cin2 -> sub) is proven by its steps: the first request through
// it is served.
TEST(StrellKroSftpNames, AProofLooksAtItsAnswerAndFollowsAChainStepByStep) {
  const struct {
    const char* kind;
    bool oneStep;
    const char16_t *read, *made;
    uint32_t readStatus;
    bool opened;
  } cases[] = {
      {"one step", true, u"/l1/secret", u"/l1/planted", 3, false},
      {"a chain resolved", false, u"/cin1/f", u"/cin1/new", 0, true},
  };
  for (const auto& c : cases) {
    FakeServer server;
    server.resolves = true;
    server.oneStep = c.oneStep;
    server.dirs.insert({"/out", "/data/sub"});
    server.files = {"/out/secret", "/data/sub/f"};
    server.links = {{"/data/l1", "lout"}, {"/data/lout", "../out"}, {"/data/cin1", "cin2"}, {"/data/cin2", "sub"}};
    uint32_t read = 0;
    RunSftp(ConnectorFor(server), MountTree(), [&](WinDriver& d) {
      const RefPtr<QtKroResponse> r = d.Call1(KroRequestType::Stat, new QtKroStat(Str(c.read), 1, false));
      read = r && r->m_content.DynCast<QtKroAttrs>() ? 0 : WinDriver::StatusOf(r);
      d.Call1(KroRequestType::Open, new QtKroOpen(Str(c.made), 3, 3, RefPtr<QtKroAttrs>(new QtKroAttrs)));
      d.End();
    });
    EXPECT_EQ(read, c.readStatus) << c.kind;
    const std::vector<std::string> asked = server.Asked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "OP 3") > 0, c.opened) << c.kind;
  }
}

// A link renamed is judged where it lands, as on a local mount. One whose
// text leads out of the root from its new folder is refused before the
// move, with a record that names the rename's old and new path as the
// request does. A link moved is read back at its new name right behind
// the RENAME, in its flight (a file's rename sends nothing more): another
// link, which another writer put under the old name between its look and
// the move and which leads out from there, is taken back, on a server
// shown to act on a link itself: moved aside and looked at there, it goes
// back under its old name, or, where that is taken by then, stays aside; a
// file another writer put at the new name right before the take-back is
// not the link taken, and stays at its name. On a server not shown to act
// on a link itself the link is left there, in a record kept at the
// default level. Each refusal is PermissionDenied, recorded with the two
// paths.
TEST(StrellKroSftpNames, ALinkRenamedIsJudgedWhereItLands) {
  const struct {
    const char* what;
    const char *from, *to;   // below the root /data
    const char* swappedIn;   // the text of a link put under the old name as the RENAME comes, or ""
    bool oldTaken;           // a file put under the old name once the RENAME has acted
    bool acts;               // REMOVE and RMDIR act on a link (the server is shown to act on one)
    const char* putAtNew;    // put at the new name as the take-back's RENAME comes: "file", a link's text, or ""
    uint32_t status;
    const char *atOld, *atNew;  // what stands after: a link's text, "file", or "" for nothing
    bool left;                  // logged as left there
  } cases[] = {
      {"climbs out from the new folder", "/sub/out", "/out", "", false, false, "", 3, "../f", "", false},
      {"stays inside", "/sub/in", "/in", "", false, false, "", 0, "", "f", false},
      {"a file", "/f", "/g", "", false, false, "", 0, "", "file", false},
      {"swapped in", "/sub/in", "/in", "../x", false, true, "", 3, "../x", "", false},
      {"swapped in, old name taken", "/sub/in", "/in", "../x", true, false, "", 3, "file", "../x", true},
      {"swapped in, old name taken, acts on links", "/sub/in", "/in", "../x", true, true, "", 3, "file", "",
       false},
      {"swapped in, not shown to act on links", "/sub/in", "/in", "../x", false, false, "", 3, "", "../x", true},
      {"swapped in, a file at the new name before the take-back", "/sub/in", "/in", "../x", false, true, "file", 3,
       "", "file", false},
      // Another writer's link that leads out as well, with another text
      // than the one read behind the RENAME: not the link taken.
      {"swapped in, another link at the new name before the take-back", "/sub/in", "/in", "../x", false, true,
       "../y", 3, "", "../y", false},
      // Looked at with an absolute text (no folder judged ahead): the new
      // folder is checked for what landed.
      {"absolute, swapped in", "/sub/abs", "/sub2/abs", "../../x", false, true, "", 3, "../../x", "", false},
      {"absolute, stays", "/sub/abs", "/sub2/abs", "", false, false, "", 0, "", "/data/f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    server.resolves = true;
    server.dirs.insert({"/data/sub", "/data/sub2"});
    server.files = {"/data/f", "/data/sub/f"};
    server.links = {{"/data/sub/out", "../f"}, {"/data/sub/in", "f"}, {"/data/sub/abs", "/data/f"}};
    const std::string from = std::string("/data") + c.from, to = std::string("/data") + c.to;
    server.removes = c.acts;
    server.beforeRename = [&](const std::string& f, const std::string& t) {
      if (*c.swappedIn && f == from && t == to) server.links[from] = c.swappedIn;
      if (*c.putAtNew && f == to && server.links.erase(to)) {
        if (std::string(c.putAtNew) == "file") server.files.insert(to);
        else server.links[to] = c.putAtNew;
      }
    };
    server.afterRename = [&](const std::string& f, const std::string& t) {
      if (c.oldTaken && f == from && t == to) server.files.insert(from);
    };
    std::string refusal, left;
    uint32_t status = 0;
    RunWith(
        RefPtr<StrellKroSftp::Connector>(ConnectorFor(server)), MountTree(),
        [&](WinDriver& d) {
          const std::u16string f(c.from, c.from + strlen(c.from)), t(c.to, c.to + strlen(c.to));
          status = WinDriver::StatusOf(
              d.Call1(KroRequestType::Rename, new QtKroRename(Str(f.c_str()), Str(t.c_str()), 0, {})));
          refusal = d.LastLog(32200);
          left = d.LastLog(32216);
          d.End();
        },
        nullptr, RefPtr<QtOutPort<QtKroLog>>(new KroLogPort(SubsysLogLevel::Sessions)));
    EXPECT_EQ(status, c.status);
    // The record names the new path (a server's status may follow it).
    const size_t leftAt = left.find("path=" + to);
    const size_t leftEnd = leftAt + 5 + to.size();
    EXPECT_EQ(leftAt != std::string::npos && (leftEnd == left.size() || left[leftEnd] == ';'), c.left) << left;
    auto standing = [&](const std::string& p) {
      return server.links.count(p) ? server.links[p] : server.files.count(p) ? "file" : "";
    };
    EXPECT_EQ(standing(from), c.atOld);
    EXPECT_EQ(standing(to), c.atNew);
    if (c.status) {
      EXPECT_NE(refusal.find("oldPath=" + from + "; newPath=" + to + ";"), std::string::npos) << refusal;
      EXPECT_NE(refusal.find("statusCode=PermissionDenied"), std::string::npos) << refusal;
      EXPECT_NE(refusal.find("The link's text leads out of this provider."), std::string::npos) << refusal;
    }
    // What went out behind the RENAME: the new name's READLINK and LSTAT
    // for a link, nothing for a file.
    const std::vector<std::string> asked = server.Asked();
    const auto rename = std::find(asked.begin(), asked.end(), "RENAME " + from + " " + to + " 0");
    const bool sent = rename != asked.end();
    EXPECT_EQ(sent, std::string(c.what) != "climbs out from the new folder");
    if (sent) {
      const bool link = std::string(c.what) != "a file";
      EXPECT_EQ(std::find(rename, asked.end(), "READLINK " + to) != asked.end(), link);
      EXPECT_EQ(std::find(rename, asked.end(), "LSTAT " + to) != asked.end(), link);
    }
  }
}

// The move back of a link taken back never replaces what another writer
// put at its old name meanwhile, not even a link to nothing, which a
// server that looks at a RENAME's target with a STAT replaces: the link
// taken stays under the name it was moved aside to, in a record kept at
// the default level. Where nothing stands there, it goes back.
TEST(StrellKroSftpNames, ALinkTakenBackNeverReplacesWhatStandsAtItsOldName) {
  const struct {
    const char* what;
    const char* putAtOld;  // put at the old name once the RENAME has acted: "file", a link's text, or ""
    bool aside;            // the link taken stays aside (logged)
  } cases[] = {
      {"a link to nothing at the old name", "nowhere", true},
      {"a file at the old name", "file", true},
      {"nothing at the old name", "", false},
  };
  const std::string from = "/data/sub/in", to = "/data/in";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    server.resolves = true;
    server.removes = true;
    server.renameReplacesLinkToNothing = true;
    server.dirs.insert("/data/sub");
    server.files = {"/data/sub/f"};
    server.links = {{from, "f"}};
    // Another writer: a link that leads out from the new folder swapped in
    // as the RENAME comes, and something at the old name once it acted.
    server.beforeRename = [&](const std::string& f, const std::string& t) {
      if (f == from && t == to) server.links[from] = "../x";
    };
    server.afterRename = [&](const std::string& f, const std::string& t) {
      if (!(f == from && t == to) || !*c.putAtOld) return;
      if (std::string(c.putAtOld) == "file") server.files.insert(from);
      else server.links[from] = c.putAtOld;
    };
    uint32_t status = 0;
    std::string left;
    RunWith(
        RefPtr<StrellKroSftp::Connector>(ConnectorFor(server)), MountTree(),
        [&](WinDriver& d) {
          status = WinDriver::StatusOf(
              d.Call1(KroRequestType::Rename, new QtKroRename(Str(u"/sub/in"), Str(u"/in"), 0, {})));
          left = d.LastLog(32216);
          d.End();
        },
        nullptr, RefPtr<QtOutPort<QtKroLog>>(new KroLogPort(SubsysLogLevel::Sessions)));
    EXPECT_EQ(status, 3u);
    EXPECT_EQ(server.links.count(to), 0u);
    std::string asideName;
    for (const auto& [name, text] : server.links)
      if (name.find("/.kro-link-back-") != std::string::npos && text == "../x") asideName = name;
    if (!*c.putAtOld) {
      EXPECT_EQ(server.links.count(from) ? server.links[from] : "", "../x");
    } else if (std::string(c.putAtOld) == "file") {
      EXPECT_TRUE(server.files.count(from));
    } else {
      EXPECT_EQ(server.links.count(from) ? server.links[from] : "", c.putAtOld);
    }
    EXPECT_EQ(!asideName.empty(), c.aside);
    if (c.aside) {
      EXPECT_NE(left.find("path=" + asideName), std::string::npos) << left;
    }
  }
}

// A link the server made with another text than the one asked, which
// leads elsewhere, is taken back on a server shown to act on a link
// itself: moved aside, looked at there, and removed where it is the link
// read back right behind the SYMLINK. A link another writer put under its
// name before the take-back, with another text, is not that link: it goes
// back under its name. On a server not shown to act on a link itself the
// link is left, in a record kept at the default level. Each request is
// refused, and nothing stays under a name drawn for the take-back.
TEST(StrellKroSftpNames, ALinkMadeWithAnotherTextIsTakenBackOnlyWhereItIsTheOneMade) {
  const struct {
    const char* what;
    bool acts;              // REMOVE and RMDIR act on a link (the server is shown to act on one)
    const char* putBefore;  // the text of a link put at the link's name as the take-back's RENAME comes, or ""
    const char* stands;     // what stands after at the link's name: a link's text, or ""
    bool left;              // logged as left there
  } cases[] = {
      {"taken back", true, "", "", false},
      {"another writer's link before the take-back", true, "g", "g", false},
      {"not shown to act on links", false, "", "../other", true},
  };
  const std::string link = "/data/sub/l";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    server.resolves = true;
    server.dirs.insert("/data/sub");
    server.files = {"/data/f", "/data/other"};
    server.removes = c.acts;
    server.keeps["/data/f"] = "../other";
    server.beforeRename = [&](const std::string& f, const std::string& t) {
      if (*c.putBefore && f == link && t.find("/.kro-link-back-") != std::string::npos) server.links[f] = c.putBefore;
    };
    uint32_t status = 0;
    std::string left;
    RunWith(
        RefPtr<StrellKroSftp::Connector>(ConnectorFor(server)), MountTree(),
        [&](WinDriver& d) {
          status = WinDriver::StatusOf(
              d.Call1(KroRequestType::Link, new QtKroLink(Str(u"/sub/l"), Str(u"/f"), true, KroReqPathType::Any)));
          left = d.LastLog(34216);
          d.End();
        },
        nullptr, RefPtr<QtOutPort<QtKroLog>>(new KroLogPort(SubsysLogLevel::Sessions)));
    EXPECT_NE(status, 0u);
    const std::vector<std::string> asked = server.Asked();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "SYMLINK " + link + " -> /data/f"), asked.end());
    EXPECT_EQ(server.links.count(link) ? server.links[link] : "", c.stands);
    for (const auto& [name, text] : server.links)
      EXPECT_EQ(name.find("/.kro-link-back-"), std::string::npos) << name << " -> " << text;
    const size_t leftAt = left.find("path=" + link);
    const size_t leftEnd = leftAt + 5 + link.size();
    EXPECT_EQ(leftAt != std::string::npos && (leftEnd == left.size() || left[leftEnd] == ';'), c.left) << left;
  }
}

// The link a session makes to show in which order its server reads
// SYMLINK's paths has its folder checked right behind it, as a link made
// for the client has. Where another writer swapped that folder for a link
// out around it, the link stands outside: it is logged where it stands
// (the folder outside, and its name), nothing is removed through its path
// (which names what stands there now), and the request is refused.
TEST(StrellKroSftpNames, ALinkOrderProbeMadeOutsideIsLoggedWhereItStands) {
  FakeServer server;
  server.resolves = true;
  server.dirs.insert({"/data/sub", "/outside"});
  server.onSymlink = [&](const std::string& link) {
    if (link.find("/.kro-link-order-") == std::string::npos) return;
    server.dirs.erase("/data/sub");
    server.links["/data/sub"] = "/outside";
  };
  uint32_t status = 0;
  std::string made;
  RunSftp(ConnectorFor(server, 3), MountTree(), [&](WinDriver& d) {
    status = WinDriver::StatusOf(
        d.Call1(KroRequestType::Link, new QtKroLink(Str(u"/sub/l"), Str(u"/f"), true, KroReqPathType::Any)));
    made = d.LastLog(34215);
    d.End();
  });
  EXPECT_EQ(status, 3u);
  EXPECT_NE(made.find("how=LinkMadeOutside"), std::string::npos) << made;
  EXPECT_NE(made.find("path=/data/sub/.kro-link-order-"), std::string::npos) << made;
  EXPECT_NE(made.find("resolvedPath=/outside/.kro-link-order-"), std::string::npos) << made;
  const std::vector<std::string> asked = server.Asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "OP 13"), 0) << "a REMOVE went out";
}
