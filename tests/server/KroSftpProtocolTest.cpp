// The SFTP side of the front end, driven with a client's bytes and
// file-system responses, against a recorder of what it sends, logs and
// submits: version negotiation, request translation, refusals, and the
// replies on the wire.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fsproto/QtKroCheckFileReply.h"
#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroData.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroName.h"
#include "fsproto/QtKroNames.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroSetStat.h"
#include "fsproto/QtKroSpaceAvailReply.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroStatus.h"
#include "fsproto/QtKroStatvfsReply.h"
#include "fsproto/QtKroWinPathReply.h"
#include "link/QtSubsysLog.h"
#include "server/KroSftpAttrs.h"
#include "server/KroSftpProtocol.h"
#include "sftp/codec/SftpEncoder.h"
#include "tests/base/ReleaseWatch.h"
#include "tests/framework/CodecTestUtil.h"

namespace {

struct Log {
  uint32_t code;
  uint32_t suppressTo;
  std::string text;  // every item's name and text, one per line
};

class Recorder : public KroSftpHost {
 public:
  void SendSubsysLog(const SubsysLog& log) override {
    Log l{log.m_code, log.m_suppressTo, ""};
    for (uint64_t i = 0; i < log.Count(); ++i) {
      const ServiceLog::Item& item = log.At(i);
      l.text += Narrow(item.Name());
      if (item.type == ServiceLog::StrType) l.text += "=" + Narrow(item.Text());
      if (item.type == ServiceLog::NumType) l.text += "=" + std::to_string(item.value);
      l.text += "\n";
    }
    logs.push_back(l);
  }
  void PutClientBytes(const RefPtr<QtBytes>& bytes) override {
    const SeqPtr<unsigned char> d = bytes->GetData();
    out.push_back(ToHex(d.data(), d.size()));
  }
  void PutClientStdErr(SeqPtr<char> text) override { stdErr += std::string(text.data(), text.size()); }
  void SubmitRequest(const RefPtr<QtKroRequest>& r) override { requests.push_back(r); }

  std::vector<Log> logs;
  std::vector<std::string> out;
  std::string stdErr;
  std::vector<RefPtr<QtKroRequest>> requests;
};

// A packet's hex from its type, id (none for INIT) and body.
std::string Frame(const std::string& body) {
  const std::vector<unsigned char> b = Hex(body);
  const uint32_t n = uint32_t(b.size());
  const unsigned char len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  return ToHex(len, 4) + (n ? " " + ToHex(b) : "");
}

std::string Str(const std::string& s) {
  const unsigned char len[4] = {0, 0, 0, uint8_t(s.size())};
  return ToHex(len, 4) + " " + ToHex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// The status code of a STATUS packet's hex.
uint32_t StatusOf(const std::string& hex) {
  const std::vector<unsigned char> b = Hex(hex);
  if (b.size() < 13 || b[4] != 0x65) return 0xFFFFFFFF;
  return (uint32_t(b[9]) << 24) | (uint32_t(b[10]) << 16) | (uint32_t(b[11]) << 8) | b[12];
}

class SftpSide : public ::testing::Test {
 protected:
  // Feeds hex bytes; the result of the processing.
  bool Feed(const std::string& hex) {
    const std::vector<unsigned char> b = Hex(hex);
    queue.AppendCopy(SeqPtr<unsigned char>(b.data(), b.size()));
    return sftp.ProcessStdInData(queue);
  }
  bool Init(uint32_t version) {
    char body[16];
    snprintf(body, sizeof body, "01 %08x", version);
    const bool r = Feed(Frame(body));
    host.out.clear();
    host.logs.clear();
    return r;
  }
  template <class T>
  const T& Request(size_t i, KroRequestType type) {
    EXPECT_LT(i, host.requests.size());
    EXPECT_EQ(host.requests.at(i)->m_type, type);
    const T* t = dynamic_cast<const T*>(host.requests.at(i)->m_content.Get());
    if (!t) throw std::runtime_error("request content of another class");
    return *t;
  }
  bool Respond(uint32_t id, KroResponseType type, QuantumS* content) {
    QtKroResponse r(id, type, RefPtrConst<QuantumS>(content));
    return sftp.ProcessKroResponse(r);
  }

  Recorder host;
  KroSftpProtocol sftp{host};
  BytesQueue queue;
};

// The VERSION reply's pair names in order.
std::vector<std::string> PairNames(KroSftpProtocol& p, uint32_t version) {
  std::vector<std::string> names;
  RefPtr<QtVectS<QtSftpExtensionPair>> pairs = p.BuildVersionExtensions(version);
  for (uint64_t i = 0; i < pairs->Size(); ++i) names.push_back(Narrow(pairs->At(i)->m_name->AsSeq()));
  return names;
}

TEST_F(SftpSide, InitSelectsTheVersionAndItsExtensions) {
  const std::vector<std::string> common = {"posix-rename@openssh.com", "statvfs@openssh.com",
                                           "fstatvfs@openssh.com",     "hardlink@openssh.com",
                                           "fsync@openssh.com",        "attrs@kroserver64.net",
                                           "intended-size@kroserver64.net", "no-buffering@kroserver64.net",
                                           "max-io@kroserver64.net"};
  auto with = [&](std::vector<std::string> front) {
    front.insert(front.end(), common.begin(), common.end());
    return front;
  };
  struct Case {
    uint32_t requested;
    bool limit3;
    uint32_t selected;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {2, false, 2, with({})},
      {3, false, 3, with({"versions"})},
      {4, false, 4, with({"newline", "versions"})},
      {5, false, 4, with({"newline", "versions"})},
      {6, false, 6, with({"newline", "supported2", "acl-supported", "versions"})},
      {7, false, 6, with({"newline", "supported2", "acl-supported", "versions"})},
      {0xFFFFFFFF, false, 6, with({"newline", "supported2", "acl-supported", "versions"})},
      {7, true, 3, with({})},
      {6, true, 3, with({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    Recorder h;
    KroSftpProtocol p(h);
    p.Configure(c.limit3, 2, 0, 0);
    BytesQueue q;
    char body[16];
    snprintf(body, sizeof body, "01 %08x", c.requested);
    const std::vector<unsigned char> b = Hex(Frame(body));
    q.AppendCopy(SeqPtr<unsigned char>(b.data(), b.size()));
    EXPECT_TRUE(p.ProcessStdInData(q));
    EXPECT_EQ(p.Version(), c.selected);
    ASSERT_EQ(h.out.size(), 1u);
    char head[32];
    snprintf(head, sizeof head, "02 %08X", c.selected);
    EXPECT_EQ(h.out[0].substr(12, 14), NormHex(head));
    EXPECT_EQ(PairNames(p, c.selected), c.names);
    ASSERT_EQ(h.logs.size(), 1u);
    EXPECT_EQ(h.logs[0].code, 364274u);
    EXPECT_TRUE(h.requests.empty());
  }
}

TEST_F(SftpSide, Version6ExtensionValues) {
  RefPtr<QtVectS<QtSftpExtensionPair>> pairs = sftp.BuildVersionExtensions(6);
  auto value = [&](const char* name) {
    for (uint64_t i = 0; i < pairs->Size(); ++i)
      if (Narrow(pairs->At(i)->m_name->AsSeq()) == name) {
        const SeqPtr<unsigned char> d = pairs->At(i)->m_data->GetData();
        return ToHex(d.data(), d.size());
      }
    return std::string("<none>");
  };
  // supported2 names only what is answered: no check-file, no
  // check-file-blocks.
  EXPECT_EQ(value("supported2"),
            NormHex("0000BFFD 000007FF 0000FFFF 001F01FF 00400000 FFFF FFFF 00000000 00000008" + Str("version-select") +
                    Str("text-seek") + Str("check-file-name") + Str("check-file-handle") + Str("space-available") +
                    Str("home-directory") + Str("copy-file") + Str("copy-data")));
  EXPECT_EQ(value("acl-supported"), NormHex("0000003F"));
  EXPECT_EQ(value("newline"), NormHex("0D0A"));
  EXPECT_EQ(value("versions"), NormHex("322c332c342c36"));
  EXPECT_EQ(value("no-buffering@kroserver64.net"), NormHex("00001000"));
  EXPECT_EQ(value("max-io@kroserver64.net"), NormHex("0040000000400000"));
  EXPECT_EQ(value("statvfs@openssh.com"), NormHex("32"));
}

TEST_F(SftpSide, InitBelowVersion2EndsTheSession) {
  for (uint32_t v : {0u, 1u}) {
    Recorder h;
    KroSftpProtocol p(h);
    BytesQueue q;
    const std::vector<unsigned char> b = Hex(Frame(v ? "01 00000001" : "01 00000000"));
    q.AppendCopy(SeqPtr<unsigned char>(b.data(), b.size()));
    EXPECT_FALSE(p.ProcessStdInData(q));
    EXPECT_TRUE(h.out.empty());
    ASSERT_EQ(h.logs.size(), 1u);
    EXPECT_EQ(h.logs[0].code, 264278u);
    EXPECT_NE(h.logs[0].text.find("versionRequested"), std::string::npos);
    EXPECT_FALSE(h.stdErr.empty());
  }
}

TEST_F(SftpSide, SecondInitIsAnsweredAndLoggedAsRepeat) {
  EXPECT_TRUE(Feed(Frame("01 00000003") + Frame("01 00000006")));
  EXPECT_EQ(host.out.size(), 2u);
  ASSERT_EQ(host.logs.size(), 2u);
  EXPECT_EQ(host.logs[1].code, 364275u);
  EXPECT_EQ(sftp.Version(), 6u);
}

TEST_F(SftpSide, NoInitMeansVersion3) {
  EXPECT_TRUE(Feed(Frame("03 00000009" + Str("f") + "00000001 00000000")));
  ASSERT_EQ(host.logs.size(), 1u);
  EXPECT_EQ(host.logs[0].code, 264276u);
  EXPECT_EQ(host.logs[0].suppressTo, 364822u);
  EXPECT_EQ(sftp.Version(), 3u);
  const QtKroOpen& open = Request<QtKroOpen>(0, KroRequestType::Open);
  EXPECT_EQ(host.requests[0]->m_id, 9u);
  EXPECT_FALSE(host.requests[0]->m_internal);
  EXPECT_EQ(open.m_flags & 0x10000000u, 0x10000000u);
  EXPECT_EQ(open.m_desiredAccess & 0x1u, 0x1u);
}

TEST_F(SftpSide, VersionSelect) {
  ASSERT_TRUE(Init(3));
  // "6" is accepted and the next packet is read as version 6 (no pflags,
  // no BlockDefault added).
  EXPECT_TRUE(Feed(Frame("c8 00000001" + Str("version-select") + Str("6")) +
                   Frame("03 00000002" + Str("f") + "00000001 00000002 00000000")));
  EXPECT_EQ(sftp.Version(), 6u);
  ASSERT_EQ(host.out.size(), 1u);
  EXPECT_EQ(host.out[0], NormHex(Frame("65 00000001 00000000 00000000 00000000")));
  EXPECT_EQ(host.logs[0].code, 364456u);
  const QtKroOpen& open = Request<QtKroOpen>(0, KroRequestType::Open);
  EXPECT_EQ(open.m_desiredAccess, 1u);
  EXPECT_EQ(open.m_flags, 2u);

  // After another request, selection is refused and the input ends.
  EXPECT_FALSE(Feed(Frame("c8 00000003" + Str("version-select") + Str("3"))));
  EXPECT_EQ(host.out.back(), NormHex(Frame("65 00000003 00000004" + Str("SFTP version selection is not permitted at this point.") +
                                           Str("en"))));
  EXPECT_EQ(host.logs.back().code, 264457u);
}

TEST_F(SftpSide, VersionSelectRefusesOtherVersions) {
  for (const char* v : {"5", "7", "16", "", "x", "1", "0"}) {
    SCOPED_TRACE(v);
    Recorder h;
    KroSftpProtocol p(h);
    BytesQueue q;
    const std::vector<unsigned char> b = Hex(Frame("c8 00000004" + Str("version-select") + Str(v)));
    q.AppendCopy(SeqPtr<unsigned char>(b.data(), b.size()));
    EXPECT_FALSE(p.ProcessStdInData(q));
    ASSERT_EQ(h.out.size(), 1u);
    EXPECT_EQ(h.out[0], NormHex(Frame("65 00000004 00000004" + Str("Invalid SFTP version selected.") + Str("en"))));
    EXPECT_EQ(p.Version(), 3u);
  }
  // Above the limit of a session that offers version 3 at most.
  Recorder h;
  KroSftpProtocol p(h);
  p.Configure(true, 2, 0, 0);
  BytesQueue q;
  const std::vector<unsigned char> b = Hex(Frame("c8 00000004" + Str("version-select") + Str("4")));
  q.AppendCopy(SeqPtr<unsigned char>(b.data(), b.size()));
  EXPECT_FALSE(p.ProcessStdInData(q));
  // Undecodable data: bad message.
  Recorder h2;
  KroSftpProtocol p2(h2);
  BytesQueue q2;
  const std::vector<unsigned char> b2 = Hex(Frame("c8 00000004" + Str("version-select") + "000000"));
  q2.AppendCopy(SeqPtr<unsigned char>(b2.data(), b2.size()));
  EXPECT_FALSE(p2.ProcessStdInData(q2));
  EXPECT_EQ(h2.logs.back().code, 364282u);
  EXPECT_NE(h2.logs.back().text.find("SftpPacket.Extended.VersionSelect: failed at decoding version"), std::string::npos);
}

TEST_F(SftpSide, EveryExtendedRequestEndsVersionSelection) {
  ASSERT_TRUE(Init(3));
  EXPECT_TRUE(Feed(Frame("c8 00000001" + Str("no-such@example.org"))));
  EXPECT_FALSE(sftp.VersionSelectAllowed());
  EXPECT_EQ(host.logs[0].code, 364283u);
  EXPECT_EQ(host.out[0], NormHex(Frame("65 00000001 00000008" + Str("Operation is not supported.") + Str("en"))));
}

TEST_F(SftpSide, RequestTranslation) {
  ASSERT_TRUE(Init(3));
  const std::string attrs = "00000004 000001ed";  // permissions 0755
  ASSERT_TRUE(Feed(Frame("07 00000001" + Str("/l")) + Frame("11 00000002" + Str("/s")) +
                   Frame("09 00000003" + Str("/a") + attrs) + Frame("12 00000004" + Str("/o") + Str("/n")) +
                   Frame("14 00000005" + Str("/target") + Str("/link")) + Frame("0e 00000006" + Str("/d") + attrs)));
  const QtKroStat& lstat = Request<QtKroStat>(0, KroRequestType::Stat);
  EXPECT_FALSE(lstat.m_followSymlink);
  EXPECT_EQ(lstat.m_flags, 0x8000002Fu);
  EXPECT_TRUE(Request<QtKroStat>(1, KroRequestType::Stat).m_followSymlink);
  const QtKroSetStat& setstat = Request<QtKroSetStat>(2, KroRequestType::SetStat);
  EXPECT_EQ(setstat.m_attrs->m_permissions, 0755u);
  EXPECT_EQ(setstat.m_reqPathType, KroReqPathType::Any);
  const QtKroRename& rename = Request<QtKroRename>(3, KroRequestType::Rename);
  EXPECT_EQ(Narrow(rename.m_oldPath->AsSeq()), "/o");
  EXPECT_EQ(rename.m_flags, 0u);
  // Without the client's option, SYMLINK's paths are taken as the draft
  // orders them.
  const QtKroLink& link = Request<QtKroLink>(4, KroRequestType::Link);
  EXPECT_TRUE(link.m_symlink);
  EXPECT_EQ(Narrow(link.m_newLinkPath->AsSeq()), "/target");
  EXPECT_EQ(Request<QtKroMkDir>(5, KroRequestType::MkDir).m_attrs->m_permissions, 0755u);
}

TEST(SftpClientOptions, SymlinkOrderByClient) {
  struct Case {
    const char16_t* id;
    uint32_t options;
  };
  const Case cases[] = {
      {u"SSH-2.0-OpenSSH_9.2p1 Debian-2", 1}, {u"SSH-2.0-paramiko_3.4.0", 1}, {u"SSH-2.0-Go", 1},
      {u"", 1},  // a local pipe: a command-line client driving the subsystem
      {u"SSH-2.0-SomeOtherClient_1.0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.id));
    EXPECT_EQ(SftpClientDecoderOptions(c.id), c.options);
  }
  Recorder h;
  KroSftpProtocol p(h);
  p.Configure(false, 2, SftpClientDecoderOptions(u"SSH-2.0-OpenSSH_9.2"), 0);
  EXPECT_EQ(p.DecoderOptions(), SftpDecoder::kSymlinkExistingFirst | KroSftpProtocol::kBaseDecoderOptions);
  BytesQueue q;
  const std::vector<unsigned char> b = Hex(Frame("14 00000005" + Str("/target") + Str("/link")));
  q.AppendCopy(SeqPtr<unsigned char>(b.data(), b.size()));
  ASSERT_TRUE(p.ProcessStdInData(q));
  ASSERT_EQ(h.requests.size(), 1u);
  const QtKroLink* link = dynamic_cast<const QtKroLink*>(h.requests[0]->m_content.Get());
  ASSERT_TRUE(link);
  EXPECT_EQ(Narrow(link->m_newLinkPath->AsSeq()), "/link");
  EXPECT_EQ(Narrow(link->m_existingPath->AsSeq()), "/target");
}

TEST_F(SftpSide, SetstatPassesOwnersAndTimesAsSent) {
  ASSERT_TRUE(Init(3));
  // chown by numbers, alone and with chmod: the file system gets the owner
  // and group (as names) to apply.
  EXPECT_TRUE(Feed(Frame("09 00000001" + Str("/a") + "00000002 00000000 00000000")));
  EXPECT_TRUE(host.out.empty());
  EXPECT_EQ(Request<QtKroSetStat>(0, KroRequestType::SetStat).m_attrs->m_validAttrFlags, 0x80u);
  EXPECT_TRUE(Feed(Frame("0a 00000002" + Str("h") + "00000006 00000000 00000000 000001a4")));
  EXPECT_EQ(Request<QtKroFSetStat>(1, KroRequestType::FSetStat).m_attrs->m_validAttrFlags, 0x84u);
  // Times near 1970 are times to set, not placeholders for "now".
  const uint32_t times[] = {0, 1, 3600, 86400, 93600};
  for (size_t i = 0; i < sizeof times / sizeof times[0]; ++i) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%08x %08x", times[i], times[i]);
    EXPECT_TRUE(Feed(Frame("09 00000003" + Str("/a") + "00000008 " + hex)));
    const QtKroAttrs& a = Request<QtKroSetStat>(2 + i, KroRequestType::SetStat).m_attrs.GetRef();
    EXPECT_EQ(a.m_modifyTime, times[i]);
    EXPECT_EQ(a.m_accessTime, times[i]);
  }
  // An unknown extension alone is all a request asked for: refused.
  const size_t before = host.requests.size();
  EXPECT_TRUE(Feed(Frame("09 00000004" + Str("/a") + "80000000 00000001" + Str("x@example.net") + Str("y"))));
  EXPECT_EQ(host.requests.size(), before);
  ASSERT_EQ(host.out.size(), 1u);
  EXPECT_EQ(StatusOf(host.out[0]), 8u);
}

TEST_F(SftpSide, RefusedAndUndecodablePackets) {
  ASSERT_TRUE(Init(3));
  // A reply type as a request, then a WRITE whose data run short, then a
  // good CLOSE: the first two are answered, the third submitted.
  EXPECT_TRUE(Feed(Frame("65 00000001 00000000") + Frame("06 00000002" + Str("h") + "0000000000000000 00000009 61") +
                   Frame("04 00000003" + Str("h"))));
  ASSERT_EQ(host.out.size(), 2u);
  EXPECT_EQ(host.out[0], NormHex(Frame("65 00000001 00000008" + Str("Operation is not supported.") + Str("en"))));
  EXPECT_EQ(host.out[1], NormHex(Frame("65 00000002 00000005" +
                                       Str("Decoding packet content failed. See server logs for more info.") + Str("en"))));
  EXPECT_EQ(host.logs[0].code, 364280u);
  EXPECT_EQ(host.logs[1].code, 364279u);
  EXPECT_NE(host.logs[1].text.find("SftpDecoder::Decode() failed"), std::string::npos);
  ASSERT_EQ(host.requests.size(), 1u);
  EXPECT_EQ(host.requests[0]->m_type, KroRequestType::Close);
}

TEST_F(SftpSide, PacketsInPiecesAndTheLengthLimit) {
  ASSERT_TRUE(Init(3));
  const std::string close = NormHex(Frame("04 00000007" + Str("h")));
  EXPECT_TRUE(Feed(close.substr(0, 15)));
  EXPECT_TRUE(host.requests.empty());
  EXPECT_TRUE(Feed(close.substr(15)));
  EXPECT_EQ(host.requests.size(), 1u);
  // A length of exactly 8 MiB waits for its bytes; one more ends the input
  // at once, without a reply.
  EXPECT_TRUE(Feed("00800000 04"));
  Recorder h;
  KroSftpProtocol p(h);
  BytesQueue q;
  const std::vector<unsigned char> b = Hex("00800001");
  q.AppendCopy(SeqPtr<unsigned char>(b.data(), b.size()));
  EXPECT_FALSE(p.ProcessStdInData(q));
  EXPECT_TRUE(h.out.empty());
  ASSERT_EQ(h.logs.size(), 1u);
  EXPECT_EQ(h.logs[0].code, 264278u);
  EXPECT_NE(h.logs[0].text.find("Packet size is too big."), std::string::npos);
  // A header without a request id: the client's standard error hears of it.
  Recorder h2;
  KroSftpProtocol p2(h2);
  BytesQueue q2;
  const std::vector<unsigned char> b2 = Hex("00000002 04 00");
  q2.AppendCopy(SeqPtr<unsigned char>(b2.data(), b2.size()));
  EXPECT_FALSE(p2.ProcessStdInData(q2));
  EXPECT_EQ(h2.stdErr, "Decoding packet header failed. See server logs for more info.");
}

TEST_F(SftpSide, ExtendedRequests) {
  ASSERT_TRUE(Init(6));
  const std::string h = Str("hh");
  struct Case {
    std::string name;
    std::string data;
    KroRequestType type;
  };
  const Case cases[] = {
      {"text-seek", h + "0000000000000005", KroRequestType::TextSeek},
      {"check-file-handle", h + Str("md5,sha1") + "0000000000000000 0000000000001000 00000000",
       KroRequestType::CheckFileHandle},
      {"check-file-name", Str("/f") + Str("sha256") + "0000000000000000 0000000000000000 00000000",
       KroRequestType::CheckFileName},
      {"space-available", Str("/"), KroRequestType::SpaceAvail},
      {"home-directory", Str("user"), KroRequestType::HomeDir},
      {"copy-file", Str("/a") + Str("/b") + "01", KroRequestType::FileCopy},
      {"copy-data", h + "0000000000000000 0000000000000010" + h + "0000000000000020", KroRequestType::DataCopy},
      {"posix-rename@openssh.com", Str("/a") + Str("/b"), KroRequestType::Rename},
      {"hardlink@openssh.com", Str("/a") + Str("/b") + "ffff", KroRequestType::Link},
      {"fsync@openssh.com", h, KroRequestType::FSync},
      {"statvfs@openssh.com", Str("/"), KroRequestType::Statvfs},
      {"fstatvfs@openssh.com", h, KroRequestType::FStatvfs},
  };
  std::string all;
  for (size_t i = 0; i < std::size(cases); ++i) {
    char id[16];
    snprintf(id, sizeof id, "c8 %08x", static_cast<unsigned>(i + 1));
    all += Frame(id + Str(cases[i].name) + cases[i].data);
  }
  ASSERT_TRUE(Feed(all));
  EXPECT_TRUE(host.out.empty());
  ASSERT_EQ(host.requests.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(host.requests[i]->m_type, cases[i].type);
    EXPECT_EQ(host.requests[i]->m_id, i + 1);
  }
  const QtKroRename& rename = Request<QtKroRename>(7, KroRequestType::Rename);
  EXPECT_EQ(rename.m_flags, 7u);
  // hardlink: a new link b to the existing a.
  const QtKroLink& link = Request<QtKroLink>(8, KroRequestType::Link);
  EXPECT_EQ(Narrow(link.m_existingPath->AsSeq()), "/a");
  EXPECT_EQ(Narrow(link.m_newLinkPath->AsSeq()), "/b");
  EXPECT_FALSE(link.m_symlink);
  const QtKroDataCopy& copy = Request<QtKroDataCopy>(6, KroRequestType::DataCopy);
  EXPECT_EQ(copy.m_readLength, 0x10u);
  EXPECT_EQ(copy.m_writeOffset, 0x20u);
}

TEST_F(SftpSide, ExtendedRefusals) {
  ASSERT_TRUE(Init(6));
  EXPECT_TRUE(Feed(Frame("c8 00000001" + Str("copy-data") + Str("hh") + "0000000000000000 0000000000000010") +
                   Frame("c8 00000002" + Str("check-file") + Str("hh")) +
                   Frame("c8 00000003" + Str("Text-Seek") + Str("hh") + "0000000000000001") +
                   Frame("c8 00000004" + Str("check-file-name") + "00000004 ff")));
  EXPECT_TRUE(host.requests.empty());
  ASSERT_EQ(host.out.size(), 4u);
  EXPECT_EQ(StatusOf(host.out[0]), 5u);
  EXPECT_EQ(StatusOf(host.out[1]), 8u);
  EXPECT_EQ(StatusOf(host.out[2]), 8u);
  EXPECT_EQ(StatusOf(host.out[3]), 5u);
  EXPECT_EQ(host.logs[0].code, 364282u);
  EXPECT_NE(host.logs[0].text.find("SftpPacket.Extended.CopyData: failed at decoding write handle"), std::string::npos);
  EXPECT_EQ(host.logs[1].code, 364283u);
  EXPECT_NE(host.logs[3].text.find("CheckFileName: failed at decoding file name"), std::string::npos);
}

TEST_F(SftpSide, StatusReplies) {
  struct Case {
    uint32_t version;
    uint32_t kroCode;
    const char16_t* text;
    std::string wire;
  };
  const Case cases[] = {
      {2, 4, u"gone", Frame("65 00000009 00000004")},
      {3, 0, nullptr, Frame("65 00000009 00000000 00000000 00000000")},
      // A path of the wrong kind has no SFTP code: a failure, in every version.
      {6, 100, u"x", Frame("65 00000009 00000004" + Str("x") + Str("en"))},
      {3, 100, u"x", Frame("65 00000009 00000004" + Str("x") + Str("en"))},
      {6, 19, u"x", Frame("65 00000009 00000013" + Str("x") + Str("en"))},
      {3, 19, u"x", Frame("65 00000009 00000004" + Str("x") + Str("en"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << " " << c.kroCode);
    Recorder h;
    KroSftpProtocol p(h);
    BytesQueue q;
    char body[16];
    snprintf(body, sizeof body, "01 %08x", c.version);
    const std::vector<unsigned char> b = Hex(Frame(body));
    q.AppendCopy(SeqPtr<unsigned char>(b.data(), b.size()));
    ASSERT_TRUE(p.ProcessStdInData(q));
    h.out.clear();
    RefPtr<QtKroStatus> s(new QtKroStatus);
    s->m_statusCode = static_cast<KroStatusCode>(c.kroCode);
    if (c.text) {
      s->m_errorMessage = RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(c.text)));
      s->m_languageTag = RefPtrConst<QtStr>(new QtStr(u"en"));
    }
    QtKroResponse r(9, KroResponseType::Status, RefPtrConst<QuantumS>(s.Get()));
    ASSERT_TRUE(p.ProcessKroResponse(r));
    ASSERT_EQ(h.out.size(), 1u);
    EXPECT_EQ(h.out[0], NormHex(c.wire));
  }
  // The front end's own statuses: text and "en" only when there is a text.
  ASSERT_TRUE(Init(3));
  ASSERT_TRUE(sftp.SendSftpStatus(1, 0, u""));
  EXPECT_EQ(host.out.back(), NormHex(Frame("65 00000001 00000000 00000000 00000000")));
}

TEST_F(SftpSide, DataNamesAndExtendedReplies) {
  ASSERT_TRUE(Init(6));
  RefPtr<QtBytes> data(new QtBytes);
  data->GetWritable().assign(reinterpret_cast<const unsigned char*>("abc"), 3);
  ASSERT_TRUE(Respond(1, KroResponseType::Data, new QtKroData(data, true)));
  EXPECT_EQ(host.out.back(), NormHex(Frame("67 00000001 00000003 616263 01")));
  // A read wholly behind the end of the file (part of a merged batch) is
  // the end-of-file status, never an empty DATA reply.
  ASSERT_TRUE(Respond(8, KroResponseType::Data, new QtKroData(RefPtrConst<QtBytes>(new QtBytes), true)));
  EXPECT_EQ(host.out.back(),
            NormHex(Frame("65 00000008 00000001" + Str("Reached the end of the file.") + Str("en"))));
  // Empty data without the flag (a zero-length read) stays DATA.
  ASSERT_TRUE(Respond(9, KroResponseType::Data, new QtKroData(RefPtrConst<QtBytes>(new QtBytes), false)));
  EXPECT_EQ(host.out.back(), NormHex(Frame("67 00000009 00000000")));

  // One Name: one entry, no end-of-list flag.
  RefPtr<QtKroAttrs> attrs(new QtKroAttrs);
  attrs->m_type = KroType::Directory;
  ASSERT_TRUE(Respond(2, KroResponseType::Name,
                      new QtKroName(RefPtrConst<QtStr>(new QtStr(u"/home")), RefPtrConst<QtKroAttrs>(attrs.Get()))));
  EXPECT_EQ(host.out.back(), NormHex(Frame("68 00000002 00000001" + Str("/home") + "00000004 02 000001f8")));
  // Names without entries: count 0 and the flag.
  ASSERT_TRUE(Respond(3, KroResponseType::Names,
                      new QtKroNames(RefPtrConst<QtVectS<QtKroName>>(new QtVectS<QtKroName>), true)));
  EXPECT_EQ(host.out.back(), NormHex(Frame("68 00000003 00000000 01")));

  // check-file: the name, then the hash bytes to the end; an empty name
  // still has its length.
  RefPtr<QtBytes> hash(new QtBytes);
  hash->GetWritable().assign(reinterpret_cast<const unsigned char*>("\x01\x02"), 2);
  ASSERT_TRUE(Respond(4, KroResponseType::CheckFileReply,
                      new QtKroCheckFileReply(RefPtrConst<QtStr>(new QtStr(u"")), hash, 2)));
  EXPECT_EQ(host.out.back(), NormHex(Frame("c9 00000004 00000000 0102")));
  ASSERT_TRUE(Respond(5, KroResponseType::SpaceAvailReply, new QtKroSpaceAvailReply(1, 2, 3, 4, 5)));
  EXPECT_EQ(host.out.back(), NormHex(Frame("c9 00000005 0000000000000001 0000000000000002 0000000000000003 "
                                           "0000000000000004 00000005")));
  ASSERT_TRUE(Respond(6, KroResponseType::StatvfsReply, new QtKroStatvfsReply(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)));
  EXPECT_EQ(Hex(host.out.back()).size(), 4u + 5u + 88u);

  // No SFTP reply for a native-path answer: logged, and the loop ends.
  EXPECT_FALSE(Respond(7, KroResponseType::WinPathReply, new QtKroWinPathReply));
  EXPECT_EQ(host.logs.back().code, 264284u);
  EXPECT_NE(host.logs.back().text.find("Unrecognized KRO response received."), std::string::npos);
}

// Nothing that crosses the SFTP side is left in memory when its buffer
// goes: the handle decoded from a READ, the DATA answers that carry the
// file's bytes (a packet of its own, and head and tail pieces around a
// large payload), and a NAME answer whose buffer grew as its entries were
// written.
TEST_F(SftpSide, BuffersAreWipedWhenFreed) {
  ASSERT_TRUE(Init(3));
  ReleaseWatch watch;
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----";
  const auto bytes = [](const std::string& s) {
    RefPtr<QtBytes> b(new QtBytes);
    b->GetWritable().assign(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    return b;
  };
  EXPECT_TRUE(Feed(Frame("05 00000001" + Str("handle-of-id_rsa") + "0000000000000000 00008000")));
  ASSERT_EQ(host.requests.size(), 1u);
  host.requests.clear();
  ASSERT_TRUE(Respond(1, KroResponseType::Data, new QtKroData(bytes(key), false)));
  std::string large;
  while (large.size() < 0x4000) large += key;
  ASSERT_TRUE(Respond(2, KroResponseType::Data, new QtKroData(bytes(large), false)));
  RefPtr<QtVectS<QtKroName>> names(new QtVectS<QtKroName>);
  for (int i = 0; i < 300; ++i)
    names->Add(RefPtr<QtKroName>(new QtKroName(RefPtrConst<QtStr>(new QtStr(u"name-of-a-secret-project")),
                                               RefPtrConst<QtKroAttrs>(new QtKroAttrs))));
  ASSERT_TRUE(Respond(3, KroResponseType::Names, new QtKroNames(names, false)));
  names.Reset();
  ASSERT_EQ(host.out.size(), 3u);
  EXPECT_GT(host.out[2].size(), 3 * 0x4000u);  // hex of more than 16 KiB
  EXPECT_GT(watch.Released(), 0u);
  for (const char* text : {"handle-of-id_rsa", "PRIVATE KEY", "secret-project"})
    EXPECT_EQ(watch.StillHolding(text), 0u) << text;
}

TEST_F(SftpSide, SessionOptionsOnReplies) {
  // A client identified as never taking the end-of-file flag.
  sftp.Configure(false, 3, 0, SftpEncoder::kNoEndOfFileFlag);
  ASSERT_TRUE(Init(6));
  RefPtr<QtBytes> data(new QtBytes);
  data->GetWritable().assign(reinterpret_cast<const unsigned char*>("abc"), 3);
  ASSERT_TRUE(Respond(1, KroResponseType::Data, new QtKroData(data, true)));
  EXPECT_EQ(host.out.back(), NormHex(Frame("67 00000001 00000003 616263")));
  // A NAME reply longer than 8 MiB is not sent.
  RefPtr<QtVectS<QtKroName>> many(new QtVectS<QtKroName>);
  const ncwstring longName(0x1000, u'n');
  for (int i = 0; i < 0x900; ++i)
    many->Add(RefPtr<QtKroName>(new QtKroName(RefPtrConst<QtStr>(new QtStr(longName)),
                                              RefPtrConst<QtKroAttrs>(new QtKroAttrs))));
  host.out.clear();
  EXPECT_FALSE(Respond(2, KroResponseType::Names, new QtKroNames(many, false)));
  EXPECT_TRUE(host.out.empty());
  EXPECT_EQ(host.logs.back().code, 264277u);
  EXPECT_NE(host.logs.back().text.find("Packet size is too big."), std::string::npos);
  EXPECT_NE(host.logs.back().text.find("packetType"), std::string::npos);
}

}  // namespace

namespace {

// Malformed input of every packet type: valid packets of each version cut
// short, with lengths past the end, huge counts and flipped bytes. Every
// packet is answered, refused or ends the input; nothing throws, and every
// reply that goes out is a whole packet.
TEST(SftpSideProbe, MalformedPacketsNeverEscape) {
  const std::vector<std::string> bodies = {
      "03 00000001" + Str("f") + "0000001a 00000004 000001a4",
      "03 00000001" + Str("f") + "00000003 00000002 ffffffff 05 ffffffff",
      "04 00000001" + Str("hh"),
      "05 00000001" + Str("hh") + "0000000000000000 00008000",
      "06 00000001" + Str("hh") + "0000000000000000 ffffffff 61",
      "07 00000001" + Str("/"),
      "08 00000001" + Str("hh") + "ffffffff",
      "09 00000001" + Str("/") + "80000000 7fffffff" + Str("x"),
      "0a 00000001" + Str("hh") + "000000c0 01" + Str("o") + Str("g") + "ffffffff ffffffff",
      "0b 00000001" + Str("/"),
      "0c 00000001" + Str("hh"),
      "0d 00000001" + Str("/x"),
      "0e 00000001" + Str("/d") + "00000040 02 00000000 ffffffff",
      "0f 00000001" + Str("/d"),
      "10 00000001" + Str(".") + "02 ffffffff",
      "11 00000001" + Str("/"),
      "12 00000001" + Str("/a") + Str("/b") + "00000007",
      "13 00000001" + Str("/l"),
      "14 00000001" + Str("/a") + Str("/b"),
      "15 00000001" + Str("/a") + Str("/b") + "01",
      "16 00000001" + Str("hh") + "0000000000000000 0000000000000001 00000040",
      "17 00000001" + Str("hh") + "0000000000000000 0000000000000001",
      "c8 00000001" + Str("copy-data") + Str("hh") + "0000000000000000 ffffffffffffffff" + Str("hh") + "00",
      "c8 00000001" + Str("check-file-name") + Str("/f") + "ffffffff",
      "c8 00000001" + Str("version-select") + "ffffffff",
      "c8 00000001 ffffffff",
      "c8 00000001" + Str("text-seek") + "00000002 ff",
      "65 00000001 00000000",
      "c9 00000001 00",
      "02 00000003",
      "01 00000006 ffffffff",
  };
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed]() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (uint32_t version : {2u, 3u, 4u, 6u}) {
    for (const std::string& body : bodies) {
      const std::vector<unsigned char> good = Hex(body);
      for (int round = 0; round < 60; ++round) {
        std::vector<unsigned char> b = good;
        const uint64_t r = next();
        switch (round % 4) {
          case 0:  // cut short
            b.resize(1 + r % b.size());
            break;
          case 1:  // a flipped byte after the type and id
            if (b.size() > 5) b[5 + r % (b.size() - 5)] ^= uint8_t(1u << (r >> 8) % 8);
            break;
          case 2:  // a huge count or length somewhere in the body
            if (b.size() > 8) {
              const size_t at = 5 + r % (b.size() - 8);
              b[at] = 0xff;
              b[at + 1] = 0xff;
            }
            break;
          default:  // garbage appended
            for (int i = 0; i < 8; ++i) b.push_back(uint8_t(next()));
            break;
        }
        Recorder h;
        KroSftpProtocol p(h);
        BytesQueue q;
        char init[16];
        snprintf(init, sizeof init, "01 %08x", version);
        const std::vector<unsigned char> i = Hex(Frame(init));
        q.AppendCopy(SeqPtr<unsigned char>(i.data(), i.size()));
        const std::vector<unsigned char> framed = Hex(Frame(ToHex(b)) + Frame("04 000000ff" + Str("zz")));
        q.AppendCopy(SeqPtr<unsigned char>(framed.data(), framed.size()));
        bool goOn = false;
        ASSERT_NO_THROW(goOn = p.ProcessStdInData(q)) << ToHex(b);
        for (const std::string& o : h.out) {
          const std::vector<unsigned char> ob = Hex(o);
          ASSERT_GE(ob.size(), 5u);
          EXPECT_EQ(ob.size(), 4u + ((uint32_t(ob[0]) << 24) | (uint32_t(ob[1]) << 16) | (uint32_t(ob[2]) << 8) | ob[3]));
        }
        // When the input goes on, the CLOSE behind the bad packet is read.
        if (goOn && !h.requests.empty()) {
          EXPECT_EQ(h.requests.back()->m_id, 0xFFu);
        }
      }
    }
  }
}

}  // namespace
