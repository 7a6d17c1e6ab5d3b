// StrellAuthAgentClient: connects a byte stream to an SSH agent on this
// machine and then takes itself out of the data path. Its creator links the
// data ports, delivers one QtAuthAgentCtrl naming the kind of agent and
// from then on writes agent packets into it and reads the agent's packets
// out of it; the client only finds and opens the transport, builds the
// children that move the bytes, splices them in and relays their errors.
//
// Transports: an OpenSSH-style agent through "\\.\pipe\openssh-ssh-agent"
// (the Unix socket that SSH_AUTH_SOCK names), a Cygwin agent whose socket
// file SSH_AUTH_SOCK names (a loopback TCP port and a secret, with the
// Cygwin handshake), and Pageant (no window exists on this system: always
// unavailable). Class Strell, code Unavailable means "no agent of that kind
// is running".
#pragma once

#include <cstdint>

#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "framework/QtHandle.h"
#include "framework/QtSocket.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtConnect.h"
#include "framework/quanta/QtConnected.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtTrigger.h"
#include "ssh/client/agent/AuthAgentWire.h"
#include "ssh/messages/QtAuthAgentCtrl.h"

class StrellAuthAgentClient : public StrellComponent {
 public:
  // Opens the client end of the OpenSSH agent's pipe and hands its handle
  // on; Unavailable when no agent is there, a WinApi error when the pipe
  // stays busy for 3 s.
  class OpenSsh : public StrellComponent {
   public:
    OpenSsh() : m_handleOut(this) {}
    ComponentCategory GetKind() const override { return ComponentCategory::Source; }
    void Run() override;
    AutoOutPort<QtHandle> m_handleOut;
  };

  StrellAuthAgentClient();
  void Run() override;

  AutoInPort<QtAuthAgentCtrl> m_ctrlIn;
  AutoInPort<QtBytes> m_dataIn;
  AutoInPort<QtEof> m_eofIn;
  AutoOutPort<QtBytes> m_dataOut;
  AutoOutPort<QtEof> m_eofOut;
  AutoOutPort<QtTrigger> m_connectedOut;

  // The Cygwin agent's socket file that SSH_AUTH_SOCK leads to (under the
  // Cygwin root's tmp folder, else the temporary folders). Throws Exit:
  // Unavailable when the variable is not set.
  static SshClient::AuthAgent::AuthSockFile LoadAuthSockFile();
  // One candidate file: port 0 when it or a folder on its way is missing.
  static SshClient::AuthAgent::AuthSockFile ReadAuthSockFile(SeqPtr<WCHAR> path);

 private:
  void RunPipe();
  // False when the agent's side ended during the handshake.
  bool RunCygwin(const SshClient::AuthAgent::AuthSockFile& file);
  // Waits for the handshake's bytes until want are queued or the deadline;
  // false when the agent's side ended (passed on as its end).
  bool Receive(datavect<unsigned char>& queue, uint64_t want, uint64_t deadline, SeqPtr<WCHAR> timeoutText);
  void AddReaderWriter(bool socket);
  void Splice();
  void RelayErrors();

  // The client's own ports for its children.
  AutoInPort<QtError> m_inError;
  AutoInPort<QtBytes> m_inLocalData;
  AutoInPort<QtEof> m_inLocalEof;
  AutoInPort<QtConnected> m_inConnected;
  AutoInPort<QtHandle> m_inHandle;
  AutoOutPort<QtBytes> m_outLocalData;
  AutoOutPort<QtEof> m_outLocalEof;
  AutoOutPort<QtConnect> m_outConnect;
  AutoOutPort<QtSocket> m_outReaderSocket;
  AutoOutPort<QtSocket> m_outWriterSocket;
  AutoOutPort<QtHandle> m_outReaderHandle;
  AutoOutPort<QtHandle> m_outWriterHandle;
};
