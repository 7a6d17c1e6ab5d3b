// kro-host: plays the SSH server's part for KroServer64, so that real
// clients drive the real process. Run as kro-ssh (a link to this program)
// it takes the argument list of an ssh program instead.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ModuleText.h"
#include "platform/PathMap.h"
#include "platform/RuntimeFolder.h"
#include "tools/kro-host/HostKeypair.h"
#include "tools/kro-host/HostOptions.h"
#include "tools/kro-host/HostSession.h"

namespace {

std::string OwnFolder() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The trace file's folder (--trace-dir, else the per-user runtime folder),
// handed to the process in its Windows form as KRO_TRACE_DIR; false with
// error when it cannot take the file.
bool PrepareTraceFolder(const kro_host::HostOptions& o, kro_host::StartError& refused) {
  std::string folder = o.traceDir;
  std::string& error = refused.detail;
  refused.option = "--trace-dir";
  if (folder.empty()) {
    if (const DWORD e = plat::RuntimeFolder("trace", &folder)) {
      refused.option = "--trace";
      error = "--trace: the per-user runtime folder for the trace cannot be used (error " + std::to_string(e) +
              "); give --trace-dir DIR";
      return false;
    }
  }
  const std::string shown = kro_host::Printable(folder);
  char real[PATH_MAX];
  if (!realpath(folder.c_str(), real) || access(real, W_OK | X_OK) != 0) {
    error = "--trace-dir " + shown + ": " + strerror(errno) + "; the trace file goes into this folder";
    return false;
  }
  const char* drivesSetting = getenv("KRO_DRIVES");
  const plat::DriveTable drives(drivesSetting ? drivesSetting : "");
  std::u16string windows;
  if (!drives.ToWindows(real, &windows)) {
    // The process names its trace file by the folder's Windows form: a
    // folder on a drive whose names that form cannot carry has none.
    error = "--trace-dir " + shown + ": " +
            (drives.Holder(real, nullptr) ? kro_host::kNameNotCarried
                                          : "lies on no drive of the drive table (KRO_DRIVES)");
    return false;
  }
  setenv("KRO_TRACE_DIR", plat::Utf16ToUtf8(windows).c_str(), 1);
  return true;
}

// A start error, as every one: the whole line to the log, the line
// StartErrorLine gives on standard error, and an SFTP client under sshd
// told the same line in its protocol (ReportStartError).
int FailStart(const kro_host::HostOptions& o, const kro_host::StartError& error, int code,
              bool protocolKnown = true) {
  kro_host::ReportStartError(o, error, protocolKnown);
  return code;
}

// ssh-command: what the client asked for (SSH_ORIGINAL_COMMAND, read here
// as data and never given to a shell) becomes the protocol: SCP with its
// command, else SFTP. False with error (the line for the client) and
// reason (the same without the command) when it asks for anything else.
bool TakeSshCommand(kro_host::HostOptions& o, std::string& error, std::string& reason) {
  std::vector<std::string> words;
  if (!kro_host::SshCommandWords(getenv("SSH_ORIGINAL_COMMAND"), words, error, &reason)) return false;
  if (words[0] == "scp") {
    o.protocol = kro_host::Protocol::Scp;
    o.scpCommand.assign(words.begin() + 1, words.end());
  }
  return true;
}

int Fail(const char* program, const std::string& error, bool usage, int code) {
  // One line; the options are one --help away.
  fprintf(stderr, "%s: %s%s\n", program, error.c_str(), usage ? " (kro-host --help lists the options)" : "");
  return code;
}

// An SCP command whose path is not UTF-8 names no file here: it is
// refused before anything starts, as the process refuses such a name over
// SFTP, in the error line an scp client shows, with exit status 1. A
// client that is to receive files (-f) sends its start signal first.
int RefuseScpCommand(const kro_host::HostOptions& o, const std::string& word, bool sends) {
  std::string command;
  for (const std::string& w : o.scpCommand) command += (command.empty() ? "" : " ") + w;
  const char* const why = ": Invalid file name: the name is not valid UTF-8.";
  // The log escapes the path's bytes as it escapes every field.
  kro_host::LogRefusedSession(o.logFile, "scp", word + why, command);
  char start;
  if (sends) (void)!read(0, &start, 1);
  const std::string line = "\x01scp: " + kro_host::Printable(word) + why + "\n";
  (void)!write(1, line.data(), line.size());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* slash = argc > 0 ? strrchr(argv[0], '/') : nullptr;
  const std::string name = argc > 0 ? (slash ? slash + 1 : argv[0]) : "kro-host";
  const bool asSsh = name == "kro-ssh";
  const char* program = asSsh ? "kro-ssh" : "kro-host";
  // As ssh: errors of the connection end with 255, as ssh's do.
  const int badUsage = asSsh ? 255 : 2;

  if (asSsh) {
    std::vector<std::string> protocol;
    std::string error;
    if (!kro_host::TranslateSshArgs(args, protocol, error)) return Fail(program, error, false, badUsage);
    std::vector<std::string> options;
    const char* env = getenv("KRO_HOST_OPTS");
    if (env && !kro_host::SplitWords(env, options))
      return Fail(program, "KRO_HOST_OPTS has an unterminated quote", false, badUsage);
    args = options;
    args.insert(args.end(), protocol.begin(), protocol.end());
  }

  kro_host::HostOptions o;
  o.program = program;
  std::string error;
  kro_host::StartError refused;
  if (!kro_host::ParseHostArgs(args, o, error, &refused.option)) {
    // Under sshd the options are the server's (its ForceCommand), and may
    // name its paths. Its client is told in its protocol where the words
    // after the mistake still name the protocol (for ssh-command, as the
    // client's command says).
    refused.detail = error;
    if (getenv("SSH_CONNECTION")) {
      std::string ignored, reason;
      const bool known = o.protocolGiven && (!o.sshCommand || TakeSshCommand(o, ignored, reason));
      return FailStart(o, refused, badUsage, known);
    }
    return Fail(program, error, true, badUsage);
  }
  if (o.help) {
    fputs(kro_host::kUsage, stdout);
    return 0;
  }
  if (o.version) {
    printf("%s %s\n", program, KRO_VERSION_TEXT);
    return 0;
  }
  if (!o.newKeypairType.empty()) {
    std::string line;
    if (!kro_host::NewKeypair(o.newKeypairType, o.newKeypairFile, line, error)) return Fail(program, error, false, 1);
    printf("%s\n", line.c_str());
    return 0;
  }
  if (o.sshCommand) {
    std::string reason;
    if (!TakeSshCommand(o, error, reason)) {
      // The client's command is a field of the log line, escaped as any
      // other, so that it cannot forge one.
      const char* command = getenv("SSH_ORIGINAL_COMMAND");
      kro_host::LogRefusedSession(o.logFile, "ssh-command", reason, command ? command : "");
      return Fail(program, error, false, 1);
    }
  }
  if (o.protocol == kro_host::Protocol::Scp) {
    std::string word;
    bool sends = false;
    if (!kro_host::ScpCommandIsText(o.scpCommand, word, sends)) return RefuseScpCommand(o, word, sends);
  }
  // Settings mistakes reach the log as well as the one line on standard
  // error.
  if (!o.traceLevel.empty() && !PrepareTraceFolder(o, refused)) return FailStart(o, refused, badUsage);
  std::string frame;
  kro_host::EventHandlerCommand eventHandler;
  std::vector<kro_host::LogMount> mounts;
  std::string note;
  kro_host::RecordedSettings settings;
  // The user's folder that cannot be served is named, with the option or
  // setting that gives it, in the log and on standard error; a remote
  // client (under sshd) is told what is wrong without the server's paths.
  if (!kro_host::BuildSelectionFrame(o, frame, refused, &eventHandler, &mounts, &note, &settings))
    return FailStart(o, refused, badUsage);
  const std::string exe = o.exe.empty() ? OwnFolder() + "/KroServer64" : o.exe;
  return kro_host::RunSession(o, exe, frame, eventHandler, mounts, note, &settings);
}
