// Readable lines for what the process sends the SSH server on standard
// error (log records, upload notices, password-change requests), the
// level each belongs to, and where the lines go.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/SeqPtr.h"
#include "link/SubsysLogLevel.h"

namespace plat {
class DriveTable;
}

namespace kro_host {

class RecordedSettings;

// Longest line written; longer ones are cut and say so.
inline constexpr size_t kMaxLineBytes = 8192;
// Longest name or value of a line's fields (escaped); longer ones are cut
// and end with "... (N more bytes)".
inline constexpr size_t kMaxFieldBytes = 1024;
// Size at which a log file rolls over (the fallback file, or the regular
// file --log names): "kro-host.log" becomes "kro-host.log.1" (replacing the
// earlier one) and a new file takes the lines, so that the two hold a
// bounded amount.
inline constexpr off_t kLogFileCap = 16 << 20;

// How much the log holds (--log-level). Each level holds the ones before.
//   errors:     failures of the process and of the launcher
//   sessions:   one line at the start and end of each session, finished
//               transfers and listings, refused operations, upload notices
//   operations: every operation, also the lookups that found nothing (a
//               STAT of a name that is not there is an answer, no refusal)
using LogLevel = SubsysLogLevel;

// "errors", "sessions" or "operations"; false for any other word.
bool ParseLogLevel(std::string_view word, LogLevel& level);

// The level of a record with this event id: its first digit is its
// severity (1 error, 2 warning, 3 notable event, 4 operation, 5 the
// process's own requests); a lookup that found nothing (lookupMiss) is an
// operation.
LogLevel LevelOfEvent(uint32_t eventId, bool lookupMiss = false);
// The level of a record with this event id and these bytes: LevelOfEvent,
// with the record's items read where the event can hold a lookup that
// found nothing and the level kept is below operations.
LogLevel LevelOfRecord(uint32_t eventId, SeqPtr<unsigned char> record, LogLevel kept);

// The text with control characters, "\\", the line and paragraph
// separators U+2028 and U+2029 and bytes that are not UTF-8 written as
// escapes ("\n", "\x1b", "\u2028"), cut at max bytes.
std::string Printable(std::string_view text, size_t max = kMaxLineBytes);

// A name or value of a line's fields: escaped as Printable does, and the
// characters that delimit fields (";", "=", "{", "}") as well ("\x3b"), so
// that no name can forge a field; cut as Printable cuts at max bytes.
std::string EscapeField(std::string_view utf8, size_t max = kMaxFieldBytes);

// One mount's folder as the process names it (Windows form), its place in
// the client's tree and its POSIX form (or what the log shows for it). A
// remote mount's folder, a path of the other server, is here only where
// its settings line may not show it: a record's rootPath that names it
// shows posixRoot in its place.
struct LogMount {
  std::string windowsRoot;
  std::string virtualPath;
  std::string posixRoot;
};

// How records become lines: the level below which they are dropped, the
// paths to show as the client writes them, and the settings as sent. A path under a mount's
// folder becomes its virtual path (the mount's own "rootPath" its POSIX
// form); another Windows path becomes its POSIX form through drives.
struct LogView {
  LogLevel level = LogLevel::Sessions;
  std::vector<LogMount> mounts;
  const plat::DriveTable* drives = nullptr;
  // The settings sent, by which a record's settings show (each as its line
  // may show it: RecordedSettings); without them a record's settings are
  // not shown.
  const RecordedSettings* settings = nullptr;
};

// What a frame from the process's standard error was: its level, and for
// a log record its event id (0 otherwise) and the exit status the session
// has at least after it (FailureExitOfRecord).
struct FrameInfo {
  LogLevel level = LogLevel::Errors;
  uint32_t event = 0;
  int failureExit = 0;
};

// One line (without the line break) for a frame read from the process's
// standard error, and what it was in info; empty when the view's level
// drops it.
std::string DescribeErrFrame(std::string_view type, std::string_view body, const LogView& view,
                             FrameInfo* info = nullptr);

// The exit status of a session in which the process reported this record
// (its event id and bytes), when it ended the session with exit code 0: 2
// for a file system that could not be set up from the settings (a module
// that did not start; a remote mount that cannot reach its server at its
// start is no such module: it starts and fails its own requests), 1 for an
// error that ended the process or a component of its file system (an
// internal failure) and for a client's input the protocol could not read
// (or a version it refused); 0 for any other record.
int FailureExitOfRecord(uint32_t eventId, SeqPtr<unsigned char> record);
inline std::string DescribeErrFrame(std::string_view type, std::string_view body) {
  return DescribeErrFrame(type, body, LogView{LogLevel::Operations, {}, nullptr});
}

// The folder of the log file that takes the lines where no syslog daemon
// listens: "$XDG_STATE_HOME/kro-host", else "$HOME/.local/state/kro-host"
// (the home folder from the user database without HOME); empty when there
// is no home folder.
std::string FallbackLogFolder();
// Opens "kro-host.log" in that folder for appending, or, where the folder
// cannot be made or used, in the per-user runtime folder's "log" folder
// (platform/RuntimeFolder.h). The folder is made 0700 and used only when
// it is the user's own and closed to others; the file is created 0600 and
// never opened through a symbolic link. Its path goes to path; -1 when
// neither place can take it.
int OpenFallbackLog(std::string* path);

// Where the lines go: a file or standard error (each line with an ISO 8601
// time in UTC with milliseconds), or syslog (ident kro-host, facility
// daemon; syslog stamps the time). Every line names the session.
class LogTarget {
 public:
  ~LogTarget();
  // path: a file (created 0600, appended to), "-" or "/dev/stderr" for
  // standard error, empty for syslog, or, where no syslog daemon listens
  // on /dev/log, the fallback file (OpenFallbackLog; the lines are lost
  // only when that cannot be opened either). False with error when the
  // file named cannot be opened.
  bool Open(const std::string& path, std::string& error);
  bool IsSyslog() const { return m_syslog; }
  // The file that rolls over at kLogFileCap: the fallback file taken in
  // place of syslog, or the file path names when it is a regular file
  // named as it stands (not through a symbolic link); empty otherwise
  // (standard error, a device, a pipe).
  const std::string& RollingPath() const { return m_path; }
  // The descriptor lines are written to (-1 for syslog).
  int Fd() const { return m_fd; }
  // The descriptor the next lines go to: for the rolling file, once it
  // holds kLogFileCap bytes, a new one after the full file has rolled over
  // (by this session, or by another that found it full first).
  int BoundedFd();
  const std::string& SessionId() const { return m_session; }
  // The line as written to a file: time, "kro-host:", session id, text.
  std::string FileLine(std::string_view text) const;
  // Sends one line to syslog without waiting; false when it was dropped.
  bool SendSyslog(LogLevel level, std::string_view text);

 private:
  bool m_syslog = false;
  int m_fd = -1;
  std::string m_session;
  std::string m_path;
};

// Writes a session that ends before it starts to the log named by path
// (as LogTarget::Open): its start line, then "session not started:" with
// the command the client asked for (when not empty) and the error as
// fields ("command=...; error=..."), escaped as EscapeField does, at level
// errors.
void LogRefusedSession(const std::string& path, std::string_view served, std::string_view error,
                       std::string_view command = {});

// The session's first line: user, client address and port (from
// SSH_CONNECTION, "local" without it), what is served.
std::string SessionStartText(std::string_view served);

}  // namespace kro_host
