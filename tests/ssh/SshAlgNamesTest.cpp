// Algorithm names between wire and display forms, and the SSH trace
// entries: their text through a real text trace into a file, and sent
// packets that may hold a password, whose bytes never reach the trace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "framework/StrellCtlST.h"
#include "platform/File.h"
#include "platform/Handle.h"
#include "ssh/transport/SshAlgNames.h"
#include "ssh/transport/StrellSshDebugger.h"
#include "tests/ssh/SshTextTrace.h"
#include "tests/ssh/SshTransportTestUtil.h"

using transporttest::Narrow;
using transporttest::TestSshTrace;
using transporttest::Wide;

namespace {

// In mode 0 a display name becomes a wire name; modes 1 and 2 go the other way, 2 with more
// detail: ssh-rsa gives RSA in mode 1 and RSA/sha1 in mode 2.
struct NameCase {
  uint32_t mode;
  const char* in;
  const char* out;
};

}  // namespace

// Display names are matched without regard to case, so rSa/ShA1 is found. A name that has no
// translation in the given direction comes back unchanged.
TEST(SshAlgNames, TranslateTable) {
  const NameCase cases[] = {
      {1, "ssh-rsa", "RSA"},
      {2, "ssh-rsa", "RSA/sha1"},
      {0, "rSa/ShA1", "ssh-rsa"},
      {0, "RSA", "ssh-rsa"},
      {0, "curve25519", "curve25519-sha256"},
      {1, "RSA", "RSA"},  // a display name in the wrong direction
      {1, "unknown-alg", "unknown-alg"},
      {7, "aes256-gcm@openssh.com", "aes256-gcm"},  // any other mode is mode 1
      {2, "gss-gex-sha1-toWM5Slw5Ew8Mqkay+al2g==", "gss-gex-sha1/Kerberos"},
      {1, "Ed25519", "Ed25519"},
      {0, "ED25519", "ssh-ed25519"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Narrow(TranslateAlgName(c.mode, Wide(c.in).AsSeq())), c.out);
  }
}

// The list is split at commas only, so a blank after a comma belongs to the name: " ssh-rsa"
// matches nothing and stays, where "ssh-rsa" in mode 2 would become RSA/sha1. Empty entries and a
// trailing comma are kept.
TEST(SshAlgNames, ListsKeepTheirCommasAndBlanks) {
  const NameCase cases[] = {
      {2, "ssh-ed25519, ssh-rsa", "Ed25519, ssh-rsa"},
      {2, "", ""},
      {1, "ssh-rsa,,ssh-dss,", "RSA,,DSA,"},
      {2, "hmac-sha2-256-etm@openssh.com,rsa-sha2-512", "hmac-sha2-256-etm,RSA/sha2-512"},
      {0, "Curve25519@libssh,ECDH/nistp384", "curve25519-sha256@libssh.org,ecdh-sha2-nistp384"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Narrow(TranslateAlgList(c.mode, Wide(c.in).AsSeq()).AsSeq()), c.out);
  }
}

namespace {

std::string ReadAll(const std::string& path) {
  // Binary mode keeps the trace's \r\n line ends, which the searches below include.
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// This is a view without a copy. A temporary string passed to it lives until the end of the full
// statement, which covers the trace call it is used in.
SeqPtr<unsigned char> View(const std::string& s) {
  return SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace

TEST(SshTrace, VersionAndPacketEntries) {
  char dir[] = "/tmp/ssh-trace-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/trace.txt";
  HANDLE file = CreateTraceFile(Wide(path).AsSeq());
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  {
    // The inner block releases the test's reference to the trace before the file handle is closed.
    RefPtr<TestSshTrace> trace(new TestSshTrace(0xF0000, file));
    trace->VersionStringIn(View("SSH-2.0-OpenSSH_9.2p1\r\n"));
    // Seventeen bytes are one more than a dump row holds, so a second row at offset 00000010 must
    // appear.
    trace->PacketIn(3, 20, View(std::string(17, 'k')));
    trace->PacketOut(4, 94, View("data"));
    // The explicit length 8 is needed because the literal starts with zero bytes, at which a plain
    // conversion would stop. With the 15 characters of the password the packet has 23 bytes.
    trace->PacketOut(5, 50, View(std::string("\0\0\0\x04user", 8) + "secret-password"));
    trace->PacketOut(6, 61, View("hunter2"));
    trace->PacketOut(7, 42, View(""));
  }
  CloseHandle(file);
  const std::string t = ReadAll(path);
  EXPECT_NE(t.find("Version string IN - bytes: 23\r\n"), std::string::npos) << t;
  // The dump is indented by the width of the prefix "[00000000] mm:ss.mmm ".
  EXPECT_NE(t.find("\r\n                     00000000   53 53 48 2d 32 2e 30 2d  4f 70 65 6e 53 53 48 5f   "
                   "SSH-2.0-OpenSSH_"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("SSH packet IN - seqNr: 3, type: SshMsg.KexInit, bytes: 17\r\n"), std::string::npos) << t;
  EXPECT_NE(t.find("00000010   6b "), std::string::npos) << t;
  EXPECT_NE(t.find("SSH packet OUT - seqNr: 4, type: SshMsg.ChannelData, bytes: 4\r\n"), std::string::npos) << t;
  EXPECT_NE(t.find("SSH packet OUT - seqNr: 5, type: SshMsg.UserAuthRequest, bytes: 23\r\n"), std::string::npos) << t;
  // The trace still shows the type and the size of a packet whose contents are withheld. Type 42
  // below has no name and is shown by its number.
  EXPECT_NE(t.find("SSH packet OUT - seqNr: 6, type: SshMsg.UserAuth61, bytes: 7\r\n"), std::string::npos) << t;
  EXPECT_NE(t.find("SSH packet OUT - seqNr: 7, type: SshMsg.42, bytes: 0\r\n"), std::string::npos) << t;
  // Neither the password nor the answers, in text or in hexadecimal.
  EXPECT_EQ(t.find("secret"), std::string::npos) << t;
  // In a dump the password would start at offset 8, right after the gap in the middle of a row, so
  // these six bytes would stand together and the search could not miss them.
  EXPECT_EQ(t.find("73 65 63 72 65 74"), std::string::npos) << t;
  EXPECT_EQ(t.find("hunter2"), std::string::npos) << t;
  EXPECT_EQ(t.find("68 75 6e 74"), std::string::npos) << t;
  unlink(path.c_str());
  rmdir(dir);
}

TEST(SshTrace, FoundOnTheControllerOnlyForItsFlags) {
  char dir[] = "/tmp/ssh-trace-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/trace.txt";
  HANDLE file = CreateTraceFile(Wide(path).AsSeq());
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  StrellCtlST ctl;
  EXPECT_FALSE(SshDebuggerFor(&ctl, StrellSshDebugger::kPacketIn));
  // This trace asks for outgoing packets only, so the lookup must depend on the flag and not
  // merely on a trace being attached.
  ctl.AttachDebugger(RefPtr<StrellDebugger>(new TestSshTrace(StrellSshDebugger::kPacketOut, file)));
  EXPECT_FALSE(SshDebuggerFor(&ctl, StrellSshDebugger::kPacketIn));
  EXPECT_TRUE(SshDebuggerFor(&ctl, StrellSshDebugger::kPacketOut));
  // A trace without the SSH events is not one.
  ctl.AttachDebugger(RefPtr<StrellDebugger>(new StrellTextDebugger(0xF0000, file, 0)));
  // The same flag was found a moment ago; now the attached object is of another class, and the
  // lookup gives nothing.
  EXPECT_FALSE(SshDebuggerFor(&ctl, StrellSshDebugger::kPacketOut));
  // The controller outlives the file handle, so the trace is detached before the handle is closed.
  ctl.AttachDebugger(RefPtr<StrellDebugger>());
  CloseHandle(file);
  unlink(path.c_str());
  rmdir(dir);
}
