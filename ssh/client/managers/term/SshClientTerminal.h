// What a client of the terminal client manager sees: the settings of one
// terminal session, the store of the terminal program's console settings,
// the result of a request and the manager interface.
#pragma once

#include <cstdint>
#include <vector>

#include "base/RefCountable.h"
#include "base/basic_ncstring.h"
#include "framework/QtHandle.h"
#include "framework/quanta/QtBytes.h"
#include "ssh/client/SshClientErrorInfo.h"
#include "ssh/client/logs/SshClientManagerLogs.h"

// Keeps the terminal program's console settings between sessions; the
// content is the program's and opaque here. Called on the connection's
// thread.
class TerminalConfigStore : public virtual RefCountable {
 public:
  virtual RefPtr<QtBytes> Get() = 0;  // null: nothing stored
  virtual void Set(const RefPtr<QtBytes>& content) = 0;
};

namespace SshClient {
namespace Terminal {

class Settings : public virtual RefCountable {
 public:
  struct EnvVar {
    ncwstring m_name;
    ncwstring m_value;
  };

  bool m_noConsoleRegistry = false;
  bool m_newConsole = false;
  ncwstring m_title;     // a title template; empty: the default title
  ncwstring m_protocol;  // the terminal type; exactly "trterm": the own terminal protocol
  bool m_useTrtermIfAvail = false;
  uint32_t m_codePage = 0;  // 65001 (UTF-8) sets IUTF8
  int16_t m_wndWidth = 0;
  int16_t m_wndHeight = 0;
  int16_t m_bufWidth = 0;
  int16_t m_bufHeight = 0;
  uint32_t m_defaultColors = 0;
  bool m_enableBeeping = false;
  int32_t m_autoCloseWindow = 0;  // 0, 1 or 2
  std::vector<uint32_t> m_palette;  // empty or 16 colours
  bool m_terminalOption1 = false;
  bool m_terminalOption2 = false;
  bool m_terminalOption3 = false;
  bool m_terminalOption4 = false;
  bool m_terminalOption5 = false;
  int32_t m_terminalValue1 = 0;
  int32_t m_terminalValue2 = 0;
  int32_t m_recordingType = 0;  // 0 none, 1 or 2
  ncwstring m_recordingDir;     // empty: the current directory
  ncwstring m_recordingPrefix;  // empty: the program's name and " - "
  std::vector<EnvVar> m_envVars;
  bool m_enableExec = false;
  ncwstring m_exec;
  bool m_enableX11Forwarding = false;
  uint32_t m_x11Screen = 0;
  std::vector<uint8_t> m_x11MitMagicCookie1;
  bool m_enableAuthAgentForwarding = false;
  bool m_vtOption1 = false;
  bool m_vtOption2 = false;
  bool m_vtOption3 = false;
  bool m_vtOption4 = false;
  RefPtr<TerminalConfigStore> m_configStore;  // may be null
};

// The client's receiver of the session events; called on the connection
// thread.
class Logger : public virtual RefCountable {
 public:
  virtual void Log(const RefPtr<SshClient::Terminal::Log>& event) = 0;
};

// The outcome of one request:
//   0 Done: the terminal program runs     7 AuthAgentRequestFailed
//   1 Pending                             8 X11RequestFailed
//   3 NotAccepted                         9 ShellRequestFailed
//   4 ChannelOpenFailed                  10 ExecRequestFailed
//   5 TrtermRequestFailed                11 ClosedPrematurely
//   6 PtyRequestFailed                   12 LaunchFailed
class Result : public RefCountable {
 public:
  virtual const RefPtr<QtHandle>& GetEvent() = 0;
  virtual uint8_t GetStatus() = 0;
  virtual const ErrorInfo& GetErrorInfo() = 0;
  // The terminal program's process; null while pending and on failure.
  virtual const RefPtr<QtHandle>& GetProcess() = 0;
  virtual uint32_t GetProcessId() = 0;
};

class Manager : public RefCountable {
 public:
  virtual void SetLogger(const RefPtr<Logger>& logger) = 0;
  virtual const RefPtr<QtHandle>& GetEvent() = 0;
  // 0 not started, 1 running, 2 gone; resets the event first when asked.
  virtual uint8_t GetState(bool resetEvent) = 0;
  // With a logger of its own, the session's events go there only.
  virtual RefPtr<Result> OpenChannel(const RefPtr<Settings>& settings, const RefPtr<Logger>& logger) = 0;
  virtual RefPtr<Result> OpenChannel(const RefPtr<Settings>& settings) = 0;
};

}  // namespace Terminal
}  // namespace SshClient
