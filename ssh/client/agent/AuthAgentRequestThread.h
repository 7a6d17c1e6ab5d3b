// Asking an SSH agent from code that is not a component: StartRequest runs
// one agent request component on a thread and controller of its own and
// returns at once a shared result, whose done event the caller waits on
// for as long as it chooses; then it reads the state, the error and the
// decoded answer. A caller that stops waiting calls Abandon: the request
// then ends on its own thread within one controller cycle, so an agent
// that never answers costs that thread bounded time.
#pragma once

#include <cstdint>

#include "base/RefCountable.h"
#include "base/ThreadObject.h"
#include "framework/QtHandle.h"
#include "ssh/client/SshClientErrorInfo.h"
#include "ssh/connection/SshClientAuthSupport.h"
#include "ssh/messages/QtAuthAgentCtrl.h"
#include "ssh/messages/QtAuthAgentIdentitiesAnswer.h"
#include "ssh/messages/QtAuthAgentPacket.h"
#include "ssh/messages/QtAuthAgentSignResponse.h"

namespace SshClient::AuthAgent {

enum ResultState : uint32_t {
  StateAnswered = 0,
  StateRunning = 1,
  StateFailed = 2,
  StateUnavailable = 3,
  StateAgentFailure = 4,
};

class Result : public virtual RefCountable {
 public:
  virtual RefPtr<QtHandle> GetEvent() const = 0;
  virtual uint32_t GetState() const = 0;
  virtual const ErrorInfo& GetErrorInfo() const = 0;
  virtual RefPtr<QtAuthAgentIdentitiesAnswer> GetIdentitiesAnswer() const = 0;
  virtual RefPtr<QtAuthAgentSignResponse> GetSignResponse() const = 0;
};

class RequestResult : public Result {
 public:
  RequestResult();
  RefPtr<QtHandle> GetEvent() const override { return m_done; }
  // 1 until the done event is signalled, then the final state.
  uint32_t GetState() const override;
  const ErrorInfo& GetErrorInfo() const override { return m_error; }
  RefPtr<QtAuthAgentIdentitiesAnswer> GetIdentitiesAnswer() const override { return m_identities; }
  RefPtr<QtAuthAgentSignResponse> GetSignResponse() const override { return m_signature; }
  // The English text of the state.
  basic_ncstring<WCHAR> Describe() const;
  // The caller waits no more: the request ends on its thread.
  void Abandon();

  // Written by the request thread before the done event is signalled.
  RefPtr<QtHandle> m_done;
  RefPtr<QtHandle> m_abandon;
  uint32_t m_state = StateRunning;
  ErrorInfo m_error;
  RefPtr<QtAuthAgentIdentitiesAnswer> m_identities;
  RefPtr<QtAuthAgentSignResponse> m_signature;
};

class RequestThread : public ThreadObject_Restartable_StackSize<65536, 65536> {
 public:
  RefPtr<RequestResult> m_result;
  RefPtr<QtAuthAgentCtrl> m_ctrl;
  RefPtr<QtAuthAgentPacket> m_request;

 protected:
  RefPtr<QtAuthAgentPacket> m_reply;
  RefPtr<QtError> m_error;

  void ThreadMain() override;
  void Body();
};

// Never throws for a thread that cannot start: the failure is in the result.
RefPtr<RequestResult> StartRequest(const RefPtr<QtAuthAgentCtrl>& ctrl, const RefPtr<QtAuthAgentPacket>& request);
RefPtr<RequestResult> StartRequestIdentities(const RefPtr<QtAuthAgentCtrl>& ctrl,
                                             const RefPtrConst<QuantumS>& content);
// A control quantum for agent kind 0 (OpenSSH) or 1 (Pageant).
RefPtr<QtAuthAgentCtrl> AgentCtrl(uint32_t kind);

}  // namespace SshClient::AuthAgent
