// Opening, closing, reading and writing remote files against a scripted
// server: what each open disposition reports, text mode and block flags on
// the wire, the close of a changed file that waits for its CLOSE, writes
// cut into pieces, long reads through the pipeline, and the clean-up at the
// provider's end.
#include <gtest/gtest.h>

#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroWrite.h"
#include "tests/vfs/sftp/SftpProviderFixture.h"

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
  bool refuseNew = false;       // every OPEN of a new file fails (Failure)
  uint32_t closeStatus = 0;     // the status of every CLOSE
  uint64_t failWriteAt = ~0ull; // a WRITE at this offset fails
  std::vector<uint32_t> openFlags;
  std::vector<std::string> ops;  // "open", "stat", "write@<offset>+<n>", "close", "remove", ...

  sftptest::ScriptedSftpClient::Answer Answer() {
    return [this](Op& op, uint32_t& type, RefPtr<QuantumS>& reply) {
      QuantumS* q = op.GetRequest().Get();
      auto status = [&](uint32_t code) {
        type = 101;
        reply = RefPtr<QuantumS>(sftptest::StatusOf(code, code ? u"refused" : u"").Get());
      };
      if (auto* o = dynamic_cast<QtSftpOpen*>(q)) {
        ops.push_back("open");
        openFlags.push_back(o->m_flags);
        if (openStatus) return status(openStatus);
        if ((o->m_flags & 7) == 0 && refuseNew) return status(4);
        if ((o->m_flags & 7) == 0 && fileExists) return status(11);  // create new: FileAlreadyExists
        fileExists = true;
        type = 102;
        reply = RefPtr<QuantumS>(new QtSftpHandle(Bytes("h")));
      } else if (dynamic_cast<QtSftpStat*>(q)) {
        ops.push_back("stat");
        if (!fileExists) return status(2);
        RefPtr<QtSftpAttrs> a(new QtSftpAttrs);
        a->m_validAttrFlags = 1;
        a->m_size = file.size();
        type = 105;
        reply = RefPtr<QuantumS>(a.Get());
      } else if (dynamic_cast<QtSftpFStat*>(q)) {
        ops.push_back("fstat");
        RefPtr<QtSftpAttrs> a(new QtSftpAttrs);
        a->m_validAttrFlags = 1;
        a->m_size = file.size();
        type = 105;
        reply = RefPtr<QuantumS>(a.Get());
      } else if (auto* w = dynamic_cast<QtSftpWrite*>(q)) {
        const std::string d = sftptest::StringOf(w->m_data.Get());
        ops.push_back("write@" + std::to_string(w->m_offset) + "+" + std::to_string(d.size()));
        if (w->m_offset == failWriteAt) return status(4);
        if (file.size() < w->m_offset + d.size()) file.resize(w->m_offset + d.size());
        file.replace(w->m_offset, d.size(), d);
        status(0);
      } else if (auto* r = dynamic_cast<QtSftpRead*>(q)) {
        ops.push_back("read@" + std::to_string(r->m_offset) + "+" + std::to_string(r->m_length));
        if (r->m_offset >= file.size()) return status(1);
        const uint64_t n = std::min<uint64_t>(r->m_length, file.size() - r->m_offset);
        type = 103;
        reply = RefPtr<QuantumS>(new QtSftpData(Bytes(file.substr(r->m_offset, n)), false));
      } else if (dynamic_cast<QtSftpClose*>(q)) {
        ops.push_back("close");
        status(closeStatus);
      } else if (dynamic_cast<QtSftpRemove*>(q)) {
        ops.push_back("remove");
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

}  // namespace

TEST(StrellKroSftpOpen, DispositionsReportCreationAndStartSize) {
  const struct {
    uint32_t disposition;
    bool exists;
    bool created;
    const char* stats;  // of the transfer-end record
    const char* ops;
  } cases[] = {
      // Open or create, create or truncate: a new file first, which one
      // request creates; an existing one then takes the STAT and the OPEN.
      {3, false, true, "createdNewFile?1; resizedFile?0; startSize#0", "open"},
      {3, true, false, "createdNewFile?0; resizedFile?0; startSize#1000", "open stat open"},
      {1, false, true, "createdNewFile?1; resizedFile?0; startSize#0", "open"},
      {1, true, false, "createdNewFile?0; resizedFile?1; startSize#0", "open stat open"},
      {2, true, false, "createdNewFile?0; resizedFile?0; startSize#1000", "stat open"},
      {4, true, false, "createdNewFile?0; resizedFile?1; startSize#0", "open"},
      {0, false, true, "createdNewFile?1; resizedFile?0; startSize#0", "open"},
  };
  for (const auto& c : cases) {
    Server server;
    server.file = std::string(1000, 'x');
    server.fileExists = c.exists;
    RunSftp(ConnectorFor(server), MountTree(), [&](WinDriver& d) {
      RefPtr<QtBytes> h = d.Open(u"/f", c.disposition, 3);
      ASSERT_TRUE(h);
      EXPECT_EQ(d.lastCreated, c.created) << c.disposition;
      EXPECT_EQ(Join(server.ops), std::string(c.ops)) << c.disposition << (c.exists ? " existing" : " new");
      EXPECT_EQ(d.Read(h, 0, 3), "xxx");
      EXPECT_EQ(d.Close(h), 0u);
      // The records of a close of a file only read may follow its answer.
      d.End();
      EXPECT_NE(d.LastLog(90000).find(c.stats), std::string::npos) << c.disposition << ": " << d.LastLog(90000);
    });
  }
}

TEST(StrellKroSftpOpen, AnOpenThatFoundItsFileTakesTheStatUntilOneCreatesAFileAgain) {
  // A series of opens that may create their file: the first over an
  // existing file tries a new one in vain; the next ones send the STAT and
  // the OPEN at once, until one of them creates the file; then a new file
  // is tried first again. The created flag is right in every case.
  Server server;
  server.file = std::string(10, 'x');
  const struct {
    bool exists;
    const char* ops;
  } steps[] = {
      {true, "open stat open"}, {true, "stat open"}, {false, "stat open"}, {false, "open"}, {true, "open stat open"},
  };
  RunSftp(ConnectorFor(server), MountTree(), [&](WinDriver& d) {
    for (const auto& step : steps) {
      server.ops.clear();
      server.fileExists = step.exists;
      RefPtr<QtBytes> h = d.Open(u"/f", 1, 3);
      ASSERT_TRUE(h);
      EXPECT_EQ(d.lastCreated, !step.exists);
      EXPECT_EQ(Join(server.ops), std::string(step.ops));
      EXPECT_EQ(d.Close(h), 0u);
    }
    d.End();
  });
  // A server that refuses to open any file as a new one although none is
  // there: the STAT and the OPEN serve from then on.
  Server refusing;
  refusing.refuseNew = true;
  RunSftp(ConnectorFor(refusing), MountTree(), [&](WinDriver& d) {
    for (const char* ops : {"open stat open", "stat open", "stat open"}) {
      refusing.ops.clear();
      refusing.fileExists = false;
      RefPtr<QtBytes> h = d.Open(u"/f", 1, 3);
      ASSERT_TRUE(h);
      EXPECT_TRUE(d.lastCreated);
      EXPECT_EQ(Join(refusing.ops), std::string(ops));
      EXPECT_EQ(d.Close(h), 0u);
    }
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
