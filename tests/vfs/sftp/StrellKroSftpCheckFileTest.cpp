// File hashes of a remote-SFTP mount: by the server's check-file
// extension (with the bytes covered taken from the size that travels with
// it), locally over a read pipeline (always, or as the fall-back), or not
// at all; a reply that cannot be read is no answer of the server's.
#include <gtest/gtest.h>

#include <string>

#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroCheckFileReply.h"
#include "sftp/messages/QtSftpFStat.h"
#include "sftp/messages/QtSftpStat.h"
#include "tests/vfs/sftp/SftpProviderFixture.h"

using namespace sftpprov;
using sftptest::StatusOf;
using wintest::WinDriver;

namespace {

std::string Be32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string Hex(const QtBytes* b) {
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (unsigned char c : sftptest::StringOf(b)) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

RefPtr<QtNameValueTree> Tree(const char16_t* emulate) {
  return MountTree({vfstest::Node(u"Sftp", nullptr, vfstest::Children({{u"EmulateCheckFile", emulate}}))});
}

// The answer: "hash", "#code", or "?" for nothing usable.
std::string Ask(WinDriver& d, uint64_t start, uint64_t length, uint64_t* hashed = nullptr) {
  RefPtr<QtKroResponse> r = d.Call1(KroRequestType::CheckFileName,
                                    new QtKroCheckFileName(Str(u"/f"), Str(u"md5"), start, length, 0));
  const auto* reply = r ? r->m_content.DynCast<QtKroCheckFileReply>() : nullptr;
  if (!reply) return "#" + std::to_string(WinDriver::StatusOf(r));
  if (hashed) *hashed = reply->m_bytesHashed;
  return vfstest::N(reply->m_hashAlgUsed->AsSeq()) + ":" + Hex(reply->m_hashData.Get());
}

bool AskedServer(ScriptedConnector& conn) {
  for (const auto& t : conn.Server().Taken())
    if (t.request.DynCast<QtSftpExtended>()) return true;
  return false;
}

// A server of the file "hello" that hashes: STAT and FSTAT tell `size`;
// check-file answers `body` (or the status `replyStatus` where it is not
// 0); OPEN gives the handle "h", counted in *opens; READ serves "hello"
// through that handle and refuses any other as a server refuses it
// (status 9).
sftptest::ScriptedSftpClient::Answer HashingServer(uint64_t size, uint32_t replyStatus, std::string body,
                                                   int* opens) {
  return [=](SshClient::Sftp::Op& op, uint32_t& type, RefPtr<QuantumS>& reply) {
    const RefPtr<QuantumS>& q = op.GetRequest();
    if (q.DynCast<QtSftpStat>() || q.DynCast<QtSftpFStat>()) {
      RefPtr<QtSftpAttrs> a(new QtSftpAttrs);
      a->m_validAttrFlags = 1;
      a->m_size = size;
      type = 105;
      reply = RefPtr<QuantumS>(a.Get());
    } else if (q.DynCast<QtSftpExtended>() && replyStatus == 0) {
      type = 201;
      reply = RefPtr<QuantumS>(new QtSftpExtendedReply(sftptest::BytesOf(body)));
    } else if (q.DynCast<QtSftpExtended>()) {
      type = 101;
      reply = RefPtr<QuantumS>(StatusOf(replyStatus).Get());
    } else if (auto* r = q.DynCast<QtSftpRead>()) {
      const bool known = sftptest::StringOf(r->m_handle.Get()) == "h";
      type = known && r->m_offset == 0 ? 103 : 101;
      reply = !known            ? RefPtr<QuantumS>(StatusOf(9).Get())
              : r->m_offset == 0 ? RefPtr<QuantumS>(new QtSftpData(sftptest::BytesOf("hello"), false))
                                 : RefPtr<QuantumS>(StatusOf(1).Get());
    } else if (q.DynCast<QtSftpOpen>()) {
      ++*opens;
      type = 102;
      reply = RefPtr<QuantumS>(new QtSftpHandle(sftptest::BytesOf("h")));
    } else {
      type = 101;
      reply = RefPtr<QuantumS>(StatusOf(0).Get());
    }
  };
}

}  // namespace

// Local hashing reads the file: "Always" even where the server could, and
// "AsFallback" where it cannot; "Never" then answers OpUnsupported.
TEST(StrellKroSftpCheckFile, LocalHashingBySetting) {
  struct Case {
    const char16_t* setting;
    bool announced;
    std::string answer;
    bool askedServer;
  } cases[] = {
      {u"Always", true, "md5:5d41402abc4b2a76b9719d911017c592", false},
      {u"AsFallback", false, "md5:5d41402abc4b2a76b9719d911017c592", false},
      {u"Never", false, "#8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vfstest::N(SeqPtr<WCHAR>(c.setting)));
    RefPtr<ScriptedConnector> conn(new ScriptedConnector);
    conn->version = 6;
    conn->file = "hello";
    if (c.announced) conn->supported2Extensions = {"check-file"};
    RunSftp(conn, Tree(c.setting), [&](WinDriver& d) {
      EXPECT_EQ(Ask(d, 0, 0), c.answer);
      d.End();
    });
    EXPECT_EQ(AskedServer(conn.GetRef()), c.askedServer);
  }
}

// The server hashes: the bytes covered come from the file's size; its
// refusal falls back or not by its code; an unreadable reply is no reply.
TEST(StrellKroSftpCheckFile, RemoteHashing) {
  struct Case {
    const char16_t* setting;
    uint64_t start, length;
    uint32_t replyStatus;  // 0: a check-file reply
    std::string body;
    std::string answer;
    uint64_t hashed;
  } cases[] = {
      {u"Never", 100, 0, 0, Be32(3) + "md5" + std::string(16, '\x11'), "md5:11111111111111111111111111111111", 900},
      {u"Never", 100, 50, 0, Be32(3) + "md5" + std::string(16, '\x11'), "md5:11111111111111111111111111111111", 50},
      {u"Never", 1000, 0, 0, Be32(3) + "md5" + std::string(16, '\x11'), "#1", 0},
      {u"Never", 0, 0, 0, Be32(40) + "md5", "#4", 0},
      {u"AsFallback", 0, 0, 3, "", "#3", 0},
      {u"AsFallback", 0, 0, 8, "", "md5:5d41402abc4b2a76b9719d911017c592", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "/" + std::to_string(c.length) + "/" + std::to_string(c.replyStatus));
    RefPtr<ScriptedConnector> conn(new ScriptedConnector);
    conn->version = 6;
    conn->supported2Extensions = {"check-file"};
    conn->file = "hello";
    // A file named by path is hashed through the handle it was opened
    // with: its size comes with an FSTAT.
    int opens = 0;
    conn->answer = HashingServer(1000, c.replyStatus, c.body, &opens);
    RunSftp(conn, Tree(c.setting), [&](WinDriver& d) {
      uint64_t hashed = 7;
      EXPECT_EQ(Ask(d, c.start, c.length, &hashed), c.answer);
      if (c.answer[0] != '#' && c.replyStatus == 0) {
        EXPECT_EQ(hashed, c.hashed);
      }
      d.End();
    });
  }
}

// A server that hashes only by path and answers with a reply that cannot
// be read: the fall-back hashes locally through a handle opened for the
// path (a READ with no handle is refused as a server refuses it, status 9).
TEST(StrellKroSftpCheckFile, AnUnreadableReplyByPathFallsBackThroughAnOpenedFile) {
  RefPtr<ScriptedConnector> conn(new ScriptedConnector);
  conn->version = 6;
  conn->supported2Extensions = {"check-file-name"};
  conn->file = "hello";
  int opens = 0;
  conn->answer = HashingServer(5, 0, Be32(40) + "md5", &opens);
  RunSftp(conn, Tree(u"AsFallback"), [&](WinDriver& d) {
    EXPECT_EQ(Ask(d, 0, 0), "md5:5d41402abc4b2a76b9719d911017c592");
    d.End();
  });
  EXPECT_TRUE(AskedServer(conn.GetRef()));
  EXPECT_EQ(opens, 1);
}
