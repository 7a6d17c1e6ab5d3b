#include "platform/VolumeQuery.h"

#include <string>

#include "platform/LastError.h"

namespace {

constexpr char16_t kDevice[] = u"\\Device\\HarddiskVolume1";
constexpr char16_t kVolume[] = u"\\\\?\\Volume{6b726f00-0000-0000-0000-000000000001}\\";

// The enumeration handles FindFirstVolumeW gives out.
struct VolumeFind {
  bool done = false;
};

bool CopyOut(const std::u16string& s, LPWSTR buffer, DWORD size) {
  if (!buffer || s.size() + 1 > size) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  s.copy(buffer, s.size());
  buffer[s.size()] = 0;
  return true;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const char16_t* plat::RootDevicePath() { return kDevice; }

DWORD GetLogicalDriveStringsW(DWORD size, LPWSTR buffer) {
  static const char16_t kDrives[] = u"C:\\\0";  // "C:\", its terminator, the closing terminator
  constexpr DWORD kStored = 4;
  if (!buffer || size < kStored + 1) return kStored + 1;
  for (DWORD i = 0; i <= kStored; ++i) buffer[i] = kDrives[i];
  return kStored;
}

DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD max) {
  const std::u16string_view name = deviceName ? std::u16string_view(deviceName) : std::u16string_view();
  std::u16string_view volume(kVolume + 4);  // without "\\?\"
  volume.remove_suffix(1);                  // and without the trailing backslash
  if (!EqualNoCase(name, u"C:") && !EqualNoCase(name, volume)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  const std::u16string device(kDevice);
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
  if (!CopyOut(kVolume, volumeName, size)) return INVALID_HANDLE_VALUE;
  return new VolumeFind{true};
}

BOOL FindNextVolumeW(HANDLE find, LPWSTR, DWORD) {
  if (!find || find == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SetLastError(ERROR_NO_MORE_FILES);
  return FALSE;
}

BOOL FindVolumeClose(HANDLE find) {
  if (!find || find == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete static_cast<VolumeFind*>(find);
  return TRUE;
}

BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR names, DWORD size, LPDWORD returned) {
  if (!volumeName || !EqualNoCase(volumeName, kVolume)) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  static const char16_t kPaths[] = u"C:\\\0";
  constexpr DWORD kNeeded = 5;  // "C:\", terminator, closing terminator
  if (returned) *returned = kNeeded;
  if (!names || size < kNeeded) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  for (DWORD i = 0; i < kNeeded; ++i) names[i] = kPaths[i];
  return TRUE;
}
