// Text-mode files of a remote-SFTP mount through the provider: a version-3
// server converts nothing, so the provider turns LF into CR LF and back,
// keeps the position itself, writes a held CR before it seeks, and finds
// lines by scanning; a binary file refuses the text seek.
#include <gtest/gtest.h>

#include <string>

#include "fsproto/QtKroTextSeek.h"
#include "tests/vfs/sftp/SftpProviderFixture.h"

using namespace sftpprov;
using wintest::WinDriver;

namespace {

constexpr uint32_t kOpenExisting = 2;
constexpr uint32_t kTextMode = 0x20;

uint32_t Seek(WinDriver& d, const RefPtr<QtBytes>& h, uint64_t line) {
  return WinDriver::StatusOf(d.Call1(KroRequestType::TextSeek, new QtKroTextSeek(h, line)));
}

}  // namespace

TEST(StrellKroSftpText, EmulatedTextReadWriteAndSeek) {
  RefPtr<ScriptedConnector> conn(new ScriptedConnector);
  conn->version = 3;
  conn->file = "a\nb\n";
  RunSftp(conn, MountTree(), [&](WinDriver& d) {
    RefPtr<QtBytes> h = d.Open(u"/t", kOpenExisting | kTextMode, 3);
    ASSERT_TRUE(h);
    bool eof = true;
    EXPECT_EQ(d.Read(h, 0, 3, &eof), "a\r\n");
    EXPECT_FALSE(eof);
    EXPECT_EQ(d.Read(h, 0, 10, &eof), "b\r\n");
    // A CR held at the end of a write reaches the file before the seek.
    EXPECT_EQ(d.Write(h, 0, "x\r"), 0u);
    EXPECT_EQ(Seek(d, h, 0), 0u);
    EXPECT_EQ(conn->Server().m_file, "a\nb\nx\r");
    EXPECT_EQ(d.Read(h, 0, 100, &eof), "a\r\nb\r\nx\r");
    // Line 1 starts behind the first LF of the raw file.
    EXPECT_EQ(Seek(d, h, 1), 0u);
    EXPECT_EQ(d.Read(h, 0, 3), "b\r\n");
    // Past the last line: Eof.
    EXPECT_EQ(Seek(d, h, 9), 1u);
    EXPECT_EQ(d.Close(h), 0u);

    RefPtr<QtBytes> binary = d.Open(u"/b", kOpenExisting, 3);
    ASSERT_TRUE(binary);
    EXPECT_EQ(Seek(d, binary, 1), 9u);
    d.End();
  });
}

// A server that converts text itself (version 6) is asked with
// "text-seek"; without the file's size the position is a guess.
TEST(StrellKroSftpText, NativeSeekAsksTheServer) {
  RefPtr<ScriptedConnector> conn(new ScriptedConnector);
  conn->version = 6;
  RunSftp(conn, MountTree(), [&](WinDriver& d) {
    RefPtr<QtBytes> h = d.Open(u"/t", kOpenExisting | kTextMode, 3);
    ASSERT_TRUE(h);
    EXPECT_EQ(Seek(d, h, 5), 0u);
    d.End();
  });
  bool asked = false;
  for (const auto& t : conn->Server().Taken())
    if (auto* e = t.request.DynCast<QtSftpExtended>()) asked = asked || vfstest::N(e->m_request->AsSeq()) == "text-seek";
  EXPECT_TRUE(asked);
}
