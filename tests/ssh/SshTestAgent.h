// An OpenSSH ssh-agent of the test's own (own socket, keys made with
// ssh-keygen and added with ssh-add), and a small agent request that asks
// it over its socket in the agent protocol: the identities and signatures.
// The other kind of agent does not exist on this system and is answered
// with an error.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/TextConv.h"
#include "framework/QtVect.h"
#include "ssh/connection/SshClientAuthSupport.h"
#include "ssh/messages/QtAuthAgentIdentitiesAnswer.h"
#include "ssh/messages/QtAuthAgentIdentity.h"
#include "ssh/messages/QtAuthAgentSignRequest.h"
#include "ssh/messages/QtAuthAgentSignResponse.h"
#include "tests/ssh/SshdPeer.h"

extern char** environ;

namespace logintest {

// One request to the agent at the socket and its reply, each framed with
// its 32-bit length (the reply returned without it); false on failure or
// after timeoutMs.
bool AgentSocketAsk(const std::string& socketPath, const std::string& request, std::string& reply, uint32_t timeoutMs);

class TestAgent {
 public:
  explicit TestAgent(const std::string& dir) : m_dir(dir), m_sock(dir + "/agent.sock") {
    char* argv[] = {const_cast<char*>("ssh-agent"), const_cast<char*>("-D"), const_cast<char*>("-a"),
                    const_cast<char*>(m_sock.c_str()), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&m_pid, "ssh-agent", &quiet, nullptr, argv, environ) != 0) m_pid = 0;
    posix_spawn_file_actions_destroy(&quiet);
    for (int i = 0; m_pid && i < 500 && access(m_sock.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~TestAgent() {
    if (m_pid) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  bool Up() const { return m_pid && access(m_sock.c_str(), F_OK) == 0; }
  const std::string& Socket() const { return m_sock; }

  // Makes a key of the type ("ed25519", "rsa", "ecdsa") and adds it.
  bool AddNewKey(const std::string& type) {
    const std::string file = m_dir + "/agent_key" + std::to_string(m_keys.size());
    if (std::system(("ssh-keygen -q -t " + type + " -N '' -f " + file).c_str()) != 0) return false;
    if (std::system(("SSH_AUTH_SOCK=" + m_sock + " ssh-add -q " + file + " 2>/dev/null").c_str()) != 0) return false;
    m_keys.push_back(file);
    return true;
  }
  // The public-key line of the key added as number i (from 0).
  std::string PublicLine(size_t i) const {
    std::string s = sshdpeer::ReadFile(m_keys[i] + ".pub");
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

 private:
  std::string m_dir, m_sock;
  std::vector<std::string> m_keys;
  pid_t m_pid = 0;
};

class SocketAgentRequest : public SshClient::AgentRequest {
 public:
  explicit SocketAgentRequest(std::string socketPath) : m_sock(std::move(socketPath)) {}

  RefPtr<Quantum> Exchange(uint32_t agentKind, const RefPtr<QtAuthAgentPacket>& request, uint32_t timeoutMs) override {
    if (agentKind != 0)
      return RefPtr<Quantum>(new QtError(
          RefPtr<QtStr>(new QtStr(u"testAgentRequest")), ErrCls::WinApi, 50,  // ERROR_NOT_SUPPORTED

          RefPtr<QtStr>(new QtStr(u"The PuTTY agent is not supported on this system.")), RefPtr<QuantumS>()));
    std::string wire(1, static_cast<char>(request->m_type));
    if (auto* sign = dynamic_cast<const QtAuthAgentSignRequest*>(request->m_content.Get())) {
      PutString(wire, sign->m_keyBlob->GetData());
      PutString(wire, sign->m_data->GetData());
      Put32(wire, sign->m_flags);
    }
    std::string reply;
    if (!Ask(wire, reply, timeoutMs)) return RefPtr<Quantum>();
    size_t at = 1;
    const unsigned char type = reply.empty() ? 5 : static_cast<unsigned char>(reply[0]);
    if (type == 12) {
      RefPtr<QtVectS<QtAuthAgentIdentity>> list(new QtVectS<QtAuthAgentIdentity>);
      uint32_t count = U32(reply, at);
      for (uint32_t i = 0; i < count && at <= reply.size(); ++i) {
        const std::string blob = Str(reply, at), comment = Str(reply, at);
        ncwstring text;
        Utf8ToUtf16(SeqPtr<char>(comment.data(), comment.size()), text);
        list->Add(RefPtr<QtAuthAgentIdentity>(new QtAuthAgentIdentity(Bytes(blob), RefPtr<QtStr>(new QtStr(text)))));
      }
      return Packet(AuthAgentPacket::IdentitiesAnswer, RefPtrConst<QuantumS>(new QtAuthAgentIdentitiesAnswer(list)));
    }
    if (type == 14)
      return Packet(AuthAgentPacket::SignResponse,
                    RefPtrConst<QuantumS>(new QtAuthAgentSignResponse(Bytes(Str(reply, at)))));
    return Packet(AuthAgentPacket::Failure, RefPtrConst<QuantumS>());
  }

 private:
  static RefPtr<Quantum> Packet(AuthAgentPacket type, RefPtrConst<QuantumS> content) {
    return RefPtr<Quantum>(new QtAuthAgentPacket(type, content));
  }
  static RefPtr<QtBytes> Bytes(const std::string& s) {
    RefPtr<QtBytes> q(new QtBytes);
    for (char c : s) q->GetWritable().push_back(static_cast<unsigned char>(c));
    return q;
  }
  static void Put32(std::string& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  static void PutString(std::string& out, SeqPtr<unsigned char> s) {
    Put32(out, static_cast<uint32_t>(s.size()));
    out.append(reinterpret_cast<const char*>(s.data()), s.size());
  }
  static uint32_t U32(const std::string& s, size_t& at) {
    if (at + 4 > s.size()) {
      at = s.size() + 1;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    at += 4;
    return v;
  }
  static std::string Str(const std::string& s, size_t& at) {
    const uint32_t n = U32(s, at);
    if (at > s.size() || n > s.size() - at) {
      at = s.size() + 1;
      return std::string();
    }
    std::string out = s.substr(at, n);
    at += n;
    return out;
  }
  bool Ask(const std::string& request, std::string& reply, uint32_t timeoutMs) const {
    return AgentSocketAsk(m_sock, request, reply, timeoutMs);
  }

  std::string m_sock;
};

}  // namespace logintest
