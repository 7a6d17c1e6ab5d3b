#include "tools/kro-host/HostOptions.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/NameMap.h"
#include "tools/kro-host/HostKeypair.h"

namespace kro_host {

const char kUsage[] =
    "usage: kro-host [options] sftp | scp SCP-COMMAND... | kro | ssh-command\n"
    "  sftp                       serve SFTP on standard input and output\n"
    "  scp SCP-COMMAND...         serve one legacy SCP command (scp -t DIR, scp -f FILE)\n"
    "  kro                        serve the internal file-system protocol\n"
    "  ssh-command                for sshd's ForceCommand: serve what SSH_ORIGINAL_COMMAND\n"
    "                             asks (the sftp subsystem, or none, or scp -t/-f) and\n"
    "                             refuse anything else with exit status 1\n"
    "  --root DIR                 one mount at / over DIR\n"
    "  --mount VPATH=DIR[:MODES]  a mount at VPATH (repeatable); MODES: rw (default), ro,\n"
    "                             or MountMode words separated by commas: List,ReadExist,\n"
    "                             WriteExist,DeleteExist,ReadWriteDeleteNew,CreateDir,\n"
    "                             CreateLink,MoveExist,MoveExistWithinProvider,\n"
    "                             MoveExistWithinDirectory\n"
    "  -R, --read-only            mounts without MODES may only list and read\n"
    "  --settings FILE            the settings tree from FILE instead of mounts (the keys\n"
    "                             of a remote SFTP mount: man kro-host)\n"
    "  --home VPATH               the home directory in the virtual tree (must exist)\n"
    "  --exe PATH                 the process (default: KroServer64 next to kro-host)\n"
    "  --client-version TEXT      the client's SSH version string\n"
    "  --limit-v3                 offer SFTP version 3 at most\n"
    "  --permissions DIR,FILE     default permissions in octal (0755,0644) of mounts that\n"
    "                             report none (local mounts report the files' own)\n"
    "  --log FILE                 log lines to FILE (created 0600); - for standard error;\n"
    "                             default: syslog (ident kro-host, facility daemon), or\n"
    "                             where no syslog daemon listens on /dev/log the file\n"
    "                             $XDG_STATE_HOME/kro-host/kro-host.log (default\n"
    "                             ~/.local/state/kro-host/kro-host.log; folder 0700,\n"
    "                             file 0600), else kro-host.log in the per-user runtime\n"
    "                             folder's log folder; never standard error\n"
    "  --log-level LEVEL          errors, sessions (default: also session start and end,\n"
    "                             finished transfers and listings, refused operations,\n"
    "                             upload notices) or operations (every operation)\n"
    "  --trace LEVEL              the process writes a trace (hexadecimal mask)\n"
    "  --trace-dir DIR            where the trace file goes (default: the per-user\n"
    "                             runtime folder, $XDG_RUNTIME_DIR/kro/trace or\n"
    "                             /tmp/kro-UID/trace)\n"
    "  --new-keypair TYPE FILE    make a client keypair (TYPE ed25519, ecdsa or rsa) for a\n"
    "                             remote mount's KeyBlob setting: FILE (new, mode 0600)\n"
    "                             gets the setting's text, standard output the public\n"
    "                             key's authorized_keys line; then exit\n"
    "  --version                  print the version and exit\n"
    "  -h, --help                 print this text and exit\n"
    "In DIR, FILE and PATH values %u is the user's name, %h the user's home folder and\n"
    "%% a %. Under sshd the session starts in the user's home folder, so relative paths\n"
    "are resolved against it. kro-ssh (kro-host under that name) takes an ssh\n"
    "program's arguments (sftp -S, scp -O -S, lftp's sftp:connect-program) and reads\n"
    "these options from the environment variable KRO_HOST_OPTS.\n"
    "The process frames the client's stream itself and the client talks to it alone;\n"
    "with KRO_HOST_RELAY=launcher in the environment (for a process that reads only\n"
    "the framed streams), or with --log -, kro-host relays it.\n"
    "An upload notice is logged when the process reports it, which can be up to 15\n"
    "seconds after the client closed the file.\n"
    "A settings file that holds a secret (the value of a key whose name holds\n"
    "password, passphrase, secret or privatekey, or is KeyBlob or ObfsKeyword, in\n"
    "any letter case) is refused while its group or others may read it. A settings\n"
    "file, its EventHandler program (with a script's #! interpreter, the program\n"
    "env finds on PATH, and each path its words name, there or not: a word that\n"
    "names nothing needs a folder no one else may write, sticky or not), its\n"
    "PluginFolder and modules are refused unless root or the user owns them and\n"
    "their folders and no one else may write them (a sticky folder of root's, such\n"
    "as /tmp, aside for a file that is there); the line names the fix.\n"
    "Exit status: the process's (for scp: 0, or 1 after an error); 1 for a refused\n"
    "command; 2 for a wrong command line or settings; 255 when the process could not\n"
    "be started.\n";

namespace {

bool IsPermissionList(std::string_view s) { return !s.empty() && UnknownMountModeWord(s).empty(); }

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Looks like a list of words meant as MODES (letters and commas only).
bool LooksLikeModes(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ',')) return false;
  return true;
}

bool ParseMount(const std::string& spec, MountSpec& m, std::string& error) {
  const size_t eq = spec.find('=');
  if (eq == std::string::npos || eq == 0 || spec[0] != '/') {
    error = "--mount " + Printable(spec) + ": expected VPATH=DIR with VPATH starting with /";
    return false;
  }
  m.virtualPath = spec.substr(0, eq);
  m.folder = spec.substr(eq + 1);
  // The folder's names are checked where its Windows form is made; the
  // virtual path goes to the process as text.
  if (!IsUtf8Text(m.virtualPath)) {
    error = "--mount " + Printable(spec) + ": VPATH is not valid UTF-8";
    return false;
  }
  // A last ":" starts the modes only when what follows is one.
  const size_t colon = m.folder.rfind(':');
  if (colon != std::string::npos) {
    const std::string modes = m.folder.substr(colon + 1);
    if (modes == "rw" || modes == "ro" || IsPermissionList(modes)) {
      m.permissions = modes == "rw" ? kAllPermissions : modes == "ro" ? kReadOnlyPermissions : modes;
      m.folder.resize(colon);
    } else if (LooksLikeModes(modes) && !IsDirectory(m.folder)) {
      // A folder whose name ends in ":word" exists as it is; otherwise the
      // word was meant as MODES.
      error = "--mount " + Printable(spec) + ": unknown MODES " + modes + ": rw, ro or MountMode words joined by commas (" +
              kMountModeWords + ")";
      return false;
    }
  }
  if (m.folder.empty()) {
    error = "--mount " + Printable(spec) + ": no folder";
    return false;
  }
  return true;
}

// The names of a --home path. A ".." is resolved by the process in the
// virtual tree (above its top to "/") but would be looked up here in the
// mount's folder, where it can lead outside it; a name that no Windows
// path can carry would be replaced. Either way the home would be another
// folder than the one written, so neither is taken. A "." is the folder
// it stands in, and is left out of home ("/." is "/").
bool CheckHomeNames(std::string& home, std::string& error) {
  std::string kept;
  size_t at = 1;
  while (at <= home.size()) {
    const size_t slash = home.find('/', at);
    const std::string name = home.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (name == "..") {
      error = "--home " + Printable(home) + ": \"..\" names no folder of the virtual tree here; give the folder's own path";
      return false;
    }
    if (!name.empty() && name != "." && !plat::CanCarryName(std::string_view(name))) {
      error = "--home " + Printable(home) + ": " + kNameNotCarried;
      return false;
    }
    if (name != ".") kept += "/" + name;
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  // "/sub/" keeps its last "/" as written; "/sub/." is "/sub".
  if (kept.size() > 1 && kept.back() == '/' && home.back() != '/') kept.pop_back();
  home = kept.empty() ? "/" : kept;
  return true;
}

bool ParseOctal16(const std::string& s, uint16_t& v) {
  if (s.empty() || s.size() > 6) return false;
  unsigned x = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return false;
    x = x * 8 + unsigned(c - '0');
  }
  if (x > 07777) return false;
  v = static_cast<uint16_t>(x);
  return true;
}

bool IsHex(const std::string& s) {
  std::string_view v = s;
  if (v.rfind("0x", 0) == 0 || v.rfind("0X", 0) == 0) v.remove_prefix(2);
  if (v.empty() || v.size() > 8) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

bool ParseHostArgs(const std::vector<std::string>& args, HostOptions& o, std::string& error, std::string* option) {
  std::string noOption;
  std::string& at = option ? *option : noOption;
  size_t i = 0;
  auto value = [&](const std::string& opt, std::string& out) {
    if (i + 1 >= args.size()) {
      error = opt + " needs a value";
      return false;
    }
    out = args[++i];
    return true;
  };
  // A value that is not accepted is told, but the words after it are read
  // on, so that the protocol is known where it is given (a client under
  // sshd is then told in its protocol why its session cannot start). An
  // option this launcher does not have is read as one without a value.
  std::string faultError, faultAt;
  auto fault = [&] {
    if (!faultError.empty()) return;
    faultError = error;
    faultAt = at;
  };
  // A mistake after the options: told unless one came before it.
  auto failed = [&](const std::string& why) {
    if (faultError.empty()) {
      error = why;
    } else {
      error = faultError;
      at = faultAt;
    }
    return false;
  };
  for (; i < args.size(); ++i) {
    std::string a = args[i];
    std::string inlineValue;
    bool hasInline = false;
    if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      inlineValue = a.substr(a.find('=') + 1);
      a.resize(a.find('='));
      hasInline = true;
    }
    at = a;
    auto take = [&](std::string& out) {
      if (hasInline) {
        out = inlineValue;
        return true;
      }
      return value(a, out);
    };
    // An option that takes no value refuses one given after '=': read as
    // the bare option, "--read-only=no" would do the opposite of what it says.
    auto takesNone = [&] {
      if (!hasInline) return true;
      error = a + " takes no value (given " + Printable(a + "=" + inlineValue) + ")";
      fault();
      return false;
    };
    std::string v;
    if (a == "--") {
      ++i;
      break;
    } else if (a == "-h" || a == "--help") {
      if (!takesNone()) continue;
      // --help, --version and --new-keypair end the reading: a mistake
      // before them is the one told, and what they do is not done past it.
      if (!faultError.empty()) return failed(std::string());
      o.help = true;
      return true;
    } else if (a == "--version") {
      if (!takesNone()) continue;
      if (!faultError.empty()) return failed(std::string());
      o.version = true;
      return true;
    } else if (a == "--new-keypair") {
      if (!faultError.empty()) return failed(std::string());
      if (hasInline || i + 2 >= args.size()) {
        error = "--new-keypair needs TYPE (ed25519, ecdsa or rsa) and FILE";
        return false;
      }
      o.newKeypairType = args[++i];
      o.newKeypairFile = args[++i];
      if (!CheckKeypairType(o.newKeypairType, error)) return false;
      return ExpandUserTokens(o.newKeypairFile, error);
    } else if (a == "--root") {
      if (!take(v) || !ExpandUserTokens(v, error)) { fault(); continue; }
      o.mounts.push_back(MountSpec{"/", v, ""});
    } else if (a == "--mount") {
      if (!take(v) || !ExpandUserTokens(v, error)) { fault(); continue; }
      MountSpec m;
      if (!ParseMount(v, m, error)) { fault(); continue; }
      o.mounts.push_back(m);
    } else if (a == "-R" || a == "--read-only") {
      if (!takesNone()) continue;
      o.readOnly = true;
    } else if (a == "--settings") {
      if (!take(o.settingsFile) || !ExpandUserTokens(o.settingsFile, error)) { fault(); continue; }
    } else if (a == "--home") {
      if (!take(o.home)) { fault(); continue; }
      if (o.home.empty() || o.home[0] != '/') {
        error = "--home " + Printable(o.home) + ": a path in the virtual tree, starting with /";
        fault();
        continue;
      }
      if (!IsUtf8Text(o.home)) {
        error = "--home " + Printable(o.home) + ": not valid UTF-8";
        fault();
        continue;
      }
      if (!CheckHomeNames(o.home, error)) { fault(); continue; }
    } else if (a == "--exe") {
      if (!take(o.exe) || !ExpandUserTokens(o.exe, error)) { fault(); continue; }
    } else if (a == "--client-version") {
      if (!take(o.clientVersion)) { fault(); continue; }
    } else if (a == "--limit-v3") {
      if (!takesNone()) continue;
      o.limitV3 = true;
    } else if (a == "--permissions") {
      if (!take(v)) { fault(); continue; }
      const size_t comma = v.find(',');
      if (comma == std::string::npos || !ParseOctal16(v.substr(0, comma), o.permDir) ||
          !ParseOctal16(v.substr(comma + 1), o.permFile)) {
        error = "--permissions " + Printable(v) + ": expected DIR,FILE in octal, such as 0755,0644";
        fault();
        continue;
      }
    } else if (a == "--log") {
      if (!take(o.logFile) || !ExpandUserTokens(o.logFile, error)) {
        // The refusal goes to the default log, not to a file never named.
        o.logFile.clear();
        fault();
        continue;
      }
      if (o.logFile.empty()) {
        error = "--log needs a file, or - for standard error";
        fault();
        continue;
      }
    } else if (a == "--log-level") {
      if (!take(v)) { fault(); continue; }
      if (!ParseLogLevel(v, o.logLevel)) {
        error = "--log-level " + Printable(v) + ": expected errors, sessions or operations";
        fault();
        continue;
      }
    } else if (a == "--trace-dir") {
      if (!take(o.traceDir) || !ExpandUserTokens(o.traceDir, error)) { fault(); continue; }
    } else if (a == "--trace") {
      if (!take(o.traceLevel)) { fault(); continue; }
      if (!IsHex(o.traceLevel)) {
        error = "--trace " + Printable(o.traceLevel) + ": expected a hexadecimal mask of at most 8 digits";
        fault();
        continue;
      }
      if (o.traceLevel.rfind("0x", 0) == 0 || o.traceLevel.rfind("0X", 0) == 0) o.traceLevel.erase(0, 2);
    } else if (!a.empty() && a[0] == '-') {
      at.clear();
      error = "unknown option " + Printable(a);
      fault();
      continue;
    } else {
      break;
    }
  }
  at.clear();
  if (i >= args.size()) return failed("no protocol: sftp, scp SCP-COMMAND..., kro or ssh-command");
  const std::string& p = args[i];
  if (p == "sftp" || p == "kro" || p == "ssh-command") {
    o.protocol = p == "kro" ? Protocol::Kro : Protocol::Sftp;
    o.sshCommand = p == "ssh-command";
    if (i + 1 != args.size()) return failed("nothing may follow " + p);
  } else if (p == "scp") {
    o.protocol = Protocol::Scp;
    o.scpCommand.assign(args.begin() + static_cast<long>(i) + 1, args.end());
    if (o.scpCommand.empty()) return failed("scp needs the SCP command, such as: scp -t /upload");
  } else {
    return failed("unknown protocol " + Printable(p) + ": sftp, scp SCP-COMMAND..., kro or ssh-command");
  }
  o.protocolGiven = true;
  if (!faultError.empty()) return failed(std::string());
  if (!o.settingsFile.empty() && !o.mounts.empty()) {
    at = "--settings";
    error = "--settings cannot be combined with --root or --mount";
    return false;
  }
  if (o.settingsFile.empty() && o.mounts.empty()) {
    error = "no file system: give --root DIR, --mount VPATH=DIR or --settings FILE";
    return false;
  }
  for (MountSpec& m : o.mounts)
    if (m.permissions.empty()) m.permissions = o.readOnly ? kReadOnlyPermissions : kAllPermissions;
  return true;
}

bool ScpCommandIsText(const std::vector<std::string>& command, std::string& word, bool& sends) {
  std::string joined;
  for (const std::string& w : command) joined += (joined.empty() ? "" : " ") + w;
  if (IsUtf8Text(joined)) return true;
  std::vector<std::string> words;
  word = joined;
  sends = false;
  if (!SplitWords(joined, words)) return false;
  bool options = true;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (options && w == "--") {
      options = false;
    } else if (options && w.size() > 1 && w[0] == '-') {
      sends = sends || w.find('f') != std::string::npos;
    } else {
      options = false;
    }
    if (!IsUtf8Text(w)) {
      word = w;
      break;
    }
  }
  return false;
}

bool ExpandUserTokens(std::string& value, std::string& error) {
  if (value.find('%') == std::string::npos) return true;
  const passwd* pw = getpwuid(geteuid());
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    const char t = i + 1 < value.size() ? value[i + 1] : '\0';
    if (t == '%') {
      out += '%';
    } else if ((t == 'u' || t == 'h') && pw) {
      out += t == 'u' ? pw->pw_name : pw->pw_dir;
    } else if (t == 'u' || t == 'h') {
      error = Printable(value) + ": the user of uid " + std::to_string(geteuid()) + " has no name or home folder";
      return false;
    } else {
      error = Printable(value) + ": unknown token " + Printable("%" + std::string(t ? 1 : 0, t)) + ": %u, %h or %%";
      return false;
    }
    ++i;
  }
  value = out;
  return true;
}

bool SshCommandWords(const char* command, std::vector<std::string>& words, std::string& error, std::string* reason) {
  const std::string text = command ? command : "";
  auto refuse = [&](const char* why) {
    error = "refused command \"" + Printable(text, 200) + "\": " + why;
    if (reason) *reason = why;
    return false;
  };
  std::vector<std::string> w;
  if (!SplitWords(text, w)) return refuse("unterminated quote");
  auto base = [](const std::string& s) {
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
  };
  if (w.empty() || w[0] == "internal-sftp" || base(w[0]) == "sftp-server") {
    words = {"sftp"};
    return true;
  }
  if (w[0] == "scp") {
    size_t i = 1;
    bool direction = false;
    for (; i < w.size(); ++i) {
      const std::string& a = w[i];
      if (a == "-v" || a == "-r" || a == "-p" || a == "-d") continue;
      if ((a == "-t" || a == "-f") && !direction) {
        direction = true;
        continue;
      }
      if (a == "--") {
        ++i;
        break;
      }
      if (!a.empty() && a[0] == '-') {
        direction = false;
        i = 0;
        break;
      }
      break;
    }
    // scp names one target (-t) or one source (-f) per command.
    if (direction && i > 0 && i + 1 == w.size()) {
      words = {"scp", text};
      return true;
    }
  }
  return refuse("this account serves only SFTP and scp -t/-f");
}

bool TranslateSshArgs(const std::vector<std::string>& args, std::vector<std::string>& words, std::string& error) {
  // The options of ssh that take a value.
  static const std::string_view kWithValue = "BbcDEeFIiJLlmOopQRSWw";
  bool subsystem = false;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    // Help and version are answered as kro-host answers them, whatever
    // else the line holds.
    if (a == "-h" || a == "--help" || a == "--version") {
      words = {a == "--version" ? "--version" : "--help"};
      return true;
    }
    // Flags may be grouped ("-axs"); one that takes a value ends the group,
    // its value attached or in the next argument.
    for (size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (c == 's') subsystem = true;
      if (c == 'V') {
        words = {"--version"};
        return true;
      }
      if (kWithValue.find(c) != std::string_view::npos) {
        if (k + 1 == a.size()) ++i;
        break;
      }
    }
  }
  if (i >= args.size()) {
    error = "no host given";
    return false;
  }
  ++i;  // the host: the launcher serves whatever host is named
  std::vector<std::string> command(args.begin() + static_cast<long>(i), args.end());
  if (command.empty()) {
    error = "no remote command or subsystem given";
    return false;
  }
  std::string joined;
  for (const std::string& w : command) joined += (joined.empty() ? "" : " ") + w;
  const bool isSftpServer = joined.size() >= 11 && joined.compare(joined.size() - 11, 11, "sftp-server") == 0;
  if ((subsystem && joined == "sftp") || isSftpServer) {
    words = {"sftp"};
    return true;
  }
  // scp's remote command arrives as one argument ("scp -v -t -- /dir").
  std::vector<std::string> split;
  if (!SplitWords(joined, split) || split.empty() || split[0] != "scp") {
    error = "cannot serve the remote command \"" + Printable(joined, 200) + "\": only the sftp subsystem and scp";
    return false;
  }
  // The command goes on as it stands: its quoting is the SCP engine's to
  // read.
  words = {"scp", joined};
  return true;
}

bool SplitWords(std::string_view text, std::vector<std::string>& words) {
  words.clear();
  std::string cur;
  bool inWord = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(cur);
      cur.clear();
      inWord = false;
    } else if (c == '\'') {
      const size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return false;
      cur.append(text.substr(i + 1, end - i - 1));
      i = end;
      inWord = true;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size() &&
            (text[j + 1] == '"' || text[j + 1] == '\\' || text[j + 1] == '$' || text[j + 1] == '`'))
          ++j;
        cur.push_back(text[j]);
      }
      if (j >= text.size()) return false;
      i = j;
      inWord = true;
    } else if (c == '\\' && i + 1 < text.size()) {
      cur.push_back(text[++i]);
      inWord = true;
    } else {
      cur.push_back(c);
      inWord = true;
    }
  }
  if (inWord) words.push_back(cur);
  return true;
}

}  // namespace kro_host
