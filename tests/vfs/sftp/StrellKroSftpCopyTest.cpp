// Copies of a remote-SFTP mount under a root path (through the handles,
// where the server copies between them) whose connection goes while they
// run: a copy that must not overwrite and had made its target is not
// tried again through that name, so that another writer's file standing
// there by then stays as it is.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "fsproto/QtKroFileCopy.h"
#include "sftp/messages/QtSftpFSetStat.h"
#include "sftp/messages/QtSftpFStat.h"
#include "sftp/messages/QtSftpLStat.h"
#include "sftp/messages/QtSftpStat.h"
#include "sftp/messages/QtSftpWrite.h"
#include "tests/vfs/sftp/SftpProviderFixture.h"

using namespace sftpprov;
using wintest::WinDriver;

namespace {

constexpr uint32_t kNames = 104, kAttrs = 105, kHandle = 102, kStatus = 101;

// A server of the folder /data with files by path; handles are the paths.
// The first copy-data loses the connection (status 7), and another writer
// then puts its own file where the copy's target was made.
struct Server {
  std::mutex lock;
  std::map<std::string, std::string> files;
  int copies = 0;
  std::vector<std::string> ops;  // requests that change a file: "fsetstat <path>", "copy-data", "write"

  sftptest::ScriptedSftpClient::Answer Answer() {
    return [this](SshClient::Sftp::Op& op, uint32_t& type, RefPtr<QuantumS>& reply) {
      std::lock_guard<std::mutex> g(lock);
      QuantumS* q = op.GetRequest().Get();
      auto status = [&](uint32_t code) {
        type = kStatus;
        reply = RefPtr<QuantumS>(sftptest::StatusOf(code, code ? u"refused" : u"").Get());
      };
      auto attrs = [&](uint32_t t, uint64_t size) {
        RefPtr<QtSftpAttrs> a(new QtSftpAttrs);
        a->m_validAttrFlags = 1;
        a->m_size = size;
        a->m_type = t;
        type = kAttrs;
        reply = RefPtr<QuantumS>(a.Get());
      };
      if (auto* rp = dynamic_cast<QtSftpRealPath*>(q)) {
        // Every path as written: nothing on the way is a link.
        RefPtr<QtVectS<QtSftpName>> names(new QtVectS<QtSftpName>);
        names->Add(RefPtrConst<QtSftpName>(new QtSftpName(rp->m_originalPath, RefPtr<QtSftpAttrs>(new QtSftpAttrs))));
        type = kNames;
        reply = RefPtr<QuantumS>(new QtSftpNames(names, false));
      } else if (dynamic_cast<QtSftpStat*>(q) || dynamic_cast<QtSftpLStat*>(q)) {
        const RefPtr<QtStr>& p = dynamic_cast<QtSftpStat*>(q) ? dynamic_cast<QtSftpStat*>(q)->m_path
                                                               : dynamic_cast<QtSftpLStat*>(q)->m_path;
        const std::string path = vfstest::N(p->AsSeq());
        if (path == "/data" || path == "/") return attrs(kSftpTypeDirectory, 0);
        const auto it = files.find(path);
        if (it == files.end()) return status(2);
        attrs(kSftpTypeRegular, it->second.size());
      } else if (auto* o = dynamic_cast<QtSftpOpen*>(q)) {
        const std::string path = vfstest::N(o->m_fileName->AsSeq());
        const uint32_t disposition = o->m_flags & 7;
        const bool exists = files.count(path) != 0;
        if (disposition == 0 && exists) return status(11);
        if ((disposition == 2 || disposition == 4) && !exists) return status(2);
        if (!exists) files[path];
        type = kHandle;
        reply = RefPtr<QuantumS>(new QtSftpHandle(sftptest::BytesOf(path)));
      } else if (auto* f = dynamic_cast<QtSftpFStat*>(q)) {
        attrs(kSftpTypeRegular, files[sftptest::StringOf(f->m_handle.Get())].size());
      } else if (auto* s = dynamic_cast<QtSftpFSetStat*>(q)) {
        const std::string path = sftptest::StringOf(s->m_handle.Get());
        ops.push_back("fsetstat " + path);
        if (s->m_attrs && s->m_attrs->Has(1)) files[path].resize(s->m_attrs->m_size);
        status(0);
      } else if (auto* e = dynamic_cast<QtSftpExtended*>(q)) {
        if (vfstest::N(e->m_request->AsSeq()) != "copy-data") return status(8);
        ops.push_back("copy-data");
        if (copies++ == 0) {
          files["/data/dst"] = "another writer's file";
          return status(7);
        }
        files["/data/dst"] = files["/data/src"];
        status(0);
      } else if (dynamic_cast<QtSftpWrite*>(q)) {
        ops.push_back("write");
        status(4);
      } else {
        status(0);
      }
    };
  }
};

}  // namespace

TEST(StrellKroSftpCopy, ACopyThatMustNotOverwriteLeavesWhatStandsAtItsTargetAfterALostConnection) {
  Server server;
  server.files["/data/src"] = "the source's bytes";
  RefPtr<ScriptedConnector> conn(new ScriptedConnector);
  conn->version = 6;
  conn->supported2Extensions = {"copy-file", "copy-data"};
  conn->realPathByAnswer = true;
  conn->answer = server.Answer();
  RunSftp(conn, MountTree({}, u"/data"), [&](WinDriver& d) {
    const uint32_t st =
        WinDriver::StatusOf(d.Call1(KroRequestType::FileCopy, new QtKroFileCopy(Str(u"/src"), Str(u"/dst"), false)));
    EXPECT_NE(st, 0u);
    EXPECT_NE(d.LastLog(41200).find("left as it stands"), std::string::npos) << d.LastLog(41200);
    d.End();
  });
  std::lock_guard<std::mutex> g(server.lock);
  EXPECT_EQ(server.copies, 1) << "the copy went once, before the connection went";
  EXPECT_EQ(server.files["/data/dst"], "another writer's file");
  std::string ops;
  for (const std::string& o : server.ops) ops += o + "; ";
  EXPECT_EQ(ops.find("fsetstat /data/dst"), std::string::npos) << ops;
}
