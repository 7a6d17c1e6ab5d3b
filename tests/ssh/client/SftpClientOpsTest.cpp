// Operations, their reply kinds and the opens that close their handle by
// themselves; the extended request bodies byte for byte and the three
// reply decoders; the session information read from VERSION replies.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sftp/SftpVendorDomain.h"
#include "framework/QtVect.h"
#include "ssh/client/SftpClientSession.h"
#include "tests/framework/CodecTestUtil.h"
#include "tests/ssh/client/ScriptedSftpClient.h"

using namespace sftptest;

namespace {

// Most significant byte first. Each cast to char keeps the low 8 bits, and the braces build the
// string from four chars, so zero bytes stay in it: 4096 gives 00 00 10 00.
std::string Be32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// The high half goes first, so the eight bytes are big-endian as a whole.
std::string Be64(uint64_t v) { return Be32(uint32_t(v >> 32)) + Be32(uint32_t(v)); }
// The prefix counts bytes, not characters: "/d/" followed by a two-byte UTF-8 letter gets the
// length 5.
std::string Str(const std::string& s) { return Be32(uint32_t(s.size())) + s; }

// The bodies are binary, with zero bytes and bytes above 0x7F; as hex, a failed comparison shows
// which byte differs.
std::string HexOf(const std::string& s) { return ToHex(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

// Holds only what follows the extension name, so the expected bodies in the tests leave the name
// out.
std::string Body(const RefPtr<QtSftpExtended>& e) { return StringOf(e->m_data.Get()); }
std::string Name(const RefPtr<QtSftpExtended>& e) { return Narrow(e->m_request->AsSeq()); }

// The reply type and the reply object are set separately and must fit each other. The statvfs
// request only gives the operation a request: the space-available and check-file decoders are
// tested on it too, since they read the reply and not the request's name.
RefPtr<DoneEvent<Extended>> Answered(uint32_t type, RefPtr<QuantumS> reply) {
  RefPtr<DoneEvent<Extended>> op(new DoneEvent<Extended>);
  op->SetRequest(Extended::Statvfs_OpenSsh(u"/"));
  op->SetReply(type, reply);
  return op;
}

// 201 is the SFTP packet type of an extended reply; the body is passed as raw bytes for the
// decoders to read.
RefPtr<DoneEvent<Extended>> ExtendedAnswer(const std::string& body) {
  return Answered(201, RefPtr<QuantumS>(new QtSftpExtendedReply(BytesOf(body))));
}

// Turns a decoding failure into its text so that tests can search it for the decoder and the
// field. Other exceptions pass through and fail the test. Without a throw the result contains no
// field name, so the caller's search fails and prints "<no error>".
std::string DecodeError(const std::function<void()>& f) {
  try {
    f();
  } catch (const DecodeErr& e) {
    return Narrow(e.GetDescription());
  }
  return "<no error>";
}

}  // namespace

TEST(SftpClientOps, ReplyKindsAndRequests) {
  RefPtr<DoneEvent<Open>> open(new DoneEvent<Open>(RefPtr<QtSftpOpen>(new QtSftpOpen)));
  EXPECT_EQ(open->GetRequestType(), 3u);
  EXPECT_FALSE(open->IsComplete());
  // Setting a status also sets the reply type, which is why 101 is expected below without a call
  // to SetReply.
  open->SetStatusReply(StatusOf(2));
  EXPECT_FALSE(open->GetHandle());
  ASSERT_TRUE(open->GetStatus());
  EXPECT_EQ(uint32_t(open->GetStatus()->m_statusCode), 2u);
  EXPECT_EQ(open->GetReplyType(), 101u);

  RefPtr<DoneEvent<Extended>> st = Answered(101, RefPtr<QuantumS>(StatusOf(8).Get()));
  EXPECT_FALSE(st->HasExtendedReply());
  EXPECT_EQ(st->GetRequestType(), 200u);
  RefPtr<DoneEvent<Extended>> ext = ExtendedAnswer("x");
  EXPECT_TRUE(ext->HasExtendedReply());
  EXPECT_FALSE(ext->GetStatus());
  // A reply of another class read through an extended op's other kinds.
  RefPtr<DoneEvent<Extended>> handle = Answered(102, RefPtr<QuantumS>(new QtSftpHandle(BytesOf("h"))));
  // The getter answers by the reply that arrived: a handle (type 102) is found even though the
  // operation is an extended request, and it does not count as an extended reply.
  EXPECT_TRUE(handle->GetHandle());
  EXPECT_FALSE(handle->HasExtendedReply());

  // Holds the operations through their common base, so one loop can check the request type of
  // different templates.
  struct Row {
    RefPtr<Op> op;
    uint32_t type;
  };
  RefPtr<DoneEvent<Read>> read(new DoneEvent<Read>);
  read->SetRequest(RefPtr<QtSftpRead>(new QtSftpRead(BytesOf("h"), 7, 100)));
  EXPECT_EQ(read->GetRequest()->m_length, 100u);
  RefPtr<DoneEvent<MkDir>> mkdir(new DoneEvent<MkDir>);
  mkdir->SetRequest(RefPtr<QtSftpMkDir>(new QtSftpMkDir));
  EXPECT_TRUE(mkdir->GetRequest());
  RefPtr<DoneEvent<Symlink>> sym(new DoneEvent<Symlink>);
  // The second argument records that the two paths were put in the request in swapped order; the
  // link below is set without it and must report false.
  sym->SetRequest(RefPtr<QtSftpSymlink>(new QtSftpSymlink), true);
  EXPECT_TRUE(sym->PathsSwapped());
  RefPtr<DoneEvent<Link>> link(new DoneEvent<Link>);
  link->SetRequest(RefPtr<QtSftpLink>(new QtSftpLink));
  EXPECT_FALSE(link->PathsSwapped());
  RefPtr<DoneEvent<Write>> write(new DoneEvent<Write>);
  write->SetRequest(RefPtr<QtSftpWrite>(new QtSftpWrite));
  RefPtr<DoneEvent<ReadDir>> readDir(new DoneEvent<ReadDir>);
  readDir->SetRequest(RefPtr<QtSftpReadDir>(new QtSftpReadDir));
  RefPtr<DoneEvent<Unblock>> unblock(new DoneEvent<Unblock>);
  unblock->SetRequest(RefPtr<QtSftpUnblock>(new QtSftpUnblock));
  // The numbers are SFTP packet types. Symlink (20) and link (21) are separate requests and must
  // not be mixed up.
  const Row rows[] = {{RefPtr<Op>(read.Get()), 5},   {RefPtr<Op>(mkdir.Get()), 14},  {RefPtr<Op>(sym.Get()), 20},
                      {RefPtr<Op>(link.Get()), 21},  {RefPtr<Op>(write.Get()), 6},   {RefPtr<Op>(readDir.Get()), 12},
                      {RefPtr<Op>(unblock.Get()), 23}};
  for (const Row& r : rows) EXPECT_EQ(r.op->GetRequestType(), r.type);

  // The done event follows Reset and Signal.
  EXPECT_FALSE(IsSignaledT(read->GetEventHandle()));
  read->Signal();
  EXPECT_TRUE(IsSignaledT(read->GetEventHandle()));
  read->Reset();
  EXPECT_FALSE(IsSignaledT(read->GetEventHandle()));
}

// An open dropped by its caller closes its handle by itself, once; one
// answered with a status posts nothing.
TEST(SftpClientOps, DroppedAutoOpenPostsOneClose) {
  RefPtr<Session> s(new Session);
  // Needed before Send: a session that has not started refuses the open, and no handle would ever
  // arrive.
  MarkStarted(s.GetRef());
  ScriptedSftpClient client(s->GetExchange());
  {
    // The operation is given the session because its destructor posts the close there. The inner
    // scope ends the test's own reference while the session and the client live on.
    RefPtr<DoneEvent<AutoOpenTemplate<Open>>> open(new DoneEvent<AutoOpenTemplate<Open>>(s));
    open->SetRequest(RefPtr<QtSftpOpen>(new QtSftpOpen(RefPtr<QtStr>(new QtStr(u"/file")), 0, 0, nullptr)));
    s->Send(RefPtr<Op>(open.Get()));
    // The reply is filled in from the client's thread, so the handle may be read only after the
    // event is set.
    WaitUntilSignaledT(open->GetEventHandle());
    ASSERT_TRUE(open->GetHandle());
  }  // once the client also lets the open go, the close is posted
  // The client may hold its reference a little longer than this scope, so the moment of the close
  // is not fixed. The loop waits about five seconds at least for two taken requests, the open and
  // its close; running out of tries is not reported here but by the size check below.
  for (int i = 0; i < 5000 && client.m_taken.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  RefPtrVect<QtHandle> pending;
  s->GetPendingCloseHandles(pending);
  // Waits until the posted closes are answered, so the exchange is over before the list of taken
  // requests is read.
  for (uint64_t i = 0; i < pending.size(); ++i) WaitUntilSignaledT(pending[i]->Get());
  {
    // Never sent, only given a status. With no handle in the reply its destructor has nothing to
    // close, so the count must stay at two.
    RefPtr<DoneEvent<AutoOpenTemplate<Open>>> refused(new DoneEvent<AutoOpenTemplate<Open>>(s));
    refused->SetRequest(RefPtr<QtSftpOpen>(new QtSftpOpen));
    refused->SetStatusReply(StatusOf(2));
  }
  const auto taken = client.Taken();
  // Fatal on purpose: the lines below index both entries.
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].type, 3u);
  EXPECT_EQ(taken[1].type, 4u);
  auto* close = dynamic_cast<QtSftpClose*>(taken[1].request.Get());
  ASSERT_TRUE(close);
  // The close must carry the handle that the open was answered with.
  EXPECT_EQ(StringOf(close->m_handle.Get()), "h:xxxxx");
}

// A close that cannot be posted (the session refuses it) does not throw
// out of the destructor; and an open whose close was issued posts none.
TEST(SftpClientOps, AutoOpenDestructorNeverThrows) {
  RefPtr<Session> s(new Session);  // not started: Send refuses, without throwing
  {
    // The handle reply is set by hand, without a client, so the destructor finds a handle to close
    // and runs into the refusal.
    RefPtr<DoneEvent<AutoOpenTemplate<Open>>> open(new DoneEvent<AutoOpenTemplate<Open>>(s));
    open->SetReply(102, RefPtr<QuantumS>(new QtSftpHandle(BytesOf("h"))));
  }
  RefPtrVect<QtHandle> pending;
  s->GetPendingCloseHandles(pending);
  EXPECT_EQ(pending.size(), 0u);  // the refused close completed at once
  {
    RefPtr<DoneEvent<AutoOpenTemplate<Open>>> open(new DoneEvent<AutoOpenTemplate<Open>>(s));
    open->SetReply(102, RefPtr<QuantumS>(new QtSftpHandle(BytesOf("h"))));
    // Marks the handle as already closed by someone else; the destructor must then leave it alone,
    // or the handle would be closed twice.
    open->m_closeIssued = true;
  }
  // The same case again on a started session, where a close would be accepted. Without this step
  // the empty queue checked at the end would prove little, as a refused close is not queued
  // either.
  MarkStarted(s.GetRef());
  {
    RefPtr<DoneEvent<AutoOpenTemplate<Open>>> open(new DoneEvent<AutoOpenTemplate<Open>>(s));
    open->SetReply(102, RefPtr<QuantumS>(new QtSftpHandle(BytesOf("h"))));
    open->m_closeIssued = true;
  }
  // No client runs in this test, so nothing drains the queue and a wrongly posted close would
  // still be in it.
  EXPECT_EQ(s->GetExchange()->m_queue.size(), 0u);
}

TEST(SftpExtended, RequestBodiesByteForByte) {
  // The name is the extension name as sent, the body what follows it. The first row's number has
  // eight different bytes, so a wrong byte order shows. The handle with bytes 00 FF shows that
  // handles are binary and not cut at a zero byte, and the two copy-file rows cover both values of
  // the flag byte.
  struct Row {
    RefPtr<QtSftpExtended> req;
    std::string name, body;
  } rows[] = {
      {Extended::TextSeek("H1", 0x0102030405060708ull), "text-seek", Str("H1") + Be64(0x0102030405060708ull)},
      {Extended::CheckFileHandle("h", u"sha256,md5", 1, 2, 3), "check-file-handle",
       Str("h") + Str("sha256,md5") + Be64(1) + Be64(2) + Be32(3)},
      {Extended::CheckFileName(u"/d/\u00e9", u"sha1", 0, ~0ull, 65536), "check-file-name",
       Str("/d/\xc3\xa9") + Str("sha1") + Be64(0) + Be64(~0ull) + Be32(65536)},
      {Extended::SpaceAvail(u"/"), "space-available", Str("/")},
      {Extended::FileCopy(u"a", u"b", false), "copy-file", Str("a") + Str("b") + std::string(1, '\0')},
      {Extended::FileCopy(u"a", u"b", true), "copy-file", Str("a") + Str("b") + std::string(1, '\1')},
      {Extended::DataCopy("r", 10, 20, "w", 30), "copy-data", Str("r") + Be64(10) + Be64(20) + Str("w") + Be64(30)},
      {Extended::PosixRename_OpenSsh(u"/old", u"/new"), "posix-rename@openssh.com", Str("/old") + Str("/new")},
      {Extended::Statvfs_OpenSsh(u"/home"), "statvfs@openssh.com", Str("/home")},
      {Extended::FStatvfs_OpenSsh(SeqPtr<char>("\0\xff", 2)), "fstatvfs@openssh.com", Str(std::string("\0\xff", 2))},
      {Extended::FSync_OpenSsh(""), "fsync@openssh.com", Str("")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Name(r.req), r.name);
    EXPECT_EQ(HexOf(Body(r.req)), HexOf(r.body));
  }
}

TEST(SftpExtended, ReplyDecoders) {
  // space-available: 36 bytes fill all five fields; 35 bytes fail at the last.
  const std::string space = Be64(1) + Be64(2) + Be64(3) + Be64(4) + Be32(4096);
  // Four 64-bit fields and one 32-bit field: 4 * 8 + 4 = 36.
  ASSERT_EQ(space.size(), 36u);
  SpaceAvailReply sa;
  EXPECT_TRUE(ExtendedAnswer(space)->GetSpaceAvailReply(sa));
  EXPECT_EQ(sa.bytesOnDevice, 1u);
  EXPECT_EQ(sa.unusedBytesOnDevice, 2u);
  EXPECT_EQ(sa.bytesAvailableToUser, 3u);
  EXPECT_EQ(sa.unusedBytesAvailableToUser, 4u);
  EXPECT_EQ(sa.bytesPerAllocationUnit, 4096u);
  // The first four fields use 32 of the 35 bytes; the three left are too few for the 32-bit unit
  // size, so the error must name that last field.
  const std::string err = DecodeError([&] {
    SpaceAvailReply x;
    ExtendedAnswer(space.substr(0, 35))->GetSpaceAvailReply(x);
  });
  EXPECT_NE(err.find("SshClient::Sftp::ExtendedReply::GetSpaceAvailReply at bytesPerAllocationUnit"),
            std::string::npos)
      << err;

  // statvfs: 88 bytes fill all eleven; bytes after them are ignored.
  std::string vfs;
  // Each field gets its own value, so a skipped or swapped field shows: the first is 100, the
  // ninth 900, the eleventh 1100.
  for (uint64_t i = 1; i <= 11; ++i) vfs += Be64(i * 100);
  ASSERT_EQ(vfs.size(), 88u);
  for (const std::string& body : {vfs, vfs + "trailing"}) {
    StatvfsReply_OpenSsh v;
    EXPECT_TRUE(ExtendedAnswer(body)->GetStatvfsReply_OpenSsh(v));
    EXPECT_EQ(v.m_bsize, 100u);
    EXPECT_EQ(v.m_fsid, 900u);
    EXPECT_EQ(v.m_namemax, 1100u);
  }
  // Ten fields use 80 of the 87 bytes, which leaves seven for the eleventh.
  const std::string vfsErr = DecodeError([&] {
    StatvfsReply_OpenSsh x;
    ExtendedAnswer(vfs.substr(0, 87))->GetStatvfsReply_OpenSsh(x);
  });
  EXPECT_NE(vfsErr.find("SshClient::Sftp::ExtendedReply::GetStatvfsReply_OpenSsh at m_namemax"), std::string::npos)
      << vfsErr;

  // check-file: the rest after the name is the hash data, maybe none.
  CheckFileReply cf;
  // The hash data has no length of its own: after the 10 bytes of the name (4 for the length, 6
  // for the text) the three remaining bytes are the hash.
  EXPECT_TRUE(ExtendedAnswer(Str("sha256") + "\x01\x02\x03")->GetCheckFileReply(cf));
  EXPECT_EQ(Narrow(cf.hashAlgUsed.AsSeq()), "sha256");
  EXPECT_EQ(cf.hashData.size(), 3u);
  CheckFileReply empty;
  EXPECT_TRUE(ExtendedAnswer(Str("md5"))->GetCheckFileReply(empty));
  EXPECT_EQ(empty.hashData.size(), 0u);
  // The length announces 10 bytes but only 3 follow, so decoding must fail at the name and not
  // take a shorter one.
  const std::string cfErr = DecodeError([&] {
    CheckFileReply x;
    ExtendedAnswer(Be32(10) + "abc")->GetCheckFileReply(x);
  });
  EXPECT_NE(cfErr.find("SshClient::Sftp::ExtendedReply::GetCheckFileReply at hashAlgUsed"), std::string::npos)
      << cfErr;

  // Answered with a status: every decoder says no and leaves its record.
  RefPtr<DoneEvent<Extended>> status = Answered(101, RefPtr<QuantumS>(StatusOf(8).Get()));
  // The records start with values no decoder would leave by chance, so that even a reset to zero
  // or empty would be noticed.
  SpaceAvailReply keep;
  keep.bytesOnDevice = 42;
  StatvfsReply_OpenSsh keepV;
  keepV.m_bsize = 42;
  CheckFileReply keepC;
  keepC.hashAlgUsed = u"kept";
  EXPECT_FALSE(status->GetSpaceAvailReply(keep));
  EXPECT_FALSE(status->GetStatvfsReply_OpenSsh(keepV));
  EXPECT_FALSE(status->GetCheckFileReply(keepC));
  EXPECT_EQ(keep.bytesOnDevice, 42u);
  EXPECT_EQ(keepV.m_bsize, 42u);
  EXPECT_EQ(Narrow(keepC.hashAlgUsed.AsSeq()), "kept");
}

namespace {

// Builds a VERSION reply with the extensions in the given order. Names are text, values raw bytes
// that may contain zeros.
RefPtr<QtSftpVersion> VersionWith(uint32_t v, std::vector<std::pair<std::string, std::string>> ext) {
  RefPtr<QtVectS<QtSftpExtensionPair>> pairs(new QtVectS<QtSftpExtensionPair>);
  for (auto& e : ext) {
    basic_ncstring<WCHAR> name;
    // The step through unsigned char stops sign extension where char is signed: byte E9 becomes
    // 00E9, not FFE9.
    for (char c : e.first) name.push_back(static_cast<WCHAR>(static_cast<unsigned char>(c)));
    pairs->Add(RefPtrConst<QtSftpExtensionPair>(
        new QtSftpExtensionPair(RefPtr<QtStr>(new QtStr(name)), BytesOf(e.second))));
  }
  return RefPtr<QtSftpVersion>(new QtSftpVersion(v, pairs));
}

std::string Vendor(const char* base) { return SftpVendorExtensionNameUtf8(base).c_str(); }

}  // namespace

TEST(SftpSessionInfo, FromVersionReplies) {
  // A "supported2" value: five 32-bit numbers, of which the first is the attribute mask and the
  // fifth the maximum read size, two 16-bit numbers, a count of zero attribute extensions, then a
  // count of two and the two extension names. The maximum read size of 0 sets no limit, so its row
  // still expects 32768.
  const std::string s2 = Be32(0xFF) + Be32(0) + Be32(0) + Be32(0) + Be32(0) + std::string(4, '\0') + Be32(0) +
                         Be32(2) + Str("check-file") + Str("copy-file");
  struct Row {
    const char* name;
    const char16_t* server;  // null: none
    uint32_t version;
    std::vector<std::pair<std::string, std::string>> ext;
    int newlineKind;
    std::string newline;
    // The I/O size starts from the smaller of both limits, is rounded down to the alignment and
    // capped at 1048576: 100000 and 200000 give 24 * 4096 = 98304. It never falls below one
    // aligned block, so 40000 with alignment 65536 gives 65536. A write limit of 0 takes the read
    // limit, and an announced alignment of 512 leaves 4096.
    uint32_t maxRead, maxWrite, alignment, io;
    // Known extensions in the order announced. Unknown names are left out, and so are those that
    // only carry settings, such as the newline or the I/O limits.
    std::vector<std::string> extensions;
  } rows[] = {
      {"v3 plain", u"SSH-2.0-OpenSSH_9.2p1", 3, {}, 4, "\r\n", 32768, 32768, 4096, 32768, {}},
      {"v3 no server text", nullptr, 3, {}, 4, "\r\n", 32768, 32768, 4096, 32768, {}},
      {"v6 newline and supported2",
       u"SSH-2.0-OpenSSH_9.2p1",
       6,
       {{"newline", "\n"}, {"supported2", s2}},
       1,
       "\n",
       32768,
       32768,
       4096,
       32768,
       {"check-file", "copy-file"}},
      {"v4 default newline", u"SSH-2.0-OpenSSH_9.2p1", 4, {}, 2, "\r\n", 32768, 32768, 4096, 32768, {}},
      {"v3 alternative newline", u"SSH-2.0-OpenSSH_9.2p1", 3, {{"user@example.com", "\n"}}, 1, "\n", 32768, 32768,
       4096, 32768, {}},
      {"max-io 65536/0", u"SSH-2.0-OpenSSH_9.2p1", 3, {{Vendor("max-io"), Be32(65536) + Be32(0)}}, 4, "\r\n", 65536,
       65536, 4096, 65536, {}},
      {"max-io rounded", u"SSH-2.0-OpenSSH_9.2p1", 3, {{Vendor("max-io"), Be32(100000) + Be32(200000)}}, 4, "\r\n",
       100000, 200000, 4096, 98304, {}},
      {"no-buffering 512", u"SSH-2.0-OpenSSH_9.2p1", 3, {{Vendor("no-buffering"), Be32(512)}}, 4, "\r\n", 32768,
       32768, 4096, 32768, {}},
      {"no-buffering 65536, big io", u"SSH-2.0-OpenSSH_9.2p1", 3,
       {{Vendor("no-buffering"), Be32(65536)}, {Vendor("max-io"), Be32(4194304) + Be32(4194304)}}, 4, "\r\n",
       4194304, 4194304, 65536, 1048576, {}},
      {"no-buffering 65536, small io stays aligned", u"SSH-2.0-OpenSSH_9.2p1", 3,
       {{Vendor("no-buffering"), Be32(65536)}, {Vendor("max-io"), Be32(40000) + Be32(40000)}}, 4, "\r\n", 40000,
       40000, 65536, 65536, {}},
      {"own server, wirelib", u"SSH-2.0-8.1 wirelib Drosmel 9.5", 3, {}, 3, "\r\n", 65536, 65536, 4096, 65536, {}},
      {"extensions kept, others not", u"SSH-2.0-OpenSSH_9.2p1", 3,
       {{"posix-rename@openssh.com", "1"}, {"unknown@x", ""}, {"fsync@openssh.com", "1"}, {Vendor("attrs"), "1"}},
       4, "\r\n", 32768, 32768, 4096, 32768,
       {"posix-rename@openssh.com", "fsync@openssh.com", Vendor("attrs")}},
      {"v2 ignores extensions", u"SSH-2.0-OpenSSH_9.2p1", 2, {{"posix-rename@openssh.com", "1"}}, 4, "\r\n", 32768,
       32768, 4096, 32768, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new object for each row, so that nothing read from one VERSION reply carries over to the
    // next.
    SftpSessionInfo info;
    info.OnSftpVersion(VersionWith(r.version, r.ext), r.server ? RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(r.server)))
                                                               : RefPtr<QtStr>());
    EXPECT_EQ(info.m_sftpVersion, int32_t(r.version));
    EXPECT_EQ(info.m_newlineKind, r.newlineKind);
    EXPECT_EQ(std::string(info.m_newline.c_str()), r.newline);
    EXPECT_EQ(info.m_maxReadSize, r.maxRead);
    EXPECT_EQ(info.m_maxWriteSize, r.maxWrite);
    EXPECT_EQ(info.m_requiredAlignment, r.alignment);
    EXPECT_EQ(info.m_ioSize, r.io);
    std::vector<std::string> ext;
    for (auto& e : info.m_extensions) ext.push_back(e.c_str());
    // Compares the order as well as the names.
    EXPECT_EQ(ext, r.extensions);
    for (auto& e : r.extensions) EXPECT_TRUE(info.HasExtension(e.c_str()));
  }
}

TEST(SftpSessionInfo, ShortValuesNameTheirField) {
  // Each value ends too early, and the frame is the text the error must contain. A lone mask fails
  // at the next field; a count of 3 with one name fails in the names; a count of 0xFFFFFFFF with
  // nothing behind it must end as a decoding error at the first entry. Four bytes of max-io fill
  // the read size and leave none for the write size.
  struct Row {
    std::string name, value, frame;
  } rows[] = {
      {"supported2", Be32(1), "OnSftpVersion() at supportedAttributeBits"},
      {"supported2", Be32(1) + Be32(0) + Be32(0) + Be32(0) + Be32(0) + std::string(4, '\0') + Be32(0) + Be32(3) +
                         Str("a"),
       "OnSftpVersion() at supportedExtensions"},
      {"supported2",
       Be32(1) + Be32(0) + Be32(0) + Be32(0) + Be32(0) + std::string(4, '\0') + Be32(0xFFFFFFFF),
       "OnSftpVersion() at attribExtension"},
      {Vendor("max-io"), Be32(1), "OnSftpVersion() at " + Vendor("max-io") + " - maxWriteSize"},
      {Vendor("no-buffering"), "", "OnSftpVersion() at " + Vendor("no-buffering") + " - requiredAlignment"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.frame);
    SftpSessionInfo info;
    // Version 3 is enough here: "supported2" is decoded at this version too. The server text is
    // null, so the error cannot depend on it.
    const std::string err = DecodeError([&] { info.OnSftpVersion(VersionWith(3, {{r.name, r.value}}), nullptr); });
    EXPECT_NE(err.find(r.frame), std::string::npos) << err;
  }
}
