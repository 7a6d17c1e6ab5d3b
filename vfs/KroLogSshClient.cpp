// The parts of a log record that describe the embedded SSH client of a
// remote-SFTP mount: its error information, the server it connects to and
// the authentication method it tries.
#include "base/WException.h"
#include "framework/TextSanitizer.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtError.h"
#include "sftp/messages/QtSftpStatus.h"
#include "ssh/client/ProxySettings.h"
#include "ssh/client/SshClientErrorInfo.h"
#include "ssh/client/logs/SshClientLog.h"
#include "ssh/connection/SshClientAuth.h"
#include "ssh/messages/QtSpksStatus.h"
#include "ssh/messages/QtSshChannelOpenFailure.h"
#include "ssh/messages/SpksEnums.h"
#include "ssh/messages/SshEnums.h"
#include "vfs/KroLog.h"
#include "vfs/KroResultTexts.h"

namespace {

// A null string becomes an empty sequence, so the two description fields below can be passed on
// without a check at each call.
SeqPtr<WCHAR> Seq(const QtStr* s) { return s ? s->AsSeq() : SeqPtr<WCHAR>(); }

}  // namespace

// Builds one result group in a fixed order: the group first, then its type, code and message. The
// group has to be opened before the items that belong to it.
KroLog& KroLog::AddSpksStatus(const QtSpksStatus& status) {
  ReserveMore(4);
  AddResultGroup();
  Fixed(u"type", u"Spks");
  const uint32_t code = static_cast<uint32_t>(status.m_statusCode);
  // Code 7 takes its text from KroResultTexts, any other code from SpksStatusCodeShortName. The
  // number is handed over in both cases, so the choice affects the text alone.
  CodeItem(code == 7 ? SeqPtr<WCHAR>(KroResultTexts::kOpUnsuccessful) : SpksStatusCodeShortName(code), code);
  return CleanMessage(Seq(status.m_descUnsanitized.Get()));
}

KroLog& KroLog::AddChannelOpenFailure(const QtSshChannelOpenFailure& failure) {
  ReserveMore(4);
  AddResultGroup();
  Fixed(u"type", u"SshChannelOpen");
  const uint32_t reason = static_cast<uint32_t>(failure.m_reason);
  // Reason 2 is given its text here and the rest come from SshChannelOpenShortName; the numeric
  // reason goes along either way.
  CodeItem(reason == 2 ? SeqPtr<WCHAR>(u"UnableToConnect") : SshChannelOpenShortName(reason), reason);
  return CleanMessage(Seq(failure.m_descUnsanitized.Get()));
}

// Must stay in step with AddClientError, which reserves this many items before it adds any. The
// default of 4 serves the SFTP status, SPKS status, channel-open and StdErr kinds; StdErr may end
// up adding nothing at all. A kind that gains an item needs its count raised here too.
uint64_t KroLog::ClientErrorItemCount(const SshClient::ErrorInfo& error) {
  using Kind = SshClient::ErrorInfo::Kind;
  switch (error.GetKind()) {
    case Kind::None:
      return 0;
    case Kind::SystemError:
      return 6;
    case Kind::Exception:
      return 3;
    case Kind::QtError:
      return 7;
    default:
      return 4;
  }
}

KroLog& KroLog::AddClientError(const SshClient::ErrorInfo& error) {
  using Kind = SshClient::ErrorInfo::Kind;
  ReserveMore(ClientErrorItemCount(error));
  switch (error.GetKind()) {
    case Kind::None:
      break;
    case Kind::SystemError:
      AddSystemError(u"result", *error.GetSystemError());
      break;
    case Kind::Exception:
      AddException(u"result", *error.GetException());
      break;
    case Kind::QtError:
      AddQtError(RefPtr<QtError>(error.GetQtError()));
      break;
    case Kind::SftpStatus:
      AddSftpStatus(*error.GetSftpStatus());
      break;
    case Kind::SpksStatus:
      AddSpksStatus(*error.GetSpksStatus());
      break;
    case Kind::ChannelOpenFailure:
      AddChannelOpenFailure(*error.GetChannelOpenFailure());
      break;
    case Kind::StdErr: {
      // Both early exits come before AddResultGroup, so missing bytes, or text that is empty once
      // sanitized, leave the record without a result group instead of with one that has a type and
      // no message.
      const QtBytes* bytes = error.GetStdErr();
      if (!bytes) break;
      ncwstring safe;
      SanitizeUntrustedText(safe, SshClient::StdErrText(bytes->GetData()).AsSeq(), 10000, kSanitizeMultiLine);
      if (safe.empty()) break;
      AddResultGroup();
      Fixed(u"type", u"SshChannelStdErr");
      AddStr(u"message", safe.AsSeq(), kMultiLine);
      break;
    }
  }
  return *this;
}

// The two proxy items are added only for a connection made through a proxy, so their absence tells
// a direct connection.
KroLog& KroLog::AddServerAddress(const SshClient::ConnectLog& event) {
  ReserveMore(3);
  Made(u"serverAddress", event.m_serverAddress.ToTextWithPort());
  if (event.m_viaProxy) {
    const SeqPtr<WCHAR> type = SshClient::ProxySettings::TypeName(static_cast<uint32_t>(event.m_proxyType));
    // A proxy type without a name is logged as its number under the same key, so whoever reads
    // "proxyType" must accept text or a number.
    if (type.empty())
      AddNum(u"proxyType", static_cast<uint32_t>(event.m_proxyType), 0);
    else
      Fixed(u"proxyType", type);
    Made(u"proxyAddress", event.m_proxyAddress.ToTextWithPort());
  }
  return *this;
}

KroLog& KroLog::AddClientAuthMethod(const SshClient::Auth* auth) {
  if (!auth) return *this;
  // The automatic key method reports the key it is trying.
  RefPtr<SshClient::PkBaseAuth> candidate;
  // The reference is held in a variable outside this block because auth may point into it until
  // the end of the method. Without a current candidate, auth stays the automatic method itself.
  if (auto* automatic = dynamic_cast<const SshClient::PkAutoAuth*>(auth)) {
    candidate = automatic->CurrentCandidate();
    if (candidate) auth = candidate.Get();
  }
  if (auto* pk = dynamic_cast<const SshClient::PkBaseAuth*>(auth)) {
    ReserveMore(4);
    Fixed(u"authType", u"PublicKey");
    AddBln(u"signature", pk->m_pkOk, 0);
    // These defaults stand for a public key that is neither a keypair nor an agent key. A location
    // or agent number outside its table also keeps "Other", yet the index is still taken: location
    // 1 with slot 4 logs "Global" and 4, location 3 with slot 4 logs "Other" and 4.
    SeqPtr<WCHAR> store = u"Other";
    uint64_t index = 0;
    if (auto* keypair = dynamic_cast<const SshClient::PkKeypairAuth*>(pk)) {
      static const WCHAR* const kStores[] = {u"Profile", u"Global", u"Config"};
      if (keypair->m_source.m_location < 3) store = kStores[keypair->m_source.m_location];
      index = keypair->m_source.m_slot;
    } else if (auto* agent = dynamic_cast<const SshClient::PkAgentAuth*>(pk)) {
      static const WCHAR* const kAgents[] = {u"OpenSsh", u"Putty"};
      if (agent->m_source.m_agent < 2) store = kAgents[agent->m_source.m_agent];
      index = agent->m_source.m_keyNr;
    }
    Fixed(u"keyStore", store);
    AddNum(u"keyIndex", index, 0);
    return *this;
  }
  // The first matching test wins. A KbdiPwdAuth counts as "PasswordOverKbdi" only while
  // IsPasswordOverKbdi() holds; otherwise it falls through to the tests after it, so that test has
  // to come before them.
  SeqPtr<WCHAR> type = u"Other";
  if (dynamic_cast<const SshClient::NoneAuth*>(auth)) {
    type = u"None";
  } else if (auto* kbdiPwd = dynamic_cast<const SshClient::KbdiPwdAuth*>(auth);
             kbdiPwd && kbdiPwd->IsPasswordOverKbdi()) {
    type = u"PasswordOverKbdi";
  } else if (auto* pwd = dynamic_cast<const SshClient::PwdAuth*>(auth)) {
    type = pwd->m_changePassword ? u"PasswordChange" : u"Password";
  } else if (dynamic_cast<const SshClient::KbdiAuth*>(auth)) {
    type = u"KeyboardInteractive";
  }
  ReserveMore(1);
  Fixed(u"authType", type);
  return *this;
}
