// The four pipes to the SSH server and the components that carry them.
//
// The control pipe (its handle comes on the command line) and standard
// input are read: a handle reader turns each into byte blocks and a
// demultiplexer cuts them into frames and hands every message to the front
// end's in-port of its type. Standard output and standard error are
// written: a multiplexer frames the front end's messages in the order they
// were put, across all its in-ports, and a handle writer writes them.
//
//   control:  "ctrlPipeReader"  -> "ctrlDeMultiplexer"  -> front end
//   input:    "stdInPipeReader" -> "stdInDeMultiplexer" -> front end
//   output:   front end -> "stdOutMultiplexer" -> "stdOutPipeWriter"
//   error:    front end -> "stdErrMultiplexer" -> "stdErrPipeWriter"
//
// Each pipe's components report their failure on one QtError in-port of
// the front end; when they end, that port loses its link. The pipe
// components never close the process's handles.
#pragma once

#include "framework/StrellDeMultiplexer.h"
#include "framework/StrellMultiplexer.h"
#include "framework/quanta/QtExitCode.h"
#include "link/QtSubsysAgentFwd.h"
#include "link/QtSubsysCtrlEvent.h"
#include "link/QtSubsysExecs.h"
#include "link/QtSubsysKro.h"
#include "link/QtSubsysLog.h"
#include "link/QtSubsysPasswd.h"
#include "link/QtSubsysPasswdReply.h"
#include "link/QtSubsysQuillos.h"
#include "link/QtSubsysScp.h"
#include "link/QtSubsysSftp.h"
#include "link/QtSubsysStdEof.h"
#include "link/QtSubsysStdErr.h"
#include "link/QtSubsysUpload.h"
#include "link/QtSubsysWindowChange.h"

// The server's control messages. Frames of any size the size field can
// hold are accepted.
class CtrlDeMultiplexer : public StrellDeMultiplexer {
 public:
  CtrlDeMultiplexer();
  ~CtrlDeMultiplexer() override;

  AutoOutPort<QtSubsysPasswdReply> m_passwdReplyOut;
  AutoOutPort<QtSubsysKro> m_kroOut;
  AutoOutPort<QtSubsysSftp> m_sftpOut;
  AutoOutPort<QtSubsysScp> m_scpOut;
  AutoOutPort<QtSubsysQuillos> m_quillosOut;
  AutoOutPort<QtSubsysExecs> m_execsOut;
  AutoOutPort<QtSubsysAgentFwd> m_agentFwdOut;
};

// The client's data and terminal events on standard input.
//
// With clientStream set it reads no frames: its input is the client's own
// byte stream (SetClientInput), each block goes on as the client's data,
// and the end of that stream, or a failed read, is the end of the client's
// data (QtSubsysStdEof), as the relay thread would have framed them.
class StdInDeMultiplexer : public StrellDeMultiplexer {
 public:
  explicit StdInDeMultiplexer(bool clientStream = false);
  ~StdInDeMultiplexer() override;

  void Run() override;

  AutoOutPort<QtBytes> m_bytesOut;
  AutoOutPort<QtSubsysStdEof> m_stdEofOut;
  AutoOutPort<QtSubsysWindowChange> m_windowChangeOut;
  AutoOutPort<QtSubsysCtrlEvent> m_ctrlEventOut;

 private:
  bool m_clientStream;
};

// Data, error text, end of data and exit code for the client.
//
// With a ClientOutput it writes no frames: the client's data goes to the
// writer as it is, its error text and exit code to the ClientOutput, and at
// the end of the data (or of the front end's output) the writer writes
// what it holds and ends, and then the ClientOutput ends the client's
// output. A failed write means the client takes no more: what follows is
// dropped, and the ClientOutput hears of it once.
class ClientOutput;
class StdOutMultiplexer : public StrellMultiplexer {
 public:
  explicit StdOutMultiplexer(ClientOutput* client = nullptr);
  ~StdOutMultiplexer() override;

  void Run() override;

  AutoInPort<QtBytes> m_bytesIn;
  AutoInPort<QtSubsysStdErr> m_stdErrIn;
  AutoInPort<QtSubsysStdEof> m_stdEofIn;
  AutoInPort<QtExitCode> m_exitCodeIn;

 private:
  void RunForClient();
  ClientOutput* m_client;
};

// Log records, upload notices and password-change requests for the server.
class StdErrMultiplexer : public StrellMultiplexer {
 public:
  StdErrMultiplexer();
  ~StdErrMultiplexer() override;

  AutoInPort<QtSubsysLog> m_logIn;
  AutoInPort<QtSubsysUpload> m_uploadIn;
  AutoInPort<QtSubsysPasswd> m_passwdIn;
};

// The front end's ports that the pipes join.
struct ServerPipePorts {
  // Control pipe: end of stream, then one in-port per control message.
  TypedInPort<QtEof>* ctrlEof;
  TypedInPort<QtSubsysPasswdReply>* passwdReply;
  TypedInPort<QtSubsysKro>* kro;
  TypedInPort<QtSubsysSftp>* sftp;
  TypedInPort<QtSubsysScp>* scp;
  TypedInPort<QtSubsysQuillos>* quillos;
  TypedInPort<QtSubsysExecs>* execs;
  TypedInPort<QtSubsysAgentFwd>* agentFwd;
  // Standard input.
  TypedInPort<QtEof>* inEof;
  TypedInPort<QtBytes>* inBytes;
  TypedInPort<QtSubsysStdEof>* inStdEof;
  TypedInPort<QtSubsysWindowChange>* windowChange;
  TypedInPort<QtSubsysCtrlEvent>* ctrlEvent;
  // Standard output.
  TypedOutPort<QtEof>* outEof;
  TypedOutPort<QtBytes>* outBytes;
  TypedOutPort<QtSubsysStdErr>* outStdErr;
  TypedOutPort<QtSubsysStdEof>* outStdEof;
  TypedOutPort<QtExitCode>* outExitCode;
  // Standard error.
  TypedOutPort<QtEof>* errEof;
  TypedOutPort<QtSubsysLog>* errLog;
  TypedOutPort<QtSubsysUpload>* errUpload;
  TypedOutPort<QtSubsysPasswd>* errPasswd;
  // One error in-port per pipe, not yet in the front end's port list:
  // control, input, output, error.
  TypedInPort<QtError>* ctrlError;
  TypedInPort<QtError>* inputError;
  TypedInPort<QtError>* outputError;
  TypedInPort<QtError>* logError;
};

// The pipes' handles; a null one is the process's own: the control pipe
// that the command line named (SubsystemControlPipe), the standard handles
// from GetStdHandle.
struct ServerPipeHandles {
  HANDLE control = nullptr;
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
  // With input given: it is the client's own byte stream, not frames.
  bool clientInput = false;
  // With output given: it is the client's own output, written through this.
  ClientOutput* clientOutput = nullptr;
};

// The client's input descriptor (a pipe or socket) when this process reads
// the client's stream itself instead of framed messages on standard input
// (server/StdioRelay.h); -1, the default, for framed standard input. Set
// before the pipes are set up.
void SetClientInput(int fd);
int ClientInput();

// The client's output when this process writes it itself (with
// SetClientInput; server/StdioRelay.h). Its calls come from the standard-
// output components, on the process's main thread.
class ClientOutput {
 public:
  virtual ~ClientOutput() = default;
  // The client's output descriptor (a pipe or socket).
  virtual int OutputFd() const = 0;
  // Error text for the client's error stream.
  virtual void WriteError(const unsigned char* data, size_t size) = 0;
  // The exit code the process's output carried.
  virtual void ExitCode(uint32_t code) = 0;
  // Everything for the client's output is written: it ends.
  virtual void OutputEnded() = 0;
  // A write to the client failed: it takes no more output.
  virtual void ClientGone() = 0;
  // Whether the client has closed its output, asked without waiting: once
  // its input has ended and no answer is being written, no failed write
  // would tell.
  virtual bool OutputGone() { return false; }
};
// Null, the default: framed standard output.
void SetClientOutput(ClientOutput* client);
ClientOutput* GetClientOutput();

// Creates the eight components, in the order control, input, output,
// error, as dependents of the front end, which must be the executing
// component (call it from the front end's SetUpChildren). Each pipe's error
// in-port joins the front end's in-ports first. Failures (allocation, a
// duplicate link) are exceptions.
void SetUpServerPipes(StrellComponent& frontEnd, const ServerPipePorts& ports, const ServerPipeHandles& handles);
