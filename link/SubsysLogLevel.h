#pragma once
// How much of the process's log its server keeps, and the level of each
// record. The launcher chooses the level; the process leaves out the records
// that level drops, so that neither side spends work on lines nobody keeps.

#include <cstdint>

enum class SubsysLogLevel : uint32_t {
  Errors,      // failures only
  Sessions,    // sessions with their transfers and the changes they make
  Operations,  // every operation
};

// The level at which a record is kept. The first digit of an event id is its
// weight (1 and 2 failures, 3 sessions and changes, 4 and above every
// operation). Some events stand for a request's success and its failure
// alike; where the file-system layer's own code is known, the successful
// queries that change nothing (STAT, READLINK, space and home-folder
// queries, statvfs) are kept only with every operation: they come with every
// listing and every command of an interactive client. Their failures keep
// the event's weight, but for a lookup that found nothing (lookupMiss: see
// KroLogIsLookupMiss): a name that is not there is an answer, not a
// refusal, and clients such as sshfs look up every name before they make
// it.
inline SubsysLogLevel LevelOfSubsysEvent(uint32_t eventId, uint32_t kroCode = 0, bool lookupMiss = false) {
  if (lookupMiss) return SubsysLogLevel::Operations;
  switch (kroCode) {
    case 24000:  // file status retrieved
    case 33000:  // link read
    case 39000:  // space available
    case 40000:  // home directory
    case 45000:  // statvfs
      return SubsysLogLevel::Operations;
    default:
      break;
  }
  uint32_t first = eventId;
  while (first >= 10) first /= 10;
  return first <= 2 ? SubsysLogLevel::Errors : first == 3 ? SubsysLogLevel::Sessions : SubsysLogLevel::Operations;
}
