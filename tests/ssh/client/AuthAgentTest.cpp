// The SSH agent clients: the wire forms as tables, a real ssh-agent with
// keys from ssh-add (listing, a signature that verifies, the agent gone),
// a scripted agent's malformed and slow answers, a silent agent that the
// caller gives up on, and Cygwin-style agents on 127.0.0.1 with their
// handshake.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "crypto/ByteBuffers.h"
#include "ssh/client/agent/AuthAgentTexts.h"
#include "ssh/client/agent/AuthAgentWire.h"
#include "ssh/client/agent/StrellAuthAgentClient.h"
#include "ssh/messages/QtAuthAgentRequestIdentities.h"
#include "ssh/messages/QtAuthAgentSignRequest.h"
#include "tests/crypto/XeTestText.h"
#include "tests/ssh/SshTestAgent.h"
#include "tests/ssh/client/AgentPeers.h"

namespace {

using namespace agentpeers;
using namespace SshClient::AuthAgent;
using Bytes = std::vector<unsigned char>;

std::string N(const basic_ncstring<WCHAR>& s) { return Narrow(s.AsSeq()); }

// The cast only changes the element type. Text and byte vectors then go through the same decoder
// calls, and a zero byte inside a string counts because the size is passed explicitly.
SeqPtr<unsigned char> View(const Bytes& b) { return SeqPtr<unsigned char>(b.data(), b.size()); }
SeqPtr<unsigned char> View(const std::string& b) {
  return SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

// Copies the result into a standard vector, so that EXPECT_EQ can compare it with a literal and
// print both sides when they differ.
Bytes B(const datavect<unsigned char>& d) { return Bytes(d.data(), d.data() + d.size()); }

// What a call throws as a component exit: "code text", or "" for none.
template <class Fn>
std::string ExitOf(Fn fn) {
  // Only a component exit is turned into text. Another exception type leaves this function and
  // fails the test, so it can't pass for an expected error.
  try {
    fn();
  } catch (const StrellComponent::Exit& e) {
    // The code comes first, then one space: exit code 5 with its text gives "5
    // StrellAuthAgentRequest: ...". The tables below compare this whole string.
    return std::to_string(e.m_code) + " " + Narrow(e.m_desc->AsSeq());
  }
  return "";
}

// Most significant byte first, the order the agent protocol uses for numbers: 96 becomes 0, 0, 0,
// 0x60.
Bytes Be32(uint32_t v) { return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Puts the length before the bytes: "blob" becomes 0, 0, 0, 4 and then the four characters, 8
// bytes in all. Be32 on its own lets a test state a length that the data doesn't match.
Bytes Str(const Bytes& b) { return Cat({Be32(uint32_t(b.size())), b}); }
Bytes Str(const std::string& s) { return Str(Bytes(s.begin(), s.end())); }

std::string ErrorText(const RequestResult& r) { return N(r.Describe()); }

// A number with a name gives that name, and one without gives the number itself. The ToText form
// adds the type's name and a dot in front, while the packet Name form is bare.
TEST(AuthAgentTexts, Enumerations) {
  EXPECT_EQ(N(AuthAgentTypeToText(0)), "AuthAgentType.OpenSsh");
  EXPECT_EQ(N(AuthAgentTypeToText(1)), "AuthAgentType.Putty");
  EXPECT_EQ(N(AuthAgentTypeToText(2)), "AuthAgentType.2");
  EXPECT_EQ(N(AuthAgentPacketName(24)), "24");
  EXPECT_EQ(N(AuthAgentPacketToText(24)), "AuthAgentPacket.24");
  EXPECT_EQ(N(AuthAgentPacketName(17)), "AddIdenitity");
  EXPECT_EQ(N(AuthAgentPacketToText(17)), "AuthAgentPacket.AddIdenitity");
  EXPECT_EQ(N(AuthAgentPacketName(13)), "SignRequest");
  // Unlike agent type 0 above, log type 0 has no name, so the number shows.
  EXPECT_EQ(N(TerminalLogTypeToText(0)), "TerminalLogType.0");
  EXPECT_EQ(N(TerminalLogTypeToText(2)), "TerminalLogType.Warning");
  EXPECT_EQ(N(TerminalConfigTypeToText(1)), "TerminalConfigType.ConsoleSettings");
}

TEST(AuthAgentWire, Requests) {
  datavect<unsigned char> out;
  // A listing request has no content, hence the null pointer. The length counts the type byte but
  // not its own four bytes, so it is 1.
  EncodeRequest(QtAuthAgentPacket(AuthAgentPacket::RequestIdentities, RefPtrConst<QuantumS>()), out);
  EXPECT_EQ(B(out), (Bytes{0, 0, 0, 1, 11}));

  RefPtr<QtBytes> key(new QtBytes), data(new QtBytes);
  // The temporary vector is gone after this statement, so the key must hold its own copy of the 51
  // bytes before the request is encoded.
  key->GetWritable().assign(Bytes(51, 0xAA).data(), 51);
  data->GetWritable().assign(Bytes(32, 0xBB).data(), 32);
  // The same output buffer is used again. The encoder must replace what the first request left
  // there: appending would give 105 bytes, not the 100 expected below.
  EncodeRequest(QtAuthAgentPacket(AuthAgentPacket::SignRequest,
                                  RefPtrConst<QuantumS>(new QtAuthAgentSignRequest(key, data, 2))),
                out);
  // 96 is 1 for the type, 4 + 51 for the key, 4 + 32 for the data and 4 for the flags. With the
  // length field itself that makes 100.
  EXPECT_EQ(B(out), Cat({Be32(96), {13}, Str(Bytes(51, 0xAA)), Str(Bytes(32, 0xBB)), Be32(2)}));
  EXPECT_EQ(out.size(), 100u);

  // Packet types other than those the encoder knows end in an exit that names the type; Lock
  // stands for them here.
  EXPECT_EQ(ExitOf([&] { EncodeRequest(QtAuthAgentPacket(AuthAgentPacket::Lock, RefPtrConst<QuantumS>()), out); }),
            "5 StrellAuthAgentRequest: Received unsupported Lock request packet");
}

TEST(AuthAgentWire, Replies) {
  // The two ends of the range. Length 0 is refused because a reply needs at least its type byte,
  // and 0x100000 is the largest length accepted, so one more byte is refused.
  EXPECT_EQ(ExitOf([] { DecodeReplyLength(View(Be32(0))); }), "5 StrellAuthAgentRequest: Packet size decoded is invalid");
  EXPECT_EQ(ExitOf([] { DecodeReplyLength(View(Be32(0x100001))); }),
            "5 StrellAuthAgentRequest: Packet size decoded is too big");
  EXPECT_EQ(DecodeReplyLength(View(Be32(0x100000))), 0x100000u);

  const Bytes key = Str("blob");
  // One reply body and the request it answers. The request matters because the same body can be
  // right for one and unexpected for the other: a signature is fine for 13 and an error for 11.
  struct Case {
    const char* what;
    uint32_t request;
    Bytes body;
    std::string error;  // empty: decodes
    // Read only for a body that decodes; keys is looked at only when the type is 12.
    int type = 0;
    uint64_t keys = 0;
  };
  // The largest list accepted: the type, the count and 100 pairs of blob and comment. That is 5 +
  // 100 * (8 + 5) = 1305 bytes.
  Bytes hundred = Cat({{12}, Be32(100)});
  for (int i = 0; i < 100; ++i) hundred = Cat({hundred, key, Str("c")});
  // The body for 101 keys holds no entries, so its error text shows that the count is checked
  // before an entry is read. The overlong blob is there in full, 0x20001 bytes, so its size is
  // what gets it refused, not missing data. Errors number the entries from 1. The first case also
  // shows that bytes after a failure type are accepted.
  const std::vector<Case> cases = {
      {"failure to a listing", 11, {5, 1, 2}, "", 5},
      {"failure to a signature", 13, {5}, "", 5},
      {"signature", 13, Cat({{14}, Str("sig")}), "", 14},
      {"signature cut short", 13, Cat({{14}, Be32(10), {1}}),
       "5 StrellAuthAgentRequest: Failed to decode signatureBlob in SignResponse packet"},
      {"key list to a sign request", 13, Cat({{12}, Be32(0)}),
       "5 StrellAuthAgentRequest: Received unexpected IdentitiesAnswer response packet"},
      {"signature to a listing", 11, Cat({{14}, Str("sig")}),
       "5 StrellAuthAgentRequest: Received unexpected SignResponse response packet"},
      {"success", 11, {6}, "5 StrellAuthAgentRequest: Received unexpected Success response packet"},
      {"no keys", 11, Cat({{12}, Be32(0)}), "", 12, 0},
      {"100 keys", 11, hundred, "", 12, 100},
      {"101 keys", 11, Cat({{12}, Be32(101)}),
       "5 StrellAuthAgentRequest: Decoded numKeys in IdentitiesAnswer packet is too large"},
      {"count cut short", 11, {12, 0, 0}, "5 StrellAuthAgentRequest: Failed to decode numKeys in IdentitiesAnswer packet"},
      {"second blob missing", 11, Cat({{12}, Be32(2), key, Str("c")}),
       "5 StrellAuthAgentRequest: Failed to decode keyBlob nr 2 in IdentitiesAnswer packet"},
      {"blob too long", 11, Cat({{12}, Be32(1), Str(Bytes(0x20001, 1)), Str("c")}),
       "5 StrellAuthAgentRequest: Failed to decode keyBlob nr 1 in IdentitiesAnswer packet"},
      {"comment cut short", 11, Cat({{12}, Be32(1), key, Be32(10), {'a'}}),
       "5 StrellAuthAgentRequest: Failed to decode keyComment nr 1 in IdentitiesAnswer packet"},
  };
  for (const Case& c : cases) {
    std::string error;
    RefPtr<QtAuthAgentPacket> p;
    // When DecodeReply throws, the assignment doesn't happen and p stays null, so the checks
    // further down must be skipped for that case.
    error = ExitOf([&] { p = DecodeReply(c.request, View(c.body)); });
    EXPECT_EQ(error, c.error) << c.what;
    if (!c.error.empty() || !p) continue;
    EXPECT_EQ(int(p->m_type), c.type) << c.what;
    if (c.type == 12) {
      auto* a = dynamic_cast<const QtAuthAgentIdentitiesAnswer*>(p->m_content.Get());
      // The cast fails when the content has another type than the packet claims. ASSERT leaves the
      // whole test here, since the next line would go through a null pointer.
      ASSERT_TRUE(a && a->m_keys) << c.what;
      EXPECT_EQ(a->m_keys->Size(), c.keys) << c.what;
    }
  }
  // Comments come out safe for display: no control characters, at most
  // 2000 characters.
  const std::string raw = std::string("evil\x1b[2J\x07name") + std::string(3000, 'x');
  // The raw comment has 13 characters before the 3000 x's, so it is over the limit as well as
  // holding an escape and a bell character.
  RefPtr<QtAuthAgentPacket> p = DecodeReply(11, View(Cat({{12}, Be32(1), key, Str(raw)})));
  const auto* a = dynamic_cast<const QtAuthAgentIdentitiesAnswer*>(p->m_content.Get());
  const SeqPtr<WCHAR> comment = a->m_keys->At(0)->m_comment->AsSeq();
  EXPECT_LE(comment.size(), 2000u);
  // 0x20 is the space, the first character above the low control range.
  for (uint64_t i = 0; i < comment.size(); ++i) EXPECT_GE(comment[i], 0x20) << i;
}

// The file holds a port and four hexadecimal words, split by spaces or hyphens. Each word is
// stored as 32 bits with the low byte first: 1A2B3C4D becomes 4d 3c 2b 1a, and the short word ab
// becomes ab 00 00 00.
TEST(AuthAgentWire, CygwinSocketFile) {
  struct Case {
    std::string text;
    std::string error;
    // Cut to 16 bits, not refused: 70000 in the file gives 70000 - 65536 = 4464.
    uint16_t port;
    std::string secret;  // hex, as stored
  } cases[] = {
      {"!<socket >50000 s 1A2B3C4D-0badf00d-DEADBEEF-01234567", "", 50000, "4d3c2b1a0df0ad0befbeadde67452301"},
      {"50000 s ab cd ef 12", "", 50000, "ab000000cd000000ef00000012000000"},
      {"x 70000 zz 1 2 3 4", "", 70000 & 0xFFFF, "01000000020000000300000004000000"},
      {"1234 s 1-2-3", "0 StrellAuthAgentClient: Failed to parse SSH_AUTH_SOCK file: Invalid secret key format.", 0, ""},
      {"1234 s 1-2-3-100000000", "0 StrellAuthAgentClient: Failed to parse SSH_AUTH_SOCK file: Invalid secret key format.",
       0, ""},
      {std::string(1023, ' ') , "0 StrellAuthAgentClient: Failed to parse SSH_AUTH_SOCK file: Invalid secret key format.", 0,
       ""},
      {std::string(1024, '1'), "0 StrellAuthAgentClient: Failed to parse SSH_AUTH_SOCK file: The file is too big.", 0, ""},
  };
  // 1023 spaces pass the size check and fail on the missing key, while 1024 characters are too
  // big, so the limit lies exactly between them. A word of nine digits, 100000000, doesn't fit in
  // 32 bits and is a format error, as is a key of three words.
  for (const Case& c : cases) {
    AuthSockFile f;
    // The two size cases are about a thousand characters long, so a failure shows only the first
    // 40.
    EXPECT_EQ(ExitOf([&] { ParseAuthSockText(View(c.text), f); }), c.error) << c.text.substr(0, 40);
    if (!c.error.empty()) continue;
    EXPECT_EQ(f.port, c.port) << c.text;
    std::string hex;
    for (uint64_t i = 0; i < f.secret.size(); ++i) {
      char b[3];
      // Two digits and the terminating zero fill the three bytes. The %02x keeps leading zeros,
      // without which the bytes would run together ambiguously.
      snprintf(b, sizeof b, "%02x", f.secret[i]);
      hex += b;
    }
    EXPECT_EQ(hex, c.secret) << c.text;
  }
}

TEST(AuthAgentWire, Pageant) {
  // The window-message agent needs a window station: not available, with
  // a text that says it is not supported here.
  RefPtr<RequestResult> r = ListKeys(1);
  // Unavailable, not failed: callers can tell a missing agent from one that answered badly.
  EXPECT_EQ(r->GetState(), uint32_t(StateUnavailable));
  EXPECT_EQ(ErrorText(r.GetRef()),
            "The SSH agent is not available. Details: StrellAuthAgentClient: Pageant is not supported on this system.");
}

// --- a real ssh-agent ---------------------------------------------------------------

std::string Hex(SeqPtr<unsigned char> b) {
  std::string s;
  for (uint64_t i = 0; i < b.size(); ++i) {
    char x[3];
    snprintf(x, sizeof x, "%02x", b[i]);
    s += x;
  }
  return s;
}

// Needs ssh-keygen, ssh-add and python3 with its cryptography package on the path. The steps build
// on each other: the keys are added, then listed, one listed key signs, and the agent is killed
// last.
TEST(AuthAgentSshAgent, ListSignAndGone) {
  TmpDir dir;
  logintest::TestAgent agent(dir.path);
  ASSERT_TRUE(agent.Up());
  // Keys of three kinds; the comments hold control characters.
  const char* kinds[] = {"ed25519", "ecdsa", "rsa"};
  for (int i = 0; i < 3; ++i) {
    const std::string file = dir.path + "/k" + std::to_string(i);
    // The shell's printf turns the octal escapes into bytes 1 and 27. It reads at most three octal
    // digits, so the key's number after \001 stays a digit: key 0 gets "key", byte 1, "0", byte
    // 27, "x". The empty passphrase keeps ssh-add from asking for one.
    ASSERT_EQ(std::system(("ssh-keygen -q -t " + std::string(kinds[i]) + " -N '' -C \"$(printf 'key\\001" +
                           std::to_string(i) + "\\033x')\" -f " + file + " >/dev/null 2>&1").c_str()),
              0);
    // The variable is set for this one command only; the client in this process gets its socket
    // from AuthSock below.
    ASSERT_EQ(std::system(("SSH_AUTH_SOCK=" + agent.Socket() + " ssh-add -q " + file + " 2>/dev/null").c_str()), 0);
  }
  AuthSock sock(agent.Socket());
  RefPtr<RequestResult> r = ListKeys(0);
  ASSERT_EQ(r->GetState(), uint32_t(StateAnswered)) << ErrorText(r.GetRef());
  RefPtr<QtAuthAgentIdentitiesAnswer> ids = r->GetIdentitiesAnswer();
  ASSERT_TRUE(ids && ids->m_keys);
  ASSERT_EQ(ids->m_keys->Size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    const std::string comment = Narrow(ids->m_keys->At(i)->m_comment->AsSeq());
    EXPECT_EQ(comment.find('\001'), std::string::npos) << comment;
    EXPECT_EQ(comment.find('\033'), std::string::npos) << comment;
    // rfind from position 0 is a prefix test: the readable start of the comment must survive the
    // cleaning.
    EXPECT_EQ(comment.rfind("key", 0), 0u) << comment;
  }
  // The Ed25519 key signs; python's cryptography checks the signature.
  const QtAuthAgentIdentity* ed = ids->m_keys->At(0);
  // The request takes byte objects of its own, so the listed key blob is copied unchanged. The
  // agent finds the private key by this blob.
  RefPtr<QtBytes> blob(new QtBytes), data(new QtBytes);
  const SeqPtr<unsigned char> kb = ed->m_keyBlob->GetData();
  blob->GetWritable().assign(kb.data(), kb.size());
  const std::string text = "data to be signed";
  data->GetWritable().assign(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  RefPtr<RequestResult> s = StartRequest(
      AgentCtrl(0), RefPtr<QtAuthAgentPacket>(new QtAuthAgentPacket(
                        AuthAgentPacket::SignRequest, RefPtrConst<QuantumS>(new QtAuthAgentSignRequest(blob, data, 0)))));
  // The result of the wait isn't checked here. After a timeout the state is not StateAnswered, and
  // the next line reports that.
  WaitForSingleObject(s->GetEvent()->Get(), 20000);
  ASSERT_EQ(s->GetState(), uint32_t(StateAnswered)) << ErrorText(s.GetRef());
  ASSERT_TRUE(s->GetSignResponse());
  // The script splits each blob into its length-prefixed strings: the algorithm name, then the raw
  // key or signature. It stands in single quotes for the shell, so it may use only double quotes
  // inside. A failed assert or verify makes python exit with a nonzero status.
  const std::string check =
      "python3 -c 'import sys,struct\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
      "def strs(b):\n"
      "  out=[]\n"
      "  while b:\n"
      "    n=struct.unpack(\">I\",b[:4])[0]; out.append(b[4:4+n]); b=b[4+n:]\n"
      "  return out\n"
      "k=strs(bytes.fromhex(sys.argv[1])); g=strs(bytes.fromhex(sys.argv[2]))\n"
      "assert k[0]==b\"ssh-ed25519\" and g[0]==b\"ssh-ed25519\"\n"
      "Ed25519PublicKey.from_public_bytes(k[1]).verify(g[1], sys.argv[3].encode())' " +
      Hex(kb) + " " + Hex(s->GetSignResponse()->m_signatureBlob->GetData()) + " '" + text + "'";
  EXPECT_EQ(std::system(check.c_str()), 0);
  // The x follows the closing quote directly, so the shell joins it to the last argument, which
  // becomes "data to be signedx". This shows that the check can fail at all.
  EXPECT_NE(std::system((check + "x").c_str()), 0);  // other data: the check fails

  // The agent gone (killed: its socket stays, nobody listens).
  agent.KillHard();
  // The socket file is still there, so this covers a refused connection and not a missing path.
  r = ListKeys(0);
  EXPECT_EQ(r->GetState(), uint32_t(StateUnavailable));
  EXPECT_EQ(ErrorText(r.GetRef()),
            "The SSH agent is not available. Details: StrellAuthAgentClient::OpenSsh: Agent not available (CreateFile).");
  // No SSH_AUTH_SOCK at all: the same.
  AuthSock none(std::nullopt);
  r = ListKeys(0);
  EXPECT_EQ(r->GetState(), uint32_t(StateUnavailable));
}

// --- scripted agents ---------------------------------------------------------------

TEST(AuthAgentScripted, Answers) {
  // Text is searched for inside Describe, because a failure can carry words before the agent's own
  // message.
  struct Case {
    std::string mode;
    uint32_t state;
    std::string text;  // a part of Describe
    uint64_t keys = 0;
  } cases[] = {
      {"len0", StateFailed, "StrellAuthAgentRequest: Packet size decoded is invalid"},
      {"big", StateFailed, "StrellAuthAgentRequest: Packet size decoded is too big"},
      {"max", StateAgentFailure, "The SSH agent has responded with Failure."},
      {"failure", StateAgentFailure, "The SSH agent has responded with Failure."},
      {"keys101", StateFailed, "StrellAuthAgentRequest: Decoded numKeys in IdentitiesAnswer packet is too large"},
      {"keys100", StateAnswered, "Operation completed successfully.", 100},
      {"type6", StateFailed, "StrellAuthAgentRequest: Received unexpected Success response packet"},
      {"onebyte", StateAnswered, "Operation completed successfully.", 1},
  };
  // Each round has its own folder, socket and agent, so a reply or a socket left by one mode can't
  // reach the next.
  for (const Case& c : cases) {
    TmpDir dir;
    const std::string sock = dir.path + "/agent.sock";
    ScriptedAgent agent("unix", sock, c.mode);
    ASSERT_TRUE(agent.Up()) << c.mode;
    AuthSock set(sock);
    RefPtr<RequestResult> r = ListKeys(0);
    // The state tells a refusal by the agent, StateAgentFailure, from a reply the client could not
    // accept, StateFailed.
    EXPECT_EQ(r->GetState(), c.state) << c.mode << ": " << ErrorText(r.GetRef());
    EXPECT_NE(ErrorText(r.GetRef()).find(c.text), std::string::npos) << c.mode << ": " << ErrorText(r.GetRef());
    if (c.state == StateAnswered) {
      ASSERT_TRUE(r->GetIdentitiesAnswer()) << c.mode;
      EXPECT_EQ(r->GetIdentitiesAnswer()->m_keys->Size(), c.keys) << c.mode;
    }
  }
}

TEST(AuthAgentScripted, SilentAgentIsLetGo) {
  TmpDir dir;
  const std::string sock = dir.path + "/agent.sock";
  ScriptedAgent agent("unix", sock, "silent");
  ASSERT_TRUE(agent.Up());
  AuthSock set(sock);
  // Starts the request without waiting for it, so the test can look at it while it runs.
  RefPtr<RequestResult> r = StartRequestIdentities(AgentCtrl(0), RefPtrConst<QuantumS>(new QtAuthAgentRequestIdentities));
  // Half a second must pass without the event being set; otherwise the agent wasn't silent and the
  // rest would prove nothing.
  EXPECT_NE(WaitForSingleObject(r->GetEvent()->Get(), 500), WAIT_OBJECT_0);
  EXPECT_EQ(r->GetState(), uint32_t(StateRunning));
  EXPECT_EQ(ErrorText(r.GetRef()), "Operation is in progress.");
  // The caller gives up: the request ends on its thread soon after.
  r->Abandon();
  // The event must still be set after Abandon, so a waiter isn't left hanging. Waiting here also
  // lets the request finish before the agent and the folder are destroyed at the end of the test.
  ASSERT_EQ(WaitForSingleObject(r->GetEvent()->Get(), 60000), WAIT_OBJECT_0);
  EXPECT_EQ(r->GetState(), uint32_t(StateFailed));
  EXPECT_NE(ErrorText(r.GetRef()).find("The caller stopped waiting"), std::string::npos) << ErrorText(r.GetRef());
}

// The path names a small file with port and key, not a socket. The start of the error text shows
// the stage: a wrong key is reported by the client, an early end by the request that waits for its
// reply.
TEST(AuthAgentCygwin, Handshakes) {
  struct Case {
    std::string mode;
    uint32_t state;
    std::string text;
  } cases[] = {
      {"echo", StateAnswered, "Operation completed successfully."},
      {"mismatch", StateFailed, "StrellAuthAgentClient: Secret key mismatch"},
      {"end", StateFailed, "StrellAuthAgentRequest: EOF received while waiting for response packet"},
  };
  for (const Case& c : cases) {
    TmpDir dir;
    const std::string file = dir.path + "/agent.sock";
    ScriptedAgent agent("cygwin", file, c.mode);
    ASSERT_TRUE(agent.Up()) << c.mode;
    // Found through the temporary folder: /tmp/<dir>/agent.sock.
    AuthSock set(file);
    RefPtr<RequestResult> r = ListKeys(0);
    EXPECT_EQ(r->GetState(), c.state) << c.mode << ": " << ErrorText(r.GetRef());
    EXPECT_NE(ErrorText(r.GetRef()).find(c.text), std::string::npos) << c.mode << ": " << ErrorText(r.GetRef());
    if (c.state == StateAnswered) {
      ASSERT_TRUE(r->GetIdentitiesAnswer());
      ASSERT_EQ(r->GetIdentitiesAnswer()->m_keys->Size(), 1u);
      // The script numbers its keys from 0, and reading this comment shows that a normal listing
      // works after the handshake.
      EXPECT_EQ(Narrow(r->GetIdentitiesAnswer()->m_keys->At(0)->m_comment->AsSeq()), "scripted key 0");
    }
  }
  // A socket file outside /tmp/ is refused, and the pipe is not tried.
  // /var/tmp rather than the build folder, which may itself lie in /tmp.
  char name[] = "/var/tmp/kro-agent-socket-XXXXXX";
  // mkstemp writes the final name over the X's, so the name must be a writable array. Only the
  // file is wanted, so the descriptor is closed at once.
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string outside = name;
  // Port and key are well formed here, so only the location can be the reason for the refusal. The
  // temporary stream is closed at the end of this statement, and the text is on disk before
  // ListKeys runs.
  std::ofstream(outside) << "1234 s 1-2-3-4";
  AuthSock set(outside);
  RefPtr<RequestResult> r = ListKeys(0);
  // Removed before the checks, so the file doesn't stay behind whatever they find.
  std::remove(outside.c_str());
  EXPECT_EQ(r->GetState(), uint32_t(StateFailed));
  EXPECT_NE(ErrorText(r.GetRef()).find("StrellAuthAgentClient: Unexpected SSH_AUTH_SOCK environment variable format."),
            std::string::npos)
      << ErrorText(r.GetRef());
}

}  // namespace
