/*
 * Presents the drive table as Windows volumes, making device and volume names from a drive's
 * position in the table instead of storing them. Queries by name go the other way: they build the
 * names of each drive in turn and compare, which yields the position. Most calls take the table
 * afresh, but a volume enumeration holds on to the one it began with. Because names depend on
 * position, a name is meaningful only for a table with the same order.
 */
#include "platform/VolumeQuery.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/CaseMap.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/ModuleText.h"
#include "platform/NameMap.h"
#include "platform/PathMap.h"

namespace {

using Drive = plat::DriveTable::Drive;

std::u16string DeviceOf(size_t index) {
  std::u16string s(u"\\Device\\HarddiskVolume");
  for (char c : std::to_string(index + 1)) s.push_back(static_cast<char16_t>(c));
  return s;
}

// "\\?\Volume{...}\" of the drive at index.
std::u16string VolumeOf(size_t index) {
  static const char16_t kHex[] = u"0123456789abcdef";
  std::u16string s(u"\\\\?\\Volume{6b726f00-0000-0000-0000-");
  const uint64_t n = index + 1;
  // Twelve hexadecimal digits, highest first: index 0 gives 000000000001 and index 15 gives
  // 000000000010.
  for (int shift = 44; shift >= 0; shift -= 4) s.push_back(kHex[(n >> shift) & 15]);
  s += u"}\\";
  return s;
}

// How a name may stand for a drive.
enum class DriveName {
  kDosDevice,  // "X:" or a volume name without "\\?\" (QueryDosDeviceW)
  kVolume,     // a volume name with "\\?\" (GetVolumePathNamesForVolumeNameW)
};

// The index of the drive a name stands for (a volume name's trailing
// backslash is optional); -1 when none.
int DriveIndexOf(const plat::DriveTable& table, std::u16string_view name, DriveName form) {
  const bool prefixed = form == DriveName::kVolume;
  const auto& drives = table.List();
  for (size_t i = 0; i < drives.size(); ++i) {
    // Only the name is upper-cased, so "c:" matches a drive whose letter the table holds as "C".
    if (!prefixed && name.size() == 2 && name[1] == u':' && plat::AsciiUpper(name[0]) == drives[i].letter)
      return static_cast<int>(i);
    const std::u16string full = VolumeOf(i);
    std::u16string_view volume = full;
    // Drops the four characters "\\?\", leaving "Volume{...}\"; the full string must outlive the
    // views cut from it.
    if (!prefixed) volume.remove_prefix(4);
    std::u16string_view bare = volume.substr(0, volume.size() - 1);
    if (plat::EqualsAsciiNoCase(name, volume) || plat::EqualsAsciiNoCase(name, bare)) return static_cast<int>(i);
  }
  return -1;
}

bool CopyName(const std::u16string& s, LPWSTR buffer, DWORD size) {
  // A length equal to size is already too long, since the terminator needs a place as well.
  if (plat::CopyOutText(s, buffer, size) >= size) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

// The enumeration a FindFirstVolumeW handle names.
class VolumeFind : public plat::KernelObject {
 public:
  static constexpr Kind kKind = Kind::VolumeFind;
  explicit VolumeFind(std::shared_ptr<const plat::DriveTable> table)
      : KernelObject(kKind), m_table(std::move(table)) {}
  // Shared ownership keeps the table, and with it the numbering, fixed for as long as the
  // enumeration lives.
  std::shared_ptr<const plat::DriveTable> m_table;
  // Index of the volume to give next; it starts at 1 because FindFirstVolumeW itself gives volume
  // 0.
  size_t m_next = 1;
};

}  // namespace

DWORD GetLogicalDriveStringsW(DWORD size, LPWSTR buffer) {
  const auto table = plat::Drives();
  std::vector<char16_t> letters;
  for (const Drive& d : table->List()) letters.push_back(d.letter);
  std::sort(letters.begin(), letters.end());
  std::u16string all;
  // The 0 in the list is stored as a real character, so each drive adds four. With C and D the
  // string has 8 characters; the call needs room for 9 and returns 8.
  for (char16_t l : letters) all += std::u16string{l, u':', u'\\', 0};
  // all holds every name with its terminator; the closing one follows.
  if (!buffer || size < all.size() + 1) return static_cast<DWORD>(all.size() + 1);
  all.copy(buffer, all.size());
  buffer[all.size()] = 0;
  return static_cast<DWORD>(all.size());
}

DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD max) {
  // A null name becomes an empty one, which matches no drive and ends in ERROR_FILE_NOT_FOUND.
  const std::u16string_view name = deviceName ? std::u16string_view(deviceName) : std::u16string_view();
  const int index = DriveIndexOf(*plat::Drives(), name, DriveName::kDosDevice);
  if (index < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  const std::u16string device = DeviceOf(static_cast<size_t>(index));
  // The two extra places are the name's terminator and the one closing the list:
  // "\Device\HarddiskVolume1" has 23 characters and needs 25.
  if (!targetPath || device.size() + 2 > max) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  device.copy(targetPath, device.size());
  targetPath[device.size()] = 0;
  targetPath[device.size() + 1] = 0;
  return static_cast<DWORD>(device.size() + 2);
}

HANDLE FindFirstVolumeW(LPWSTR volumeName, DWORD size) {
  auto table = plat::Drives();
  if (table->List().empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  // The name is copied before the handle is made, so a buffer that is too small leaves no handle
  // behind to close.
  if (!CopyName(VolumeOf(0), volumeName, size)) return INVALID_HANDLE_VALUE;
  HANDLE h = plat::InsertHandle(std::make_shared<VolumeFind>(std::move(table)));
  return h ? h : INVALID_HANDLE_VALUE;
}

BOOL FindNextVolumeW(HANDLE find, LPWSTR volumeName, DWORD size) {
  const auto f = plat::LookupHandleAs<VolumeFind>(find);
  if (!f) return FALSE;
  if (f->m_next >= f->m_table->List().size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  if (!CopyName(VolumeOf(f->m_next), volumeName, size)) return FALSE;
  // The position moves only after a successful copy, so a caller whose buffer was too small can
  // retry and get the same volume.
  ++f->m_next;
  return TRUE;
}

BOOL FindVolumeClose(HANDLE find) {
  // The look-up by type comes first so that a handle of another kind is not closed here.
  if (!plat::LookupHandleAs<VolumeFind>(find)) return FALSE;
  return CloseHandle(find);
}

BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR names, DWORD size, LPDWORD returned) {
  const auto table = plat::Drives();
  const int index = volumeName ? DriveIndexOf(*table, volumeName, DriveName::kVolume) : -1;
  if (index < 0) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  const char16_t paths[] = {table->List()[static_cast<size_t>(index)].letter, u':', u'\\', 0, 0};
  constexpr DWORD kNeeded = 5;  // "X:\", terminator, closing terminator
  // Set before the size check, so a caller can ask with no buffer, learn the size from the failure
  // and call again.
  if (returned) *returned = kNeeded;
  if (!names || size < kNeeded) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::copy(paths, paths + kNeeded, names);
  return TRUE;
}

bool plat::NtPathOf(std::string_view posixPath, std::u16string* ntPath) {
  const auto table = Drives();
  std::string_view below;
  const Drive* drive = table->Holder(posixPath, &below);
  if (!drive) return false;
  // The position is the distance from the start of the list, so Holder must return a pointer into
  // that same list; table keeps it valid meanwhile.
  std::u16string out = DeviceOf(static_cast<size_t>(drive - table->List().data()));
  if (below.empty()) below = "/";
  // The names in their Windows form, as every Windows path gives them.
  if (!AppendWindowsPath(below, &out)) return false;
  *ntPath = std::move(out);
  // The result is built apart and handed over only on success, so a failure leaves *ntPath as it
  // was.
  return true;
}
