// The remote-SFTP provider's core: path mapping and handles, the
// attribute, ACL and status translations, the block-flag choice, and the
// blocking calls (waits that leave the controller running, the retry after
// a lost connection, lost handles).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroFStatvfs.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroStatvfs.h"
#include "fsproto/QtKroStatvfsReply.h"
#include "fsproto/QtKroWrite.h"
#include "sftp/messages/QtSftpExtendedReply.h"
#include "tests/vfs/sftp/SftpProviderFixture.h"
#include "vfs/KroLogPort.h"
#include "vfs/KroStatus.h"

using namespace sftpprov;
using wintest::WinDriver;

namespace {

std::string N8(const QtStr* s) { return s ? vfstest::N(s->AsSeq()) : std::string("<null>"); }

RefPtr<QtSftpStatus> SftpStatus(uint32_t code, const char16_t* msg, const char16_t* lang) {
  RefPtr<QtSftpStatus> s(new QtSftpStatus);
  s->m_statusCode = code;
  s->m_errMsgUnsanitized = RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(msg)));
  s->m_langTagUnsanitized = RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(lang)));
  return s;
}

// A session whose server announced the version.
RefPtr<SshClient::Sftp::Session> SessionOf(uint32_t version) {
  RefPtr<SshClient::Sftp::Session> s(new SshClient::Sftp::Session);
  sftptest::MarkStarted(s.GetRef());
  RefPtr<QtVectS<QtSftpExtensionPair>> pairs(new QtVectS<QtSftpExtensionPair>);
  s->GetCallbacks()->OnVersion(RefPtr<QtSftpVersion>(new QtSftpVersion(version, pairs)));
  return s;
}

}  // namespace

TEST(StrellKroSftp, MapPathJoinsRootAndRequestPath) {
  const struct {
    const char16_t* root;
    const char16_t* path;
    const char* remote;
  } cases[] = {
      {u"/data", u"/a/b", "/data/a/b"}, {u"/data", u"/", "/data"},  {u"/data", u"", "/data"},
      {u"", u"/a", "/a"},               {u"", u"", "/"},             {u"/data/", u"/x", "/data//x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(N8(StrellKroSftp::MapPath(SeqPtr<WCHAR>(c.root), SeqPtr<WCHAR>(c.path)).Get()), c.remote)
        << N8(RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(c.root))).Get()) << " + " << c.remote;
  }
}

TEST(StrellKroSftp, StatusTranslation) {
  const struct {
    uint32_t code;
    const char16_t* msg;
    const char16_t* lang;
    uint32_t kro;
    const char* text;
    const char* tag;
  } cases[] = {
      {0, u"ignored", u"de", 0, "", ""},
      {7, u"gone away", u"en", 13, "<name>", "en"},
      {6, u"", u"", 13, "<name>", "en"},
      {2, u"", u"", 2, "<name>", "en"},
      {3, u"no way\nhere", u"", 3, "no way here", "en"},
      {3, u"nein", u"de", 3, "nein", "de"},
      {5, u"bad", u"en", 4, "<name>", "en"},
      {8, u"unsupported", u"en", 4, "<name>", "en"},
      {32, u"odd", u"en", 4, "<name>", "en"},
      {31, u"lock", u"en", 31, "lock", "en"},
  };
  for (const auto& c : cases) {
    const RefPtr<QtKroStatus> s = StrellKroSftp::ToKroStatus(SftpStatus(c.code, c.msg, c.lang).GetRef());
    EXPECT_EQ(static_cast<uint32_t>(s->m_statusCode), c.kro) << c.code;
    const std::string want =
        std::string(c.text) == "<name>" ? N8(KroStatusFromCode(c.kro)->m_errorMessage.Get()) : std::string(c.text);
    EXPECT_EQ(N8(s->m_errorMessage.Get()), want) << c.code;
    EXPECT_EQ(N8(s->m_languageTag.Get()), c.tag) << c.code;
  }
  // A request the mount gave up on (no reply in time, or the client gone)
  // is a medium gone like every other lost connection.
  RefPtr<SshClient::Sftp::Session> remote(new SshClient::Sftp::Session);
  const RefPtr<QtKroStatus> lost =
      StrellKroSftp::ToKroStatus(remote->Abandon(u"StrellKroSftp: the server did not answer").GetRef());
  EXPECT_EQ(static_cast<uint32_t>(lost->m_statusCode), 13u);
  EXPECT_EQ(N8(lost->m_errorMessage.Get()), "No media in drive.");
  // The mount's own reason for having no connection is its text (cleaned
  // too: it may quote the server); a server's status with the same words
  // is the server's and says nothing of the kind, and every text a server
  // sends is cleaned: no terminal escapes, no line breaks, at most 1000
  // characters.
  std::u16string hostile(u"StrellKroSftp: \x1b]0;owned\x07\x1b[2J\r\nfake prompt$ ");
  hostile.append(3000, u'x');
  const RefPtr<QtKroStatus> own = StrellKroSftp::ToKroStatus(
      StrellKroSftp::NotConnectedStatus(u"StrellKroSftp: the SSH connection failed: bye\x1b[2J\r\nnow").GetRef());
  EXPECT_EQ(static_cast<uint32_t>(own->m_statusCode), 13u);
  const std::string ownText = N8(own->m_errorMessage.Get());
  EXPECT_EQ(ownText.rfind("StrellKroSftp: the SSH connection failed: bye", 0), 0u) << ownText;
  EXPECT_EQ(ownText.find_first_of("\x1b\r\n"), std::string::npos) << ownText;
  for (uint32_t code : {6u, 4u, 3u}) {
    const RefPtr<QtKroStatus> s = StrellKroSftp::ToKroStatus(SftpStatus(code, hostile.c_str(), u"en").GetRef());
    const std::string text = N8(s->m_errorMessage.Get());
    EXPECT_EQ(static_cast<uint32_t>(s->m_statusCode), code == 6 ? 13u : code);
    if (code == 6) {
      EXPECT_EQ(text, "No media in drive.");
    }
    EXPECT_LE(text.size(), 1000u) << code;
    EXPECT_EQ(text.find_first_of("\x1b\x07\r\n"), std::string::npos) << code << ": " << text.substr(0, 80);
  }
  // A message longer than the log takes is cut by the sanitiser.
  std::u16string longText(1500, u'x');
  const RefPtr<QtKroStatus> cut = StrellKroSftp::ToKroStatus(SftpStatus(4, longText.c_str(), u"en").GetRef());
  EXPECT_LE(cut->m_errorMessage->size(), 1000u);
}

TEST(StrellKroSftp, AttributesFromTheServer) {
  RefPtr<QtStr> owner(new QtStr(u"alice")), mime(new QtStr(u"text/plain"));
  const struct {
    uint32_t flags;
    uint8_t type;
    bool owner, group, acl, mime;
    uint32_t kroFlags;
    uint32_t kroType;
  } cases[] = {
      {0x80000003, 1, false, false, false, false, 0x1, 1},
      {0x80, 2, true, false, false, false, 0x0, 2},   // owner without group: neither
      {0x80, 2, true, true, false, false, 0x80, 2},
      {0x40, 0, false, false, false, false, 0x0, 5},  // ACL flag without ACL; type 0 unknown
      {0x40, 10, false, false, true, false, 0x40, 5},
      {0x1000, 9, false, false, false, false, 0x0, 9},
      {0x0, 3, false, false, false, true, 0x0, 3},    // MIME string kept, flag stays clear
      {0x4000 | 0x2000 | 0x8000, 1, false, false, false, false, 0xA000, 1},
  };
  for (const auto& c : cases) {
    QtSftpAttrs s;
    s.m_validAttrFlags = c.flags;
    s.m_type = c.type;
    if (c.owner) s.m_owner = owner;
    if (c.group) s.m_group = owner;
    if (c.mime) s.m_mimeType = mime;
    if (c.acl) {
      RefPtr<QtVectS<QtSftpAce>> aces(new QtVectS<QtSftpAce>);
      aces->Add(RefPtr<QtSftpAce>(new QtSftpAce(1, 2, 3, owner)));
      s.m_acl = RefPtr<QtSftpAcl>(new QtSftpAcl(7, aces));
    }
    const RefPtr<QtKroAttrs> a = StrellKroSftp::ToKroAttrs(s);
    EXPECT_EQ(a->m_validAttrFlags, c.kroFlags) << std::hex << c.flags;
    EXPECT_EQ(static_cast<uint32_t>(a->m_type), c.kroType) << std::hex << c.flags;
    EXPECT_EQ(!!a->m_owner, c.owner && c.group);
    EXPECT_EQ(!!a->m_mimeType, c.mime);
    if (c.owner && c.group) {
      EXPECT_EQ(a->m_owner.Get(), owner.Get()) << "shared, not copied";
    }
    if (c.acl) {
      ASSERT_TRUE(a->m_acl);
      EXPECT_EQ(a->m_acl->m_flags, 7u);
      ASSERT_EQ(a->m_acl->m_aces->Size(), 1u);
      EXPECT_EQ(a->m_acl->m_aces->At(0)->m_mask, 3u);
      EXPECT_EQ(a->m_acl->m_aces->At(0)->m_who.Get(), owner.Get());
    }
  }
}

TEST(StrellKroSftp, AttributesToTheServerFollowTheVersion) {
  const RefPtr<SshClient::Sftp::Session> v3 = SessionOf(3), v4 = SessionOf(4), v6 = SessionOf(6);
  QtKroAttrs modify;
  modify.m_validAttrFlags = kSftpAttrModifyTime;
  modify.m_modifyTime = 1000;
  // Version 3 sends access and modify time together: now as the access time.
  const RefPtr<QtSftpAttrs> a3 = StrellKroSftp::ToSftpAttrs(modify, v3.GetRef(), nullptr);
  EXPECT_EQ(a3->m_validAttrFlags, 0x28u);
  EXPECT_GT(a3->m_accessTime, 1600000000u);
  EXPECT_EQ(a3->m_modifyTime, 1000u);
  EXPECT_EQ(StrellKroSftp::ToSftpAttrs(modify, v4.GetRef(), nullptr)->m_validAttrFlags, 0x20u);

  // Text hint and link count are the server's to report: never sent, and
  // reported as not applied.
  QtKroAttrs reportOnly;
  reportOnly.m_validAttrFlags = kSftpAttrTextHint | kSftpAttrLinkCount | kSftpAttrSize;
  reportOnly.m_type = static_cast<KroType>(12);
  uint32_t unsupported = 0;
  const RefPtr<QtSftpAttrs> a6 = StrellKroSftp::ToSftpAttrs(reportOnly, v6.GetRef(), &unsupported);
  EXPECT_EQ(a6->m_validAttrFlags, uint32_t(kSftpAttrSize));
  EXPECT_EQ(unsupported, uint32_t(kSftpAttrTextHint | kSftpAttrLinkCount));
  EXPECT_EQ(a6->m_type, 5u);

  // Owner and group need both; a version 3 server takes neither.
  QtKroAttrs owned;
  owned.m_validAttrFlags = kSftpAttrOwnerGroup;
  owned.m_owner = RefPtrConst<QtStr>(new QtStr(u"bob"));
  EXPECT_EQ(StrellKroSftp::ToSftpAttrs(owned, v6.GetRef(), nullptr)->m_validAttrFlags, 0u);
  owned.m_group = owned.m_owner;
  EXPECT_EQ(StrellKroSftp::ToSftpAttrs(owned, v6.GetRef(), nullptr)->m_validAttrFlags, uint32_t(kSftpAttrOwnerGroup));
  unsupported = 0;
  EXPECT_EQ(StrellKroSftp::ToSftpAttrs(owned, v3.GetRef(), &unsupported)->m_validAttrFlags, 0u);
  EXPECT_EQ(unsupported, uint32_t(kSftpAttrOwnerGroup));
}

TEST(StrellKroSftp, BlockFlagsFollowTheServersVector) {
  SshClient::Sftp::Supported2 all;
  all.supportedOpenFlags = 0x3C0;
  const struct {
    uint16_t vector;
    uint32_t sent;
  } cases[] = {
      {1u << 11, 0x2C0},                  // read, write, advisory
      {(1u << 2) | (1u << 3), 0xC0},      // read and write
      {1u << 2, 0x80},                    // write alone
      {1u << 0, 0x0},                     // none
      {0, 0x0},
  };
  for (const auto& c : cases) {
    all.supportedOpenBlockVector = c.vector;
    EXPECT_EQ(StrellKroSftp::ChooseBlockFlags(0x2C0 | 3, &all), c.sent | 3) << c.vector;
  }
  EXPECT_EQ(StrellKroSftp::ChooseBlockFlags(0x2C0 | 2, nullptr), 2u) << "no supported2: no block bits";
  EXPECT_EQ(StrellKroSftp::ChooseBlockFlags(0xC0 | 2, nullptr), 0xC2u) << "without advisory: as requested";
}

namespace {

RefPtr<QtBytes> BytesOf(const std::string& s) { return sftptest::BytesOf(s); }

RefPtr<QtKroOpen> OpenReq(const char16_t* path, uint32_t flags) {
  return RefPtr<QtKroOpen>(new QtKroOpen(Str(path), 3, flags, RefPtr<QtKroAttrs>(new QtKroAttrs)));
}

}  // namespace

TEST(StrellKroSftp, HandlesAreCounterValuesAndLostHandlesAnswerInvalidHandle) {
  RefPtr<ScriptedConnector> conn(new ScriptedConnector);
  conn->file = "0123456789";
  RunSftp(conn, MountTree(), [&](WinDriver& d) {
    std::vector<RefPtr<QtBytes>> handles;
    for (int i = 0; i < 256; ++i) handles.push_back(d.Open(u"/f", 2, 1));
    ASSERT_TRUE(handles[0] && handles[255]);
    EXPECT_EQ(handles[0]->GetData().size(), 1u);
    EXPECT_EQ(handles[0]->GetData()[0], 0x01);
    ASSERT_EQ(handles[255]->GetData().size(), 2u);
    EXPECT_EQ(handles[255]->GetData()[0], 0x00);
    EXPECT_EQ(handles[255]->GetData()[1], 0x01);
    EXPECT_EQ(d.Read(handles[0], 2, 3), "234");
    // The connection drops: a read is answered NoMedia, not retried.
    conn->DropConnection();
    EXPECT_EQ(d.Read(handles[0], 0, 3), "#13");
    EXPECT_EQ(conn->connects, 1);
    // The next open starts a new session; every old handle is lost.
    RefPtr<QtBytes> fresh = d.Open(u"/f", 2, 1);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(conn->connects, 2);
    EXPECT_EQ(conn->stops, 1) << "the replaced connection is stopped";
    EXPECT_EQ(d.Read(handles[1], 0, 3), "#9");
    EXPECT_NE(d.LastLog(22200).find("statusCode=InvalidHandle"), std::string::npos) << d.LastLog(22200);
    EXPECT_EQ(d.Read(fresh, 0, 4), "0123");
    EXPECT_EQ(d.Close(handles[1]), 0u) << "a lost handle closes without a request";
    EXPECT_EQ(d.Close(handles[1]), 9u) << "and is gone";
    d.End();
  });
}

TEST(StrellKroSftp, AWaitingCallLeavesTheControllerRunning) {
  RefPtr<ScriptedConnector> conn(new ScriptedConnector);
  std::atomic<bool> release{false};
  conn->answer = [&](SshClient::Sftp::Op& op, uint32_t& type, RefPtr<QuantumS>& reply) {
    // The server answers the OPEN only once the driver, on the same thread
    // as the waiting provider, has run again.
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    type = 102;
    reply = RefPtr<QuantumS>(new QtSftpHandle(BytesOf("h1")));
  };
  RunSftp(conn, MountTree(), [&](WinDriver& d) {
    RefPtr<QtKroRequest> open = d.Request(KroRequestType::Open, OpenReq(u"/f", 2).Get());
    d.Send({open});
    EXPECT_FALSE(d.HasResponse());
    release = true;
    while (!d.responses.count(open->m_id) && d.Next()) {
    }
    ASSERT_TRUE(d.responses.count(open->m_id));
    EXPECT_TRUE(d.responses[open->m_id]->m_content.DynCast<QtKroHandle>());
    d.End();
  });
}

TEST(StrellKroSftp, ReadsAndWritesOfABatchGoOutTogether) {
  RefPtr<ScriptedConnector> conn(new ScriptedConnector);
  conn->file = std::string(8 * 1000, 'a');
  RunSftp(conn, MountTree(), [&](WinDriver& d) {
    RefPtr<QtBytes> h = d.Open(u"/f", 2, 3);
    ASSERT_TRUE(h);
    // The server answers only once it holds all eight READs: one at a
    // time would never finish.
    conn->Server().HoldUntil(8);
    std::vector<RefPtr<QtKroRequest>> reads;
    for (int i = 0; i < 8; ++i)
      reads.push_back(d.Request(KroRequestType::Read, new QtKroRead(h, uint64_t(i) * 1000, 1000)));
    const std::vector<RefPtr<QtKroResponse>> answers = d.Call(reads);
    ASSERT_EQ(answers.size(), 8u);
    for (const RefPtr<QtKroResponse>& r : answers) {
      const QtKroData* data = r->m_content.DynCast<QtKroData>();
      ASSERT_TRUE(data);
      EXPECT_EQ(data->m_data->GetData().size(), 1000u);
    }
    // Four writes, the server holding them until all are in.
    conn->Server().HoldUntil(4);
    std::vector<RefPtr<QtKroRequest>> writes;
    for (int i = 0; i < 4; ++i)
      writes.push_back(d.Request(KroRequestType::Write, new QtKroWrite(h, uint64_t(i) * 3, BytesOf("xyz"))));
    for (const RefPtr<QtKroResponse>& r : d.Call(writes)) EXPECT_EQ(WinDriver::StatusOf(r), 0u);
    conn->Server().HoldUntil(0);
    EXPECT_EQ(d.Read(h, 0, 14), "xyzxyzxyzxyzaa");
    EXPECT_EQ(d.Close(h), 0u);
    d.End();
  });
}

namespace {

// The extended requests a server took ("name" each), in order.
std::vector<std::string> ExtendedTaken(sftptest::ScriptedSftpClient& server) {
  std::vector<std::string> out;
  for (const auto& t : server.Taken())
    if (const auto* e = t.request.DynCast<QtSftpExtended>()) out.push_back(N8(e->m_request.Get()));
  return out;
}

}  // namespace

// A copy between handles names both on the server: once the connection was
// replaced, a handle of the old session is refused with InvalidHandle and
// nothing goes to the new server.
TEST(StrellKroSftp, DataCopyRefusesLostHandles) {
  RefPtr<ScriptedConnector> conn(new ScriptedConnector);
  conn->supported2Extensions = {"copy-data"};
  conn->file = "0123456789";
  RunSftp(conn, MountTree(), [&](WinDriver& d) {
    auto copy = [&](const RefPtr<QtBytes>& from, const RefPtr<QtBytes>& to) {
      return WinDriver::StatusOf(
          d.Call1(KroRequestType::DataCopy, new QtKroDataCopy(from, 0, 4, to, 0)));
    };
    RefPtr<QtBytes> a = d.Open(u"/a", 2, 3), b = d.Open(u"/b", 2, 3);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(copy(a, b), 0u);
    EXPECT_EQ(ExtendedTaken(conn->Server()), std::vector<std::string>{"copy-data"});
    conn->DropConnection();
    RefPtr<QtBytes> fresh = d.Open(u"/c", 2, 3);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(conn->connects, 2);
    EXPECT_EQ(copy(a, fresh), 9u) << "lost source";
    EXPECT_EQ(copy(fresh, b), 9u) << "lost target";
    EXPECT_NE(d.LastLog(42200).find("statusCode=InvalidHandle"), std::string::npos) << d.LastLog(42200);
    EXPECT_TRUE(ExtendedTaken(conn->Server()).empty()) << "no copy with a stale handle";
    EXPECT_EQ(copy(fresh, fresh), 0u);
    EXPECT_EQ(ExtendedTaken(conn->Server()), std::vector<std::string>{"copy-data"});
    EXPECT_EQ(conn->connects, 2);
    d.End();
  });
}

// Statistics by handle are not retried after a lost connection: the
// handle belongs to the ended session, so the request fails with NoMedia
// without a new login and nothing is resent. By path the request goes
// again once on a new session.
TEST(StrellKroSftp, ARetriedFStatvfsResendsNone) {
  RefPtr<ScriptedConnector> conn(new ScriptedConnector);
  conn->extensions = {"fstatvfs@openssh.com", "statvfs@openssh.com"};
  conn->answer = [](SshClient::Sftp::Op& op, uint32_t& type, RefPtr<QuantumS>& reply) {
    if (op.GetRequestType() == 3) {
      type = 102;
      reply = RefPtr<QuantumS>(new QtSftpHandle(BytesOf("h1")));
      return;
    }
    // Every extended request: a statvfs reply of 11 numbers, the block
    // size 4096 first.
    std::string body;
    for (uint64_t v : {4096, 4096, 100, 50, 40, 10, 5, 5, 1, 0, 255})
      for (int i = 7; i >= 0; --i) body += char(v >> (8 * i));
    type = 201;
    reply = RefPtr<QuantumS>(new QtSftpExtendedReply(BytesOf(body)));
  };
  RunSftp(conn, MountTree(), [&](WinDriver& d) {
    auto fstatvfs = [&](const RefPtr<QtBytes>& h) {
      return d.Call1(KroRequestType::FStatvfs, new QtKroFStatvfs(h));
    };
    RefPtr<QtBytes> h = d.Open(u"/f", 2, 1);
    ASSERT_TRUE(h);
    RefPtr<QtKroResponse> ok = fstatvfs(h);
    ASSERT_TRUE(ok && ok->m_content.DynCast<QtKroStatvfsReply>());
    EXPECT_EQ(ok->m_content.DynCast<QtKroStatvfsReply>()->m_frsize, 4096u);
    EXPECT_EQ(ExtendedTaken(conn->Server()), std::vector<std::string>{"fstatvfs@openssh.com"});

    conn->DropConnection();
    EXPECT_EQ(WinDriver::StatusOf(fstatvfs(h)), 13u);
    EXPECT_EQ(conn->connects, 1) << "no new session for a request by handle";
    EXPECT_EQ(conn->servers.size(), 1u);

    RefPtr<QtKroResponse> byPath = d.Call1(KroRequestType::Statvfs, new QtKroStatvfs(Str(u"/f")));
    ASSERT_TRUE(byPath && byPath->m_content.DynCast<QtKroStatvfsReply>()) << WinDriver::StatusOf(byPath);
    EXPECT_EQ(conn->connects, 2) << "by path: one new session";
    EXPECT_EQ(WinDriver::StatusOf(fstatvfs(h)), 9u) << "the old handle is lost now";
    EXPECT_EQ(ExtendedTaken(conn->Server()), std::vector<std::string>{"statvfs@openssh.com"});
    d.End();
  });
}

// Reads (and writes) of one file that come in separate batches all go out
// before the first is answered: the server answers the first READ only
// once it has every one of them (or gives up after a few seconds, which
// fails the test). Answers keep the order of the requests, and a request
// of another kind is answered after them.
TEST(StrellKroSftp, ReadsAndWritesOfLaterBatchesGoOutBeforeTheFirstIsAnswered) {
  RefPtr<ScriptedConnector> conn(new ScriptedConnector);
  conn->file = std::string(8 * 1000, 'a');
  std::atomic<size_t> waitFor{0};
  std::atomic<bool> allSeen{true};
  RunSftp(conn, MountTree(), [&](WinDriver& d) {
    RefPtr<QtBytes> h = d.Open(u"/f", 2, 3);
    ASSERT_TRUE(h);
    sftptest::ScriptedSftpClient& server = conn->Server();
    const RefPtr<SshClient::Sftp::Session::Exchange> exchange = server.GetExchange();
    const std::string file = conn->file;
    server.SetAnswer([&, exchange, file](SshClient::Sftp::Op& op, uint32_t& type, RefPtr<QuantumS>& reply) {
      const size_t want = waitFor.exchange(0);
      if (want) {
        // Everything taken so far and still queued counts as sent.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
          size_t queued;
          {
            CsLock lock(exchange->m_lock);
            queued = exchange->m_queue.size();
          }
          if (server.m_taken + queued >= want) break;
          if (std::chrono::steady_clock::now() > deadline) {
            allSeen = false;
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      if (const auto* r = dynamic_cast<QtSftpRead*>(op.GetRequest().Get())) {
        type = 103;
        reply = RefPtr<QuantumS>(new QtSftpData(BytesOf(file.substr(r->m_offset, r->m_length)), false));
      } else {
        reply = RefPtr<QuantumS>(sftptest::StatusOf(0).Get());
      }
    });
    const size_t answered = d.order.size();
    waitFor = server.m_taken + 8;
    std::vector<RefPtr<QtKroRequest>> reads;
    for (int i = 0; i < 8; ++i) {
      reads.push_back(d.Request(KroRequestType::Read, new QtKroRead(h, uint64_t(i) * 1000, 1000)));
      d.Send({reads.back()});
    }
    while (d.order.size() < answered + 8 && d.Next()) {
    }
    EXPECT_TRUE(allSeen) << "a READ waited for the answer of an earlier one";
    ASSERT_EQ(d.order.size(), answered + 8);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(d.order[answered + i], reads[i]->m_id) << "answered in the order asked";
      EXPECT_TRUE(d.responses[reads[i]->m_id]->m_content.DynCast<QtKroData>());
    }

    waitFor = server.m_taken + 4;
    std::vector<RefPtr<QtKroRequest>> writes;
    for (int i = 0; i < 4; ++i) {
      writes.push_back(d.Request(KroRequestType::Write, new QtKroWrite(h, uint64_t(i) * 3, BytesOf("xyz"))));
      d.Send({writes.back()});
    }
    RefPtr<QtKroRequest> close = d.Request(KroRequestType::Close, new QtKroClose(h));
    d.Send({close});
    while (!d.responses.count(close->m_id) && d.Next()) {
    }
    EXPECT_TRUE(allSeen) << "a WRITE waited for the answer of an earlier one";
    ASSERT_EQ(d.order.size(), answered + 13);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(d.order[answered + 8 + i], writes[i]->m_id);
      EXPECT_EQ(WinDriver::StatusOf(d.responses[writes[i]->m_id]), 0u);
    }
    EXPECT_EQ(d.order[answered + 12], close->m_id) << "the close is answered after the writes";
    d.End();
  });
}

TEST(StrellKroSftp, TheCloseOfAFileOnlyReadIsAnsweredBeforeItsFinalSizeWhichItsRecordsStillCarryInOrder) {
  RefPtr<ScriptedConnector> conn(new ScriptedConnector);
  conn->file = std::string(1000, 'a');
  std::atomic<bool> closeAnswered{false};
  std::atomic<bool> fstatHeld{true};
  RunSftp(conn, MountTree(), [&](WinDriver& d) {
    RefPtr<QtBytes> h = d.Open(u"/f", 2, 1);
    ASSERT_TRUE(h);
    EXPECT_EQ(d.Read(h, 0, 1000), conn->file);
    // The FSTAT of the close is answered only once the close is: a close
    // that waited for it would be answered after the deadline.
    conn->Server().SetAnswer([&](SshClient::Sftp::Op& op, uint32_t& type, RefPtr<QuantumS>& reply) {
      if (dynamic_cast<QtSftpFStat*>(op.GetRequest().Get())) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!closeAnswered) {
          if (std::chrono::steady_clock::now() > deadline) {
            fstatHeld = false;
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        RefPtr<QtSftpAttrs> a(new QtSftpAttrs);
        a->m_validAttrFlags = 1;
        a->m_size = 1234;
        type = 105;
        reply = RefPtr<QuantumS>(a.Get());
      } else if (dynamic_cast<QtSftpOpen*>(op.GetRequest().Get())) {
        type = 102;
        reply = RefPtr<QuantumS>(new QtSftpHandle(BytesOf("h2")));
      } else {
        reply = RefPtr<QuantumS>(sftptest::StatusOf(0).Get());
      }
    });
    RefPtr<QtKroRequest> close = d.Request(KroRequestType::Close, new QtKroClose(h));
    d.Send({close});
    while (!d.responses.count(close->m_id) && d.Next()) {
    }
    closeAnswered = true;
    EXPECT_TRUE(fstatHeld) << "the close waited for its FSTAT";
    EXPECT_EQ(WinDriver::StatusOf(d.responses[close->m_id]), 0u);
    const size_t logsAtAnswer = d.logs.size();
    // A later request's records come after those of the close.
    RefPtr<QtBytes> h2 = d.Open(u"/g", 2, 1);
    EXPECT_TRUE(h2);
    d.End();
    EXPECT_NE(d.LastLog(90000).find("finalSize#1234"), std::string::npos) << d.LastLog(90000);
    std::string codes;
    for (size_t i = logsAtAnswer; i < d.logs.size(); ++i) codes += " " + std::to_string(static_cast<uint32_t>(d.logs[i]->m_code));
    EXPECT_EQ(codes.substr(0, std::string(" 90000 21000 20000").size()), " 90000 21000 20000") << codes;
  });
}

namespace {
// A scripted server holding one file of the given SFTP type: STAT gives its
// size, OPEN a handle, READ its bytes (EOF past the end), WRITE replaces
// from the offset on; anything else succeeds.
void AnswerAsOneFile(QuantumS* q, std::string& file, SftpTypeValue fileType, uint32_t& type,
                     RefPtr<QuantumS>& reply) {
  if (dynamic_cast<QtSftpStat*>(q)) {
    RefPtr<QtSftpAttrs> a(new QtSftpAttrs);
    a->m_validAttrFlags = kSftpAttrSize;
    a->m_type = fileType;
    a->m_size = file.size();
    type = 105;
    reply = RefPtr<QuantumS>(a.Get());
  } else if (auto* r = dynamic_cast<QtSftpRead*>(q)) {
    if (r->m_offset >= file.size()) {
      reply = RefPtr<QuantumS>(sftptest::StatusOf(1).Get());
      return;
    }
    type = 103;
    reply = RefPtr<QuantumS>(
        new QtSftpData(BytesOf(file.substr(r->m_offset, std::min<uint64_t>(r->m_length, file.size() - r->m_offset))), false));
  } else if (auto* w = dynamic_cast<QtSftpWrite*>(q)) {
    file.replace(w->m_offset, std::string::npos, sftptest::StringOf(w->m_data.Get()));
    reply = RefPtr<QuantumS>(sftptest::StatusOf(0).Get());
  } else if (dynamic_cast<QtSftpOpen*>(q)) {
    type = 102;
    reply = RefPtr<QuantumS>(new QtSftpHandle(BytesOf("h")));
  } else {
    reply = RefPtr<QuantumS>(sftptest::StatusOf(0).Get());
  }
}
}  // namespace

// The FSTAT at a close only feeds the transfer record's final size: a log
// that keeps failures alone gets no FSTAT, for a file only read (answered
// at once) or written (answered after its CLOSE); one that keeps sessions
// gets both FSTATs and the final sizes.
TEST(StrellKroSftp, TheCloseAsksForTheFinalSizeOnlyWhenTheLogKeepsTheTransferRecord) {
  for (SubsysLogLevel level : {SubsysLogLevel::Errors, SubsysLogLevel::Sessions}) {
    RefPtr<ScriptedConnector> conn(new ScriptedConnector);
    std::mutex lock;
    std::string file(1000, 'r');
    conn->answer = [&](SshClient::Sftp::Op& op, uint32_t& type, RefPtr<QuantumS>& reply) {
      std::lock_guard<std::mutex> g(lock);
      if (dynamic_cast<QtSftpFStat*>(op.GetRequest().Get())) {
        RefPtr<QtSftpAttrs> a(new QtSftpAttrs);
        a->m_validAttrFlags = kSftpAttrSize;
        a->m_size = file.size();
        type = 105;
        reply = RefPtr<QuantumS>(a.Get());
        return;
      }
      AnswerAsOneFile(op.GetRequest().Get(), file, kSftpTypeRegular, type, reply);
    };
    const bool kept = level == SubsysLogLevel::Sessions;
    std::string codes;
    RunWith(RefPtr<StrellKroSftp::Connector>(conn), MountTree(), [&](WinDriver& d) {
      RefPtr<QtBytes> h = d.Open(u"/f", 2, 1);
      ASSERT_TRUE(h);
      EXPECT_EQ(d.Read(h, 0, 4096), file);
      EXPECT_EQ(d.Close(h), 0u);
      h = d.Open(u"/f", 2, 3);
      ASSERT_TRUE(h);
      EXPECT_EQ(d.Write(h, 1000, "abc"), 0u);
      EXPECT_EQ(d.Close(h), 0u);
      d.End();
      codes = d.LogCodes();
      if (kept) {
        EXPECT_NE(d.LastLog(90000).find("finalSize#1003"), std::string::npos) << d.LastLog(90000);
      }
    }, nullptr, RefPtr<QtOutPort<QtKroLog>>(new KroLogPort(level)));
    std::string sent;
    for (const auto& t : conn->Server().Taken())
      if (!IsKnownLinkLook(t.request.Get())) sent += " " + std::to_string(t.type);
    // REALPATH 16 (of the root, once: this server resolves no path), OPEN
    // 3, STAT 17, READ 5, FSTAT 8, CLOSE 4, WRITE 6.
    EXPECT_EQ(sent, kept ? " 16 17 3 5 5 8 4 17 3 6 8 4" : " 16 17 3 5 5 4 17 3 6 4") << static_cast<int>(level);
    EXPECT_EQ(codes.find("90000") != std::string::npos, kept) << codes;
  }
}


TEST(StrellKroSftp, TheReadPastTheSizeSeenAtOpenSendsTheReadOfTheRestAlongForARegularFileOnly) {
  // kind: 0 a regular file, 1 a FIFO, 2 a regular file written between
  // the reads (the READ sent ahead then answers nothing).
  for (int kind = 0; kind < 3; ++kind) {
    RefPtr<ScriptedConnector> conn(new ScriptedConnector);
    std::mutex lock;
    std::string file(1000, 'r');
    conn->answer = [&](SshClient::Sftp::Op& op, uint32_t& type, RefPtr<QuantumS>& reply) {
      std::lock_guard<std::mutex> g(lock);
      AnswerAsOneFile(op.GetRequest().Get(), file, kind == 1 ? kSftpTypeFifo : kSftpTypeRegular, type, reply);
    };
    RunSftp(conn, MountTree(), [&](WinDriver& d) {
      RefPtr<QtBytes> h = d.Open(u"/f", 2, 3);
      ASSERT_TRUE(h);
      EXPECT_EQ(d.Read(h, 0, 4096), std::string(1000, 'r'));
      auto reads = [&] {
        std::string s;
        for (const auto& t : conn->Server().Taken()) {
          if (auto* r = dynamic_cast<QtSftpRead*>(t.request.Get()))
            s += " " + std::to_string(r->m_offset) + "+" + std::to_string(r->m_length);
        }
        return s;
      };
      if (kind != 1) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (reads() != " 0+4096 1000+3096" && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(reads(), kind == 1 ? " 0+4096" : " 0+4096 1000+3096") << kind;
      if (kind == 2) {
        EXPECT_EQ(d.Write(h, 1000, "abc"), 0u);
      }
      EXPECT_EQ(d.Read(h, 1000, 3096), kind == 2 ? "abc" : "#1") << kind;
      EXPECT_EQ(reads(), kind == 2 ? " 0+4096 1000+3096 1000+3096" : " 0+4096 1000+3096") << kind;
      EXPECT_EQ(d.Close(h), 0u);
      d.End();
    });
  }
}

TEST(StrellKroSftp, ReadOperationsAreReusedAcrossManySmallFiles) {
  // Each small file read to its end takes its READ and the READ sent ahead;
  // both come back for reuse, and no more are kept than may be in flight,
  // so a long series of files does not gather operations (nor their events).
  RefPtr<ScriptedConnector> conn(new ScriptedConnector);
  std::mutex lock;
  std::set<const void*> readOps;
  std::string file(1000, 'r');
  conn->answer = [&](SshClient::Sftp::Op& op, uint32_t& type, RefPtr<QuantumS>& reply) {
    std::lock_guard<std::mutex> g(lock);
    QuantumS* q = op.GetRequest().Get();
    if (dynamic_cast<QtSftpRead*>(q)) readOps.insert(&op);
    AnswerAsOneFile(q, file, kSftpTypeRegular, type, reply);
  };
  RunSftp(conn, MountTree(), [&](WinDriver& d) {
    for (int i = 0; i < 200; ++i) {
      RefPtr<QtBytes> h = d.Open(u"/f", 2, 3);
      ASSERT_TRUE(h);
      EXPECT_EQ(d.Read(h, 0, 4096), file);
      EXPECT_EQ(d.Read(h, 1000, 3096), "#1");
      EXPECT_EQ(d.Close(h), 0u);
    }
    d.End();
  });
  std::lock_guard<std::mutex> g(lock);
  EXPECT_LE(readOps.size(), 8u);
}
