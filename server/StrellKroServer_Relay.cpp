// Log records, upload notices and errors on their way to the SSH server.
#include "framework/StrellCtlST.h"
#include "server/StrellKroServer.h"

SubsysLogLevel StrellKroServer::KeptLevel(SeqPtr<WCHAR> level) {
  if (level.Equals(u"errors")) return SubsysLogLevel::Errors;
  if (level.Equals(u"sessions")) return SubsysLogLevel::Sessions;
  return SubsysLogLevel::Operations;
}

bool StrellKroServer::KeepsEvent(uint32_t eventId, uint32_t kroCode, bool lookupMiss) const {
  return LevelOfSubsysEvent(eventId, kroCode, lookupMiss) <= m_keptLevel;
}

bool StrellKroServer::PutAndOffer(OutPort& port, RefPtr<Quantum> q) {
  const bool atOnce = PutQuantum(port, static_cast<RefPtr<Quantum>&&>(q));
  if (!atOnce && m_mode != Mode::Scp) OfferPendingBatch();
  return atOnce;
}

void StrellKroServer::PutClientBytes(const RefPtr<QtBytes>& bytes) {
  PutAndOffer(m_outStdOutBytes, RefPtr<Quantum>(bytes.Get()));
}

void StrellKroServer::PutClientStdErr(SeqPtr<char> text) {
  RefPtr<QtBytes> bytes(new QtBytes);
  bytes->GetWritable().assign(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  PutAndOffer(m_outStdErr, RefPtr<Quantum>(new QtSubsysStdErr(static_cast<RefPtr<QtBytes>&&>(bytes))));
}

bool StrellKroServer::SendSubsysLog(const RefPtr<QtSubsysLog>& log) {
  if (!KeepsEvent(log->m_code)) return true;
  if (m_holdRecords) {
    PutRecord(m_outSubsysLog, RefPtr<Quantum>(log.Get()));
    return true;
  }
  return PutAndOffer(m_outSubsysLog, RefPtr<Quantum>(log.Get()));
}

void StrellKroServer::PutRecord(OutPort& port, RefPtr<Quantum> q) {
  if (!m_holdRecords) {
    PutAndOffer(port, static_cast<RefPtr<Quantum>&&>(q));
    return;
  }
  const uint64_t now = Now();
  if (m_heldRecords.empty()) m_heldSince = now;
  m_heldRecords.push_back(HeldRecord{&port, static_cast<RefPtr<Quantum>&&>(q)});
  if (m_heldRecords.size() >= kMaxHeldRecords || now - m_heldSince >= kHoldRecordsMs) ReleaseHeldRecords();
}

void StrellKroServer::ReleaseHeldRecords() {
  if (m_heldRecords.empty()) return;
  // A put that waits lets other components run, and this fiber may hold
  // more records meanwhile: the list is taken over first.
  std::vector<HeldRecord> list;
  list.swap(m_heldRecords);
  for (HeldRecord& r : list) PutAndOffer(*r.port, static_cast<RefPtr<Quantum>&&>(r.quantum));
}

bool StrellKroServer::ReleaseOrTimeHeldRecords() {
  if (m_heldRecords.empty()) return false;
  const uint64_t due = m_heldSince + kHoldRecordsMs;
  if (Now() < due) {
    GetController()->AddTimer(due, TimerType::Hard);
    return false;
  }
  ReleaseHeldRecords();
  return true;
}

void StrellKroServer::StopHoldingRecords(bool drop) {
  m_holdRecords = false;
  if (drop)
    m_heldRecords.clear();
  else
    ReleaseHeldRecords();
}

void StrellKroServer::RelayKroLogsAndUploads() {
  // Looked at on every pass of the request loop, mostly with nothing queued.
  if (!m_inKroUpload.Size() && !m_inKroLog.Size()) return;
  StrellCtlST* ctl = GetController();
  InPort* ins[] = {&m_inKroUpload, &m_inKroLog};
  uint64_t index = 0;
  // The first non-empty port in this order, not the oldest quantum: an
  // upload notice goes out before a log record that waits with it.
  for (;;) {
    RefPtr<Quantum> q;
    for (index = 0; index < 2 && !q; ++index) q = ctl->GetQuantum(&ins[index], 1);
    if (!q) return;
    // Each port takes only its own type: the port says which cast holds.
    if (index == 1) {
      const QtKroUpload* u = q.DynCast<QtKroUpload>();
      if (!u) continue;
      RefPtr<QtSubsysUpload> out(new QtSubsysUpload());
      out->m_provider = static_cast<SubsysProvider>(static_cast<uint32_t>(u->m_provider));
      out->m_mountPath = u->m_mountPath ? RefPtr<QtStr>(new QtStr(u->m_mountPath->AsSeq())) : RefPtr<QtStr>();
      out->m_rootPath = u->m_rootPath ? RefPtr<QtStr>(new QtStr(u->m_rootPath->AsSeq())) : RefPtr<QtStr>();
      out->m_nativePath = u->m_nativePath ? RefPtr<QtStr>(new QtStr(u->m_nativePath->AsSeq())) : RefPtr<QtStr>();
      out->m_removed = u->m_removed;
      out->m_createdNewFile = u->m_createdNewFile;
      out->m_resizedFile = u->m_resizedFile;
      out->m_bytesWritten = u->m_bytesWritten;
      out->m_endedBy = static_cast<SubsysEndedBy>(static_cast<uint32_t>(u->m_endedBy));
      PutRecord(m_outSubsysUpload, RefPtr<Quantum>(out.Get()));
    } else if (const QtKroLog* l = q.DynCast<QtKroLog>()) {
      const SeqPtr<unsigned char> data = l->m_data ? l->m_data->GetData() : SeqPtr<unsigned char>();
      const SubsysEventIds ids = KroLogCodeToEventId(l->m_internal, static_cast<uint32_t>(l->m_code), data);
      const uint32_t code = static_cast<uint32_t>(l->m_code);
      if (!KeepsEvent(ids.code, code)) continue;
      // A lookup that found nothing, where the sender did not leave it out
      // itself: its items say so (read only where they can).
      if (m_keptLevel != SubsysLogLevel::Operations && !l->m_internal && KroLogMayBeLookupMiss(code) &&
          !KeepsEvent(ids.code, code, KroLogRecordIsLookupMiss(data, code)))
        continue;
      RefPtr<QtBytes> bytes = l->m_data ? RefPtr<QtBytes>(const_cast<QtBytes*>(l->m_data.Get())) : RefPtr<QtBytes>(new QtBytes);
      RefPtr<QtSubsysLog> out(new QtSubsysLog(ids.code, ids.suppressTo, static_cast<RefPtr<QtBytes>&&>(bytes)));
      PutRecord(m_outSubsysLog, RefPtr<Quantum>(out.Get()));
    }
  }
}

void StrellKroServer::RelayRootErrors() {
  while (RefPtr<Quantum> q = Take(m_inRootError)) {
    SubsysLog log;
    log.m_code = 170285;
    log.AddQtError(RefPtr<QtError>(q.DynCast<QtError>()));
    SendSubsysLog(log);
  }
}

bool StrellKroServer::ReportPipeError(InPort& errorPort, SeqPtr<WCHAR> connectionType) {
  RefPtr<Quantum> q = Take(errorPort);
  if (!q) return true;
  // The records before it go first.
  ReleaseHeldRecords();
  SubsysLog log;
  log.m_code = 460232;
  log.AddParameters().AddStr(u"connectionType", connectionType, 0).AddStr(u"site", u"Subsystem", 0);
  log.AddQtError(RefPtr<QtError>(q.DynCast<QtError>()));
  return PutQuantum(m_outSubsysLog, log.MakeQuantum());
}
