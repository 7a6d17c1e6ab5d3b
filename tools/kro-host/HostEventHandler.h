// The event handler of event-handler mounts (Provider = StrellKroEv): a
// program that the launcher starts next to the process when the settings
// file names it at the top level,
//
//   EventHandler = /path/to/handler ARGS...
//
// (split like a shell's words, nothing expanded; the program found as
// execvp finds it, and checked before anything starts: HostTrustedPath.h).
// The launcher makes the
// event pipe: the handler reads the requests on its standard input and
// writes its answers on its standard output; the process finds the other
// ends on descriptors 4 (query) and 5 (answer), named to it by the root
// settings EvmQuery and EvmAnswer. The handler runs in a process group of
// its own, which the session's end ends whole: a program it starts ends
// with the session, unless it leaves the group (setsid). The handler's
// standard error is a pipe
// of its own whose lines go to the launcher's log: the launcher's standard
// error reaches the client under sshd, and what a handler prints there
// (its arguments, a traceback) is the server's to read, not the client's.
// The EventHandler line itself is not sent to the process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "tools/kro-host/HostSettings.h"
#include "tools/kro-host/HostTrustedPath.h"

namespace kro_host {

// The descriptors on which the process finds the two pipe ends.
inline constexpr int kEvQueryFd = 4;
inline constexpr int kEvAnswerFd = 5;

// Takes the top-level EventHandler setting out of the tree; when there was
// one, its command goes to command, its line to line (when given), and the
// tree gains EvmQuery and EvmAnswer (the handle values of descriptors 4
// and 5).
bool TakeEventHandler(SettingNode& root, std::string& command, size_t* line = nullptr);

// The event handler a session starts: its command, the program that runs
// it (found and checked), and how a line names the setting.
struct EventHandlerCommand {
  std::string command;
  std::string program;
  // The program, the interpreters it runs under and the files its words
  // name, each checked.
  CheckedCommand checked;
  // The start error at its setting ("FILE: line N: EventHandler", brief
  // "--settings: line N (EventHandler)"), to which an error adds what is
  // wrong; whether its line may show the program (ShownLine).
  StartError at;
  bool programShown = true;
};

class EventHandlerProcess {
 public:
  ~EventHandlerProcess();

  // Starts program (through programFd, a descriptor open on it, when
  // one is given) with the command's words as its arguments on a new
  // pipe pair; false with error ("cannot start the event handler WORD:
  // reason", the command's first word only: the rest may hold a secret) and
  // the reason alone in why.
  bool Start(const std::string& program, const std::string& command, std::string& error, std::string& why,
             int programFd = -1);
  // The process's ends, -1 when none was started.
  int QueryEnd() const { return m_queryWrite; }
  int AnswerEnd() const { return m_answerRead; }
  // Closes the launcher's copies of the process's ends (after it started).
  void CloseProcessEnds();
  // The launcher's end of the handler's standard error (non-blocking), -1
  // when none was started or it has ended.
  int ErrEnd() const { return m_errRead; }
  // Takes in what the handler wrote to its standard error, without
  // waiting and at most a bounded amount a call; each whole line goes to
  // log as "the event handler: LINE" (a line longer than
  // kMaxHandlerLineBytes is cut there and says so; empty lines are left
  // out). At the end of the pipe the last line, whole or not, goes too,
  // and the pipe is closed.
  void ReadErr(const std::function<void(const std::string&)>& log);
  // Waits a bounded time (5 s) for the handler to end after the process
  // has gone, then ends its process group (Start: the handler and every
  // program it started that stayed in it): SIGTERM, and SIGKILL to what
  // still runs kGroupTermMs later. Its standard error is taken in
  // meanwhile, with all it wrote there before it ended; log hears those
  // lines, how it ended when that was not a clean exit, and what of its
  // group had to be ended.
  void Finish(const std::function<void(const std::string&)>& log);
  // Ends the handler's process group with SIGTERM without waiting (the
  // launcher ends on a stop signal).
  void EndWithLauncher();

  // The longest line of the handler's standard error that is logged whole.
  static constexpr size_t kMaxHandlerLineBytes = 4096;
  // How long the handler's group has after its SIGTERM, and after its
  // SIGKILL.
  static constexpr int64_t kGroupTermMs = 2000;

 private:
  // Gives log the line taken so far and starts the next.
  void EndLine(const std::function<void(const std::string&)>& log);
  // Closes the standard error pipe, after its last line went to log.
  void CloseErr(const std::function<void(const std::string&)>& log);
  // Whether the handler runs, has ended (not yet reaped: its process id,
  // and its group's, are still its own) or is gone (reaped, or no child of
  // this process).
  enum class State { Runs, Ended, Gone };
  State Look() const;
  // Waits up to 10 ms, taking in what the handler's standard error holds
  // meanwhile.
  void WaitStep(const std::function<void(const std::string&)>& log);
  // Ends the handler's process group (Finish), before the handler is
  // reaped; handlerRuns: the handler itself had not ended.
  void EndGroup(const std::function<void(const std::string&)>& log, bool handlerRuns);

  pid_t m_pid = -1;
  int m_queryWrite = -1;
  int m_answerRead = -1;
  int m_errRead = -1;
  // The line of the handler's standard error taken so far, and how many
  // bytes of it were left out beyond kMaxHandlerLineBytes.
  std::string m_errLine;
  size_t m_errCut = 0;
};

}  // namespace kro_host
