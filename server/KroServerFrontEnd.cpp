#include "server/KroServerFrontEnd.h"

#include "framework/StrellCtlST.h"
#include "server/ServerPipes.h"

namespace {

// The process's front end until the file-transfer component joins this
// build: it sets up the four server pipes, waits for the server's protocol
// selection and refuses it with an error, which the application object
// reports to the server as the final record. An end of the control stream
// before any selection is a normal end.
class UnservedFrontEnd : public StrellComponent {
 public:
  UnservedFrontEnd()
      : m_ctrlEof(this),
        m_passwdReply(this),
        m_kro(this),
        m_sftp(this),
        m_scp(this),
        m_quillos(this),
        m_execs(this),
        m_agentFwd(this),
        m_inEof(this),
        m_inBytes(this),
        m_inStdEof(this),
        m_windowChange(this),
        m_ctrlEvent(this),
        m_outEof(this),
        m_outBytes(this),
        m_outStdErr(this),
        m_outStdEof(this),
        m_outExitCode(this),
        m_errEof(this),
        m_errLog(this),
        m_errUpload(this),
        m_errPasswd(this) {}

  void SetUpChildren() override {
    ServerPipePorts p{&m_ctrlEof,  &m_passwdReply, &m_kro,      &m_sftp,         &m_scp,       &m_quillos,
                      &m_execs,    &m_agentFwd,    &m_inEof,    &m_inBytes,      &m_inStdEof,  &m_windowChange,
                      &m_ctrlEvent, &m_outEof,     &m_outBytes, &m_outStdErr,    &m_outStdEof, &m_outExitCode,
                      &m_errEof,   &m_errLog,      &m_errUpload, &m_errPasswd,   &m_ctrlError, &m_inputError,
                      &m_outputError, &m_logError};
    SetUpServerPipes(*this, p, ServerPipeHandles{});
  }

  void Run() override {
    InPort* const watched[] = {&m_kro, &m_sftp, &m_scp, &m_ctrlEof, &m_ctrlError};
    RefPtr<Quantum> q = GetController()->WaitQuantum(watched, 5);
    const bool selected = q.DynCast<QtSubsysKro>() || q.DynCast<QtSubsysSftp>() || q.DynCast<QtSubsysScp>();
    PutQuantum(m_outEof, RefPtr<Quantum>(new QtEof));
    PutQuantum(m_errEof, RefPtr<Quantum>(new QtEof));
    if (QtError* e = q.DynCast<QtError>()) throw RelayedExit{RefPtr<QtError>(e)};
    if (selected)
      throw Exit(ErrCls::Strell, 0, u"StrellKroServer: this build serves no file-transfer protocol yet");
  }

 private:
  AutoInPort<QtEof> m_ctrlEof;
  AutoInPort<QtSubsysPasswdReply> m_passwdReply;
  AutoInPort<QtSubsysKro> m_kro;
  AutoInPort<QtSubsysSftp> m_sftp;
  AutoInPort<QtSubsysScp> m_scp;
  AutoInPort<QtSubsysQuillos> m_quillos;
  AutoInPort<QtSubsysExecs> m_execs;
  AutoInPort<QtSubsysAgentFwd> m_agentFwd;
  AutoInPort<QtEof> m_inEof;
  AutoInPort<QtBytes> m_inBytes;
  AutoInPort<QtSubsysStdEof> m_inStdEof;
  AutoInPort<QtSubsysWindowChange> m_windowChange;
  AutoInPort<QtSubsysCtrlEvent> m_ctrlEvent;
  AutoOutPort<QtEof> m_outEof;
  AutoOutPort<QtBytes> m_outBytes;
  AutoOutPort<QtSubsysStdErr> m_outStdErr;
  AutoOutPort<QtSubsysStdEof> m_outStdEof;
  AutoOutPort<QtExitCode> m_outExitCode;
  AutoOutPort<QtEof> m_errEof;
  AutoOutPort<QtSubsysLog> m_errLog;
  AutoOutPort<QtSubsysUpload> m_errUpload;
  AutoOutPort<QtSubsysPasswd> m_errPasswd;
  TypedInPort<QtError> m_ctrlError;
  TypedInPort<QtError> m_inputError;
  TypedInPort<QtError> m_outputError;
  TypedInPort<QtError> m_logError;
};

}  // namespace

OwnPtr<StrellComponent> CreateKroServerFrontEnd() { return OwnPtr<StrellComponent>(new UnservedFrontEnd); }
