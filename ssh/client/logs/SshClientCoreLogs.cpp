/*
 * Builds the texts of the client's connection, proxy, key exchange, session ID and channel events.
 * A typical Describe starts with a fixed sentence, adds the values stored in the event, and closes
 * with an optional error and a period. Reason codes are turned into words by table position or by
 * a switch, with a fallback for unknown values. KexStartedLog also depends on something outside
 * its event: it asks the cryptography module for its provider text at the time it is described.
 */
#include "ssh/client/logs/SshClientCoreLogs.h"

#include "crypto/Xe.h"
#include "ssh/messages/QtSshKexGssError.h"
#include "ssh/messages/SshEnums.h"

namespace SshClient {

using namespace LogText;

namespace {

// P and one fixed sentence.
Text Fixed(const Log& e, SeqPtr<WCHAR> sentence) { return Log::JumpPrefixed(e, sentence); }

// The text of a reason from a table of sentences, or the bracketed text
// for values outside it.
SeqPtr<WCHAR> Pick(int32_t v, std::initializer_list<SeqPtr<WCHAR>> texts, SeqPtr<WCHAR> other) {
  // A text's place in the list is its code. With the four proxy names of ConnectStartedLog, 3
  // gives "SSH jump", while 4 and -1 give the fallback, so texts may be added at the end but not
  // reordered.
  if (v < 0 || static_cast<size_t>(v) >= texts.size()) return other;
  return texts.begin()[v];
}

// The provider text of the loaded cryptography module; empty when there is
// none.
SeqPtr<WCHAR> ProviderText(RefPtr<Xe>& holder) {
  try {
    // The caller supplies the holder so that the module stays referenced while the returned text
    // is being read. An exception from loading the module is swallowed, since a missing provider
    // name should not stop the event from being described.
    holder = Xe::Instance();
  } catch (...) {
    return SeqPtr<WCHAR>();
  }
  return holder ? holder->ProviderText() : SeqPtr<WCHAR>();
}

}  // namespace

JumpProfileLoadWarningLog::~JumpProfileLoadWarningLog() = default;
KexGssErrorReceivedLog::~KexGssErrorReceivedLog() = default;

Text ConnectionStartedLog::Describe() const { return Fixed(*this, u"Started a new SSH connection."); }

Text ConnectionStoppedLog::Describe() const {
  // The flag alone decides: an error stored without it is not shown.
  if (!m_withError) return Fixed(*this, u"The SSH connection has been terminated.");
  Text out = Fixed(*this, u"The SSH connection has terminated with error.");
  AppendError(out, u" Reason: ", m_error, true);
  Period(out);
  return out;
}

Text UnsupportedAlgsIgnoredLog::Describe() const {
  Text out(u"The following unsupported ");
  out.append(AlgKindText(m_algKind));
  out.append(u" algorithm");
  // Plural when a comma stands anywhere before the last character.
  const SeqPtr<WCHAR> names = m_algs.AsSeq();
  // Written as i + 1 < size() so that an empty list ends the loop at once; size() - 1 would wrap
  // round to a huge unsigned value.
  for (uint64_t i = 0; i + 1 < names.size(); ++i) {
    if (names[i] == u',') {
      out.append(u"s");
      break;
    }
  }
  out.append(u" will be ignored: ");
  out.append(names);
  out.append(u".");
  return out;
}

Text PortDeductionAbortedLog::Describe() const {
  Text out = Fixed(*this, u"Could not deduce port number to connect to. Reason: ");
  out.append(Pick(m_reason,
                  {u"A host key file or host key fingerprints are in use", u"Stored host keys are ambiguous",
                   u"Error listing host keys in global settings", u"Error listing host keys from the profile"},
                  u"[Unrecognized abort reason]"));
  Period(out);
  return out;
}

Text ProxySettingsFailedLog::Describe() const {
  Text out = Begin(*this);
  // No profile means that the settings at fault were the global ones.
  if (m_profile) {
    out.append(u"Processing proxy settings in profile '");
    AppendProfile(out, m_profile, false);
    out.append(u"' has failed.");
  } else {
    out.append(u"Processing global proxy settings has failed.");
  }
  AppendError(out, u" Reason: ", m_error, true);
  Period(out);
  return out;
}

Text JumpProfileLoadFailedLog::Describe() const {
  Text out = Fixed(*this, u"Could not load SSH jump proxy profile '");
  AppendProfile(out, m_profile, true);
  out.append(u"'");
  // The error follows a colon instead of the word "Reason", and the period comes after it, so none
  // is placed behind the closing quote.
  AppendError(out, u": ", m_error, true);
  Period(out);
  return out;
}

Text JumpProfileLoadWarningLog::Describe() const {
  Text out = Fixed(*this, u"Warning while loading SSH jump proxy profile: ");
  // The message is asked for its text now, not when the event was made; without one, just the
  // introduction remains.
  if (m_warning) out += m_warning->Describe();
  Period(out);
  return out;
}

Text JumpProfileLoadedLog::Describe() const {
  Text out = Fixed(*this, u"Loaded SSH jump proxy profile '");
  AppendProfile(out, m_profile, true);
  out.append(u"'.");
  return out;
}

Text ConnectStartedLog::Describe() const {
  Text out = Fixed(*this, u"Connecting to SSH server ");
  out += m_serverAddress.ToTextWithPort();
  // The proxy's address and type are read only with this flag set. The address comes first, then
  // the type: type 1 gives " via ", the address, and " SOCKSv5 proxy".
  if (m_viaProxy) {
    out.append(u" via ");
    out += m_proxyAddress.ToTextWithPort();
    out.append(u" ");
    out.append(Pick(m_proxyType, {u"SOCKSv4", u"SOCKSv5", u"HTTP CONNECT", u"SSH jump"}, u"an unrecognized"));
    out.append(u" proxy");
  }
  out.append(u".");
  return out;
}

Text ConnectFailedLog::Describe() const {
  Text out = Fixed(*this, u"Connection failed.");
  if (!m_error.IsEmpty()) {
    const Text e = m_error.Describe();
    // An error can be set and still describe itself as nothing; this second test keeps a stray
    // space from following the sentence.
    if (!e.empty()) {
      out.append(u" ");
      out.append(e);
      Period(out);
    }
  }
  return out;
}

Text ConnectedLog::Describe() const { return Fixed(*this, u"Connection established."); }

Text ConnectAbortedLog::Describe() const {
  // Code 0 is the one known reason here; other values share the bracketed text.
  if (m_reason == 0) return Fixed(*this, u"Connection aborted on user's request.");
  Text out = Fixed(*this, u"Connection aborted. Reason: [Unrecognized abort reason]");
  Period(out);
  return out;
}

Text VersionReceivedLog::Describe() const {
  Text out = Fixed(*this, u"Server version: ");
  // The version is the server's own string. No period is added after it, as that could be taken
  // for part of the version.
  AppendL(out, m_serverVersion.AsSeq());
  return out;
}

Text UnimplementedReceivedLog::Describe() const {
  Text out = Fixed(*this, u"Received SSH unimplemented packet number ");
  AppendNumber(out, m_seqNo);
  out.append(u".");
  return out;
}

Text DebugReceivedLog::Describe() const {
  // Tested after U has processed it, so a message of which nothing remains is reported as having
  // no message instead of leaving an empty line.
  const Text message = U(m_message.AsSeq());
  if (message.empty()) return Fixed(*this, u"Received SSH debug packet with no message.");
  Text out = Fixed(*this, u"Received SSH debug packet:\n");
  out.append(message);
  return out;
}

Text XeAddInfoLog::Describe() const {
  Text out = Fixed(*this, u"Message from cryptographic provider");
  // Steps 1 and 2 have fixed wording; the other values leave their description to
  // DescribeXeAddInfoStep.
  if (m_step == 1) {
    out.append(u" during DH key agreement");
  } else if (m_step == 2) {
    out.append(u" during ECDH key agreement");
  } else {
    out.append(u" at step ");
    out += DescribeXeAddInfoStep(m_step);
  }
  out.append(m_success ? u" (successful): " : u" (unsuccessful): ");
  out.append(m_message);
  return out;
}

Text KexGssAlgsIgnoredLog::Describe() const {
  Text out = Fixed(*this, u"GSS key exchange algorithms ignored. Reason: ");
  out.append(Pick(m_reason,
                  {u"Service Principal Name (SPN) is not set and it cannot be deduced from the host name",
                   u"Kerberos initialization failed"},
                  u"[Unrecognized ignore reason]"));
  // Closes the reason; the second Period below closes the error's text, which follows as a
  // separate sentence after one space.
  Period(out);
  AppendError(out, u" ", m_error, false);
  Period(out);
  if (const ::SystemError* sys = m_error.GetSystemError()) {
    // The two security-package codes, sign-extended as the error keeps them.
    constexpr uint64_t kNoCredentials = 0xFFFFFFFF8009030Eull;
    // The upper half matters: a plain 0x80090303 would widen to 0x0000000080090303 and never equal
    // the stored code. AuthAttemptFailedLog goes the other way and cuts the code to 32 bits before
    // comparing.
    constexpr uint64_t kTargetUnknown = 0xFFFFFFFF80090303ull;
    if (sys->GetCode() == kNoCredentials)
      out.append(
          u" This commonly occurs when the current Windows logon session uses a local Windows account instead of "
          u"a domain account.");
    // This code concerns the target's name, so the name that was used is shown to let the user
    // check it.
    if (sys->GetCode() == kTargetUnknown) {
      out.append(u" Service Principal Name (SPN) used: ");
      out.append(m_servicePrincipalName);
      out.append(u".");
    }
  }
  return out;
}

Text KexStartedLog::Describe() const {
  // Initiator 0 marks the first exchange, which is reported without a number or a side. Later ones
  // name the client for 1 and the server for 2; another value leaves that part out.
  if (m_initiator == 0) {
    Text out = Fixed(*this, u"First key exchange started. Cryptographic provider: ");
    // Must stay in scope until the provider text has been appended, as it keeps the module that
    // supplies the text referenced.
    RefPtr<Xe> xe;
    out.append(ProviderText(xe));
    return out;
  }
  Text out = Fixed(*this, u"Key exchange #");
  AppendNumber(out, m_kexNumber);
  out.append(u" started");
  if (m_initiator == 1) out.append(u" by client");
  if (m_initiator == 2) out.append(u" by server");
  out.append(u".");
  return out;
}

Text KexDoneLog::Describe() const {
  Text out = Begin(*this);
  if (m_initiator != 0) {
    out.append(u"Key exchange #");
    AppendNumber(out, m_kexNumber);
    out.append(u" completed");
  } else {
    out.append(u"First key exchange completed");
  }
  out.append(u" using ");
  out += D(m_kexAlg.AsSeq());
  // The group name and size are optional inside the brackets: strict with no name and 2048 bits
  // gives "(strict, 2048-bit)".
  out.append(u" (");
  out.append(m_strictKex ? u"strict" : u"lax");
  if (!m_dhGroupName.empty()) {
    out.append(u", ");
    out.append(m_dhGroupName);
  }
  if (m_dhGroupBits != 0) {
    out.append(u", ");
    AppendNumber(out, m_dhGroupBits);
    out.append(u"-bit");
  }
  out.append(u"). ");
  // Ciphers such as AES-GCM protect integrity themselves and need no separate MAC, so two empty
  // MAC names select the combined wording. One name in either direction is enough for separate
  // encryption and integrity parts.
  if (!m_macIn.empty() || !m_macOut.empty()) {
    out.append(u"Connection encryption: ");
    // The results of D are temporaries that live until the end of this statement, which covers the
    // call. Keeping their AsSeq values in variables for later use would leave them pointing at
    // freed text.
    AppendInOut(out, D(m_cipherIn.AsSeq()).AsSeq(), D(m_cipherOut.AsSeq()).AsSeq());
    out.append(u", integrity: ");
    AppendInOut(out, D(m_macIn.AsSeq()).AsSeq(), D(m_macOut.AsSeq()).AsSeq());
  } else {
    out.append(u"Connection encryption and integrity: ");
    AppendInOut(out, D(m_cipherIn.AsSeq()).AsSeq(), D(m_cipherOut.AsSeq()).AsSeq());
  }
  out.append(u", compression: ");
  AppendInOut(out, D(m_comprIn.AsSeq()).AsSeq(), D(m_comprOut.AsSeq()).AsSeq());
  out.append(u".");
  return out;
}

Text KexGssErrorReceivedLog::Describe() const {
  Text out = Fixed(*this, u"GSS key exchange failed. Major status: ");
  // May be null; both status numbers are then printed as 0 and the message is left out.
  const QtSshKexGssError* e = m_error.Get();
  AppendNumber(out, e ? e->m_majorStatus : 0);
  out.append(u", minor status: ");
  AppendNumber(out, e ? e->m_minorStatus : 0);
  if (e && e->m_messageUnsanitized) {
    // The server's message passes through U first, and is added only if something is left.
    const Text message = U(e->m_messageUnsanitized->AsSeq());
    if (!message.empty()) {
      out.append(u", message: ");
      out.append(message);
    }
  }
  Period(out);
  return out;
}

Text NewCompressLog::Describe() const {
  Text out = Fixed(*this, u"Compression applied: ");
  AppendInOut(out, m_comprIn.AsSeq(), m_comprOut.AsSeq());
  out.append(u".");
  return out;
}

Text ExtensionsLog::Describe() const {
  Text out = Fixed(*this, u"Extension \"no-flow-control\" ");
  out.append(m_enabled ? u"enabled" : u"disabled");
  out.append(u".");
  // An ordinary value must be left empty by whoever fills in the event, since any text here is
  // reported as non-standard.
  if (!m_value.empty()) {
    out.append(u" Received non-standard extension value: ");
    out.append(m_value);
  }
  return out;
}

Text DisconnectedLog::Describe() const {
  // Codes 0 to 2 are complete sentences; other values fall to the bracketed text.
  switch (m_reason) {
    case 0:
      return Fixed(*this, u"Connection disconnected by client.");
    case 1:
      return Fixed(*this, u"Connection disconnected on user's request.");
    case 2:
      return Fixed(*this, u"Connection disconnected: aborting.");
    default: {
      Text out = Fixed(*this, u"Connection disconnected. Reason: [Unrecognized disconnect reason]");
      Period(out);
      return out;
    }
  }
}

Text SessionIdMakeFailedLog::Describe() const {
  Text out = Fixed(*this, u"Failed to generate a client session ID.");
  AppendError(out, u" Reason: ", m_error, true);
  Period(out);
  return out;
}

Text SessionIdRequestSentLog::Describe() const {
  Text out = Fixed(*this, u"Sent client session ID: ");
  AppendL(out, m_sessionId.AsSeq());
  out.append(u".");
  return out;
}

Text SessionIdReponseReceivedLog::Describe() const {
  // Tested before the reply code, which has meaning only for an accepted request: a rejection
  // whose code is 0 would otherwise read as an acceptance.
  if (!m_accepted)
    return Fixed(*this,
                 u"The server rejected our client-session-id request. The server might not support this request "
                 u"type.");
  // Code 2 reports disconnections already made, 3 ones that have only begun. An unknown code is
  // printed as a number, so that the server's answer is not lost.
  switch (m_replyCode) {
    case 0:
      return Fixed(*this,
                   u"The server accepted our client-session-id request without disclosing further information.");
    case 1:
      return Fixed(*this, u"The server accepted our client-session-id request without taking further actions.");
    case 2:
      return Fixed(*this,
                   u"The server disconnected one or more other connections logged into the same account with a "
                   u"matching client session ID.");
    case 3:
      return Fixed(*this,
                   u"The server has begun disconnecting one or more other connections logged into the same account "
                   u"with a matching client session ID.");
    default: {
      Text out = Fixed(*this, u"The server responded to our client-session-id request with reply code ");
      AppendNumber(out, m_replyCode);
      out.append(u".");
      return out;
    }
  }
}

Text ChannelOpenedLog::Describe() const {
  Text out = Fixed(*this, u"Opened ");
  // The type is inserted as stored: "session" with channel 0 gives "Opened session channel 0."
  out.append(m_channelType);
  out.append(u" channel ");
  AppendNumber(out, m_channel);
  out.append(u".");
  return out;
}

Text ChannelClosedLog::Describe() const {
  Text out = Fixed(*this, u"Closed channel ");
  AppendNumber(out, m_channel);
  out.append(u".");
  return out;
}

Text DebugFileOpenFailedLog::Describe() const {
  Text out = Fixed(*this, u"Failed to open strell debug file.");
  AppendError(out, u" Reason: ", m_error, true);
  Period(out);
  return out;
}

}  // namespace SshClient
