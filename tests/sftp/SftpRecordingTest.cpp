// Sessions of real clients (OpenSSH sftp and lftp against OpenSSH's
// sftp-server, recorded by recordings/record.sh): every packet of both
// directions decodes and re-encodes to the bytes that went over the wire.
// The one field the codec rebuilds instead of keeping is the long name of
// version 3 NAME entries; there everything else must be identical and the
// owner and group the long name carried must survive.
#include <fstream>
#include <iterator>

#include "sftp/codec/SftpAttrsCodec.h"
#include "tests/sftp/SftpTestUtil.h"

namespace {

std::vector<unsigned char> ReadRecording(const std::string& name) {
  std::ifstream f(std::string(KRO_SOURCE_DIR) + "/tests/sftp/recordings/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The packets of one stream, each with its length word.
std::vector<std::vector<unsigned char>> SplitPackets(const std::vector<unsigned char>& s) {
  std::vector<std::vector<unsigned char>> out;
  size_t i = 0;
  while (i + 4 <= s.size()) {
    const size_t n = (size_t(s[i]) << 24) | (size_t(s[i + 1]) << 16) | (size_t(s[i + 2]) << 8) | s[i + 3];
    EXPECT_LE(i + 4 + n, s.size());
    out.emplace_back(s.begin() + i, s.begin() + std::min(s.size(), i + 4 + n));
    i += 4 + n;
  }
  EXPECT_EQ(i, s.size());
  return out;
}

// A version 3 NAME packet without its long names (length word left out),
// and the long names with their file names. With `replyForm`, an empty
// attribute block is shown as this codec writes it in a reply: with the
// default permissions, which every reply carries.
std::vector<unsigned char> WithoutLongNames(const std::vector<unsigned char>& p, std::vector<std::string>* longNames,
                                            std::vector<std::string>* fileNames, bool replyForm) {
  StaticDecodeContext c(p.data() + 4, p.size() - 4);
  std::vector<unsigned char> out(p.begin() + 4, p.begin() + 13);  // type, id, count
  c.Skip(9);
  const uint32_t count = (p[9] << 24) | (p[10] << 16) | (p[11] << 8) | p[12];
  for (uint32_t i = 0; i < count; ++i) {
    ncstring s;
    uint64_t at = c.Position();
    EXPECT_TRUE(DecodeString(c, s).ok);
    out.insert(out.end(), p.begin() + 4 + at, p.begin() + 4 + c.Position());
    fileNames->emplace_back(s.AsSeq().data(), s.AsSeq().size());
    EXPECT_TRUE(DecodeString(c, s).ok);
    longNames->emplace_back(s.AsSeq().data(), s.AsSeq().size());
    at = c.Position();
    QtSftpAttrs a;
    EXPECT_TRUE(DecodeSftpAttrs(c, 3, a, 0));
    if (replyForm && a.m_validAttrFlags == 0) {
      const std::vector<unsigned char> withDefault = Hex("00000004 000001b0");
      out.insert(out.end(), withDefault.begin(), withDefault.end());
      continue;
    }
    out.insert(out.end(), p.begin() + 4 + at, p.begin() + 4 + c.Position());
  }
  out.insert(out.end(), p.begin() + 4 + c.Position(), p.end());
  return out;
}

// The third and fourth words of a long name.
std::string OwnerGroup(const std::string& longName) {
  std::vector<std::string> words;
  std::string w;
  for (char ch : longName + " ") {
    if (ch != ' ') {
      w += ch;
    } else if (!w.empty()) {
      words.push_back(w);
      w.clear();
    }
  }
  return words.size() >= 4 ? words[2] + " " + words[3] : "";
}

class SftpRecording : public SftpRegistryTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SftpRecording, EveryPacketReencodesToItsBytes) {
  const std::string session = GetParam();
  unsigned nameEntries = 0;
  bool sawSymlink = false;
  for (const char* direction : {".c2s", ".s2c"}) {
    SCOPED_TRACE(session + direction);
    const auto packets = SplitPackets(ReadRecording(session + direction));
    ASSERT_GT(packets.size(), 20u);
    for (const std::vector<unsigned char>& p : packets) {
      SCOPED_TRACE(SftpPacketText(p[4]).AsSeq().size() ? Text(SftpPacketText(p[4])) : "?");
      StaticDecodeContext in(p.data(), p.size());
      RefPtr<QtSftpPacket> packet(new QtSftpPacket);
      ASSERT_EQ(SftpDecoder::Decode(in, 3, SftpDecoder::kServerLimit, packet.GetRef(), 0), SftpDecoder::kDecoded)
          << testing::PrintToString(Messages(in));
      ASSERT_EQ(in.Position(), p.size());
      Encoded e = EncodePacket(3, packet.GetRef());
      ASSERT_EQ(e.result, SftpEncoder::kEncoded) << testing::PrintToString(e.messages);
      const std::vector<unsigned char> again = Hex(e.hex);
      if (p[4] != kSftpNames) {
        EXPECT_EQ(ToHex(again), ToHex(p));
        continue;
      }
      std::vector<std::string> theirs, ours, files, ourFiles;
      EXPECT_EQ(ToHex(WithoutLongNames(again, &ours, &ourFiles, false)),
                ToHex(WithoutLongNames(p, &theirs, &files, true)));
      ASSERT_EQ(ours.size(), theirs.size());
      for (size_t i = 0; i < ours.size(); ++i) {
        // A listing's owner and group survive; REALPATH answers carry the
        // path alone as long name.
        if (!OwnerGroup(theirs[i]).empty()) {
          EXPECT_EQ(OwnerGroup(ours[i]), OwnerGroup(theirs[i])) << theirs[i];
        }
        EXPECT_EQ(ours[i].substr(ours[i].size() - files[i].size()), files[i]) << ours[i];
      }
      nameEntries += static_cast<unsigned>(ours.size());
    }
    // Both clients send a SYMLINK's existing path first.
    for (const std::vector<unsigned char>& p : packets) {
      if (p[4] != kSftpSymlink) continue;
      sawSymlink = true;
      StaticDecodeContext in(p.data(), p.size());
      QtSftpPacket packet;
      ASSERT_EQ(SftpDecoder::Decode(in, 3, SftpDecoder::kServerLimit, packet, SftpDecoder::kSymlinkExistingFirst), 0);
      EXPECT_EQ(Text(QtSftpLink::Cast(packet.m_content)->m_existingPath), "moved.bin");
    }
  }
  EXPECT_TRUE(sawSymlink);
  EXPECT_GE(nameEntries, 8u);
}

INSTANTIATE_TEST_SUITE_P(Clients, SftpRecording, ::testing::Values("openssh", "lftp"));

}  // namespace
