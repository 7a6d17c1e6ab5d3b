// kro-ssh-driver: one connection of the embedded SSH client, made from a
// remote-SFTP mount's settings, driven by requests read line by line on
// standard input. The end-to-end scripts use it to reach a real sshd the
// way a mount does and to give the connection's managers their requests.
//
// The settings file is the launcher's settings text (kro-host --settings);
// the first "Provider = StrellKroSftp" mount (or the one --mount names) is
// read by the mount's own Connect and Ssh readers, so a file that serves a
// mount also serves the driver. The mount's login at start is not made:
// the driver makes its own connection, with the interfaces --mask selects.
//
// Everything it prints is one line:
//   settings-warning: TEXT      a value the readers did not take
//   settings-fatal: TEXT        the mount cannot start (exit 2)
//   event: [jump ]N: TEXT       an event of the connection (of its jump
//                               connection with "jump ")
//   tunnel: N: TEXT             an event of the tunnel manager
//   ready | not-ready           the interfaces are published, or the
//                               connection ended first
//   VERB STATUS[ port=P][: ERROR]  the result of a request
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/TextConv.h"
#include "base/ThreadObject.h"
#include "platform/Pipe.h"
#include "platform/Wait.h"
#include "server/ProcessFamilies.h"
#include "server/StaticRegistration.h"
#include "ssh/client/ConnectionThread.h"
#include "ssh/client/logs/SshClientCoreLogs.h"
#include "ssh/client/managers/tnl/SshClientTunnel.h"
#include "tests/vfs/WinProviderDriver.h"
#include "tools/kro-host/HostSettings.h"
#include "vfs/providers/sftp/StrellKroSftp.h"

namespace {

const char kUsage[] =
    "usage: kro-ssh-driver --settings FILE [--mount VPATH] [--mask HEX]\n"
    "\n"
    "Connects with the Connect and Ssh groups of a StrellKroSftp mount of FILE (the\n"
    "launcher's settings text) and the interfaces of the mask (hexadecimal; 01\n"
    "channel starter, 02 SFTP starter, 04 public-key manager, 08 FTP bridge, 10\n"
    "tunnel manager, 20 terminal, 40 proxy; default 10). Prints \"ready\" once the\n"
    "connection is up, then answers one request a line on standard input:\n"
    "  c2s-add LISTEN TARGET    a client-to-server rule (LISTEN port 0: any port)\n"
    "  c2s-cancel LISTEN        cancels the rule listening there\n"
    "  s2c-add LISTEN TARGET    a server-to-client rule (LISTEN on the server)\n"
    "  s2c-cancel LISTEN        cancels it\n"
    "  open TARGET [resolve] [ip6]  a tunnel to TARGET over a pipe pair, closed\n"
    "                           again at once; resolve: the name is resolved here,\n"
    "                           ip6: IPv6 addresses first\n"
    "  state                    the tunnel manager's state (0, 1 or 2)\n"
    "  quit                     ends the connection (as the end of input does)\n"
    "LISTEN and TARGET are HOST:PORT, an IPv6 address as [ADDRESS]:PORT. Each\n"
    "request prints \"VERB STATUS\", with \" port=P\" for an added rule and \": TEXT\"\n"
    "with the error of a failed one. Events of the connection and the tunnels\n"
    "print as they come (\"event: \", \"tunnel: \"). Exit status: 0 after quit, 1\n"
    "when the connection did not come up, 2 for bad options or settings.\n";

std::mutex g_out;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> l(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Utf8(SeqPtr<WCHAR> text) {
  basic_ncstring<char> n;
  if (!Utf16ToUtf8(text, n)) return "<text not UTF-16>";
  std::string s(n.data(), n.size());
  // One event, one line.
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class ConnectionEvents : public SshClient::Logger {
 public:
  void Log(const RefPtr<SshClient::Log>& e) override {
    if (e->m_type == SshClient::ConnectionStoppedLog::kType && !e->m_jump) {
      std::lock_guard<std::mutex> l(m_lock);
      m_stopped = true;
    }
    Print("event: " + std::string(e->m_jump ? "jump " : "") + std::to_string(e->m_type) + ": " +
          Utf8(e->Describe().AsSeq()));
  }
  bool Stopped() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_stopped;
  }

 private:
  std::mutex m_lock;
  bool m_stopped = false;
};

class TunnelEvents : public SshClient::Tunnel::Logger {
 public:
  void Log(const RefPtr<SshClient::Tunnel::Log>& e) override {
    Print("tunnel: " + std::to_string(e->m_type) + ": " + Utf8(e->Describe().AsSeq()));
  }
};

// The driver takes no settings from any profile.
class NoProfiles : public SshClient::Profile {
 public:
  RefPtr<SshClient::ProfileFile> Open(const RefPtr<QtStr>&) override { throw WLitException(u"no profiles here"); }
};

// The mount node of the settings text: the first StrellKroSftp provider, or
// the one at mountPath.
kro_host::SettingNode* FindMount(kro_host::SettingNode& root, const std::string& mountPath) {
  for (kro_host::SettingNode& n : root.children) {
    if (n.name != "Provider" || n.value != "StrellKroSftp") continue;
    if (mountPath.empty()) return &n;
    const kro_host::SettingNode* m = n.Find("MountPath");
    if (m && m->value == mountPath) return &n;
  }
  return nullptr;
}

// What the mount's readers made of its settings; null after a fatal record.
RefPtr<SshClient::Settings> ReadMountSettings(kro_host::SettingNode mount) {
  // The mount's own login at start is left out: the driver connects itself.
  kro_host::SettingNode* sftp = mount.Find("Sftp");
  if (!sftp) sftp = &mount.Add("Sftp", "");
  if (kro_host::SettingNode* login = sftp->Find("LogInOnInit"))
    login->value = "No";
  else
    sftp->Add("LogInOnInit", "No");
  const RefPtr<QtNameValueTree> tree = kro_host::ToNameValueTree(mount);

  // The provider never connects (no login at start, no request): a
  // connector that is never called.
  class NoConnector : public StrellKroSftp::Connector {
   public:
    RefPtr<StrellKroSftp::Connection> Connect(const RefPtr<SshClient::Settings>&,
                                              const RefPtr<StrellKroSftp::SshLogger>&) override {
      return RefPtr<StrellKroSftp::Connection>();
    }
  };
  RefPtr<SshClient::Settings> settings;
  StrellKroSftp* provider = new StrellKroSftp(RefPtr<StrellKroSftp::Connector>(new NoConnector));
  // Sends the init and prints the readers' records until the mount has
  // started or refused to.
  auto body = [&](wintest::WinDriver& d) {
    d.Init(tree);
    bool started = false, fatal = false;
    size_t seen = 0;
    while (!started && !fatal && d.Next()) {
      for (; seen < d.logs.size(); ++seen) {
        const QtKroLog& l = d.logs[seen].GetRef();
        const uint32_t code = static_cast<uint32_t>(l.m_code);
        std::string message = vfstest::RenderEncoded(l.m_data->GetData(), true);
        const size_t at = message.find("message=");
        if (at != std::string::npos) message = message.substr(at + 8);
        if (code == 11601) Print("settings-warning: " + message);
        if (code == 11201) Print("settings-fatal: " + message);
        fatal = fatal || code == 11201;
        started = started || code == 11000;
      }
    }
    if (started) settings = provider->GetClientSettings();
    d.End();
  };
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(new wintest::WinDriver(provider, body)), u"kroRoot");
  ctl.Run();
  return settings;
}

// "HOST:PORT" or "[ADDRESS]:PORT".
bool SplitHostPort(const std::string& text, std::string& host, uint32_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  const std::string digits = text.substr(colon + 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5) return false;
  port = static_cast<uint32_t>(std::stoul(digits));
  return port <= 65535;
}

bool ParseAddress(const std::string& text, NetAddress& out) {
  std::string host;
  uint32_t port = 0;
  if (!SplitHostPort(text, host, port)) return false;
  const std::u16string w = Wide(host);
  out.FromText(SeqPtr<WCHAR>(w.data(), w.size()), port);
  return true;
}

bool ParseEndpoint(const std::string& text, FwdEndpoint& out) { return ParseAddress(text, out.m_address); }

const char* StatusName(uint8_t status) {
  static const char* const names[] = {"Done",    "Pending",      "Failed",     "NotAccepted", "AddressUnavailable",
                                      "Refused", "RuleNotFound", "NotEnabled", "OpenFailed"};
  return status < sizeof names / sizeof names[0] ? names[status] : "Unknown";
}

// Waits for the result and prints it.
void Report(const std::string& verb, const RefPtr<SshClient::Tunnel::Result>& r, bool withPort) {
  if (WaitForSingleObject(r->GetEvent()->Get(), 60000) != WAIT_OBJECT_0) {
    Print(verb + " Pending: no result within 60 s");
    return;
  }
  const uint8_t status = r->GetStatus();
  std::string line = verb + " " + StatusName(status);
  if (withPort && status == SshClient::Tunnel::Done) line += " port=" + std::to_string(r->GetValue());
  if (status != SshClient::Tunnel::Done) {
    const std::string error = Utf8(r->GetErrorInfo().Describe().AsSeq());
    if (!error.empty()) line += ": " + error;
  }
  Print(line);
}

// The next line of standard input (without its end); false at its end.
// The platform layer makes a standard-input pipe non-blocking, so reading
// waits with poll.
bool ReadLine(std::string& line) {
  static std::string pending;
  for (;;) {
    const size_t end = pending.find('\n');
    if (end != std::string::npos) {
      line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return true;
    }
    char buf[4096];
    const ssize_t n = read(0, buf, sizeof buf);
    if (n > 0) {
      pending.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      line.swap(pending);
      pending.clear();
      return !line.empty();
    } else if (errno == EAGAIN) {
      pollfd p{0, POLLIN, 0};
      poll(&p, 1, -1);
    } else if (errno != EINTR) {
      return false;
    }
  }
}

// Runs one request line; false for quit.
bool Request(SshClient::Tunnel::Manager* manager, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  std::vector<std::string> args;
  in >> verb;
  for (std::string a; in >> a;) args.push_back(a);
  if (verb.empty() || verb[0] == '#') return true;
  if (verb == "quit") return false;
  if (!manager) {
    Print(verb + " refused: the connection has no tunnel manager (mask 10)");
    return true;
  }
  auto bad = [&] { Print(verb + " refused: bad request \"" + line + "\" (see --help)"); };
  using namespace SshClient::Tunnel;
  if (verb == "state") {
    Print("state " + std::to_string(manager->GetState(false)));
  } else if (verb == "c2s-add" || verb == "s2c-add") {
    if (args.size() != 2) return bad(), true;
    if (verb == "c2s-add") {
      RefPtr<C2SRule> rule(new C2SRule);
      if (!ParseAddress(args[0], rule->listenAddress) || !ParseEndpoint(args[1], rule->target)) return bad(), true;
      Report(verb, manager->AddC2SRule(rule), true);
    } else {
      RefPtr<S2CRule> rule(new S2CRule);
      if (!ParseAddress(args[0], rule->listenAddress) || !ParseEndpoint(args[1], rule->target)) return bad(), true;
      Report(verb, manager->AddS2CRule(rule), true);
    }
  } else if (verb == "c2s-cancel" || verb == "s2c-cancel") {
    RefPtr<RuleRef> ref(new RuleRef);
    if (args.size() != 1 || !ParseAddress(args[0], ref->listenAddress)) return bad(), true;
    Report(verb, verb == "c2s-cancel" ? manager->CancelC2SRule(ref) : manager->CancelS2CRule(ref), false);
  } else if (verb == "open") {
    RefPtr<C2SOpen> open(new C2SOpen);
    if (args.empty() || !ParseEndpoint(args[0], open->target)) return bad(), true;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "resolve")
        open->resolveLocally = true;
      else if (args[i] == "ip6")
        open->preferredIpVersion = 2;
      else
        return bad(), true;
    }
    HANDLE toTunnelRead, toTunnelWrite, fromTunnelRead, fromTunnelWrite;
    if (!CreatePipe(&toTunnelRead, &toTunnelWrite, nullptr, 0)) return Print("open refused: no pipe"), true;
    if (!CreatePipe(&fromTunnelRead, &fromTunnelWrite, nullptr, 0)) {
      CloseHandle(toTunnelRead);
      CloseHandle(toTunnelWrite);
      return Print("open refused: no pipe"), true;
    }
    open->m_readHandle = QtHandle::Create(toTunnelRead);
    open->m_writeHandle = QtHandle::Create(fromTunnelWrite);
    RefPtr<Result> r = manager->OpenC2S(open);
    open.Reset();
    Report(verb, r, false);
    // Our ends closed: the tunnel ends.
    CloseHandle(toTunnelWrite);
    CloseHandle(fromTunnelRead);
  } else {
    bad();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string settingsFile, mountPath;
  uint32_t mask = SshClient::ConnectionThread::kTnlManager;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "kro-ssh-driver: %s needs a value\n%s", a.c_str(), kUsage);
      return 2;
    }
    const std::string v = argv[++i];
    if (a == "--settings") {
      settingsFile = v;
    } else if (a == "--mount") {
      mountPath = v;
    } else if (a == "--mask") {
      char* end = nullptr;
      mask = static_cast<uint32_t>(std::strtoul(v.c_str(), &end, 16));
      if (v.empty() || *end) {
        std::fprintf(stderr, "kro-ssh-driver: --mask takes hexadecimal digits, not \"%s\"\n", v.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "kro-ssh-driver: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (settingsFile.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::ifstream file(settingsFile, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "kro-ssh-driver: cannot read %s\n", settingsFile.c_str());
    return 2;
  }
  std::stringstream text;
  text << file.rdbuf();
  kro_host::SettingNode root;
  std::string error;
  if (!kro_host::ParseSettingsText(text.str(), root, error)) {
    std::fprintf(stderr, "kro-ssh-driver: %s: %s\n", settingsFile.c_str(), error.c_str());
    return 2;
  }
  kro_host::SettingNode* mount = FindMount(root, mountPath);
  if (!mount) {
    std::fprintf(stderr, "kro-ssh-driver: %s has no StrellKroSftp mount%s%s\n", settingsFile.c_str(),
                 mountPath.empty() ? "" : " at ", mountPath.c_str());
    return 2;
  }

  // The process's message families and its built-in keypair key (from
  // KRO_BUILTIN_KEYPAIR_KEY, as the process reads it).
  StaticRegistration startup({RegisterProcessFamilies});
  const RefPtr<SshClient::Settings> settings = ReadMountSettings(*mount);
  if (!settings) return 2;

  RefPtr<ConnectionEvents> events(new ConnectionEvents);
  int code = 0;
  {
    SshClient::ThreadHolder thread;
    SshClient::ConnectionThread::Create(thread);
    thread->SetSettings(settings);
    thread->SetProfile(RefPtr<SshClient::Profile>(new NoProfiles));
    thread->SetLogger(RefPtr<SshClient::Logger>(events.Get()));
    thread->SelectInterfaces(mask);
    thread->Start();
    thread->WaitReady();
    const SshClient::ConnectionThread::Interfaces interfaces = thread->GetInterfaces();
    RefPtr<SshClient::Tunnel::Manager> manager(
        dynamic_cast<SshClient::Tunnel::Manager*>(interfaces.tnlManager.Get()));
    const bool up = !events->Stopped() && (interfaces.channelStarter || interfaces.sftpStarter ||
                                           interfaces.spksManager || interfaces.ftpBridgeManager || manager ||
                                           interfaces.termManager || interfaces.pxrManager);
    if (!up) {
      Print("not-ready");
      code = 1;
    } else {
      if (manager) {
        manager->SetLogger(RefPtr<SshClient::Tunnel::Logger>(new TunnelEvents));
        // The manager runs once the session has triggered it.
        WaitForSingleObject(manager->GetEvent()->Get(), 10000);
      }
      Print("ready");
      for (std::string line; ReadLine(line);)
        if (!Request(manager.Get(), line)) break;
    }
    // The owner lets go: the connection ends gracefully, abortively a
    // second later.
  }
  for (int i = 0; i < 500 && !events->Stopped(); ++i) usleep(10000);
  // The stopped event comes before the thread has let go of its objects
  // (settings, jump thread, interfaces): the registrations made above and
  // the static objects must outlive that, as at the process's own end.
  ThreadObject::WaitForFinishingThreads(5000);
  return code;
}
