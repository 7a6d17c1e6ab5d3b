// Forwardings the server configures once invited: the settings requests
// with their invitations, the server's "srvside-c2s" and
// "cancel-srvside-c2s" requests (names under the vendor domain) and the
// listeners they make.
#include "base/WException.h"
#include "framework/CodecPrimitives.h"
#include "framework/EncodeContext.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "platform/WinError.h"
#include "platform/Winsock.h"
#include "sftp/SftpVendorDomain.h"
#include "ssh/client/managers/tnl/StrellTnlClientManager.h"
#include "ssh/client/managers/tnl/TnlSrvSideRequest.h"

using namespace SshClient::Tunnel;

namespace {

// Lets the server open and close listening sockets on the client, under settings handed in
// locally. A factory picks out the two request names and makes a handler that wraps the request
// with a port for the answer and passes it to the manager. The manager decodes it, changes the
// rule table m_srvRules, logs the outcome and replies. Both halves share m_c2sSettings: it is
// first stored after the server accepts the invitation, and while it is null no rule is added or
// canceled.
bool SameName(const QtStr* name, const ncwstring& expected) {
  return name && CompareSeq(name->AsSeq(), expected.AsSeq(), SeqCmpBinary) == 0;
}

// An event about a server-configured rule: the address the server asked
// for and the rule's description.
template <class E>
RefPtr<E> SrvSideEvent(bool jump, const NetAddress& address, const basic_ncstring<WCHAR>& description) {
  RefPtr<E> e(new E);
  e->m_jump = jump;
  e->m_listeningAddress = address;
  e->m_ruleDescription = description;
  return e;
}

}  // namespace

// --- request handler factory --------------------------------------------------------------------------

bool StrellTnlClientManager::SrvSideC2SRequestHandlerFactory::HandlesRequest(const QtSshRequest& request) const {
  return SameName(request.m_name.Get(), SftpVendorExtensionName(u"srvside-c2s")) ||
         SameName(request.m_name.Get(), SftpVendorExtensionName(u"cancel-srvside-c2s"));
}

OwnPtr<StrellComponent> StrellTnlClientManager::SrvSideC2SRequestHandlerFactory::CreateHandler() {
  // The handler gets its own reference to the factory, because SetUpChildren links to the
  // factory's m_out.
  return OwnPtr<StrellComponent>(new RequestHandler(RefPtr<SrvSideC2SRequestHandlerFactory>(this)));
}

StrellTnlClientManager::SrvSideC2SRequestHandlerFactory::RequestHandler::RequestHandler(
    const RefPtr<SrvSideC2SRequestHandlerFactory>& factory)
    : m_handleRequestOut(this), m_factory(factory) {}

void StrellTnlClientManager::SrvSideC2SRequestHandlerFactory::RequestHandler::SetUpChildren() {
  // Run ends by putting the wrapped request on this port, so the link has to exist by then.
  GetController()->LinkOutPort(&m_handleRequestOut, m_factory->m_out.Get());
}

void StrellTnlClientManager::SrvSideC2SRequestHandlerFactory::RequestHandler::Run() {
  StrellCtlST& ctl = *GetController();
  InPort* in = &m_inRequest;
  // A handler serves one request: it waits here once, passes the request on and returns.
  RefPtr<QtSshRequest> request = ctl.WaitQuantum(&in, 1).DynCast<QtSshRequest>();
  RefPtr<QtSshClientHandleRequest> h(new QtSshClientHandleRequest);
  h->m_request = RefPtrConst<QtSshRequest>(request.Get());
  // The manager answers straight to where the connection expects the
  // answer, also after this handler has gone.
  h->m_outResponse = RefPtr<QtOutPort<QtSshResponse>>(new QtOutPort<QtSshResponse>);
  ctl.LinkOutPort(h->m_outResponse.Get(), &m_outResponse);
  PutQuantum(m_handleRequestOut, h);
}

// --- interface ------------------------------------------------------------------------------------------

RefPtr<Result> StrellTnlClientManager::Manager::SetC2SSettings(const RefPtr<C2SSettings>& settings) {
  // The settings travel as a plain RefCountable, so the code that serves kSetC2SSettings must cast
  // them back to C2SSettings.
  return PostRequest(kSetC2SSettings, RefPtr<RefCountable>(settings.Get()));
}

RefPtr<Result> StrellTnlClientManager::Manager::SetS2CSettings(const RefPtr<S2CSettings>& settings) {
  return PostRequest(kSetS2CSettings, RefPtr<RefCountable>(settings.Get()));
}

// --- manager ----------------------------------------------------------------------------------------------

bool StrellTnlClientManager::SendInvite(SeqPtr<WCHAR> name) {
  // The body of an invitation is a single byte, 1. The call asks for a reply, and a missing reply
  // counts as a refusal just like a negative one.
  RefPtr<QtBytes> data(new QtBytes);
  data->GetWritable().push_back(1);
  RefPtr<QtSshResponse> reply = SendGlobalRequest(SftpVendorExtensionName(name).AsSeq(), data, true);
  return reply && reply->m_success;
}

void StrellTnlClientManager::SetC2SSettings(const RefPtr<C2SSettings>& settings, Result& result) {
  // Null settings mean that no invitation has been accepted yet, so the first call has to invite
  // and later calls skip it. On a refusal nothing is stored, and the next call invites again.
  if (!m_c2sSettings && !SendInvite(u"srvside-c2s-invite")) {
    result.m_state = Refused;
    return;
  }
  RefPtr<C2SSettings> previous = m_c2sSettings;
  m_c2sSettings = settings;
  // Listeners depend on these two fields alone, so a change elsewhere in the settings leaves them
  // running. Without previous settings there is nothing to redo, since HandleSrvSideRequest adds
  // no rule before settings exist.
  if (previous && (previous->socketProvider != settings->socketProvider ||
                   previous->listenExclusivity != settings->listenExclusivity)) {
    // The listeners are made again with the new settings, in table order.
    for (uint64_t i = 0; i < m_srvRules->Slots(); ++i) {
      RefPtr<SrvSideC2SFwd> rule(m_srvRules->At(i));
      if (!rule) continue;
      // Copied out because the rule is given up below, while its address and description are still
      // needed for the log entry and the new rule.
      const NetAddress address = rule->m_listenAddress;
      const basic_ncstring<WCHAR> description = rule->m_description;
      m_srvRules->Remove(i);
      // Drops the reference held here before AddSrvSideC2S listens on the same address; otherwise
      // the old listener would still be alive and could block the new one.
      rule.Reset();
      m_core.Log().Log(
          RefPtr<Log>(SrvSideEvent<SrvSideC2SCanceledLog>(m_jumpProxy, address, description).Get()));
      // The returned error text is not needed here, as no request awaits an answer. A rule that
      // cannot listen again is logged as failed and stays out of the table.
      AddSrvSideC2S(address, description);
    }
  }
  result.m_state = Done;
}

void StrellTnlClientManager::SetS2CSettings(const RefPtr<S2CSettings>& settings, Result& result) {
  if (!m_s2cFactory->m_srvSideSettings && !SendInvite(u"srvside-s2c-invite")) {
    result.m_state = Refused;
    return;
  }
  // The settings live in the factory of the S2C channels rather than in the manager, and their
  // presence there also records that the invitation was accepted.
  m_s2cFactory->m_srvSideSettings = settings;
  result.m_state = Done;
}

ncwstring StrellTnlClientManager::AddSrvSideC2S(const NetAddress& address, const basic_ncstring<WCHAR>& description) {
  // Made on first use and then shared by the listeners of all server-configured rules.
  if (!m_srvAcceptEvent) m_srvAcceptEvent = CreateManualResetEventOrThrow();
  RefPtr<SrvSideC2SFwd> rule(new SrvSideC2SFwd);
  rule->m_listenAddress = address;
  rule->m_description = description;
  // Filled in by either catch block and logged once after them. Null after the try means that the
  // rule is listening and in the table.
  RefPtr<SrvSideC2SAddFailedLog> failed;
  ncwstring text;
  try {
    rule->m_listener.SetAcceptEvent(m_srvAcceptEvent);
    rule->m_listener.StartListening(address, static_cast<uint32_t>(m_c2sSettings->socketProvider),
                                    static_cast<uint32_t>(m_c2sSettings->listenExclusivity));
    // Inserted last, so a rule whose listener failed to start never enters the table. An exception
    // from the insertion itself is reported the same way.
    m_srvRules->Insert(rule.Get());
  } catch (const SystemError& e) {
    failed = SrvSideEvent<SrvSideC2SAddFailedLog>(m_jumpProxy, address, description);
    // An address that is taken or forbidden gives 4 and any other system error gives 2:
    // WSAEADDRINUSE becomes 4, WSAEADDRNOTAVAIL becomes 2.
    failed->m_errorCode = (e.GetCode() == WSAEACCES || e.GetCode() == WSAEADDRINUSE) ? 4 : 2;
    failed->m_error.SetSystemError(e);
    text = ncwstring(e.GetDescription());
  } catch (const WException& e) {
    failed = SrvSideEvent<SrvSideC2SAddFailedLog>(m_jumpProxy, address, description);
    failed->m_errorCode = 2;
    failed->m_error.SetException(e);
    text = ncwstring(e.GetDescription());
  }
  if (failed) {
    m_core.Log().Log(RefPtr<Log>(failed.Get()));
    // A failure without words still fails.
    if (text.empty()) text = ncwstring(u"Error.");
    // The caller takes an empty text for success, so this path must return some words.
    return text;
  }
  m_core.Log().Log(RefPtr<Log>(SrvSideEvent<SrvSideC2SAddedLog>(m_jumpProxy, address, description).Get()));
  return ncwstring();
}

void StrellTnlClientManager::HandleSrvSideRequest(const QtSshClientHandleRequest& handle) {
  const QtSshRequest& request = handle.m_request.GetRef();
  const bool cancel = SameName(request.m_name.Get(), SftpVendorExtensionName(u"cancel-srvside-c2s"));
  TnlSrvSide::Request decoded;
  // A request without data is decoded as an empty sequence. Bad input leaves through Exit, before
  // any rule is touched and without a reply.
  switch (TnlSrvSide::DecodeRequest(request.m_data ? request.m_data->GetData() : SeqPtr<unsigned char>(), cancel,
                                    decoded)) {
    case TnlSrvSide::kBadAddressOrPort:
      throw Exit(ErrCls::LocalSshDisconn, 2,
                 cancel ? u"StrellTnlClientManager: Error decoding address and port in TrSrvSideC2SCancel request"
                        : u"StrellTnlClientManager: Error decoding address and port in TrSrvSideC2S request");
    case TnlSrvSide::kBadDescription:
      throw Exit(ErrCls::LocalSshDisconn, 2,
                 u"StrellTnlClientManager: Error decoding port forwarding rule description in TrSrvSideC2S request");
    case TnlSrvSide::kDecoded:
      break;
  }
  const ncwstring& host = decoded.host;
  const uint32_t port = decoded.port;
  // A copy, because a cancellation replaces it with the description of the stored rule.
  ncwstring description = decoded.description;
  NetAddress address;
  address.FromText(host.AsSeq(), 0);
  address.m_port = port;

  ncwstring error;
  if (!m_c2sSettings) {
    // From here on error doubles as the outcome: empty means success, and its text becomes the
    // body of a failed reply.
    error = ncwstring(u"Invitation not sent.");
    if (!cancel) {
      RefPtr<SrvSideC2SAddFailedLog> e = SrvSideEvent<SrvSideC2SAddFailedLog>(m_jumpProxy, address, description);
      e->m_errorCode = 100;
      m_core.Log().Log(RefPtr<Log>(e.Get()));
    }
  } else if (cancel) {
    bool removed = false;
    // The loop does not stop at the first match, so all rules on this address go. They share one
    // log entry, with the description of the last one removed.
    for (uint64_t i = 0; i < m_srvRules->Slots(); ++i) {
      SrvSideC2SFwd* r = m_srvRules->At(i);
      if (!r || !r->m_listenAddress.Equals(address, 0)) continue;
      description = r->m_description;
      m_srvRules->Remove(i);
      removed = true;
    }
    if (removed) {
      m_core.Log().Log(
          RefPtr<Log>(SrvSideEvent<SrvSideC2SCanceledLog>(m_jumpProxy, address, description).Get()));
    } else {
      error = ncwstring(u"Rule not found.");
    }
  } else {
    error = AddSrvSideC2S(address, description);
  }

  // By now the rule has been changed and logged, so a request that wants no reply still has its
  // full effect.
  if (!request.m_wantReply || !handle.m_outResponse) return;
  // Stays empty on success; on failure it carries the error text as UTF-8.
  RefPtr<QtBytes> data(new QtBytes);
  if (!error.empty()) {
    BvectEncodeContext ec(&data->GetWritable());
    if (!EncodeWStrAsUtf8(ec, error.AsSeq()).ok) {
      ncwstring text(cancel ? u"StrellTnlClientManager: Error encoding error info for TrSrvSideC2SCancel reply\n"
                            : u"StrellTnlClientManager: Error encoding error info for TrSrvSideC2S reply\n");
      text += ec.Join(u"- ", u"\n");
      throw Exit(ErrCls::Strell, 0, text.AsSeq());
    }
  }
  // A port just for this answer, linked to the one the handler prepared in Run.
  AutoOutPort<QtSshResponse> out(this);
  GetController()->LinkOutPort(&out, handle.m_outResponse.Get());
  PutQuantum(out, RefPtr<QtSshResponse>(new QtSshResponse(error.empty(), RefPtrConst<QtBytes>(data.Get()))));
}
