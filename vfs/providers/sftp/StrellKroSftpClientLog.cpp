/*
 * Turns the SSH client's queued events into operation-log records, either one record for an event
 * or one summary record with a detail group for each event. Both ways pass through CreateKroLog: a
 * table row, found by the event's type number, gives the code and description, then AddItems
 * writes the items of that type. CreateKroLog then compares the event with the saved version, host
 * key and key exchange and marks a change as pending. The stopped flag and those saved parameters
 * belong to the provider and are shared by reference, so a drain changes what the provider sees.
 */
#include "vfs/providers/sftp/StrellKroSftpClientLog.h"

#include "framework/TextSanitizer.h"
#include "ssh/client/logs/SshClientAuthLogs.h"
#include "ssh/connection/SshClientAuth.h"
#include "ssh/messages/QtSshKexGssError.h"
#include "ssh/messages/SshEnums.h"
#include "vfs/KroLog.h"
#include "vfs/StrellKro.h"

namespace {

using namespace SshClient;
using Text = basic_ncstring<WCHAR>;

constexpr uint8_t kHeadGroup = KroLog::kHead;                // "details" and "detail" groups
constexpr uint8_t kOmitIfEmpty = ServiceLog::OmitIfEmpty;   // left out when empty
constexpr uint8_t kMultiLine = KroLog::kMultiLine;

// One row of the event table: detail numbers (the second, when not 0,
// applies to a failure while the failure flag is clear), description and
// whether the items start with a "parameters" group.
struct Row {
  // Matched against the event's m_type, which also selects the case in AddItems.
  uint8_t code;
  uint16_t detail;
  // 0 means the event has no separate first-failure number, and the failure flag then makes no
  // difference to its code.
  uint16_t firstFailureDetail;
  const WCHAR* text;
  bool parameters;
};

// An event type without a row makes no record at all and is not tracked either. A new row whose
// event has items also needs a case in AddItems, and types 0 and 44 have rows but no items. The
// search takes the first match, so a type number may stand here only once.
constexpr Row kRows[] = {
    {0, 701, 0, u"SSH connection started.", false},
    {1, 702, 0, u"SSH connection stopped.", false},
    {9, 703, 202, u"Could not connect to SSH server.", true},
    {10, 704, 0, u"Connected to SSH server.", true},
    {12, 705, 0, u"SSH server version received.", true},
    {16, 706, 0, u"SSH key exchange : GSS algorithm ignored.", true},
    {17, 707, 0, u"SSH key exchange started.", true},
    {18, 708, 0, u"SSH key exchange completed.", true},
    {19, 709, 203, u"SSH key exchange: GSS exchange could not be completed.", true},
    {20, 710, 0, u"SSH compression applied.", true},
    {22, 711, 0, u"SSH connection disconnected.", true},
    {23, 712, 0, u"SSH host key algorithms reordered.", true},
    {27, 713, 204, u"SSH host key could not be decoded.", true},
    {28, 714, 0, u"SSH host key received.", true},
    {29, 715, 205, u"SSH host key rejected.", true},
    {35, 716, 0, u"SSH banner message received.", true},
    {42, 717, 0, u"SSH user authentication: GSSAPI mechanism ignored.", true},
    {43, 718, 0, u"SSH user authentication: GSSAPI mechanism negotiated.", true},
    {44, 719, 0, u"SSH user authentication: GSSAPI delegation rejected.", false},
    {45, 720, 0, u"SSH user authentication: could not perform client key signature.", true},
    {49, 721, 0, u"SSH user authentication attempt started.", true},
    {50, 722, 0, u"SSH user authentication attempt could not be issued.", true},
    {51, 723, 0, u"SSH user authentication: password over KBDI aborted.", true},
    {52, 724, 206, u"SSH user authentication attempt rejected.", true},
    {53, 726, 0, u"SSH user authentication attempt accepted; password change is required.", true},
    {54, 727, 0, u"SSH user authentication attempt accepted; signature is required.", true},
    {55, 728, 0, u"SSH user authentication attempt accepted; authentication is completed.", true},
    {56, 729, 0, u"SSH user authentication aborted.", true},
    {57, 730, 0, u"SSH user authentication: elevation status received.", true},
};

// Shares type 52 with the rejection row, so it stands outside the table, where a search by type
// could not tell the two apart. RowOf chooses it by the partial-success flag.
constexpr Row kPartialSuccessRow = {52, 725, 0,
                                    u"SSH user authentication attempt accepted; more authentication is required.", true};

// The reference cast throws std::bad_cast if an event carries type 52 without being of that class.
// The result points into constant tables, so the caller never frees it, and null means that the
// event is not logged.
const Row* RowOf(const Log& event) {
  if (event.m_type == 52 && dynamic_cast<const AuthFailureReceivedLog&>(event).m_partialSuccess)
    return &kPartialSuccessRow;
  for (const Row& r : kRows)
    if (r.code == event.m_type) return &r;
  return nullptr;
}

// The list must follow the numeric order of the reason values, starting at 0. With the three names
// of event 22, 1 gives "UserRequest", while 3 or -1 gives "Other". The pointer returned is to the
// literal, not into the list, so it stays good after the list has gone.
SeqPtr<WCHAR> Pick(int32_t v, std::initializer_list<const WCHAR*> names) {
  if (v >= 0 && static_cast<size_t>(v) < names.size()) return names.begin()[v];
  return u"Other";
}

// For single-line text that the server chose: version string, error messages, method lists. The
// banner does not come through here, as it needs the multi-line mode and its own limit.
Text ForLog(SeqPtr<WCHAR> text) {
  Text safe;
  SanitizeUntrustedTextForLog(safe, text);
  return safe;
}

void Str(KroLog& log, SeqPtr<WCHAR> name, SeqPtr<WCHAR> text, uint8_t flags = 0) { log.AddStr(name, text, flags); }

// The keypair that a key method signs with, and the key's index.
const PkKeypairAuth* KeypairMethod(const Auth* auth, RefPtr<PkBaseAuth>& hold) {
  // An automatic method only stands for the candidate it is trying now, so that candidate is
  // looked at instead. The pointer returned is a bare one that may point into hold, so the caller
  // keeps hold alive while using it. A null method, no current candidate or a method of another
  // kind all give null.
  if (auto* automatic = dynamic_cast<const PkAutoAuth*>(auth)) {
    hold = automatic->CurrentCandidate();
    auth = hold.Get();
  }
  return dynamic_cast<const PkKeypairAuth*>(auth);
}

// A host key's algorithm, size and SHA-256 fingerprint, the fingerprint as
// `ssh-keygen -l` prints it and a HostKeyPrint value takes it.
void AddHostKey(KroLog& log, const SshKeys::HostKey* key) {
  if (!key) return;
  Str(log, u"alg", key->GetInfoString(1));
  log.AddNum(u"bits", key->GetKeyBits().first, 0);
  Text print(SeqPtr<WCHAR>(u"SHA256:"));
  print.append(key->GetSha256Fingerprint());
  Str(log, u"sha256", print);
}

void AddAuth(KroLog& log, const AuthLog& e) {
  Str(log, u"userName", e.m_userName.AsSeq());
  log.AddClientAuthMethod(e.m_auth.Get());
}

// The items of an event after the optional "parameters" group.
void AddItems(KroLog& log, const Log& event) {
  // Each case casts to the class that belongs to the type number, and a mismatch throws
  // std::bad_cast instead of reading a wrong object. Groups opened on the way may still be open on
  // return; CreateKroLog closes them when the event is part of a summary.
  switch (event.m_type) {
    case 1:
      log.AddClientError(dynamic_cast<const ConnectionStoppedLog&>(event).m_error);
      break;
    case 9: {
      auto& e = dynamic_cast<const ConnectFailedLog&>(event);
      log.AddServerAddress(e);
      log.AddClientError(e.m_error);
      break;
    }
    case 10:
      log.AddServerAddress(dynamic_cast<const ConnectedLog&>(event));
      break;
    case 12:
      Str(log, u"serverVersion", ForLog(dynamic_cast<const VersionReceivedLog&>(event).m_serverVersion.AsSeq()));
      break;
    case 16: {
      auto& e = dynamic_cast<const KexGssAlgsIgnoredLog&>(event);
      Str(log, u"reason", Pick(e.m_reason, {u"NoServicePrincipalName", u"CouldNotInitKerberos"}));
      Str(log, u"servicePrincipalName", e.m_servicePrincipalName.AsSeq(), kOmitIfEmpty);
      log.AddClientError(e.m_error);
      break;
    }
    case 17: {
      auto& e = dynamic_cast<const KexStartedLog&>(event);
      log.AddNum(u"kexNr", e.m_kexNumber, 0);
      Str(log, u"kexTriggerType", DescribeSshKexTriggerType(static_cast<uint32_t>(e.m_initiator)));
      break;
    }
    case 18: {
      auto& e = dynamic_cast<const KexDoneLog&>(event);
      log.AddNum(u"kexNr", e.m_kexNumber, 0);
      Str(log, u"kexAlg", e.m_kexAlg);
      Str(log, u"dhGroupName", e.m_dhGroupName, kOmitIfEmpty);
      // The group size is written only when it is known, since a 0 would read as a real size.
      if (e.m_dhGroupBits) log.AddNum(u"dhGroupBits", e.m_dhGroupBits, 0);
      Str(log, u"cipherAlgIn", e.m_cipherIn);
      Str(log, u"cipherAlgOut", e.m_cipherOut);
      // An AEAD cipher such as AES-GCM needs no separate MAC, so an empty MAC name is left out,
      // while cipher and compression names are written in any case.
      Str(log, u"macAlgIn", e.m_macIn, kOmitIfEmpty);
      Str(log, u"macAlgOut", e.m_macOut, kOmitIfEmpty);
      Str(log, u"comprAlgIn", e.m_comprIn);
      Str(log, u"comprAlgOut", e.m_comprOut);
      break;
    }
    case 19: {
      const QtSshKexGssError* gss = dynamic_cast<const KexGssErrorReceivedLog&>(event).m_error.Get();
      // Without the error details the record keeps just its description and an empty parameters
      // group.
      if (!gss) break;
      log.AddNum(u"majorStatus", gss->m_majorStatus, 0);
      log.AddNum(u"minorStatus", gss->m_minorStatus, 0);
      const QtStr* message = gss->m_messageUnsanitized.Get();
      if (message) Str(log, u"message", ForLog(message->AsSeq()), kOmitIfEmpty);
      break;
    }
    case 20: {
      auto& e = dynamic_cast<const NewCompressLog&>(event);
      Str(log, u"comprAlgIn", e.m_comprIn);
      Str(log, u"comprAlgOut", e.m_comprOut);
      break;
    }
    case 22:
      Str(log, u"reason",
          Pick(dynamic_cast<const DisconnectedLog&>(event).m_reason, {u"InternalLogic", u"UserRequest", u"Aborting"}));
      break;
    case 23:
      Str(log, u"newAlgs", dynamic_cast<const HkAlgsReorderedLog&>(event).m_algs);
      break;
    case 27: {
      auto& e = dynamic_cast<const HkKeyDecodeFailedLog&>(event);
      // The same test decides in CreateKroLog whether the parameters group is opened, so the two
      // must change together.
      if (e.m_format) Str(log, u"alg", SeqPtr<WCHAR>(e.m_format));
      log.AddClientError(e.m_error);
      break;
    }
    case 28:
      AddHostKey(log, dynamic_cast<const HkKeyReceivedLog&>(event).m_hostKey.Get());
      break;
    case 29:
      Str(log, u"reason", u"HostKeyNotRecognized");
      // What the server sent, in the form a HostKeyPrint value takes.
      AddHostKey(log, dynamic_cast<const HkKeyRejectedLog&>(event).m_hostKey.Get());
      break;
    case 35: {
      Text banner;
      // The sanitizer runs in multi-line mode with a limit of 10000, and the item carries the
      // multi-line flag to match.
      SanitizeUntrustedText(banner, dynamic_cast<const BannerReceivedLog&>(event).m_message.AsSeq(), 10000,
                            kSanitizeMultiLine);
      Str(log, u"message", banner, kMultiLine);
      break;
    }
    case 42: {
      auto& e = dynamic_cast<const GmicMechIgnoredLog&>(event);
      Str(log, u"reason", Pick(e.m_reason, {u"MechUnrecognized", u"MechUnsupported"}));
      Str(log, u"mechOid", DescribeGssMechOid(e.m_mechanism));
      break;
    }
    case 43:
      Str(log, u"mechOid", DescribeGssMechOid(dynamic_cast<const GmicMechNegotiatedLog&>(event).m_negotiatedMech));
      break;
    case 45: {
      RefPtr<PkBaseAuth> hold;
      // hold is declared outside the call so that the candidate lives until the slot has been read
      // below.
      const PkKeypairAuth* method = KeypairMethod(dynamic_cast<const AuthLog&>(event).m_auth.Get(), hold);
      // A signature that failed although a passphrase was cached points to a wrong passphrase. No
      // keypair method, no keypair or no cached passphrase is reported as NoPassphrase.
      const bool cached = method && method->m_keypair && method->m_keypair->HasCachedPassphrase();
      Str(log, u"reason", cached ? u"BadPassphrase" : u"NoPassphrase");
      log.AddNum(u"keyPos", method ? method->m_source.m_slot : 0, 0);
      break;
    }
    case 49:
    case 53:
    case 54:
    case 55:
      AddAuth(log, dynamic_cast<const AuthLog&>(event));
      break;
    case 50: {
      auto& e = dynamic_cast<const AuthAttemptFailedLog&>(event);
      AddAuth(log, e);
      Str(log, u"servicePrincipalName", e.m_deducedTargetName, kOmitIfEmpty);
      log.AddClientError(e.m_error);
      break;
    }
    case 51: {
      auto& e = dynamic_cast<const KbdiPwdAttemptAbortedLog&>(event);
      AddAuth(log, e);
      Str(log, u"reason", Pick(e.m_reason, {u"MultipleRequests", u"MultiplePrompts", u"NoPasswordSubstring"}));
      break;
    }
    case 52: {
      auto& e = dynamic_cast<const AuthFailureReceivedLog&>(event);
      AddAuth(log, e);
      // Written even when empty, so the record shows that the server left no method to try; the
      // submethods are left out when empty.
      Str(log, u"methodsRemaining", ForLog(e.m_methodsRemaining.AsSeq()));
      Str(log, u"kbdiSubmethodsAvailable", ForLog(e.m_kbdiSubmethods.AsSeq()), kOmitIfEmpty);
      // After a partial success there is no failure to explain, so status and message belong to
      // the plain rejection alone.
      if (!e.m_partialSuccess) {
        Str(log, u"status", ForLog(e.m_statusName.AsSeq()), kOmitIfEmpty);
        Str(log, u"message", ForLog(e.m_statusMessage.AsSeq()), kOmitIfEmpty);
      }
      break;
    }
    case 56: {
      auto& e = dynamic_cast<const AuthAbortedLog&>(event);
      Str(log, u"userName", e.m_userName);
      Str(log, u"reason", Pick(e.m_reason, {u"NoMethodsRemaining", u"NoSupportedMethodsRemaining",
                                            u"NoMethodsAvailable", u"NoSuitableAuthAvailable"}));
      break;
    }
    case 57: {
      auto& e = dynamic_cast<const ElevatedLog&>(event);
      Str(log, u"elevationPref", DescribeSshElevation(static_cast<uint32_t>(e.m_request)));
      log.AddBln(u"elevated", e.m_elevated, 0);
      break;
    }
    // Reached for the types that have a row but no items, since CreateKroLog returns before
    // AddItems when there is no row.
    default:
      break;
  }
}

// The items an event's record holds at most, so its list is allocated once.
uint64_t ItemCount(const Log& event) {
  // The pointer casts give null for events of other classes, so error stays 0 for an event that
  // carries no client error. A key exchange record thus reserves 1 + 10 + 5 = 16 items. A case in
  // AddItems that grows past ten items of its own needs the sum raised with it.
  uint64_t error = 0;
  if (auto* e = dynamic_cast<const ConnectionStoppedLog*>(&event)) error = KroLog::ClientErrorItemCount(e->m_error);
  if (auto* e = dynamic_cast<const ConnectFailedLog*>(&event)) error = KroLog::ClientErrorItemCount(e->m_error);
  if (auto* e = dynamic_cast<const KexGssAlgsIgnoredLog*>(&event)) error = KroLog::ClientErrorItemCount(e->m_error);
  if (auto* e = dynamic_cast<const HkKeyDecodeFailedLog*>(&event)) error = KroLog::ClientErrorItemCount(e->m_error);
  if (auto* e = dynamic_cast<const AuthAttemptFailedLog*>(&event)) error = KroLog::ClientErrorItemCount(e->m_error);
  // A group, at most ten items of the event (key exchange), an
  // authentication method of four items and a user name.
  return 1 + 10 + 5 + error;
}

}  // namespace

// With the saved events gone, the next version, host key and key exchange each count as a change,
// even if they equal the ones dropped here.
void KroSftpSessionStartRecord::Clear() {
  m_pending = false;
  m_version.Reset();
  m_hostKey.Reset();
  m_kexDone.Reset();
}

// The logger is held as a reference to the provider's own pointer, so when the provider puts
// another logger there, the next drain reads from that one. Everything passed in must outlive this
// object.
StrellKroSftpClientLog::StrellKroSftpClientLog(StrellKro& owner, const RefPtr<StrellKroSftpSshLogger>& logger,
                                               bool& clientStopped, KroSftpSessionStartRecord& sessionStart)
    : m_owner(owner), m_logger(logger), m_clientStopped(clientStopped), m_sessionStart(sessionStart) {}

StrellKroSftpClientLog::~StrellKroSftpClientLog() = default;

void StrellKroSftpClientLog::Send(const LogTarget& target, const KroLog& log) { m_owner.SendLog(target, false, log); }

bool StrellKroSftpClientLog::DrainClientLogs(uint32_t startCode, const LogTarget& target, Events* collector,
                                             bool failure) {
  // The queue is emptied before the flag is tested, so events that arrive after the stop are
  // thrown away and do not pile up in the logger.
  Events taken = m_logger->TakeLogs();
  if (m_clientStopped) return false;
  for (const RefPtr<Log>& event : taken) {
    OwnPtr<KroLog> record;
    // An event without a row is skipped here and is not collected either, so a summary built from
    // the collector holds just what was also sent as single records.
    if (CreateKroLog(startCode, failure, event.GetRef(), nullptr, &record)) {
      Send(target, *record);
      if (collector) collector->push_back(event);
    }
    // The jump host's connection reports to the same logger and ends on its
    // own once the tunnel it carried has gone: its stop is a record like
    // any other, and the mount's connection may still report after it
    // (the failed open of that tunnel). Only the mount's own connection
    // ends the drain.
    if (event->m_type == ConnectionStoppedLog::kType && !event->m_jump) {
      // Set after the stop's own record has been sent and collected, so the stop itself is still
      // logged while the rest of this batch is dropped.
      m_clientStopped = true;
      return false;
    }
  }
  return true;
}

// Exactly one destination is used: with a summary, made is not touched and may be null; without
// one, made must point to a holder for the new record.
bool StrellKroSftpClientLog::CreateKroLog(uint32_t startCode, bool failure, const Log& event, KroLog* summary,
                                          OwnPtr<KroLog>* made) {
  const Row* row = RowOf(event);
  if (!row) return false;
  // With a start code of 1000, a failed connect (type 9) gives 1703 while the failure flag is set
  // and 1202 while it is clear. A completed connect (type 10) has no second number and gives 1704
  // both ways.
  const uint32_t code = startCode + ((!failure && row->firstFailureDetail) ? row->firstFailureDetail : row->detail);
  bool parameters = row->parameters;
  // The row of type 27 always asks for parameters, but its only parameter is the key format, so
  // the group is opened only when there is one.
  if (event.m_type == 27) parameters = dynamic_cast<const HkKeyDecodeFailedLog&>(event).m_format != nullptr;

  KroLog* log = summary;
  // Marks where this detail begins, so that the closing loop below does not count the enclosing
  // "details" group, which must stay open for the next event.
  const uint64_t detailStart = summary ? summary->Count() : 0;
  if (!summary) {
    // The description is a literal in a constant table, so it outlives every record and can be
    // handed over as lasting text.
    made->Reset(new KroLog(m_owner, code, KroLastingText{SeqPtr<WCHAR>(row->text)}, ItemCount(event)));
    log = made->Get();
  } else {
    // The 4 covers what is written next: the group, its time, its code and its description.
    summary->ReserveMore(4 + ItemCount(event));
    summary->AddGroup(u"detail", kHeadGroup);
    summary->AddUtc(u"time", event.m_time, 0);
    summary->AddNum(u"code", code, 0);
    summary->AddStr(u"desc", SeqPtr<WCHAR>(row->text), 0);
  }
  if (parameters) log->AddParameters();
  AddItems(*log, event);
  if (summary) {
    // The detail closes with every group it opened (its parameters, a
    // result): the next detail stands beside it, not inside.
    uint64_t open = 0;
    // Counts the groups opened since detailStart that have no end yet. If the detail and its
    // parameters are both still open, the count is 2 and two ends are written; a group that was
    // already closed cancels out. The test of open before the decrement keeps the unsigned count
    // from wrapping below 0.
    for (uint64_t i = detailStart; i < summary->Count(); ++i) {
      const uint8_t type = summary->At(i).type;
      if (type == ServiceLog::GrpType) ++open;
      if (type == ServiceLog::EndType && open) --open;
    }
    for (; open; --open) summary->EndGroup();
  }
  // Runs for single records and summaries alike. An event replayed from a collector is compared
  // again, and changes nothing where its values equal the saved ones.
  TrackConnectionParams(event);
  return true;
}

void StrellKroSftpClientLog::TrackConnectionParams(const Log& event) {
  KroSftpSessionStartRecord& s = m_sessionStart;
  // The saved reference keeps the event alive after its queue has gone. This requires events to be
  // reference-counted heap objects; one on the stack must not be passed in. The cast only serves
  // the counting, and the event's content is not changed.
  RefPtr<Log> self(const_cast<Log*>(&event));
  switch (event.m_type) {
    case 12: {
      auto* saved = dynamic_cast<const VersionReceivedLog*>(s.m_version.Get());
      auto& e = dynamic_cast<const VersionReceivedLog&>(event);
      // Compares the sanitized forms, ignoring case, so versions that would look the same in the
      // log do not count as a change. The early return skips setting the pending flag at the end,
      // and so do the other equal cases below.
      if (saved && ForLog(saved->m_serverVersion.AsSeq())
                       .AsSeq()
                       .Equals(ForLog(e.m_serverVersion.AsSeq()).AsSeq(), SeqCmpOrdinalNoCase))
        return;
      s.m_version = self;
      break;
    }
    case 28: {
      auto* saved = dynamic_cast<const HkKeyReceivedLog*>(s.m_hostKey.Get());
      auto& e = dynamic_cast<const HkKeyReceivedLog&>(event);
      // An event without a key cannot replace a known one, so the last real key stays saved.
      if (!e.m_hostKey) return;
      if (saved && saved->m_hostKey) {
        const SshKeys::HostKey& a = saved->m_hostKey.GetRef();
        const SshKeys::HostKey& b = e.m_hostKey.GetRef();
        // These are the three values AddHostKey writes, so a key is a change exactly when its
        // logged form would differ.
        if (a.GetInfoString(1) == b.GetInfoString(1) && a.GetKeyBits().first == b.GetKeyBits().first &&
            a.GetSha256Fingerprint() == b.GetSha256Fingerprint())
          return;
      }
      s.m_hostKey = self;
      break;
    }
    case 18: {
      auto* k = dynamic_cast<const KexDoneLog*>(s.m_kexDone.Get());
      auto& e = dynamic_cast<const KexDoneLog&>(event);
      // The exchange number is not compared, so a rekey that settles on the same algorithms leaves
      // the parameters as they were.
      if (k && k->m_kexAlg == e.m_kexAlg && k->m_dhGroupName == e.m_dhGroupName && k->m_cipherIn == e.m_cipherIn &&
          k->m_cipherOut == e.m_cipherOut && k->m_macIn == e.m_macIn && k->m_macOut == e.m_macOut &&
          k->m_comprIn == e.m_comprIn && k->m_comprOut == e.m_comprOut)
        return;
      s.m_kexDone = self;
      break;
    }
    default:
      return;
  }
  // Reached only after one of the three saved events was replaced.
  s.m_pending = true;
}

void StrellKroSftpClientLog::LogClientSummary(uint32_t summaryCode, uint32_t startCode, const LogTarget& target,
                                              const Events& events, bool failure, int64_t sftpVersion) {
  // Sixteen items for each event plus four for the frame: three events reserve 52. CreateKroLog
  // reserves more for each detail as it is added.
  KroLog record(m_owner, summaryCode, 4 + events.size() * 16);
  // Any negative number means that no version is given, while 0 would be written.
  if (sftpVersion >= 0) {
    record.AddParameters();
    record.AddNum(u"sftpVersion", static_cast<uint64_t>(sftpVersion), 0);
    record.EndGroup();
  }
  record.AddGroup(u"details", kHeadGroup);
  bool any = false;
  for (const RefPtr<Log>& event : events) {
    // Null entries are passed over. The same failure flag applies to every event of the summary,
    // so it selects the detail number of each.
    if (event && CreateKroLog(startCode, failure, event.GetRef(), &record, nullptr)) any = true;
  }
  // Each detail has closed its own groups by now, so this end belongs to "details".
  record.EndGroup();
  if (any) Send(target, record);
}
