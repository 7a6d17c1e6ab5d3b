// What the remote-SFTP provider makes of extension replies (free space and
// statvfs standing in for each other, remote check-file replies and the
// bytes they cover) and of paths the server hands back.
#include <gtest/gtest.h>

#include <string>

#include "sftp/messages/QtSftpExtendedReply.h"
#include "tests/vfs/VfsTestUtil.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/providers/sftp/StrellKroSftpExt.h"
#include "vfs/providers/sftp/StrellKroSftpNames.h"

using namespace vfstest;
using namespace SshClient::Sftp;

namespace {

// Big-endian, the byte order of SSH integers: each cast to char keeps the low eight bits of the
// shifted value, so 10 becomes 00 00 00 0A.
std::string Be32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// An SSH string is its byte count followed by the bytes, with no terminator: "sha256" becomes 00
// 00 00 06 and then six characters.
std::string SshStr(const std::string& s) { return Be32(uint32_t(s.size())) + s; }

// Builds a finished request without a connection. The request is the same check-file in each case,
// so only the type and reply passed in vary.
RefPtr<DoneEvent<Extended>> Answered(uint32_t type, RefPtr<QuantumS> reply) {
  RefPtr<DoneEvent<Extended>> op(new DoneEvent<Extended>);
  op->SetRequest(Extended::CheckFileName(u"/f", u"md5", 0, 0, 0));
  op->SetReply(type, reply);
  return op;
}

// Wraps raw body bytes as an extended reply. The length is passed explicitly, so bodies may
// contain zero bytes.
RefPtr<DoneEvent<Extended>> ExtendedAnswer(const std::string& body) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().assign(reinterpret_cast<const unsigned char*>(body.data()), body.size());
  return Answered(201, RefPtr<QuantumS>(new QtSftpExtendedReply(b)));
}

}  // namespace

TEST(KroSftpExt, SpaceAndStatvfsStandInForEachOther) {
  StatvfsReply_OpenSsh v;
  v.m_bsize = 4096;
  v.m_frsize = 1024;
  v.m_blocks = 1000;
  v.m_bfree = 300;
  v.m_bavail = 200;
  v.m_files = 77;
  v.m_namemax = 255;
  // Blocks are counted in m_frsize, not m_bsize: 1000 * 1024 = 1024000, where 4096 would give
  // 4096000. Free space comes from m_bfree (300 * 1024) and the user's share from m_bavail (200 *
  // 1024). The statvfs fields set here hold no separate total for the user, so the device total is
  // expected there too.
  RefPtr<QtKroSpaceAvailReply> s = KroSftpExt::SpaceFromStatvfs(v);
  EXPECT_EQ(s->m_bytesOnDevice, 1024000u);
  EXPECT_EQ(s->m_unusedBytesOnDevice, 307200u);
  EXPECT_EQ(s->m_bytesAvailableToUser, 1024000u);
  EXPECT_EQ(s->m_unusedBytesAvailableToUser, 204800u);
  EXPECT_EQ(s->m_bytesPerAllocationUnit, 1024u);
  // One more than the 32-bit allocation unit can hold. The value must stop at the maximum, since
  // plain truncation would turn it into 0.
  v.m_frsize = uint64_t(1) << 32;
  EXPECT_EQ(KroSftpExt::SpaceFromStatvfs(v)->m_bytesPerAllocationUnit, 0xFFFFFFFFu);
  RefPtr<QtKroStatvfsReply> same = KroSftpExt::StatvfsFromStatvfs(v);
  EXPECT_EQ(same->m_frsize, uint64_t(1) << 32);
  EXPECT_EQ(same->m_files, 77u);

  // "space-available" as statvfs: in units; a unit of 0 counts bytes.
  struct Row {
    uint32_t unit;
    uint64_t bsize, blocks, bfree, bavail;
  };
  // Counts round down: with unit 3, 10240 / 3 gives 3413, 5120 / 3 gives 1706 and 2048 / 3 gives
  // 682. Unit 0 must not be divided by.
  const Row rows[] = {{512, 512, 20, 10, 4}, {0, 1, 10240, 5120, 2048}, {3, 3, 3413, 1706, 682}};
  for (const Row& r : rows) {
    SpaceAvailReply sa;
    sa.bytesOnDevice = 10240;
    sa.unusedBytesOnDevice = 5120;
    // Differs from bytesOnDevice on purpose: if m_blocks were taken from this field, unit 512
    // would give 19 instead of 20.
    sa.bytesAvailableToUser = 9999;
    sa.unusedBytesAvailableToUser = 2048;
    sa.bytesPerAllocationUnit = r.unit;
    RefPtr<QtKroStatvfsReply> f = KroSftpExt::StatvfsFromSpace(sa);
    EXPECT_EQ(f->m_bsize, r.bsize) << r.unit;
    EXPECT_EQ(f->m_frsize, r.bsize) << r.unit;
    EXPECT_EQ(f->m_blocks, r.blocks) << r.unit;
    EXPECT_EQ(f->m_bfree, r.bfree) << r.unit;
    EXPECT_EQ(f->m_bavail, r.bavail) << r.unit;
    // The space reply carries no file counts or name limit, so these are fixed figures that don't
    // depend on the unit.
    EXPECT_EQ(f->m_files, 2000000u);
    EXPECT_EQ(f->m_ffree, 1000000u);
    EXPECT_EQ(f->m_namemax, 255u);
    EXPECT_EQ(KroSftpExt::SpaceFromSpace(sa)->m_bytesAvailableToUser, 9999u);
  }
}

// A well-formed reply is read; a status, and a body too short for its
// fields, are unreadable rather than an error of the request.
TEST(KroSftpExt, CheckFileReplyReadOrUnreadable) {
  CheckFileReply good;
  // The hash has no length prefix of its own: whatever follows the algorithm name is hash data,
  // here two bytes.
  ASSERT_TRUE(KroSftpExt::ReadCheckFileReply(ExtendedAnswer(SshStr("sha256") + "\x01\x02").GetRef(), good));
  EXPECT_EQ(U(good.hashAlgUsed.AsSeq()), u"sha256");
  EXPECT_EQ(good.hashData.size(), 2u);
  CheckFileReply bad;
  // The prefix promises ten bytes but three follow; the next body is too short even for the
  // prefix.
  EXPECT_FALSE(KroSftpExt::ReadCheckFileReply(ExtendedAnswer(Be32(10) + "abc").GetRef(), bad));
  EXPECT_FALSE(KroSftpExt::ReadCheckFileReply(ExtendedAnswer(std::string(2, '\0')).GetRef(), bad));
  RefPtr<QtSftpStatus> status(new QtSftpStatus(8, Str(u""), Str(u""), RefPtr<QtBytes>()));
  EXPECT_FALSE(KroSftpExt::ReadCheckFileReply(Answered(101, RefPtr<QuantumS>(status.Get())).GetRef(), bad));
}

TEST(KroSftpExt, CheckFileBytesHashed) {
  struct Row {
    bool haveSize;
    uint64_t size, start, length, hashed;
    bool pastEnd;
  };
  // Length 0 means up to the end of the file, so 1000 - 100 = 900, and a longer length is cut
  // there. A start equal to the size is already past the end, which includes an empty file read
  // from 0. With the size unknown, nothing is counted and pastEnd stays false.
  const Row rows[] = {
      {true, 1000, 100, 0, 900, false}, {true, 1000, 100, 50, 50, false}, {true, 1000, 1000, 0, 0, true},
      {true, 0, 0, 0, 0, true},         {false, 0, 100, 50, 0, false},    {true, 1000, 0, ~uint64_t(0), 1000, false},
  };
  for (const Row& r : rows) {
    // Starts as the opposite of the expected value, so a row fails if the function leaves it
    // unwritten.
    bool pastEnd = !r.pastEnd;
    EXPECT_EQ(KroSftpExt::CheckFileBytesHashed(r.haveSize, r.size, r.start, r.length, &pastEnd), r.hashed);
    EXPECT_EQ(pastEnd, r.pastEnd);
  }
}

TEST(KroSftpNames, ToKroPath) {
  struct Row {
    std::u16string root, remote;
    bool inside;
    std::u16string kro;
  };
  // The root matches only whole components and by exact case, so /rx and /R lie outside /r. The
  // root itself maps to "/", with or without a trailing slash. An empty root lets paths through
  // unchanged, except that an empty path becomes "/".
  const Row rows[] = {
      {u"/r", u"/r/x/y", true, u"/x/y"}, {u"/r", u"/r", true, u"/"},       {u"/r", u"/r/", true, u"/"},
      {u"/r", u"/rx/y", false, u""},     {u"/r", u"/other", false, u""},   {u"/r", u"/", false, u""},
      {u"/r", u"", false, u""},          {u"/r", u"/R/x", false, u""},     {u"/data/r", u"/data/s/x", false, u""},
      {u"", u"/a/b", true, u"/a/b"},     {u"", u"", true, u"/"},           {u"", u"rel", true, u"rel"},
  };
  for (const Row& r : rows) {
    // Prefilled so that the rows outside the root also prove the output is cleared.
    basic_ncstring<WCHAR> kro(SeqPtr<WCHAR>(u"junk"));
    EXPECT_EQ(KroSftpNames::ToKroPath(SeqPtr<WCHAR>(r.root.data(), r.root.size()),
                                      SeqPtr<WCHAR>(r.remote.data(), r.remote.size()), kro),
              r.inside)
        << N(SeqPtr<WCHAR>(r.remote.data(), r.remote.size()));
    EXPECT_EQ(U(kro.AsSeq()), r.kro) << N(SeqPtr<WCHAR>(r.remote.data(), r.remote.size()));
  }
}

// A listing of a mount without a Windows layer keeps every name Linux
// allows; it leaves out what cannot be a name here, and its log shows the
// units no text can carry: bytes that were no UTF-8 (kept escaped by the
// client), half a surrogate pair, U+0000.
TEST(KroSftpNames, ListableNamesAndHowALeftOutNameIsShown) {
  struct Row {
    std::u16string name;
    bool listable;
    std::u16string shown;
  };
  const Row rows[] = {
      {u"m\xdcff", false, u"m\\xFF"},
      {u"\xdcc0\xdcaf" u"x", false, u"\\xC0\\xAFx"},
      {u"half\xd83d", false, u"half\\uD83D"},
      {u"\xde00x", false, u"\\uDE00x"},
      {std::u16string(u"n\0l", 3), false, u"n\\x00l"},
      {u"a/b", false, u"a/b"},
      {u"", false, u""},
      {u".", false, u"."},
      {u"..", false, u".."},
      {u"m\xfffd", true, u"m\xfffd"},
      {u"plain", true, u"plain"},
      {u"\xd83d\xde00", true, u"\xd83d\xde00"},
      {u"a\\b", true, u"a\\b"},
      {u"q?*<>|\"", true, u"q?*<>|\""},
      {u"tab\tbell\a\x7f", true, u"tab\tbell\a\x7f"},
      {u"...", true, u"..."},
      {u"C:", true, u"C:"},
      {u"a:b:c", true, u"a:b:c"},
      {u"\xf05c", true, u"\xf05c"},
      {u"end. ", true, u"end. "},
  };
  for (const Row& r : rows) {
    const SeqPtr<WCHAR> name(r.name.data(), r.name.size());
    EXPECT_EQ(KroIsListableName(name), r.listable) << N(name);
    EXPECT_EQ(U(KroShownName(name).AsSeq()), r.shown) << N(name);
  }
}
