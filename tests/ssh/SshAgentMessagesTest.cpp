// The agent messages carry a real agent's conversation: an OpenSSH
// ssh-agent of this test's own (own socket, keys added by ssh-add) is asked
// for its identities and to sign; its answers, built into the messages,
// survive encoding and decoding by name, and the key blobs are those that
// ssh-add -L lists.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/TextConv.h"
#include "tests/ssh/AllSshClientMessages.h"
#include "tests/ssh/SshTestUtil.h"
#include "tests/net/PeerMissing.h"

// POSIX leaves this declaration to the program; posix_spawnp needs it to pass the test's
// environment on to the agent.
extern char** environ;

namespace {

using ByteString = std::vector<unsigned char>;

// Characters outside the alphabet, such as the = padding, are skipped, and fewer than 8 leftover
// bits are dropped. For "TWE=" the values 19, 22 and 4 give 18 bits, which yield the bytes 4D and
// 61 and leave 2 bits unused.
ByteString Base64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  ByteString out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;
    // The accumulator is never cleared. Old bits shift out at the top, and the cast to a byte
    // below keeps only the 8 that are wanted.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>(acc >> bits));
    }
  }
  return out;
}

ByteString Of(const QtBytes& b) {
  const SeqPtr<unsigned char> s = b.GetData();
  return ByteString(s.data(), s.data() + s.size());
}
RefPtr<QtBytes> BytesOf(const ByteString& v) {
  RefPtr<QtBytes> q(new QtBytes);
  for (unsigned char c : v) q->GetWritable().push_back(c);
  return q;
}

// Writes the most significant byte first, as the agent protocol does: 11 becomes 00 00 00 0B.
void Put32(ByteString& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(v >> s));
}
void PutString(ByteString& out, const ByteString& s) {
  Put32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Reads the agent protocol's fields from one reply, refusing to run past it.
struct Reader {
  // Only a reference is kept, so the bytes must outlive the reader. Starting with at = 1 skips a
  // reply's type byte and needs a reply that is not empty.
  const ByteString& b;
  size_t at = 0;
  bool ok = true;
  uint32_t U32() {
    // The subtraction is unsigned and relies on at never passing the end, which holds because at
    // moves only after a successful check. Once ok is false it stays false, so callers can read
    // several fields and test it once.
    if (b.size() - at < 4) {
      ok = false;
      return 0;
    }
    const uint32_t v = (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
    at += 4;
    return v;
  }
  ByteString Str() {
    const uint32_t n = U32();
    // The length is compared with what remains rather than added to at, so a huge value cannot
    // wrap around. After an earlier failure each further string comes back empty.
    if (!ok || b.size() - at < n) {
      ok = false;
      return {};
    }
    ByteString s(b.begin() + at, b.begin() + at + n);
    at += n;
    return s;
  }
};

// The test's own agent, ended with the test.
class Agent {
 public:
  // -D keeps the agent in the foreground, so m_pid is the agent itself and not a parent that has
  // already exited; -a sets the socket's path. The constructor reports no failure, so callers must
  // check Up().
  explicit Agent(const std::string& dir) : m_sock(dir + "/agent.sock") {
    const std::string a = "-D", b = "-a";
    char* argv[] = {const_cast<char*>("ssh-agent"), const_cast<char*>(a.c_str()), const_cast<char*>(b.c_str()),
                    const_cast<char*>(m_sock.c_str()), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    // After a failed spawn the pid has no defined value, so it is set to 0, which means "no agent"
    // throughout the class.
    if (posix_spawnp(&m_pid, "ssh-agent", &quiet, nullptr, argv, environ) != 0) m_pid = 0;
    posix_spawn_file_actions_destroy(&quiet);
    // The agent creates its socket some time after the spawn returns, so this waits for the path,
    // at most 500 times 10 ms, or about 5 seconds.
    for (int i = 0; m_pid && i < 500 && access(m_sock.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Agent() {
    // The check matters because kill with pid 0 would signal the test's whole process group.
    // Waiting afterwards reaps the child and makes sure it is gone before its directory is
    // deleted.
    if (m_pid) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  bool Up() const { return m_pid && access(m_sock.c_str(), F_OK) == 0; }
  const std::string& Socket() const { return m_sock; }

  // One request and its reply, each with its 32-bit length; empty on
  // failure or after 10 seconds.
  ByteString Ask(const ByteString& request) const {
    // Each request uses a connection of its own. If the socket or the connection fails, the code
    // falls through to the empty answer.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", m_sock.c_str());
    ByteString reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      ByteString framed;
      Put32(framed, static_cast<uint32_t>(request.size()));
      framed.insert(framed.end(), request.begin(), request.end());
      if (write(fd, framed.data(), framed.size()) == static_cast<ssize_t>(framed.size())) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        unsigned char buf[4096];
        while (std::chrono::steady_clock::now() < deadline) {
          pollfd p{fd, POLLIN, 0};
          // The short poll lets the loop look at the deadline ten times a second, even when the
          // agent stays silent.
          if (poll(&p, 1, 100) <= 0) continue;
          const ssize_t n = read(fd, buf, sizeof buf);
          if (n <= 0) break;
          reply.insert(reply.end(), buf, buf + n);
          // A stream socket may deliver the reply in pieces, so the length is read again from the
          // start after each one. The agent keeps the connection open after answering, so without
          // this check the loop would run until the deadline.
          if (reply.size() >= 4) {
            Reader r{reply};
            const uint32_t len = r.U32();
            if (reply.size() >= 4 + static_cast<size_t>(len)) break;
          }
        }
      }
    }
    close(fd);
    if (reply.size() < 4) return {};
    // The length word is removed, so callers find the message type at index 0.
    return ByteString(reply.begin() + 4, reply.end());
  }

 private:
  std::string m_sock;
  pid_t m_pid = 0;
};

std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A command that exits with an error gets its output marked, so a comparison with the exact
    // text "ok\n" fails even if that text was printed.
    if (pclose(p) != 0) out = "(failed) " + out;
  }
  return out;
}

// Encodes q, decodes it by its name and returns the copy.
RefPtr<QuantumS> RoundTrip(const QuantumS& q) {
  // The copy must match in two ways: encoding it again gives the same bytes, and its dump equals
  // the original's. The decoder is looked up by the type name the object reports, so that name is
  // tested as well.
  const Encoded e = EncodeToHex(q);
  EXPECT_TRUE(e.ok) << testing::PrintToString(e.msgs);
  Decoded d = DecodeHex(Str(q.GetTypeId()).c_str(), e.hex);
  EXPECT_TRUE(d.ok) << testing::PrintToString(d.msgs);
  EXPECT_EQ(d.consumed, e.size);
  EXPECT_EQ(EncodeToHex(d.obj.GetRef()).hex, e.hex);
  EXPECT_EQ(DumpText(d.obj.GetRef()), DumpText(q));
  return d.obj;
}

TEST(SshAgentMessages, RealAgentIdentitiesAndSignature) {
  if (Shell("command -v ssh-agent ssh-add ssh-keygen >/dev/null && echo yes") != "yes\n")
    KRO_PEER_MISSING("OpenSSH's agent tools are not installed");
  // mkdtemp writes the final name into this buffer, so it must be an array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/kro-agent-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string dir = tmpl;
  {
    // The agent lives in a block of its own so that it has ended before the directory holding its
    // socket is removed.
    Agent agent(dir);
    ASSERT_TRUE(agent.Up());
    std::string keys;
    // The order matters: the signature test below takes the first listed key and expects an
    // ed25519 signature from it.
    for (const char* kind : {"ed25519", "rsa", "ecdsa"}) {
      const std::string file = dir + "/id_" + kind;
      ASSERT_EQ(Shell("timeout 30 ssh-keygen -q -t " + std::string(kind) + " -N '' -C 'key " + kind + "' -f " + file +
                    " </dev/null >/dev/null 2>&1 && echo ok"),
                "ok\n");
      keys += " " + file;
    }
    // The variable is set for the one command only, which makes ssh-add talk to this agent and not
    // to one the user may be running.
    const std::string env = "SSH_AUTH_SOCK=" + agent.Socket() + " timeout 30 ";
    ASSERT_EQ(Shell(env + "ssh-add -q" + keys + " >/dev/null 2>&1 && echo ok"), "ok\n");
    std::istringstream listed(Shell(env + "ssh-add -L </dev/null"));
    std::vector<std::pair<ByteString, std::string>> expected;  // blob, comment
    for (std::string line; std::getline(listed, line);) {
      std::istringstream f(line);
      std::string type, blob, comment;
      f >> type >> blob;
      // The comments contain a blank, as in "key rsa", so the rest of the line is taken; >> would
      // stop after "key".
      std::getline(f >> std::ws, comment);
      expected.emplace_back(Base64(blob), comment);
    }
    ASSERT_EQ(expected.size(), 3u);

    // The identities answer, built into the messages as an agent request
    // does: the count reserved, then one identity per key.
    const ByteString reply = agent.Ask({static_cast<unsigned char>(AuthAgentPacket::RequestIdentities)});
    ASSERT_FALSE(reply.empty());
    ASSERT_EQ(reply[0], static_cast<unsigned char>(AuthAgentPacket::IdentitiesAnswer));
    Reader r{reply, 1};
    const uint32_t count = r.U32();
    ASSERT_EQ(count, 3u);
    RefPtr<QtVectS<QtAuthAgentIdentity>> list(new QtVectS<QtAuthAgentIdentity>);
    // The count comes from the reply, but the check above has already fixed it at 3 before
    // anything is reserved.
    list->Reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      const ByteString blob = r.Str();
      const ByteString comment = r.Str();
      // One check covers both strings, because a failed read leaves ok false.
      ASSERT_TRUE(r.ok);
      ncwstring text;
      ASSERT_TRUE(Utf8ToUtf16(SeqPtr<char>(reinterpret_cast<const char*>(comment.data()), comment.size()), text));
      list->Add(RefPtr<QtAuthAgentIdentity>(new QtAuthAgentIdentity(BytesOf(blob), RefPtr<QtStr>(new QtStr(text)))));
    }
    QtAuthAgentPacket answer(AuthAgentPacket::IdentitiesAnswer,
                             RefPtrConst<QuantumS>(new QtAuthAgentIdentitiesAnswer(list)));
    const RefPtr<QuantumS> copy = RoundTrip(answer);
    // This pointer and the one to the body point into the decoded copy, which must stay alive
    // while they are used.
    const auto* packet = dynamic_cast<const QtAuthAgentPacket*>(copy.Get());
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->m_type, AuthAgentPacket::IdentitiesAnswer);
    const auto* body = dynamic_cast<const QtAuthAgentIdentitiesAnswer*>(packet->m_content.Get());
    ASSERT_TRUE(body && body->m_keys);
    ASSERT_EQ(body->m_keys->Size(), expected.size());
    // The comparison goes by position, so it relies on the agent giving its keys in the same order
    // to both requests.
    for (size_t i = 0; i < expected.size(); ++i) {
      const QtAuthAgentIdentity* id = body->m_keys->At(i);
      EXPECT_EQ(Of(id->m_keyBlob.GetRef()), expected[i].first) << i;
      EXPECT_EQ(Narrow(id->m_comment->AsSeq()), expected[i].second) << i;
    }

    // A signature by the first key: the request travels as a message, is
    // written in the agent's form, and the answer comes back as one.
    const QtAuthAgentPacket signRequest(
        AuthAgentPacket::SignRequest,
        RefPtrConst<QuantumS>(new QtAuthAgentSignRequest(BytesOf(expected[0].first), BytesOf({'d', 'a', 't', 'a'}), 0)));
    const RefPtr<QuantumS> sent = RoundTrip(signRequest);
    const auto* req = dynamic_cast<const QtAuthAgentSignRequest*>(
        dynamic_cast<const QtAuthAgentPacket*>(sent.Get())->m_content.Get());
    ASSERT_TRUE(req);
    // The fields are taken from the decoded copy, so the agent signs what came through the
    // encoding, not the values first put in. The layout is the type byte, the key blob and the
    // data, each with its length, and then the 32-bit flags.
    ByteString wire = {static_cast<unsigned char>(AuthAgentPacket::SignRequest)};
    PutString(wire, Of(req->m_keyBlob.GetRef()));
    PutString(wire, Of(req->m_data.GetRef()));
    Put32(wire, req->m_flags);
    const ByteString signature = agent.Ask(wire);
    ASSERT_FALSE(signature.empty());
    ASSERT_EQ(signature[0], static_cast<unsigned char>(AuthAgentPacket::SignResponse));
    Reader s{signature, 1};
    const ByteString blob = s.Str();
    ASSERT_TRUE(s.ok);
    // The signature blob has fields of its own, the first being the algorithm's name, so it gets a
    // second reader that starts at 0 because there is no type byte.
    Reader sig{blob};
    EXPECT_EQ(sig.Str(), (ByteString{'s', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9'}));
    const QtAuthAgentPacket signed_(AuthAgentPacket::SignResponse,
                                    RefPtrConst<QuantumS>(new QtAuthAgentSignResponse(BytesOf(blob))));
    const RefPtr<QuantumS> back = RoundTrip(signed_);
    const auto* response = dynamic_cast<const QtAuthAgentSignResponse*>(
        dynamic_cast<const QtAuthAgentPacket*>(back.Get())->m_content.Get());
    ASSERT_TRUE(response);
    EXPECT_EQ(Of(response->m_signatureBlob.GetRef()), blob);
  }
  Shell("rm -rf " + dir);
}

}  // namespace
