// Agent forwarding: the factory of "auth-agent@openssh.com" channels and the
// channel, which tries the configured agents in turn and then relays the
// agent protocol as a tunnel.
#include "base/WException.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "ssh/client/agent/StrellAuthAgentClient.h"
#include "ssh/client/managers/tnl/StrellTnlClientManager.h"

using namespace SshClient::Tunnel;

RefPtr<Result> StrellTnlClientManager::Manager::EnableAuthAgent(const RefPtr<AuthAgentSettings>& settings) {
  return PostRequest(kEnableAuthAgent, RefPtr<RefCountable>(settings.Get()));
}

RefPtr<Result> StrellTnlClientManager::Manager::DisableAuthAgent() {
  return PostRequest(kDisableAuthAgent, RefPtr<RefCountable>());
}

// Without settings the open is not claimed, whatever its type, so clearing m_settings is enough to
// stop new agent channels. Channels already created hold their own reference to the settings.
bool StrellTnlClientManager::RemoteAuthAgentChannelFactory::HandlesOpen(const QtSshChannelOpen& open) const {
  return m_settings && open.m_type &&
         CompareSeq(open.m_type->AsSeq(), SeqPtr<WCHAR>(u"auth-agent@openssh.com"), SeqCmpBinary) == 0;
}

OwnPtr<StrellComponent> StrellTnlClientManager::RemoteAuthAgentChannelFactory::CreateChannel() {
  if (!m_settings) return OwnPtr<StrellComponent>();
  return OwnPtr<StrellComponent>(new AuthAgentChannel(m_activity, m_jumpProxy, m_logger, m_settings));
}

StrellTnlClientManager::AuthAgentChannel::AuthAgentChannel(const ActivityRef& activity, bool jumpProxy,
                                                           const RefPtr<SharedLogger>& logger,
                                                           const RefPtr<AuthAgentSettings>& settings)
    : SshClient::ActivitySetter(activity), m_settings(settings), m_logger(logger), m_jumpProxy(jumpProxy) {}

// The closed event is the counterpart of the opened one. A channel whose search failed has
// m_opened false and has already logged the failure, so it adds nothing here.
StrellTnlClientManager::AuthAgentChannel::~AuthAgentChannel() {
  if (!m_opened) return;
  RefPtr<AuthAgentClosedLog> e = Event<AuthAgentClosedLog>();
  e->m_bytesSent = GetBytesSent();
  e->m_bytesReceived = GetBytesReceived();
  m_logger->Log(RefPtr<Log>(e.Get()));
}

// The event names an agent only while m_agent is set. RunChannel clears it for an agent that was
// passed over, so a failure event names the agent that ended the search, or none.
template <class E>
RefPtr<E> StrellTnlClientManager::AuthAgentChannel::Event() const {
  RefPtr<E> e(new E);
  e->m_jump = m_jumpProxy;
  if (m_agent) {
    e->m_agent = RefPtr<AuthAgent::Agent>(new AuthAgent::Agent);
    e->m_agent->m_agentType = static_cast<uint8_t>(m_agent->m_type);
  }
  return e;
}

const char16_t* StrellTnlClientManager::AuthAgentChannel::NotFoundText(const AuthAgentSettings& settings) {
  if (settings.agents.empty()) return u"No authentication agents configured.";
  if (settings.agents.size() > 1) return u"No authentication agents found.";
  return settings.agents[0] && settings.agents[0]->m_type == AuthAgentType::Putty ? u"PuTTY agent not found."
                                                                                  : u"OpenSSH agent not found.";
}

void StrellTnlClientManager::AuthAgentChannel::RunChannel() {
  StrellCtlST& ctl = *GetController();
  {
    // Nothing is tried or logged until the channel open has arrived.
    InPort* in = &m_inOpen;
    while (!ctl.GetQuantum(&in, 1)) ctl.WaitInPort(&in, 1);
  }
  {
    RefPtr<AuthAgentOpenReceivedLog> e(new AuthAgentOpenReceivedLog);
    e->m_jump = m_jumpProxy;
    m_logger->Log(RefPtr<Log>(e.Get()));
  }
  // These ports serve every attempt in turn, so each failed attempt has to unlink and empty them
  // before the next client is linked.
  AutoInPort<QtError> agentError(this);
  AutoInPort<QtBytes> agentData(this);
  AutoInPort<QtEof> agentEof(this);
  AutoInPort<QtTrigger> agentConnected(this);
  AutoOutPort<QtBytes> toAgentData(this);
  AutoOutPort<QtEof> toAgentEof(this);

  // One agent client at a time, until one reaches its agent. An agent that
  // is not there is passed over; any other failure ends the search.
  bool connected = false;
  RefPtr<QtError> lastError;
  for (const RefPtr<QtAuthAgentCtrl>& agent : m_settings->agents) {
    // A null entry ends the search, and so does an error kept from the previous attempt.
    if (connected || lastError || !agent) break;
    auto* client = new StrellAuthAgentClient;
    StrellLinks l;
    l.Add(&client->GetErrorOutPort(), &agentError);
    l.Add(&client->m_dataOut, &agentData);
    l.Add(&client->m_eofOut, &agentEof);
    l.Add(&client->m_connectedOut, &agentConnected);
    l.Add(&toAgentData, &client->m_dataIn);
    l.Add(&toAgentEof, &client->m_eofIn);
    ctl.AddComponent(OwnPtr<StrellComponent>(client), u"authAgentClient", l, ComponentRole::Dependent);
    m_agent = agent;
    // The client is added and linked before it gets its agent, so its answer has a port to arrive
    // at.
    ctl.Deliver(&client->m_ctrlIn, RefPtr<Quantum>(agent.Get()));
    InPort* ins[] = {&agentError, &agentConnected};
    RefPtr<Quantum> q;
    try {
      // An abandoned wait leaves q null, which the code below treats like an agent that is not
      // there.
      q = ctl.WaitQuantum(ins, 2);
    } catch (const WaitAbandoned&) {
    }
    if (q.DynCast<QtTrigger>()) {
      connected = true;
      break;
    }
    // Anything the failed client left in these ports would otherwise be read as the answer of the
    // next one.
    InPort* agentIns[] = {&agentError, &agentData, &agentEof, &agentConnected};
    ctl.UnlinkAndClear(agentIns, 4);
    ctl.RemoveOutPort(&toAgentData);
    ctl.RemoveOutPort(&toAgentEof);
    lastError = q.DynCast<QtError>();
    // Unavailable means passed over: lastError is cleared so that the loop goes on. Any other
    // error stays set, stops the loop at its next turn and is the one logged.
    if (!lastError || (lastError->m_cls == ErrCls::Strell && lastError->m_code == static_cast<uint64_t>(StrellErr::Unavailable))) {
      lastError.Reset();
      m_agent.Reset();
    }
  }
  if (!connected) {
    RefPtr<AuthAgentOpenFailedLog> e = Event<AuthAgentOpenFailedLog>();
    // Without a kept error no agent was reached, and the text depends on how many were configured.
    if (lastError)
      e->m_error.SetQtError(lastError);
    else
      e->m_error.SetException(WStrException(SeqPtr<WCHAR>(NotFoundText(m_settings.GetRef()))));
    m_logger->Log(RefPtr<Log>(e.Get()));
    RefPtr<QtSshChannelOpenFailure> f(new QtSshChannelOpenFailure);
    f->m_reason = static_cast<SshChannelOpen>(2);
    f->m_descUnsanitized = RefPtrConst<QtStr>(new QtStr(u"Unable to connect to authentication agent"));
    f->m_langTagUnsanitized = RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>()));
    PutQuantum(m_outOpenFailure, f);
    return;
  }
  PutQuantum(m_outOpenCfm, RefPtr<QtSshChannelOpenCfm>(
                               new QtSshChannelOpenCfm(RefPtrConst<QtBytes>(new QtBytes), RefPtrConst<QuantumS>())));
  // From here on the destructor logs the closed event, also when the close has already come in and
  // the next check returns early.
  m_opened = true;
  m_logger->Log(RefPtr<Log>(Event<AuthAgentOpenedLog>().Get()));
  if (ctl.HasInput(&m_inClose)) return;

  // The agent client's ports move to a tunnel reader and writer: the agent
  // protocol passes unchanged both ways, EOF and close as in any tunnel.
  Reader* reader = nullptr;
  Writer* writer = nullptr;
  CreateReaderWriter(writer, reader);
  InPort* toReaderData[] = {&reader->m_inBytes};
  InPort* toReaderEof[] = {&reader->m_inEof};
  // Both halves of the tunnel have to learn of an agent client error, so this port is replaced by
  // two.
  InPort* toReaderError[] = {&reader->m_inError, &writer->m_inError};
  ctl.ReplaceInPort(&agentData, toReaderData, 1);
  ctl.ReplaceInPort(&agentEof, toReaderEof, 1);
  ctl.ReplaceInPort(&agentError, toReaderError, 2);
  // The writer is linked by way of toAgentData and toAgentEof, so this has to come before the two
  // are removed. All these ports are locals of RunChannel and must not stay in use after it
  // returns.
  ctl.LinkOutPort(&writer->m_outBytes, &toAgentData);
  ctl.LinkOutPort(&writer->m_outEof, &toAgentEof);
  ctl.RemoveOutPort(&toAgentData);
  ctl.RemoveOutPort(&toAgentEof);
  BypassTunnel(writer, reader);
  RejectChannelRequests();
}
