/*
 * Writes the log sentences for tunnel events: client-to-server and server-to-client forwarding,
 * X11, authentication agent, server-configured rules and proxy requests. A sentence starts with
 * the jump proxy prefix where it applies, then comes the action, the forwarding's description and
 * its outcome. Byte counts or error text follow, and a server's rule description comes last
 * because it closes its own sentence. The m_kind of a forwarding steers both the wording and
 * whether that description is added. The methods only read their event, so its fields must be set
 * beforehand.
 */
#include "ssh/client/logs/SshClientTunnelLogs.h"

#include "framework/TextSanitizer.h"
#include "ssh/client/logs/SshClientLog.h"

namespace SshClient {
namespace Tunnel {

using Text = basic_ncstring<WCHAR>;
using LogText::AppendNumber;
using LogText::Period;

namespace {

// The position in the list is the code, so the order of the texts must stay as it is. With three
// texts, code 2 gives the last one, and 3 or any negative code gives the fallback.
SeqPtr<WCHAR> Reason(int32_t v, std::initializer_list<SeqPtr<WCHAR>> texts, SeqPtr<WCHAR> other) {
  if (v < 0 || static_cast<size_t>(v) >= texts.size()) return other;
  return texts.begin()[v];
}

// Without the jump flag the result is empty rather than a placeholder, so callers can append the
// head straight away.
Text Begin(const Log& e) { return e.m_jump ? Text(u"Jump proxy: ") : Text(); }

// PT(t).
SeqPtr<WCHAR> ProxyType(int32_t t) {
  // Covers 0 to 3 only. Kinds 9 and 10 stand for plain port forwarding and are handled before this
  // call in C2S and S2K; here they would come out as unrecognized.
  return Reason(t, {u"None", u"SOCKSv4", u"SOCKSv5", u"HTTP CONNECT"}, u"[unrecognized type]");
}

// prefix and E, when the error's kind is not 0.
void AppendE(Text& out, SeqPtr<WCHAR> prefix, const ErrorInfo& error) {
  // The prefix is dropped together with an empty error, so callers can pass ": " without testing
  // first.
  if (error.IsEmpty()) return;
  out.append(prefix);
  out.append(error.Describe());
}

// SRD(d): " Server rule description: " and the description, made safe, in
// double quotes, closed by "." unless it ends with one.
void AppendRule(Text& out, const Text& description) {
  if (description.empty()) return;
  Text s;
  SanitizeUntrustedText(s, description.AsSeq(), 1000, kSanitizeSingleLine);
  // Sanitizing may leave nothing of a description that was not empty. Stopping here avoids empty
  // quotes and keeps the back() call below valid.
  if (s.empty()) return;
  out.append(u" Server rule description: \"");
  out.append(s);
  // A description "Web access." keeps its own period inside the quotes, while "Web access" gets
  // one after the closing quote.
  out.append(s.back() == u'.' ? u"\"" : u"\".");
}

// Starts with a space and ends with a period, so it fits between a finished sentence and a rule
// description.
void AppendBytes(Text& out, uint64_t sent, uint64_t received) {
  out.append(u" Bytes sent: ");
  AppendNumber(out, sent);
  out.append(u", received: ");
  AppendNumber(out, received);
  out.append(u".");
}

// C2S.
Text C2S(const C2SLog& e) {
  Text out;
  // A label replaces the words for the kind, but the addresses below are still added. Without one,
  // kind 2 reads "client-to-server SOCKSv5 proxy forwarding".
  if (!e.m_label.empty()) {
    out = e.m_label;
  } else if (e.m_kind == 9) {
    out = u"client-to-server port forwarding";
  } else if (e.m_kind == 10) {
    out = u"server-configured client-to-server port forwarding";
  } else {
    out = u"client-to-server ";
    out.append(ProxyType(e.m_kind));
    out.append(u" proxy forwarding");
  }
  // Kind 0 means that an address is not set, and its clause is left out with its preposition. An
  // event that knows only its listening address thus reads "... on" that address.
  if (e.m_source.m_address.m_kind != 0) {
    out.append(u" from ");
    out.append(e.m_source.ToText());
  }
  if (e.m_listeningAddress.m_kind != 0) {
    out.append(u" on ");
    out.append(e.m_listeningAddress.ToTextWithPort());
  }
  if (e.m_destination.m_address.m_kind != 0) {
    out.append(u" to ");
    out.append(e.m_destination.ToText());
  }
  return out;
}

// S2K and S2C.
Text S2K(const S2CLog& e) {
  // Stops before the word "forwarding", which both S2C and the ignored-request text add
  // themselves.
  if (e.m_kind == 9) return Text(u"server-to-client port");
  if (e.m_kind == 10) return Text(u"server-configured server-to-client port");
  Text out(u"server-to-client ");
  out.append(ProxyType(e.m_kind));
  out.append(u" proxy");
  return out;
}

// Source and destination are written without a test, unlike in C2S, so an event using this text
// needs both; only the listening address is optional.
Text S2C(const S2CLog& e) {
  Text out = S2K(e);
  out.append(u" forwarding from ");
  out.append(e.m_source.ToText());
  if (e.m_listeningAddress.m_kind != 0) {
    out.append(u" on ");
    out.append(e.m_listeningAddress.ToTextWithPort());
  }
  out.append(u" to ");
  out.append(e.m_destination.ToText());
  return out;
}

Text X11(const X11Log& e) {
  Text out(u"X11 forwarding from ");
  out.append(e.m_originator.ToTextWithPort());
  out.append(u" to ");
  out.append(e.m_display.ToTextWithPort());
  return out;
}

// The general name stands in while no agent is set. Type 1 is the PuTTY agent, and any other type
// is named as OpenSSH.
SeqPtr<WCHAR> AgentName(const AuthAgent& e) {
  if (!e.m_agent) return u"authentication agent";
  return e.m_agent->m_agentType == 1 ? SeqPtr<WCHAR>(u"PuTTY agent") : SeqPtr<WCHAR>(u"OpenSSH agent");
}

// P, head, the forwarding's text, tail; SRD for server-configured rules.
Text Sentence(const Log& e, SeqPtr<WCHAR> head, const Text& what, SeqPtr<WCHAR> tail) {
  // Joins the parts only. The rule description is left to the callers, because byte counts or an
  // error may have to come before it.
  Text out = Begin(e);
  out.append(head);
  out.append(what);
  out.append(tail);
  return out;
}

Text C2SSentence(const C2SLog& e, SeqPtr<WCHAR> head) {
  Text out = Sentence(e, head, C2S(e), u".");
  // Only kind 10, the server-configured rule, gets a description. It follows the finished
  // sentence, as AppendRule brings its own leading space and end.
  if (e.m_kind == 10) AppendRule(out, e.m_ruleDescription);
  return out;
}

Text S2CSentence(const S2CLog& e, SeqPtr<WCHAR> head) {
  Text out = Sentence(e, head, S2C(e), u".");
  if (e.m_kind == 10) AppendRule(out, e.m_ruleDescription);
  return out;
}

// The proxy's "from EP(client) on A(listening)".
void AppendProxyOrigin(Text& out, const ProxyBasicLog& e) {
  // Begins with a space because the proxy type is written just before it, giving "SOCKSv5 proxy
  // request from ...".
  out.append(u" proxy request from ");
  out.append(e.m_client.ToText());
  out.append(u" on ");
  out.append(e.m_listeningAddress.ToTextWithPort());
}

// "<verb> PT proxy request from ... to accept connection from EP(requested)".
Text BindHead(const ProxyFullLog& e, SeqPtr<WCHAR> verb) {
  // The sentence is left open after the requested endpoint: the started and aborted texts go on
  // with the bound address, the failed one with its reason.
  Text out = Begin(e);
  out.append(verb);
  out.append(ProxyType(e.m_proxyType));
  AppendProxyOrigin(out, e);
  out.append(u" to accept connection from ");
  out.append(e.m_requested.ToText());
  return out;
}

// Names the address that was bound and then the server address through which it was reached.
void AppendBound(Text& out, const ProxyBindLog& e) {
  out.append(u" on ");
  out.append(e.m_boundAddress.ToTextWithPort());
  out.append(u" via ");
  out.append(e.m_bindServerAddress.ToTextWithPort());
}

}  // namespace

Text C2SOpenSentLog::Describe() const { return C2SSentence(*this, u"Sent channel open request for "); }
Text C2SOpenFailedLog::Describe() const {
  // C2SSentence does not fit here, as the error has to go between the sentence and the rule
  // description. The period is settled before the rule is added.
  Text out = Sentence(*this, u"Failed to open channel for ", C2S(*this), u".");
  AppendE(out, u" ", m_error);
  Period(out);
  if (m_kind == 10) AppendRule(out, m_ruleDescription);
  return out;
}
Text C2SOpenedLog::Describe() const { return C2SSentence(*this, u"Opened channel for "); }
Text C2SClosedLog::Describe() const {
  Text out = Sentence(*this, u"Closed channel for ", C2S(*this), u".");
  // The counts go before the rule description, so the quoted text stays last as in the other
  // forwarding sentences.
  AppendBytes(out, m_bytesSent, m_bytesReceived);
  if (m_kind == 10) AppendRule(out, m_ruleDescription);
  return out;
}

Text S2COpenIgnoredLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"Ignored channel open request for ");
  // Uses the short S2K form, since source and destination are not part of this text. For kind 10
  // the listening address is left out as well, and the rule description identifies the request.
  out.append(S2K(*this));
  out.append(u" forwarding");
  if (m_kind != 10) {
    out.append(u" received on ");
    out.append(m_listeningAddress.ToTextWithPort());
  }
  out.append(u".");
  if (m_kind == 10) AppendRule(out, m_ruleDescription);
  return out;
}
Text S2COpenReceivedLog::Describe() const { return S2CSentence(*this, u"Received channel open request for "); }
Text S2COpenFailedLog::Describe() const {
  Text out = Sentence(*this, u"Failed to open channel for ", S2C(*this), u". ");
  // For kinds 9 and 10 the failure is explained as one of connecting to the destination. For the
  // proxy kinds the error's text stands alone.
  if (m_kind == 9 || m_kind == 10) out.append(u"Error connecting to destination address: ");
  // Describe is called without the IsEmpty test of AppendE, so this text relies on the event
  // carrying an error.
  out.append(m_error.Describe());
  Period(out);
  if (m_kind == 10) AppendRule(out, m_ruleDescription);
  return out;
}
Text S2COpenedLog::Describe() const { return S2CSentence(*this, u"Opened channel for "); }
Text S2CClosedLog::Describe() const {
  Text out = Sentence(*this, u"Closed channel for ", S2C(*this), u".");
  AppendBytes(out, m_bytesSent, m_bytesReceived);
  if (m_kind == 10) AppendRule(out, m_ruleDescription);
  return out;
}

Text X11OpenReceivedLog::Describe() const { return Sentence(*this, u"Received channel open request for ", X11(*this), u"."); }
Text X11OpenFailedLog::Describe() const {
  // The tail already introduces the cause, so the error follows directly and is written even when
  // its kind is 0.
  Text out = Sentence(*this, u"Failed to open channel for ", X11(*this), u". Error connecting to X11 server: ");
  out.append(m_error.Describe());
  Period(out);
  return out;
}
Text X11OpenedLog::Describe() const { return Sentence(*this, u"Opened channel for ", X11(*this), u"."); }
Text X11AuthFailedLog::Describe() const { return Sentence(*this, u"X11 authentication failed for ", X11(*this), u"."); }
Text X11ClosedLog::Describe() const {
  Text out = Sentence(*this, u"Closed channel for ", X11(*this), u".");
  AppendBytes(out, m_bytesSent, m_bytesReceived);
  return out;
}

Text SrvSideC2SAddedLog::Describe() const {
  Text out = Sentence(*this, u"Added server-configured client-to-server port forwarding rule on ",
                      m_listeningAddress.ToTextWithPort(), u".");
  // No test of a kind is needed: this event is about a server-configured rule by definition, and
  // an empty description adds nothing.
  AppendRule(out, m_ruleDescription);
  return out;
}
Text SrvSideC2SAddFailedLog::Describe() const {
  Text out = Sentence(*this, u"Failed to add server-configured client-to-server port forwarding rule on ",
                      m_listeningAddress.ToTextWithPort(), u". ");
  // Codes 4 and 100 have texts of their own, too far apart for a list looked up by position. A
  // code of 7 gives "[Unrecognized error code]", followed by ": " and the error if there is one.
  if (m_errorCode == 4)
    out.append(u"The listening address is already in use");
  else if (m_errorCode == 100)
    out.append(u"Invitation has not been sent");
  else if (m_errorCode != 2)
    out.append(u"[Unrecognized error code]");
  AppendE(out, u": ", m_error);
  Period(out);
  AppendRule(out, m_ruleDescription);
  return out;
}
Text SrvSideC2SCanceledLog::Describe() const {
  Text out = Sentence(*this, u"Removed server-configured client-to-server port forwarding rule on ",
                      m_listeningAddress.ToTextWithPort(), u".");
  AppendRule(out, m_ruleDescription);
  return out;
}

// Apart from the jump prefix the text is fixed and does not name the kind of agent.
Text AuthAgentOpenReceivedLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"Received channel open request for authentication agent forwarding.");
  return out;
}
Text AuthAgentOpenFailedLog::Describe() const {
  // The agent's name is wrapped in a Text because Sentence takes the middle part as one.
  Text out = Sentence(*this, u"Failed to open channel for ", Text(AgentName(*this)), u" forwarding: ");
  out.append(m_error.Describe());
  Period(out);
  return out;
}
Text AuthAgentOpenedLog::Describe() const {
  return Sentence(*this, u"Opened channel for ", Text(AgentName(*this)), u" forwarding.");
}
Text AuthAgentClosedLog::Describe() const {
  Text out = Sentence(*this, u"Closed channel for ", Text(AgentName(*this)), u" forwarding.");
  AppendBytes(out, m_bytesSent, m_bytesReceived);
  return out;
}

Text ProxyAcceptedLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"Accepted new proxy connection from ");
  out.append(m_client.ToText());
  out.append(u" on ");
  out.append(m_listeningAddress.ToTextWithPort());
  out.append(u".");
  return out;
}
Text ProxyDecodeFailedLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"Failed to decode proxy request from ");
  out.append(m_client.ToText());
  out.append(u" on ");
  out.append(m_listeningAddress.ToTextWithPort());
  out.append(u". ");
  // Reasons 0 and 1 mean that no request arrived, because the connection ended or failed; 2 means
  // that one arrived but could not be decoded.
  out.append(Reason(m_reason,
                    {u"Connection ended before a proxy request was received",
                     u"Connection failed before a proxy request was received",
                     u"Failed to decode a received proxy request"},
                    u"[Unrecognized error code]"));
  AppendE(out, u": ", m_error);
  Period(out);
  return out;
}
Text ProxyConnectStartedLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"Started ");
  out.append(ProxyType(m_proxyType));
  // The origin text supplies the words "proxy request from", so only the verb and the proxy type
  // are written before it.
  AppendProxyOrigin(out, *this);
  out.append(u" to connect to ");
  out.append(m_requested.ToText());
  out.append(u".");
  return out;
}
Text ProxyBindFailedLog::Describe() const {
  Text out = BindHead(*this, u"Failed to setup ");
  out.append(u". ");
  // Codes 0 to 5 select a text, so the order is fixed. Code 1 reports a missing public IPv4
  // address in the settings, and code 5 a rejection by the SSH server. No bound address is
  // written, as the setup did not succeed.
  out.append(Reason(m_errorCode,
                    {u"No SSH server public addresses present in proxy settings",
                     u"No SSH server public IPv4 address present in proxy settings",
                     u"Failed to resolve the DNS name in the received proxy request",
                     u"Resolving the DNS name received in the proxy request did not result in an IPv4 address",
                     u"No SSH server public IP address type matches the one received in the proxy request",
                     u"The SSH server rejected one or more server-to-client forwarding requests"},
                    u"[Unrecognized error code]"));
  AppendE(out, u": ", m_error);
  Period(out);
  return out;
}
Text ProxyBindStartedLog::Describe() const {
  // Differs from the aborted text's opening only in the verb, so both events of a request describe
  // it in the same words.
  Text out = BindHead(*this, u"Started ");
  AppendBound(out, *this);
  out.append(u".");
  return out;
}
Text ProxyBindAbortedLog::Describe() const {
  Text out = BindHead(*this, u"Aborted ");
  AppendBound(out, *this);
  out.append(u". ");
  out.append(Reason(m_reason,
                    {u"Connection ended before a server-side channel open request was received.",
                     u"Connection failed before a server-side channel open request was received.",
                     u"Failed to receive server-side channel open request in a reasonable time"},
                    u"[Unrecognized error code]"));
  AppendE(out, u": ", m_error);
  Period(out);
  return out;
}

}  // namespace Tunnel
}  // namespace SshClient
