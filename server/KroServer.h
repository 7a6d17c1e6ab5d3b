// The application object and the final error report.
//
// TssSubsys owns the component world of the process: the controller and the
// one in-port, belonging to no component, on which the top component's
// error arrives. KroServer runs the file-transfer front end in it.
//
// When the run ends with an error, or an exception escapes the program
// body, one final log record (event 160234) goes to the SSH server: a
// single "QtSubsysLog" frame written straight to standard error. The exit
// code is then 0, or 103 when the record cannot be encoded, 104 when it
// cannot be written.
#pragma once

#include <exception>

#include "base/WException.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellInPort.h"
#include "framework/quanta/QtError.h"
#include "link/QtSubsysLog.h"

class TssSubsys {
 public:
  TssSubsys() = default;
  // The error port is unlinked while the controller and the components
  // still live; the controller then goes first, and the port, destroyed
  // after it, has no controller left to call.
  virtual ~TssSubsys() {
    m_ctl.RemoveInPort(&m_errIn);
    m_errIn.m_controller = nullptr;
  }
  TssSubsys(const TssSubsys&) = delete;
  TssSubsys& operator=(const TssSubsys&) = delete;

  virtual void Run() = 0;

  StrellCtlST& GetController() { return m_ctl; }
  TypedInPort<QtError>& GetErrorInPort() { return m_errIn; }

 protected:
  // Declared in this order: the controller goes first on destruction.
  TypedInPort<QtError> m_errIn;
  StrellCtlST m_ctl;
};

class KroServer : public TssSubsys {
 public:
  // Random source, Windows Sockets, the front end "kroServer" as the only
  // root component, then the controller until no component is left.
  void Run() override;
};

// Exit codes of the final error report.
enum : unsigned {
  kExitFinalRecordEncode = 103,
  kExitFinalRecordWrite = 104,
};

// The final error record's event code.
inline constexpr uint32_t kFinalErrorEvent = 160234;

// The record for each way a run can end in error, written as the final
// record; each returns the exit code.
unsigned ReportFinalError(const RefPtr<QtError>& error);
unsigned ReportFinalException(const SystemError& e);
unsigned ReportFinalException(const WException& e);
unsigned ReportFinalException(const std::exception& e);

// Frames the message and writes it to standard error with blocking writes:
// 0, or 103 when framing fails, 104 when writing fails.
unsigned WriteFinalErrorRecord(const RefPtr<QtSubsysLog>& record);
