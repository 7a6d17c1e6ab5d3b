// Log records, upload notices and errors on their way to the SSH server.
#include "framework/StrellCtlST.h"
#include "server/StrellKroServer.h"

namespace {

// Bands whose success (or progress) and failure have events of their own.
struct SplitBand {
  uint32_t band;
  uint32_t success;
  uint32_t failure;
  uint32_t internal;
};
constexpr SplitBand kSplitBands[] = {
    {20000, 470290, 370478, 570291},  // Open
    {21000, 470292, 370479, 570293},  // Close
    {22000, 470294, 370480, 570295},  // Read
    {23000, 470296, 370481, 570297},  // Write
    {26000, 470304, 370482, 570305},  // OpenDir
    {27000, 470306, 370483, 570307},  // ReadDir
    {35000, 470329, 370484, 570330},  // Block
    {36000, 470331, 370485, 570332},  // Unblock
    {37000, 470333, 370486, 570334},  // TextSeek
    {38000, 470335, 370487, 570336},  // CheckFile
    {44000, 470473, 370472, 570474},  // FSync
};

// Bands with one event for success and failure and one for progress.
struct OutcomeBand {
  uint32_t band;
  uint32_t outcome;
  uint32_t progress;
  uint32_t internal;
};
constexpr OutcomeBand kOutcomeBands[] = {
    {24000, 370298, 470299, 570300},  // Stat
    {25000, 370301, 470302, 570303},  // SetStat
    {28000, 370308, 470309, 570310},  // Remove
    {29000, 370311, 470312, 570313},  // MkDir
    {30000, 370314, 470315, 570316},  // RmDir
    {32000, 370320, 470321, 570322},  // Rename
    {33000, 370323, 470324, 570325},  // ReadLink
    {34000, 370326, 470327, 570328},  // Link
    {39000, 370337, 470338, 570339},  // SpaceAvail
    {40000, 370488, 470340, 570341},  // HomeDir
    {41000, 370342, 470343, 570344},  // FileCopy
    {42000, 370345, 470346, 570347},  // DataCopy
    {45000, 370475, 470476, 570477},  // Statvfs
};

// Whether the record's first item named "how" is the text "WithStat". The
// record opens with the logging module's heading and names the request's
// parameters after it, so the item is looked for by name, not by place.
bool IsRealPathWithStat(SeqPtr<unsigned char> data) {
  try {
    ServiceLog record;
    record.AddLogs(data);
    const uint64_t i = record.FindItem(u"how");
    if (i == ServiceLog::kNotFound) return false;
    const ServiceLog::Item& how = record.At(i);
    return how.type == ServiceLog::StrType && how.Text().Equals(u"WithStat");
  } catch (const WException&) {
    return false;
  }
}

}  // namespace

SubsysEventIds KroLogCodeToEventId(bool internal, uint32_t code, SeqPtr<unsigned char> data) {
  switch (code) {
    case 90000:  // TransferFileDone
      return {internal ? 570349u : 370348u, 0};
    case 91000:  // ListDirDone
      return {internal ? 570351u : 370350u, 0};
    case 92200:  // SshConnectionFailure
      return internal ? SubsysEventIds{570924, 0} : SubsysEventIds{270927, 370926};
    case 92600:  // SshConnectionProgress
      return {internal ? 570924u : 470925u, 0};
    case 93000:  // SshConnectionParams
      return {internal ? 570928u : 370929u, 0};
    default:
      break;
  }
  const uint32_t detail = code % 1000;
  const uint32_t band = code - detail;
  const bool failure = detail >= 200 && detail < 600;
  const bool progress = detail >= 600;
  for (const SplitBand& b : kSplitBands)
    if (b.band == band) return {internal ? b.internal : failure ? b.failure : b.success, 0};
  for (const OutcomeBand& b : kOutcomeBands)
    if (b.band == band) return {internal ? b.internal : progress ? b.progress : b.outcome, 0};
  switch (band) {
    case 31000:  // RealPath
      if (internal) return {570319, 0};
      if (failure) return {370317, 0};
      if (progress) return {470318, 0};
      return {IsRealPathWithStat(data) ? 370317u : 470318u, 0};
    case 11000:  // Init
      return failure ? SubsysEventIds{270286, 370827} : SubsysEventIds{470287, 0};
    case 12000:  // Destroy
      return {470288, 0};
    case 43000:  // NativePath
      return {570376, 0};
    case 46000:  // TimedFlush
      return failure ? SubsysEventIds{270930, 370931} : SubsysEventIds{470932, 0};
    default:
      return {270289, 370828};
  }
}

SubsysLogLevel StrellKroServer::KeptLevel(SeqPtr<WCHAR> level) {
  if (level.Equals(u"errors")) return SubsysLogLevel::Errors;
  if (level.Equals(u"sessions")) return SubsysLogLevel::Sessions;
  return SubsysLogLevel::Operations;
}

bool StrellKroServer::KeepsEvent(uint32_t eventId, uint32_t kroCode) const {
  return LevelOfSubsysEvent(eventId, kroCode) <= m_keptLevel;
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
  return PutAndOffer(m_outSubsysLog, RefPtr<Quantum>(log.Get()));
}

void StrellKroServer::RelayKroLogsAndUploads() {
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
      PutAndOffer(m_outSubsysUpload, RefPtr<Quantum>(out.Get()));
    } else if (const QtKroLog* l = q.DynCast<QtKroLog>()) {
      const SeqPtr<unsigned char> data = l->m_data ? l->m_data->GetData() : SeqPtr<unsigned char>();
      const SubsysEventIds ids = KroLogCodeToEventId(l->m_internal, static_cast<uint32_t>(l->m_code), data);
      if (!KeepsEvent(ids.code, static_cast<uint32_t>(l->m_code))) continue;
      RefPtr<QtBytes> bytes = l->m_data ? RefPtr<QtBytes>(const_cast<QtBytes*>(l->m_data.Get())) : RefPtr<QtBytes>(new QtBytes);
      RefPtr<QtSubsysLog> out(new QtSubsysLog(ids.code, ids.suppressTo, static_cast<RefPtr<QtBytes>&&>(bytes)));
      PutAndOffer(m_outSubsysLog, RefPtr<Quantum>(out.Get()));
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
  SubsysLog log;
  log.m_code = 460232;
  log.AddParameters().AddStr(u"connectionType", connectionType, 0).AddStr(u"site", u"Subsystem", 0);
  log.AddQtError(RefPtr<QtError>(q.DynCast<QtError>()));
  return PutQuantum(m_outSubsysLog, log.MakeQuantum());
}
