#include "link/KroLogEvents.h"

#include "base/WException.h"
#include "framework/ServiceLog.h"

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

namespace {

constexpr uint32_t kStatBand = 24000;
// The status codes of a name that is not there, and their names in a
// record.
constexpr uint32_t kNoSuchFile = 2;
constexpr uint32_t kNoSuchPath = 10;
constexpr const char16_t* kNoSuchFileName = u"NoSuchFile";
constexpr const char16_t* kNoSuchPathName = u"NoSuchPath";

}  // namespace

bool KroLogMayBeLookupMiss(uint32_t code) { return code - kStatBand >= 200 && code - kStatBand < 600; }

bool KroLogIsLookupMiss(uint32_t code, uint32_t statusCode) {
  return KroLogMayBeLookupMiss(code) && (statusCode == kNoSuchFile || statusCode == kNoSuchPath);
}

bool SubsysEventMayBeLookupMiss(uint32_t eventId) {
  return eventId == KroLogCodeToEventId(false, kStatBand + 200, SeqPtr<unsigned char>()).code;
}

bool KroLogItemsAreLookupMiss(const ServiceLog& record, uint32_t code) {
  if (code == 0) {
    // The head's code comes before anything the operation adds.
    const uint64_t i = record.FindItem(u"code");
    if (i == ServiceLog::kNotFound || record.At(i).type != ServiceLog::NumType) return false;
    code = static_cast<uint32_t>(record.At(i).value);
  }
  if (!KroLogMayBeLookupMiss(code)) return false;
  const uint64_t i = record.FindItem(u"statusCode");
  if (i == ServiceLog::kNotFound) return false;
  // The status as its name, or as a number where it has none.
  const ServiceLog::Item& status = record.At(i);
  if (status.type == ServiceLog::NumType) return KroLogIsLookupMiss(code, static_cast<uint32_t>(status.value));
  return status.type == ServiceLog::StrType &&
         (status.Text().Equals(kNoSuchFileName) || status.Text().Equals(kNoSuchPathName));
}

bool KroLogRecordIsLookupMiss(SeqPtr<unsigned char> data, uint32_t code) {
  try {
    ServiceLog record;
    record.AddLogs(data);
    return KroLogItemsAreLookupMiss(record, code);
  } catch (const WException&) {
    return false;
  }
}

bool KroLogMayBeKept(bool internal, uint32_t code, SubsysLogLevel kept, bool lookupMiss) {
  if (kept == SubsysLogLevel::Operations) return true;
  const uint32_t detail = code % 1000;
  if (!internal && code - detail == 31000 && detail < 200)  // RealPath: the items decide
    return LevelOfSubsysEvent(370317, code) <= kept || LevelOfSubsysEvent(470318, code) <= kept;
  const bool miss = lookupMiss && !internal && KroLogMayBeLookupMiss(code);
  return LevelOfSubsysEvent(KroLogCodeToEventId(internal, code, SeqPtr<unsigned char>()).code, code, miss) <= kept;
}
