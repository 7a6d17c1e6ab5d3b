// Agents for the agent client's tests: the scripted agent
// (scripted_agent.py, on a Unix socket or as a Cygwin-style agent on
// 127.0.0.1 with its socket file), a setting of SSH_AUTH_SOCK that is
// undone at the end, and waiting for an agent request's result.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Wait.h"
#include "ssh/client/agent/AuthAgentRequestThread.h"
#include "ssh/messages/QtAuthAgentRequestIdentities.h"
#include "tests/ssh/ParamikoServer.h"

extern char** environ;

namespace agentpeers {

// A private folder under /tmp (a Cygwin agent's socket file must lie under
// /tmp/).
struct TmpDir {
  TmpDir() {
    char t[] = "/tmp/kro-agent-XXXXXX";
    path = mkdtemp(t);
  }
  ~TmpDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// SSH_AUTH_SOCK (or its absence) for the test's lifetime.
class AuthSock {
 public:
  explicit AuthSock(const std::optional<std::string>& value) {
    if (const char* v = getenv("SSH_AUTH_SOCK")) m_old = std::string(v);
    if (value) setenv("SSH_AUTH_SOCK", value->c_str(), 1);
    else unsetenv("SSH_AUTH_SOCK");
  }
  ~AuthSock() {
    if (m_old) setenv("SSH_AUTH_SOCK", m_old->c_str(), 1);
    else unsetenv("SSH_AUTH_SOCK");
  }

 private:
  std::optional<std::string> m_old;
};

// scripted_agent.py KIND PATH MODE [ARG...], up once it said "ready".
class ScriptedAgent {
 public:
  ScriptedAgent(const std::string& kind, const std::string& path, const std::string& mode,
                const std::vector<std::string>& args = {}) {
    const std::string script = std::string(KRO_SOURCE_DIR) + "/tests/ssh/client/scripted_agent.py";
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // The system's interpreter, not a version manager's slow shim.
    const std::string python = paramikopeer::Python();
    std::vector<char*> argv = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                               const_cast<char*>(kind.c_str()), const_cast<char*>(path.c_str()),
                               const_cast<char*>(mode.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&m_pid, python.c_str(), &fa, nullptr, argv.data(), environ) != 0) m_pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    char line[16] = {};
    FILE* f = fdopen(out[0], "r");
    m_up = m_pid && f && fgets(line, sizeof line, f) && std::string(line) == "ready\n";
    if (f) fclose(f);
  }
  ~ScriptedAgent() {
    if (m_pid) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  bool Up() const { return m_up; }

 private:
  pid_t m_pid = 0;
  bool m_up = false;
};

// Lists the keys of the agent of that kind and waits for the result.
inline RefPtr<SshClient::AuthAgent::RequestResult> ListKeys(uint32_t kind, DWORD waitMs = 20000) {
  RefPtr<SshClient::AuthAgent::RequestResult> r = SshClient::AuthAgent::StartRequestIdentities(
      SshClient::AuthAgent::AgentCtrl(kind), RefPtrConst<QuantumS>(new QtAuthAgentRequestIdentities));
  WaitForSingleObject(r->GetEvent()->Get(), waitMs);
  return r;
}

}  // namespace agentpeers
