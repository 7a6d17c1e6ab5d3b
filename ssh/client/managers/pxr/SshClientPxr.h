// What a client of the remote-desktop client manager sees: the settings of
// one remote-desktop session, its result and the manager interface.
#pragma once

#include <cstdint>

#include "base/RefCountable.h"
#include "base/basic_ncstring.h"
#include "framework/QtHandle.h"
#include "ssh/client/SshClientErrorInfo.h"
#include "ssh/client/logs/SshClientManagerLogs.h"

namespace SshClient {
namespace Pxr {

// The viewer's options.
class Settings : public virtual RefCountable {
 public:
  bool m_noRegistry = false;     // -noRegistry
  ncwstring m_baseRegistry;      // -baseRegistry=, left out when empty
  ncwstring m_title;             // -title=, always given
  bool m_restoreGeometry = true; // false: -noRestoreGeometry (viewer 9.12 and later)
  int32_t m_centerPosX = 0;      // -centerPosX= (viewer 9.12 and later)
  int32_t m_centerPosY = 0;      // -centerPosY=
};

class Logger : public virtual RefCountable {
 public:
  virtual void Log(const RefPtr<SshClient::Pxr::Log>& event) = 0;
};

// The outcome of one request:
//   0 Done: the viewer runs             5 BadClientVersion
//   1 Pending                           6 LaunchFailed
//   3 NotAccepted                       7 NotInstalled
//   4 ChannelOpenFailed
class Result : public RefCountable {
 public:
  virtual const RefPtr<QtHandle>& GetEvent() = 0;
  virtual uint8_t GetStatus() = 0;
  virtual const ErrorInfo& GetErrorInfo() = 0;
  // The viewer version the server asked for; empty while pending.
  virtual SeqPtr<WCHAR> GetClientVersion() = 0;
  virtual const RefPtr<QtHandle>& GetProcess() = 0;
  virtual uint32_t GetProcessId() = 0;
};

class Manager : public RefCountable {
 public:
  virtual void SetLogger(const RefPtr<Logger>& logger) = 0;
  virtual const RefPtr<QtHandle>& GetEvent() = 0;
  virtual uint8_t GetState(bool resetEvent) = 0;
  virtual RefPtr<Result> OpenChannel(const RefPtr<Settings>& settings, const RefPtr<Logger>& logger) = 0;
  virtual RefPtr<Result> OpenChannel(const RefPtr<Settings>& settings) = 0;
};

}  // namespace Pxr
}  // namespace SshClient
