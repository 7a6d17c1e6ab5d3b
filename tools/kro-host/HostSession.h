// One session: the process started on four pipes, the protocol selection
// with the settings tree sent, the client's raw byte stream bridged to the
// framed one both ways, the process's log records turned into lines, and
// the exit code.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/kro-host/HostEventHandler.h"
#include "tools/kro-host/HostOptions.h"

namespace kro_host {

// The frame that selects the protocol, its settings tree included; false
// with error (StartError: the option or the setting and its line, what is
// wrong, the server's paths apart) when the file system cannot be set up
// from the options.
// A settings file is read only when no one but root and the user may
// change it or a folder above it, and so for its event handler's program
// and its plug-in folder and modules (HostTrustedPath.h). Its
// EventHandler goes to eventHandler (HostEventHandler.h). note (when
// given) takes the lines to log once for settings that have no effect
// (IneffectiveSettingsNote), empty for none.
// settings (when given) takes the tree sent, by which the log shows the
// process's settings records.
bool BuildSelectionFrame(const HostOptions& o, std::string& frame, StartError& error,
                         EventHandlerCommand* eventHandler = nullptr, std::vector<LogMount>* mounts = nullptr,
                         std::string* note = nullptr, RecordedSettings* settings = nullptr);

// The line standard error shows for an error that stops a session before
// it starts: by hand the whole line; started by sshd for a remote client
// (SSH_CONNECTION set), whose standard error reaches that client, the
// brief line, which names what is wrong without any path or value of the
// server, and a pointer to the log, which has the whole line; without a
// brief, a fixed line that names nothing of the server.
std::string StartErrorLine(const StartError& error);

// Tells an SFTP client on standard input and output why its session could
// not start, in the protocol itself: under sshd a subsystem's standard
// error never reaches the client (sshd reads and drops it), so the line
// StartErrorLine gives would be lost. The client's INIT is answered with
// version 3 (or the lower one it asks for), and the first request after it
// with a failure status whose message is line; then the session ends.
// OpenSSH's sftp shows the message of that status (its REALPATH ".") and
// quits; a client that shows no status message (scp in SFTP mode) sees the
// connection close, as before. Anything that is not an SFTP packet of a
// bounded length ends it at once.
void TellSftpClient(const std::string& line);

// What every error that stops a session before it starts does, one way
// for all of them: its whole line to the log (to log, the session's log
// where it is open; else as LogRefusedSession writes it to the log the
// options name), the line StartErrorLine gives on standard error after
// the program's name, and, started by sshd for a remote client
// (SSH_CONNECTION set) whose protocol is known to be SFTP, the same line
// to that client in the protocol (TellSftpClient): sshd drops an SFTP
// session's standard error. protocolKnown is false where the command line
// was not read up to its protocol (or ssh-command's client asked for
// something else); SCP's client reads standard error, and so does a
// client of ssh-command's refusals.
void ReportStartError(const HostOptions& o, const StartError& e, bool protocolKnown,
                      const std::function<void(const std::string&)>& log = {});

// Runs the session on the launcher's own standard input and output and
// returns the exit code: the process's, or the exit-code message's value
// when the process sent one and ended with 0; 128 + N when a signal N
// ended it; 255 when the launcher could not start it.
// An eventHandler with a command is started first, on the event pipe.
// mounts: the mounts' folders, so that log lines show the client's paths.
// A non-empty note is logged after the session's first line, a log line
// for each of its lines.
// settings: the tree sent, by which the process's settings records show
// (without it they are not shown).
int RunSession(const HostOptions& o, const std::string& exe, const std::string& selectionFrame,
               const EventHandlerCommand& eventHandler = {}, const std::vector<LogMount>& mounts = {},
               const std::string& note = std::string(), const RecordedSettings* settings = nullptr);

// What a session serves, as its first log line names it: the protocol,
// and for SCP the command's words.
std::string ServedText(const HostOptions& o);

}  // namespace kro_host
