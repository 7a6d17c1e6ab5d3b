// The packet decoder and encoder report the version lines and packets they
// handle to an attached SSH text trace, each kind only under its bit of the
// trace's level, and a sent user-authentication request or prompt response
// reaches the trace file as its size only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "framework/StrellCtlST.h"
#include "platform/File.h"
#include "platform/Handle.h"
#include "ssh/messages/QtSshVersionVerified.h"
#include "ssh/transport/StrellSshPacketDecoder.h"
#include "ssh/transport/StrellSshPacketEncoder.h"
#include "fuzz/SshCodecSupport.h"
#include "tests/ssh/SshTextTrace.h"
#include "tests/ssh/SshTransportTestUtil.h"

using namespace sshtest;
using transporttest::TestSshTrace;
using transporttest::Wide;

namespace {

constexpr uint32_t kIn = StrellSshDebugger::kVersionStringIn;
constexpr uint32_t kOut = StrellSshDebugger::kVersionStringOut;
constexpr uint32_t kPacketIn = StrellSshDebugger::kPacketIn;
constexpr uint32_t kPacketOut = StrellSshDebugger::kPacketOut;

const std::string kPassword = "Zq7#Pw!Kx9$Vb2&M";
const std::string kAnswer = "Jy4%Hq8*Tn3@Rf";

std::string SshString(const std::string& s) { return Be32(uint32_t(s.size())) + s; }

// A plain packet padded to the 8-byte blocks of the unkeyed stream.
std::string Padded(uint8_t type, const std::string& data) {
  const uint64_t body = 4 + 1 + 1 + data.size();
  uint8_t padding = uint8_t(8 - body % 8);
  if (padding < 4) padding += 8;
  return PlainPacket(type, data, padding);
}

RefPtr<QtSshOutPacket> Packet(uint8_t type, const std::string& data) {
  return RefPtr<QtSshOutPacket>(new QtSshOutPacket(static_cast<SshMsg>(type), Bytes(data).Get()));
}

// Runs the component under a rig whose controller has the trace attached.
void RunTraced(StrellComponent* child, SshRig::Script script, RefPtr<StrellDebugger> trace) {
  StrellCtlST ctl;
  ctl.AttachDebugger(trace);
  ctl.AddComponent(OwnPtr<StrellComponent>(new SshRig(child, std::move(script))), u"rig");
  ctl.Run();
}

// The decoder reads a version line and a KEXINIT; returns what it put out
// besides byte counts.
std::vector<std::string> Decode(RefPtr<StrellDebugger> trace) {
  std::vector<std::string> events;
  auto* d = new StrellSshPacketDecoder(1);
  RunTraced(
      d,
      [&](SshRig& r) {
        r.Feed(d->m_inObfuscation, new QtSshObfuscation);
        r.Feed(d->m_inBytes, Bytes("SSH-2.0-OpenSSH_9.6\r\n" + Padded(20, "server-kexinit")));
        r.Feed(d->m_inEof, new QtEof);
        for (;;) {
          Out o = r.NextExcept({&d->m_outBytesCount});
          if (auto* v = o.As<QtSshVersionVerify>()) {
            r.Reply(v->m_outVersionVerified, RefPtr<Quantum>(new QtSshVersionVerified));
          } else if (auto* p = o.As<QtSshInPacket>()) {
            events.push_back("packet " + std::to_string(int(p->m_type)));
          } else if (o.As<QtEof>() || o.As<QtError>()) {
            events.push_back(o.As<QtEof>() ? "eof" : "error " + ErrorText(o));
            return;
          }
        }
      },
      trace);
  return events;
}

// The encoder sends its version line, a KEXINIT, NEWKEYS and then, under
// keys, a password request, a prompt response and channel data; returns the
// sizes of the byte outputs.
std::vector<uint64_t> Encode(RefPtr<StrellDebugger> trace) {
  std::vector<uint64_t> sent;
  auto* e = new StrellSshPacketEncoder(1);
  RunTraced(
      e,
      [&](SshRig& r) {
        auto read = [&](int count) {
          while (count > 0) {
            Out o = r.NextExcept({&e->m_outBytesCount, &e->m_outStatus});
            if (auto* b = o.As<QtBytes>()) sent.push_back(b->GetData().size());
            ASSERT_EQ(o.As<QtError>(), nullptr) << ErrorText(o);
            --count;
          }
        };
        r.Feed(e->m_inObfuscation, new QtSshObfuscation);
        r.Feed(e->m_inOptions, Options());
        r.Feed(e->m_inLocalVersion, Str("SSH-2.0-KroTrace_1"));
        r.Feed(e->m_inTransportPackets, Packet(20, "client-kexinit"));
        read(2);
        r.Feed(e->m_inKeyMaterial, Keys(u"aes128-ctr", u"hmac-sha2-256", false));
        r.Feed(e->m_inTransportPackets, Packet(21, ""));
        read(1);
        r.Feed(e->m_inHigherLayerPackets,
               Packet(50, SshString("alice") + SshString("ssh-connection") + SshString("password") + '\0' +
                              SshString(kPassword)));
        r.Feed(e->m_inHigherLayerPackets, Packet(61, Be32(1) + SshString(kAnswer)));
        r.Feed(e->m_inHigherLayerPackets, Packet(94, "visible-data"));
        read(3);
      },
      trace);
  return sent;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string HexOf(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    if (!h.empty()) h.push_back(' ');
    h.push_back(digits[c >> 4]);
    h.push_back(digits[c & 15]);
  }
  return h;
}

bool Has(const std::string& t, const std::string& what) { return t.find(what) != std::string::npos; }

}  // namespace

TEST(SshPacketTrace, EachFlagSelectsItsEntries) {
  const std::string versionIn = "Version string IN - bytes: 19\r\n";
  const std::string versionOut = "Version string OUT - bytes: 18\r\n";
  const std::string packetIn = "SSH packet IN - seqNr: 0, type: SshMsg.KexInit, bytes: 14\r\n";
  const std::string packetOut = "SSH packet OUT - seqNr: 0, type: SshMsg.KexInit, bytes: 14\r\n";
  struct Case {
    uint32_t level;
    bool versionIn, versionOut, packetIn, packetOut;
  } cases[] = {
      {0, false, false, false, false},
      {kIn, true, false, false, false},
      {kOut, false, true, false, false},
      {kPacketIn, false, false, true, false},
      {kPacketOut, false, false, false, true},
      {kIn | kOut | kPacketIn | kPacketOut, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    char dir[] = "/tmp/ssh-packet-trace-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/trace.txt";
    HANDLE file = CreateTraceFile(Wide(path).AsSeq());
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    RefPtr<StrellDebugger> trace(new TestSshTrace(c.level, file));
    EXPECT_EQ(Decode(trace), (std::vector<std::string>{"packet 20", "eof"}));
    EXPECT_EQ(Encode(trace).size(), 6u);
    trace = RefPtr<StrellDebugger>();
    CloseHandle(file);
    const std::string t = ReadAll(path);
    if (!c.level) {
      EXPECT_EQ(t, "");
    }
    EXPECT_EQ(Has(t, versionIn), c.versionIn) << t;
    EXPECT_EQ(Has(t, HexOf("OpenSSH_")), c.versionIn) << t;
    EXPECT_EQ(Has(t, versionOut), c.versionOut) << t;
    EXPECT_EQ(Has(t, HexOf("KroTrace")), c.versionOut) << t;
    EXPECT_EQ(Has(t, packetIn), c.packetIn) << t;
    EXPECT_EQ(Has(t, HexOf("server-k")), c.packetIn) << t;
    EXPECT_EQ(Has(t, packetOut), c.packetOut) << t;
    EXPECT_EQ(Has(t, HexOf("client-k")), c.packetOut) << t;
    // Sent under keys: the numbering goes on, the secrets show as sizes.
    EXPECT_EQ(Has(t, "SSH packet OUT - seqNr: 2, type: SshMsg.UserAuthRequest, bytes: 60\r\n"), c.packetOut) << t;
    EXPECT_EQ(Has(t, "SSH packet OUT - seqNr: 3, type: SshMsg.UserAuth61, bytes: 22\r\n"), c.packetOut) << t;
    EXPECT_EQ(Has(t, "SSH packet OUT - seqNr: 4, type: SshMsg.ChannelData, bytes: 12\r\n"), c.packetOut) << t;
    EXPECT_EQ(Has(t, HexOf("visible-")), c.packetOut) << t;
    // Neither secret, in the text column or in hexadecimal (any four of
    // its bytes in a row).
    for (const std::string& secret : {kPassword, kAnswer}) {
      EXPECT_FALSE(Has(t, secret.substr(0, 6))) << t;
      for (size_t i = 0; i + 4 <= secret.size(); ++i) {
        EXPECT_FALSE(Has(t, HexOf(secret.substr(i, 4)))) << t;
      }
    }
    unlink(path.c_str());
    rmdir(dir);
  }
}
