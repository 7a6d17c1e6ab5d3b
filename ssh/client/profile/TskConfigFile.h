// A client profile file on disk: reading it whole while keeping writers
// out, the zone mark of a downloaded file and the decision it leads to,
// the size limit, and the update of a file (read again, merge the pending
// changes, write back), with a backup copy of files of older versions.
//
// Other processes are kept in step by an advisory lock of the file (shared
// while reading, exclusive while updating). An update writes the new bytes
// to a file beside the old one, with its permission bits and attributes
// (the zone mark stays), and renames it over the old one under the lock:
// nobody ever reads a half-written file, and a failure before the rename
// leaves the old file as it was. A waiter that then finds another file
// under the path opens it again.
#pragma once

#include <cstdint>
#include <vector>

#include "base/SeqPtr.h"
#include "platform/WinTypes.h"
#include "ssh/client/profile/TskConfig.h"

namespace TskConfigFile {

constexpr uint64_t kMaxFileSize = 0x400000;
constexpr uint64_t kOpenTimeoutMs = 5000;
constexpr uint32_t kRetryPauseMs = 50;

// Counters of what a merge did, in this order.
struct MergeCounters {
  uint64_t hostKeysAdded = 0;
  uint64_t hostKeysReplaced = 0;
  uint64_t hostKeysRemoved = 0;
  uint64_t keypairsAdded = 0;
  uint64_t keypairsReplaced = 0;
  uint64_t keypairsRemoved = 0;
};

// Merge flags: the sections of a pending configuration to apply.
enum MergeFlags : uint32_t {
  MergeProfile = 0x01,
  MergeLastSftp = 0x02,
  MergeProxy = 0x04,
  MergeKeypairs = 0x08,
  MergeHostKeys = 0x10,
  MergeEncryptionType = 0x20,
  MergeConsole = 0x40,
};

// Reads and decodes one file into c. With a query, a zone mark of zone 3
// or above asks it: false when it answers "do not load" (c unchanged).
// Throws WinApiError ("CreateFile()", "CreateFile(ZoneId)", ...),
// WLitException ("Cannot open the file with write block.", "The file is
// too big.") and the decoder's errors.
bool ReadConfigFile(TskConfig& c, SeqPtr<WCHAR> path, TskConfig::LoadQuery* query);

// Applies d's operations selected by flags to the file at path and writes
// it back; counters are added to. Refuses (WLitException) a file whose
// secrets did not all open here, rather than write them back empty.
void UpdateConfigFile(TskConfig& d, SeqPtr<WCHAR> path, uint32_t flags, MergeCounters& counters);

// The whole file of an open handle (at most kMaxFileSize bytes).
void ReadWholeFile(HANDLE file, std::vector<unsigned char>& out);

// Copies the file to the first free name of path.bak, path.0001.bak, ...
// path.FFFE.bak.
void BackupConfigFile(SeqPtr<WCHAR> path);

// The first "ZoneId=N" line of a zone-mark stream whose N is 3 or more;
// false when there is none.
bool FindRestrictingZone(SeqPtr<unsigned char> stream, uint32_t& zone);

// Whether a version text is below "9.00" (at most four characters
// compared), which makes an update back the file up first.
bool NeedsBackup(SeqPtr<WCHAR> version);

}  // namespace TskConfigFile
