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
// operation); the successful queries that change nothing (STAT, READLINK,
// space and home-folder queries, statvfs) carry weight 3 but come with every
// listing and every command of an interactive client, so they are kept only
// with every operation.
inline SubsysLogLevel LevelOfSubsysEvent(uint32_t eventId) {
  switch (eventId) {
    case 370298:  // STAT
    case 370323:  // READLINK
    case 370337:  // space available
    case 370488:  // home directory
    case 370475:  // statvfs
      return SubsysLogLevel::Operations;
    default:
      break;
  }
  uint32_t first = eventId;
  while (first >= 10) first /= 10;
  return first <= 2 ? SubsysLogLevel::Errors : first == 3 ? SubsysLogLevel::Sessions : SubsysLogLevel::Operations;
}
