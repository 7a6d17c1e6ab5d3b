/*
 * Turns the events of four SSH client channel and bridge families into sentences for the log, and
 * checks a candidate against the bridge's stored password digest. A Describe method reads the
 * fields of its own event and changes none, so they have to be filled in before the text is asked
 * for. The shared helpers at the top build the text from left to right: channel or control
 * connection, outcome or reason, then error and closing period. Numeric reason codes are positions
 * in text lists, which ties the order of those lists to the codes the events carry.
 */
#include "ssh/client/logs/SshClientManagerLogs.h"

#include "base/TextConv.h"
#include "framework/TextSanitizer.h"
#include "platform/FoldString.h"
#include "ssh/client/logs/SshClientLog.h"

namespace SshClient {

using LogText::AppendNumber;
using LogText::Period;
using Text = basic_ncstring<WCHAR>;

namespace {

// Looks up a code by its position in the list: with four texts, 0 to 3 are found, while 4 and -1
// give the fallback. Inserting or reordering texts changes the meaning of existing codes. The
// result is returned by value because the list written in a call ends with that call's expression.
SeqPtr<WCHAR> Reason(int32_t v, std::initializer_list<SeqPtr<WCHAR>> texts, SeqPtr<WCHAR> other) {
  if (v < 0 || static_cast<size_t>(v) >= texts.size()) return other;
  return texts.begin()[v];
}

// The error's text as it stands, after the prefix, when there is one.
void AppendE(Text& out, SeqPtr<WCHAR> prefix, const ErrorInfo& error) { LogText::AppendError(out, prefix, error, false); }

// Opening failures of the channel families: head, [": " E], period.
Text OpenFailed(SeqPtr<WCHAR> head, const ErrorInfo& error) {
  // An opening failure names no channel number, so the head is a complete phrase and only the
  // error can follow it.
  Text out(head);
  AppendE(out, u": ", error);
  Period(out);
  return out;
}

// A channel's close text: the name, then " closed by ..." for the reasons
// that have such a text, else " closed. " and the reason; [": " E], period.
Text Closed(Text name, int32_t reason, std::initializer_list<std::pair<int32_t, SeqPtr<WCHAR>>> byWhom,
            SeqPtr<WCHAR> reasonText, const ErrorInfo& error) {
  // The name is taken by value and extended into the result. With the SPKS pairs, reason 4 gives
  // "SPKS channel closed by server", while reason 1 has no pair and gives "SPKS channel closed.
  // Protocol version is not supported".
  bool done = false;
  // The loop runs on after a match, so a reason may stand only once in the pairs; a second entry
  // would append a second text.
  for (const auto& b : byWhom)
    if (b.first == reason) {
      name.append(b.second);
      done = true;
    }
  if (!done) {
    name.append(u" closed. ");
    name.append(reasonText);
  }
  // The error comes before the period, so that both forms of the close text end as one sentence.
  AppendE(name, u": ", error);
  Period(name);
  return name;
}

Text Channel(SeqPtr<WCHAR> word, uint32_t channel, bool omit) {
  Text out(word);
  // The space belongs to the number and goes away with it, so callers can append " opened." or ":
  // ..." directly in both cases.
  if (!omit) {
    out.push_back(u' ');
    AppendNumber(out, channel);
  }
  return out;
}

Text Tc(const Terminal::Log& e, bool omit) { return Channel(u"Terminal channel", e.m_channel, omit); }
Text Pc(const Pxr::Log& e, bool omit) { return Channel(u"PXR channel", e.m_channel, omit); }

// Returns the sanitized copy as a value, so it can be used inside an append or tested for
// emptiness before a separator is written.
Text Untrusted(SeqPtr<WCHAR> text, uint64_t max, uint32_t flags) {
  Text out;
  SanitizeUntrustedText(out, text, max, flags);
  return out;
}

// CTRL: "FTP-to-SFTP bridge from " A(client) " on " A(listen).
void AppendCtrl(Text& out, const FtpBridge::Log& e) {
  out.append(u"FTP-to-SFTP bridge from ");
  // An event without a control connection still gets the fixed words, with both addresses left
  // out, so m_ctrl may be null here.
  if (e.m_ctrl) {
    out.append(e.m_ctrl->m_clientAddress.ToTextWithPort());
    out.append(u" on ");
    out.append(e.m_ctrl->m_listenAddress.ToTextWithPort());
  } else {
    out.append(u" on ");
  }
}

// Completes the sentence with its period; the head must end in a space, as the bridge's name
// follows at once.
Text ForCtrl(SeqPtr<WCHAR> head, const FtpBridge::Log& e) {
  Text out(head);
  AppendCtrl(out, e);
  out.append(u".");
  return out;
}

// head, A(address), " for ", CTRL.
Text AtFor(SeqPtr<WCHAR> head, const NetAddress& a, const FtpBridge::Log& e) {
  // Leaves the sentence open, without a period, so that callers can end it, add a reason or attach
  // an error.
  Text out(head);
  out.append(a.ToTextWithPort());
  out.append(u" for ");
  AppendCtrl(out, e);
  return out;
}

// [". " E], period.
Text WithError(Text out, const ErrorInfo& error) {
  AppendE(out, u". ", error);
  Period(out);
  return out;
}

// Indexed by m_closeReason, so 1 is "FTP data connection failed". At namespace scope the array
// behind the list lives as long as the list itself; a list returned from a function would refer to
// elements that are gone.
const std::initializer_list<SeqPtr<WCHAR>> kDataCloseReasons = {
    u"Received FTP abort command", u"FTP data connection failed", u"SFTP operation failed",
    u"FTP data transfer completed"};

}  // namespace

// --- public-key subsystem --------------------------------------------------------

namespace Spks {

Text ChannelOpenFailedLog::Describe() const { return OpenFailed(u"Failed to open SPKS channel", m_errorInfo); }
Text ChannelOpenedLog::Describe() const { return Text(u"SPKS channel opened."); }
Text PkRequestSucceededLog::Describe() const { return Text(u"SPKS channel: PublicKey request accepted."); }
Text VersionReceivedLog::Describe() const {
  // The version is written as received, with no check here on whether it is supported; that
  // outcome has its own reason in the close event.
  Text out(u"SPKS channel: Received protocol version ");
  AppendNumber(out, m_version);
  out.append(u".");
  return out;
}
Text ChannelClosedLog::Describe() const {
  // A value past the signed range wraps to a negative one, unrecognized all
  // the same.
  const int32_t reason = static_cast<int32_t>(m_closeReason);
  // Reasons 3 to 5 take their wording from the pairs, and 0 to 2 from the list. The list still
  // holds six texts so that its positions match the codes. A reason of 6 gives "SPKS channel
  // closed. [Unrecognized close reason]" before any error text.
  return Closed(Text(u"SPKS channel"), reason,
                {{3, u" closed by server prematurely"}, {4, u" closed by server"}, {5, u" closed by client"}},
                Reason(reason,
                       {u"PublicKey subsystem request failed", u"Protocol version is not supported", u"Protocol error",
                        u"Closed by server prematurely", u"Closed by server", u"Closed by client"},
                       u"[Unrecognized close reason]"),
                m_errorInfo);
}

}  // namespace Spks

// --- FTP-to-SFTP bridge ----------------------------------------------------------------

namespace FtpBridge {

Text FtpCtrlAcceptedLog::Describe() const { return ForCtrl(u"Accepted new FTP control connection for ", *this); }
Text SftpChnlOpenedLog::Describe() const { return ForCtrl(u"Opened SFTP channel for ", *this); }
Text SftpChnlReqSucceededLog::Describe() const {
  return ForCtrl(u"Successfully completed SFTP channel request for ", *this);
}
Text SftpVerNegotiatedLog::Describe() const {
  Text out(u"Negotiated SFTP version ");
  AppendNumber(out, m_version);
  out.append(u" for  ");
  AppendCtrl(out, *this);
  out.append(u".");
  return out;
}
Text FtpPasvEnteredLog::Describe() const {
  // m_pasvAddress comes from FtpPasvLog and the control connection from Log. Both paths lead to
  // one Log object because the bases inherit it virtually, which also keeps the conversion of
  // *this unambiguous.
  Text out = AtFor(u"Entered FTP passive mode on ", m_pasvAddress, *this);
  out.append(u".");
  return out;
}
Text FtpPasvEnterFailedLog::Describe() const {
  return WithError(AtFor(u"Failed to enter FTP passive mode on ", m_pasvAddress, *this), m_errorInfo);
}
Text FtpPasvExitedLog::Describe() const {
  Text out = AtFor(u"Exited FTP passive mode on ", m_pasvAddress, *this);
  out.append(u". ");
  // The exit reason has its own list, apart from the close reasons of the data connection: code 1
  // here is "Entering new FTP passive mode".
  out.append(Reason(m_exitReason,
                    {u"Received FTP abort command", u"Entering new FTP passive mode", u"Accepted FTP data connection",
                     u"Failed to accept FTP data connection"},
                    u"[Unrecognized exit reason]"));
  out.append(u".");
  return out;
}
Text FtpDataAcceptedLog::Describe() const {
  Text out(u"Accepted FTP data connection from ");
  out.append(m_remoteAddress.ToTextWithPort());
  // AtFor serves as the middle of the sentence here: the remote address is already written, and
  // its head " on " brings the joining spaces.
  out.append(AtFor(u" on ", m_pasvAddress, *this));
  out.append(u".");
  return out;
}
Text FtpDataAcceptFailedLog::Describe() const {
  return WithError(AtFor(u"Failed to FTP accept data connection on ", m_pasvAddress, *this), m_errorInfo);
}
Text FtpDataConnectedLog::Describe() const {
  Text out = AtFor(u"Connected FTP data connection to ", m_remoteAddress, *this);
  out.append(u".");
  return out;
}
Text FtpDataConnectFailedLog::Describe() const {
  return WithError(AtFor(u"Failed to connect FTP data connection to ", m_remoteAddress, *this), m_errorInfo);
}
Text FtpDataClosedLog::Describe() const {
  Text out(u"Closed FTP data connection ");
  // An address kind other than 0 marks a passive connection, which reads "from" the remote end
  // "on" the passive address. With kind 0 there is no listener to name, and the text reads "to"
  // the remote address.
  if (m_pasvAddress.m_kind != 0) {
    out.append(u"from ");
    out.append(m_remoteAddress.ToTextWithPort());
    out.append(AtFor(u" on ", m_pasvAddress, *this));
  } else {
    out.append(AtFor(u"to ", m_remoteAddress, *this));
  }
  out.append(u". ");
  out.append(Reason(m_closeReason, kDataCloseReasons, u"[Unrecognized close reason]"));
  // The error follows the reason as a sentence of its own, after ". ", whereas the channel texts
  // join it with a colon.
  return WithError(out, m_errorInfo);
}
Text FtpCtrlClosedLog::Describe() const {
  Text out(u"Closed FTP control connection for ");
  AppendCtrl(out, *this);
  out.append(u". ");
  // Codes 0 to 2 concern the SFTP side and 3 to 5 the FTP control connection. Code 5, the quit
  // command, is the client's own ending.
  out.append(Reason(m_closeReason,
                    {u"SFTP channel open failed", u"SFTP channel request failed",
                     u"SFTP channel closed by the SSH server", u"FTP control connection failed",
                     u"FTP control connection ended with EOF", u"Received FTP quit command"},
                    u"[Unrecognized close reason]"));
  return WithError(out, m_errorInfo);
}

// Names the connection and the count of failures, such as "(attempt 2).", but neither a user name
// nor a password, as the event carries none.
Text FtpLoginFailedLog::Describe() const {
  Text out(u"FTP login failed for ");
  AppendCtrl(out, *this);
  out.append(u" (attempt ");
  AppendNumber(out, m_attempt);
  out.append(u").");
  return out;
}

Text FtpDataRefusedLog::Describe() const {
  Text out(u"Refused FTP data connection from ");
  // The temporary text behind AsSeq lives until the end of this statement, long enough for the
  // append; the view must not be stored for later use.
  out.append(m_remoteAddress.ToTextWithPort().AsSeq());
  out.append(u" for ");
  AppendCtrl(out, *this);
  // The event also holds the passive address, which this text leaves out.
  out.append(u": not the control connection's client.");
  return out;
}

// The array is static, so the returned pointer stays valid after the call. The pointer carries no
// length; the array has 16 bytes.
const unsigned char* SettingsPassword::GetPepper() const {
  // Separates this kind of password from the other one-way passwords.
  static const unsigned char kPepper[16] = {0x46, 0x54, 0x50, 0x2D, 0x62, 0x72, 0x69, 0x64,
                                            0x67, 0x65, 0x20, 0x73, 0x65, 0x74, 0x75, 0x70};
  return kPepper;
}

// Loads the stored digest into a temporary object, brings the candidate into its folded UTF-8 form
// and leaves the comparison to EqualsB. The digest must have been made from text folded the same
// way, or a correct password would not match.
bool SettingsPassword::Verify(SeqPtr<unsigned char> storedDigest, SeqPtr<WCHAR> candidate) {
  SettingsPassword p;
  p.m_digest.assign(storedDigest.data(), storedDigest.size());
  // The copy's allocation is checked before its length is judged, since the test below lets a
  // length of 0 through.
  KRO_ENSURE_TEXT(!p.m_digest.alloc_fail(), "!af_", "datavect<unsigned char>::empty");
  const uint64_t n = p.m_digest.size();
  if (n != 0 && n != 36 && n != 40) return false;
  Text folded;
  const DWORD flags = MAP_FOLDDIGITS | MAP_PRECOMPOSED | MAP_FOLDCZONE;
  const int len = static_cast<int>(candidate.size());
  // The first call passes no buffer and asks only for the size needed. An empty candidate skips
  // it, because FoldStringW treats a source length of 0 as an error.
  int size = len ? FoldStringW(flags, candidate.data(), len, nullptr, 0) : 0;
  bool usedFolded = false;
  if (size > 0) {
    // Folding can change the length: an "e" followed by a combining acute accent, two units,
    // becomes one. The buffer therefore takes the size asked for, and is then set to the count
    // actually written.
    folded.resize(static_cast<uint64_t>(size));
    size = FoldStringW(flags, candidate.data(), len, folded.buffer(), size);
    usedFolded = size > 0;
    if (usedFolded) folded.resize(static_cast<uint64_t>(size));
  }
  // If either folding call returns 0, the candidate is converted as it was given, so a folding
  // failure alone does not reject it. The folded text is declared outside the block because this
  // view still refers to it.
  const basic_ncstring<char> utf8 = WideToNarrow(usedFolded ? folded.AsSeq() : candidate);
  return p.EqualsB(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size());
}

}  // namespace FtpBridge

// --- terminal channel -------------------------------------------------------------------

namespace Terminal {

namespace {

// The tail brings its own separator: " opened." continues the channel's name, while ": ..." starts
// a statement about it.
Text Tail(const Log& e, bool omit, SeqPtr<WCHAR> tail) {
  Text out = Tc(e, omit);
  out.append(tail);
  return out;
}

// ENV: the variable's name, made safe, in double quotes.
Text Env(const EnvRequestLog& e, bool omit, SeqPtr<WCHAR> verdict) {
  Text out = Tc(e, omit);
  out.append(u": Environment request for variable \"");
  // The name is limited to 79 and sanitized in single-line mode. The variable's value is held by
  // the event but not written.
  out.append(Untrusted(e.m_name.AsSeq(), 79, kSanitizeSingleLine));
  out.append(u"\"");
  out.append(verdict);
  return out;
}

// Used by the error, warning and info events, whose texts are alike; the event's type code tells
// them apart, not the sentence.
Text Message(const Log& e, bool omit, const Text& message) {
  Text out = Tc(e, omit);
  out.append(u": ");
  out.append(message);
  return out;
}

}  // namespace

// The flag is unnamed because this text carries no channel number, so it reads the same for both
// values.
Text ChannelOpenFailedLog::Describe(bool) const { return OpenFailed(u"Failed to open terminal channel", m_error); }
Text ChannelOpenedLog::Describe(bool o) const { return Tail(*this, o, u" opened."); }
Text TrtermRequestSucceededLog::Describe(bool o) const { return Tail(*this, o, u": Trterm request accepted."); }
Text TrtermRequestFailedLog::Describe(bool o) const { return Tail(*this, o, u": Trterm request rejected."); }
Text PtyRequestSucceededLog::Describe(bool o) const { return Tail(*this, o, u": PTY request accepted."); }
Text AuthAgentRequestSucceededLog::Describe(bool o) const {
  return Tail(*this, o, u": Authentication agent forwarding accepted.");
}
Text AuthAgentRequestFailedLog::Describe(bool o) const {
  return Tail(*this, o, u": Authentication agent forwarding rejected.");
}
Text X11RequestSucceededLog::Describe(bool o) const { return Tail(*this, o, u": X11 forwarding accepted."); }
Text X11RequestFailedLog::Describe(bool o) const { return Tail(*this, o, u": X11 forwarding rejected."); }
Text EnvRequestSucceededLog::Describe(bool o) const { return Env(*this, o, u" accepted."); }
Text EnvRequestFailedLog::Describe(bool o) const { return Env(*this, o, u" rejected."); }
Text ShellRequestSucceededLog::Describe(bool o) const { return Tail(*this, o, u": Terminal shell opened."); }
Text ExecRequestSucceededLog::Describe(bool o) const { return Tail(*this, o, u": Execute request succeeded."); }
Text TerminalLaunchedLog::Describe(bool o) const { return Tail(*this, o, u": Terminal process launched."); }
Text TerminalErrorLog::Describe(bool o) const { return Message(*this, o, m_message); }
Text TerminalWarningLog::Describe(bool o) const { return Message(*this, o, m_message); }
Text TerminalInfoLog::Describe(bool o) const { return Message(*this, o, m_message); }
Text ChannelEofReceivedLog::Describe(bool o) const { return Tail(*this, o, u": EOF received."); }
Text ExitStatusReceivedLog::Describe(bool o) const {
  Text out = Tail(*this, o, u": Received exit code ");
  AppendNumber(out, m_exitCode);
  out.append(u".");
  return out;
}
// Builds the sentence in optional steps: signal name, core dump note, then the message. The signal
// name is limited to 79 on a single line, the message to 10000 with several lines allowed. The
// language tag is not written.
Text ExitSignalReceivedLog::Describe(bool o) const {
  Text out = Tail(*this, o, u": Received exit signal '");
  out.append(Untrusted(m_signal.AsSeq(), 79, kSanitizeSingleLine));
  out.append(u"'");
  if (m_coreDumped) out.append(u" with core dump");
  const Text message = Untrusted(m_errorMessage.AsSeq(), 10000, kSanitizeMultiLine);
  // Emptiness is tested after sanitizing, so a message with nothing left does not leave a dangling
  // ": ".
  if (!message.empty()) {
    out.append(u": ");
    out.append(message);
  }
  Period(out);
  return out;
}
Text ChannelClosedLog::Describe(bool o) const {
  // Reasons 7 to 9 use the pairs, 0 to 6 the list. For channel 3, reason 4 gives "Terminal channel
  // 3 closed. Failed to open terminal shell", and reason 8 gives "Terminal channel 3 closed by
  // server".
  return Closed(Tc(*this, o), m_reason,
                {{7, u" closed by server prematurely"}, {8, u" closed by server"}, {9, u" closed by client"}},
                Reason(m_reason,
                       {u"Trterm request failed", u"PTY request failed",
                        u"Authentication agent forwarding request failed", u"X11 forwarding request failed",
                        u"Failed to open terminal shell", u"Execute request failed",
                        u"Failed to launch terminal process", u"Closed by server prematurely", u"Closed by server",
                        u"Closed by client"},
                       u"[Unrecognized close reason]"),
                m_error);
}

}  // namespace Terminal

// --- remote-desktop channel -------------------------------------------------------------

namespace Pxr {

Text ChannelOpenFailedLog::Describe(bool) const { return OpenFailed(u"Failed to open PXR channel", m_error); }
Text ChannelOpenedLog::Describe(bool o) const {
  Text out = Pc(*this, o);
  out.append(u" opened.");
  return out;
}
Text ClientVersionReceivedLog::Describe(bool o) const {
  Text out = Pc(*this, o);
  out.append(u": Client version ");
  out.append(m_version);
  out.append(u" received.");
  return out;
}
// The event has a version field too, but the text leaves it out; the version appears in the text
// of the version event.
Text ClientLaunchedLog::Describe(bool o) const {
  Text out = Pc(*this, o);
  out.append(u": Client process launched.");
  return out;
}
Text ChannelClosedLog::Describe(bool o) const {
  // The codes differ from the terminal channel's: 3 and 4 name who closed the channel here, and 2
  // means that the client is not installed. The version held by the event is not written.
  return Closed(Pc(*this, o), m_reason, {{3, u" closed by server"}, {4, u" closed by client"}},
                Reason(m_reason,
                       {u"Failed to process client version", u"Failed to launch client process",
                        u"Client is not installed", u"Closed by server", u"Closed by client"},
                       u"[Unrecognized close reason]"),
                m_error);
}

}  // namespace Pxr

}  // namespace SshClient
