/*
 * Turns user-authentication events into readable text. A typical Describe begins with the prefix,
 * adds a sentence, then an optional reason and the closing period; the helpers at the top hold the
 * parts that several events share. Where an event refers to a method object, the text follows that
 * object's class and its state when Describe runs, not when the event was made, so a method
 * changed in between changes the wording.
 */
#include "ssh/client/logs/SshClientAuthLogs.h"

#include "ssh/connection/SshClientAuth.h"

namespace SshClient {

using namespace LogText;

namespace {

// The position in the table is the meaning of the code: with two texts, 0 and 1 select one, while
// -1 and 2 both give the fallback. A new text belongs at the end, since one put in the middle
// would shift the reasons after it.
SeqPtr<WCHAR> Reason(int32_t v, std::initializer_list<SeqPtr<WCHAR>> texts, SeqPtr<WCHAR> other) {
  if (v < 0 || static_cast<size_t>(v) >= texts.size()) return other;
  return texts.begin()[v];
}

// P, the sentence, [" Reason: " T(E)], the period.
Text WithReason(const Log& e, SeqPtr<WCHAR> sentence, const ErrorInfo& error) {
  Text out = Begin(e);
  out.append(sentence);
  AppendError(out, u" Reason: ", error, true);
  Period(out);
  return out;
}

// AN: the agent's name.
SeqPtr<WCHAR> AgentName(uint8_t type) {
  return type == 0 ? SeqPtr<WCHAR>(u"OpenSSH") : type == 1 ? SeqPtr<WCHAR>(u"PuTTY")
                                                            : SeqPtr<WCHAR>(u"[Unrecognized auth agent type]");
}

// KEY(m): KP for a keypair method, AG for any other.
Text KeyOf(const PkBaseAuth& m) {
  // A method of neither class ends in an empty text, which AuthAttemptStartedLog takes as the sign
  // to add no sentence about a key.
  if (const auto* k = dynamic_cast<const PkKeypairAuth*>(&m)) return DescribeKeypairSlot(*k);
  if (const auto* a = dynamic_cast<const PkAgentAuth*>(&m)) return DescribeAgentKey(*a);
  return Text();
}

// Just these four characters count; other Unicode spaces, such as the no-break space, do not cause
// the white space note.
bool IsWhite(WCHAR c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; }

// The empty test must come first, as both index reads need at least one character; with exactly
// one, both look at the same character.
bool HasOuterWhiteSpace(SeqPtr<WCHAR> s) { return !s.empty() && (IsWhite(s[0]) || IsWhite(s[s.size() - 1])); }

// Whether the method's stored password has white space at either end; the
// password is decrypted into a copy that wipes itself.
bool PasswordHasOuterWhiteSpace(Auth& m) {
  basic_ncstring<WCHAR> pwd;
  if (auto* p = dynamic_cast<PwdAuth*>(&m)) {
    // A password that was never set is not fetched at all, and counts as having no white space.
    if (!p->m_passwordSet) return false;
    p->GetPassword(pwd);
  } else if (auto* k = dynamic_cast<KbdiPwdAuth*>(&m)) {
    if (!k->m_passwordSet) return false;
    k->GetPassword(pwd);
  } else {
    // Other method classes give false, so for them the note in AuthFailureReceivedLog can name the
    // user name alone.
    return false;
  }
  // Just this yes or no leaves the function; the password's characters never become part of a log
  // text.
  return HasOuterWhiteSpace(pwd.AsSeq());
}

// The security-package code of an error, when it holds a Windows API error.
bool SecurityCode(const ErrorInfo& e, uint32_t& code) {
  // Writes code only when it returns true, so callers must test the result first. The cast keeps
  // the low 32 bits: a stored 0xFFFFFFFF8009030E comes out as 0x8009030E, the form
  // AuthAttemptFailedLog compares with.
  const ::SystemError* sys = e.GetSystemError();
  if (!sys || sys->GetErrCls() != 2) return false;
  code = static_cast<uint32_t>(sys->GetCode());
  return true;
}

}  // namespace

Text DescribeKeypairSlot(const PkKeypairAuth& m) {
  // Locations 0 and 1 have their own words and every other value reads as a parameter; location 1
  // with slot 3 gives "Global 3".
  Text out(m.m_source.m_location == 0 ? u"Profile" : m.m_source.m_location == 1 ? u"Global" : u"Parameter");
  out.push_back(u' ');
  AppendNumber(out, m.m_source.m_slot);
  return out;
}

Text DescribeAgentKey(const PkAgentAuth& m) {
  Text out(m.m_source.m_agent != 0 ? u"PuTTY" : u"OpenSSH");
  out.push_back(u' ');
  AppendNumber(out, m.m_source.m_keyNr);
  return out;
}

KbdiInfoRequestReceivedLog::~KbdiInfoRequestReceivedLog() = default;

Text BannerReceivedLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"User authentication banner message received:\n");
  // The banner is the server's text, so it goes through AppendB instead of being appended directly
  // like the fixed sentence before it.
  AppendB(out, m_message.AsSeq());
  return out;
}

Text PkGlobalKeysListFailedLog::Describe() const {
  return WithReason(*this, u"Listing global client keys has failed.", m_error);
}

Text PkProfileKeysListFailedLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"Listing client keys in profile '");
  AppendProfile(out, m_profile, true);
  out.append(u"' has failed.");
  AppendError(out, u" Reason: ", m_error, true);
  Period(out);
  return out;
}

Text PkAgentKeysListedLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"Listed ");
  AppendNumber(out, m_count);
  // A count of 0 takes the plural too: "Listed 0 client keys from PuTTY."
  out.append(m_count == 1 ? u" client key" : u" client keys");
  out.append(u" from ");
  out.append(AgentName(m_agentType));
  out.append(u".");
  return out;
}

Text PkAgentKeysListFailedLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"Listing client keys from ");
  out.append(AgentName(m_agentType));
  out.append(u" has failed.");
  AppendError(out, u" Reason: ", m_error, true);
  Period(out);
  return out;
}

Text PkAgentKeyDecodeFailedLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"Failed to decode client key '");
  out.append(AgentName(m_agentType));
  out.push_back(u' ');
  AppendNumber(out, m_keyNr);
  out.append(u"'.");
  AppendError(out, u" Reason: ", m_error, true);
  Period(out);
  // Placed after the reason has been closed, so that the format reads as a sentence of its own; an
  // empty format adds nothing.
  if (!m_format.empty()) {
    out.append(u" Format recognized as: ");
    out.append(m_format);
    out.append(u".");
  }
  return out;
}

Text PkKeysServerRejectedLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"The server does not accept client keys with algorithm");
  const SeqPtr<WCHAR> names = m_algs.AsSeq();
  // One comma with something after it is enough for the plural, and the loop stops there so that a
  // single "s" is added: "a,b" gives "algorithms", while "a" and "a," stay singular.
  for (uint64_t i = 0; i + 1 < names.size(); ++i)
    if (names[i] == u',') {
      out.append(u"s");
      break;
    }
  out.append(u": ");
  out.append(names);
  out.append(u".");
  return out;
}

Text GmicMechIgnoredLog::Describe() const {
  Text out = Begin(*this);
  out.append(DescribeGssMechOid(m_mechanism));
  out.append(u" GSSAPI mechanism ignored. Reason: ");
  out.append(Reason(m_reason, {u"Unrecognized GSSAPI mechanism", u"Unsupported GSSAPI mechanism"},
                    u"[Unrecognized ignore reason]"));
  Period(out);
  return out;
}

Text GmicMechNegotiatedLog::Describe() const {
  Text out = Begin(*this);
  out.append(DescribeGssMechOid(m_negotiatedMech));
  out.append(u" GSSAPI mechanism has been negotiated.");
  return out;
}

Text GmicDelegRejectedLog::Describe() const { return Text(u"GSSAPI delegation requested has been rejected."); }

Text PkSignFailedLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"Authentication attempt failed. Signing with client key '");
  // A cast from a null pointer gives null, so a missing method and one of another class end alike:
  // the quotes stay empty and the text reports that no passphrase is set.
  const auto* m = dynamic_cast<const PkKeypairAuth*>(m_auth.Get());
  if (m) out.append(DescribeKeypairSlot(*m));
  out.append(u"' has failed. Reason: ");
  // The event carries no error, so the reason is drawn from the keypair: a cached passphrase is
  // reported as the wrong one, and its absence as the cause otherwise. The order of the tests
  // keeps a null method or keypair from being dereferenced.
  const bool passphrase = m && m->m_keypair && m->m_keypair->HasCachedPassphrase();
  out.append(passphrase ? u"Incorrect passphrase set." : u"No passphrase set.");
  return out;
}

Text PkAgentSignedLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"Received signature made with client key '");
  if (const auto* m = dynamic_cast<const PkAgentAuth*>(m_auth.Get())) out.append(DescribeAgentKey(*m));
  out.append(u"'.");
  return out;
}

Text PkAgentSignFailedLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"Authentication attempt failed. Signing with client key '");
  if (const auto* m = dynamic_cast<const PkAgentAuth*>(m_auth.Get())) out.append(DescribeAgentKey(*m));
  out.append(u"' has failed.");
  AppendError(out, u" Reason: ", m_error, true);
  Period(out);
  return out;
}

Text KbdiInfoRequestReceivedLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"Received ");
  if (m_auth) out.append(m_auth->GetMethodName());
  out.append(u" info request");
  Text name;
  // The name is built apart from the sentence because the test below is on what AppendK yields,
  // not on the raw name; if nothing comes out, no empty quotes appear.
  if (m_request) AppendK(name, m_request->m_name.AsSeq());
  if (!name.empty()) {
    out.append(u" '");
    out.append(name);
    out.append(u"'");
  }
  out.append(u".");
  return out;
}

Text AuthAttemptStartedLog::Describe() const {
  // Used from here on without a null test, so this event must be logged with its method set,
  // unlike the signing events above.
  Auth& m = m_auth.GetRef();
  Text out = Begin(*this);
  out.append(u"Attempting ");
  auto* kbdiPwd = dynamic_cast<KbdiPwdAuth*>(&m);
  if (kbdiPwd && kbdiPwd->IsPasswordOverKbdi()) out.append(u"password over ");
  out.append(m.GetMethodName());
  out.append(u" authentication.");
  // A method that matches none of the three classes keeps just the first sentence.
  if (auto* p = dynamic_cast<PwdAuth*>(&m)) {
    if (p->m_changePassword) out.append(u" Doing password change.");
  } else if (auto* k = dynamic_cast<KbdiAuth*>(&m)) {
    if (k->m_resume) out.append(u" Sending info response.");
  } else if (auto* pk = dynamic_cast<PkBaseAuth*>(&m)) {
    const Text key = KeyOf(*pk);
    if (key.empty()) return out;
    // Public key authentication takes two steps. While m_pkOk is unset the key is merely offered,
    // to learn whether the server would take it; once it is set, the attempt carries a signature,
    // and the algorithm is named if known.
    if (pk->m_pkOk) {
      out.append(u" Signing with client key '");
      out.append(key);
      if (!pk->m_algorithm.empty()) {
        out.append(u"' using ");
        out.append(pk->m_algorithm);
        out.append(u".");
      } else {
        out.append(u"'.");
      }
    } else {
      out.append(u" Testing client key '");
      out.append(key);
      out.append(u"' for acceptance.");
    }
  }
  return out;
}

Text AuthAttemptFailedLog::Describe() const {
  Text out = WithReason(*this, u"Authentication attempt failed.", m_error);
  uint32_t code = 0;
  // The notes are meant for the two GSSAPI method classes alone. SecurityCode stands last in the
  // condition below, so code is compared only after it has been filled in.
  const bool gss = dynamic_cast<const GmicAuth*>(m_auth.Get()) || dynamic_cast<const GkexAuth*>(m_auth.Get());
  if (gss && SecurityCode(m_error, code)) {
    if (code == 0x8009030Eu)
      out.append(
          u" Note: This error commonly occurs when the current Windows logon session uses a local Windows "
          u"account, instead of a domain account.");
    else if (code == 0x80090303u)
      out.append(
          u" Note: Make sure the Kerberos > SPN field is either empty, or contains a valid host name in the format "
          u"host/server.example.com.");
  }
  // Independent of the error code and method class tested above: a deduced name is shown whenever
  // the event carries one.
  if (!m_deducedTargetName.empty()) {
    out.append(u" Target name tried (made from the host name): ");
    out.append(m_deducedTargetName);
    out.append(u".");
  }
  return out;
}

Text KbdiPwdAttemptAbortedLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"Authentication attempt aborted. Reason: ");
  // Each text describes a request that one stored password does not answer: a second request,
  // several prompts, or no mention of a password.
  out.append(Reason(m_reason,
                    {u"Multiple keyboard-interactive info requests received",
                     u"Multiple prompts present in keyboard-interactive info request",
                     u"No 'password' substring present in keyboard-interactive info request"},
                    u"[Unrecognized abort reason]"));
  Period(out);
  return out;
}

Text AuthFailureReceivedLog::Describe() const {
  Auth& m = m_auth.GetRef();
  // In the SSH protocol a client sends the "none" method mainly to learn which methods the server
  // offers, so its failure is expected. It gets neither the failure sentence nor the white space
  // note, but the status and the remaining methods are still shown.
  const bool none = dynamic_cast<NoneAuth*>(&m) != nullptr;
  Text out = Begin(*this);
  if (m_partialSuccess) {
    out.append(u"Authentication succeeded. Additional authentication is required. ");
  } else if (!none) {
    out.append(u"Authentication failed. ");
    if (auto* pk = dynamic_cast<PkBaseAuth*>(&m)) {
      // The key itself was turned down only if it was still being tested; a failure after m_pkOk
      // was set concerns the signed request, so no such sentence is added.
      if (!pk->m_pkOk && (dynamic_cast<PkKeypairAuth*>(pk) || dynamic_cast<PkAgentAuth*>(pk)))
        out.append(u"The key has been rejected. ");
    } else if (auto* g = dynamic_cast<GmicAuth*>(&m)) {
      // The decoded error says more than the bare fact that a token arrived, so the token is
      // mentioned only when there is no such error.
      if (g->m_error) {
        out.append(DescribeGssApiError(g->m_error.GetRef()));
        out.append(u" ");
      } else if (g->m_errTok) {
        out.append(u"GSSAPI error token received. ");
      }
    }
  }
  // The optional parts each bring their own trailing space, so one can be missing and the sentence
  // on remaining methods still follows correctly.
  if (!m_statusName.empty()) {
    out.append(u"Status: ");
    out.append(m_statusName);
    out.append(u". ");
  }
  if (!m_statusMessage.empty()) {
    out.append(u"Message: ");
    out.append(m_statusMessage);
    // The server may have ended its sentence already: "Denied!" gets just a space, while "Denied"
    // becomes "Denied. ".
    const WCHAR last = out.back();
    out.append(last == u'.' || last == u'!' ? u" " : u". ");
  }
  out.append(DescribeRemainingMethods(m_methodsRemaining.AsSeq()));
  // A hint about mistyped credentials makes sense only after a real refusal, so partial success
  // and the "none" method skip it, and with it the fetching of the password.
  if (!m_partialSuccess && !none) {
    const bool u = HasOuterWhiteSpace(m_userName.AsSeq());
    const bool w = PasswordHasOuterWhiteSpace(m);
    if (u || w) {
      out.append(u" Note: leading and/or trailing whitespace is present in the ");
      // The user name "bob " with a clean password gives "user name."; white space in both gives
      // "user name and password."
      out.append(u && w ? u"user name and password." : u ? u"user name." : u"password.");
    }
  }
  return out;
}

Text PwdChangeRequestedLog::Describe() const {
  return Log::JumpPrefixed(*this, u"Authentication succeeded. Password change has been requested.");
}

Text PkAcceptedLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"The client key '");
  if (const auto* m = dynamic_cast<const PkBaseAuth*>(m_auth.Get())) out.append(KeyOf(*m));
  out.append(u"' has been accepted");
  // A bit test, so a value of 3 gets this clause as well; flag 1 alone leaves the sentence
  // unchanged.
  if (m_flags & kUnusablePassphraseProtected)
    out.append(u", but cannot be used because it is passphrase-protected and user input is disabled");
  out.append(u".");
  return out;
}

Text AuthCompletedLog::Describe() const { return Log::JumpPrefixed(*this, u"Authentication completed."); }

Text AuthAbortedLog::Describe() const {
  // Must come before the table lookup: the table ends at code 3, so 4 would otherwise read as an
  // unrecognized reason.
  if (m_reason == 4) return Log::JumpPrefixed(*this, u"Authentication aborted on user's request.");
  Text out = Begin(*this);
  out.append(u"Authentication aborted. Reason: ");
  out.append(Reason(m_reason,
                    {u"No authentication methods remaining", u"No supported authentication methods remaining",
                     u"No authentication methods available", u"User input is disabled"},
                    u"[Unrecognized abort reason]"));
  Period(out);
  return out;
}

Text ElevatedLog::Describe() const {
  const char16_t* text;
  // The request is mentioned only when the outcome goes against it, that is 'y' without elevation
  // or 'n' with it. In the other cases, including no preference, the text simply states the
  // result. The pointer refers to string literals, which live as long as the program.
  if (m_request == 'y')
    text = m_elevated ? u"The session security context is elevated."
                      : u"Elevation was requested, but the session security context is not elevated.";
  else if (m_request == 'n')
    text = m_elevated ? u"Session was requested to NOT be elevated, but it is elevated."
                      : u"The session security context is not elevated.";
  else
    text = m_elevated ? u"The session security context is elevated." : u"The session security context is not elevated.";
  return Log::JumpPrefixed(*this, text);
}

}  // namespace SshClient
