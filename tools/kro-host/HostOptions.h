// The launcher's command line, and the translation of an ssh program's
// argument list for kro-ssh.
//
//   kro-host [options] sftp | scp SCP-COMMAND... | kro | ssh-command
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/kro-host/HostLog.h"
#include "tools/kro-host/HostSettings.h"

namespace kro_host {

enum class Protocol { Sftp, Scp, Kro };

struct HostOptions {
  // The name the launcher runs under, which starts its lines on standard
  // error ("kro-host", or "kro-ssh").
  std::string program = "kro-host";
  Protocol protocol = Protocol::Sftp;
  // The protocol word was read (also where an option before it was not
  // accepted): protocol, sshCommand and scpCommand hold what it says.
  bool protocolGiven = false;
  // SCP: the command's words (joined by blanks for the process).
  std::vector<std::string> scpCommand;
  // --root and --mount, in order; --read-only applies to those without
  // permissions of their own.
  std::vector<MountSpec> mounts;
  bool readOnly = false;
  std::string settingsFile;
  std::string home;  // virtual; empty: from the current directory
  std::string exe;   // empty: KroServer64 next to the launcher
  std::string clientVersion = "SSH-2.0-OpenSSH_9.2";
  bool limitV3 = false;
  uint16_t permDir = 0755;
  uint16_t permFile = 0644;
  std::string logFile;     // empty: syslog; "-": standard error
  LogLevel logLevel = LogLevel::Sessions;
  std::string traceLevel;  // hexadecimal; empty: no trace
  std::string traceDir;    // empty: the per-user runtime folder
  // ssh-command: what SSH_ORIGINAL_COMMAND asked for ("" when unset).
  bool sshCommand = false;
  std::string originalCommand;
  bool help = false;
  bool version = false;
  // --new-keypair TYPE FILE: make a client keypair and exit.
  std::string newKeypairType;
  std::string newKeypairFile;
};

extern const char kUsage[];

// Parses the arguments after the program name; false with error, and the
// option at fault in option (when given; empty for the command line as a
// whole). An option value that is not accepted is the error told, yet the
// words after it are still read: protocolGiven says whether the protocol
// word was read all the same.
bool ParseHostArgs(const std::vector<std::string>& args, HostOptions& out, std::string& error,
                   std::string* option = nullptr);

// The protocol words for a command an SSH server was asked to run
// (SSH_ORIGINAL_COMMAND; null when unset): "sftp" for none, for sshd's
// sftp subsystem names ("internal-sftp", a path ending in "sftp-server",
// their options ignored); "scp" and the command for an scp
// command with only the options scp sends (-v, -r, -p, -d, one of -t and
// -f, "--") and one path. False with error for anything else (the line
// for the client, quoting the command), and with reason (when given) the
// error without the command.
bool SshCommandWords(const char* command, std::vector<std::string>& protocolWords, std::string& error,
                     std::string* reason = nullptr);

// Whether an SCP command (the words after the protocol word "scp", joined
// by blanks for the process) is text throughout. The process reads the
// command as text, where bytes that are not UTF-8 would be replaced and a
// path name another file; false for such a command, with the word that
// holds them (split as a shell splits, or the whole command when it does
// not split) and whether the command sends files (-f).
bool ScpCommandIsText(const std::vector<std::string>& command, std::string& word, bool& sends);

// Expands "%u" (the user's name), "%h" (the user's home folder) and "%%"
// in an option's value; false with error for another "%" sequence.
bool ExpandUserTokens(std::string& value, std::string& error);

// kro-ssh: from the arguments an ssh program receives (from sftp -S, scp -S
// or lftp's connect program), the launcher's protocol words ("sftp", or
// "scp" and the remote command's words). The ssh options are skipped.
bool TranslateSshArgs(const std::vector<std::string>& args, std::vector<std::string>& protocolWords,
                      std::string& error);

// The words of an option text (KRO_HOST_OPTS): split at blanks, with
// single and double quotes and backslashes as a shell reads them; nothing
// is expanded. False for an unterminated quote.
bool SplitWords(std::string_view text, std::vector<std::string>& words);

}  // namespace kro_host
