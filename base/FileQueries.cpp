/*
 * Wraps Windows path, environment and file-information calls, turning their buffers and error
 * codes into strings, filled structs and exceptions. The string queries repeat a call with a
 * larger buffer until the answer fits. Functions that older systems lack are looked up at run time
 * in kernel32 or ntdll. A handle's final path is asked from the system first; if that fails, the
 * object's NT name is fetched and its device prefix mapped back to a Win32 one. The two time
 * conversions are plain arithmetic and report range errors by returning false.
 */
#include "base/FileQueries.h"

#include <limits>

#include "base/NumCast.h"
#include "base/WException.h"
#include "platform/Environment.h"
#include "platform/LastError.h"
#include "base/DelayLoad.h"
#include "base/Guards.h"
#include "base/NtEntryPoints.h"
#include "base/WinVersion.h"
#include "platform/ModuleLoader.h"
#include "platform/VolumeQuery.h"

namespace {

constexpr uint64_t kUnixEpochSeconds = 11644473600ULL;  // 1601-01-01 to 1970-01-01
// One FILETIME tick is 100 ns, hence the divisions and multiplications by 100 in the conversions.
constexpr uint64_t kTicksPerSecond = 10000000ULL;

// Asks with an empty buffer for the size, then grows the string to each
// answer until the answer is a length that fits.
template <class Call>
basic_ncstring<WCHAR> GrowPath(const WCHAR* operation, Call call) {
  // The wrapped calls return the needed size with the terminator when the buffer is too small, and
  // the length without it on success. For "C:\dir" the first call gives 7, the string grows to 7,
  // the second call gives 6, and 6 < 7 ends the loop with the string cut to 6.
  basic_ncstring<WCHAR> s;
  DWORD a = call(nullptr, 0);
  if (a == 0) throw WinApiError(operation, GetLastError());
  // s is empty at first, so a nonzero answer enters the loop. If the path grew between two calls,
  // the new answer is not below bufferSize and becomes the next size.
  while (a >= s.size()) {
    s.resize(a);
    if (s.alloc_fail()) throw WinApiError(operation, ERROR_NOT_ENOUGH_MEMORY);
    const DWORD bufferSize = static_cast<DWORD>(a);
    a = call(s.buffer(), bufferSize);
    if (a == 0) throw WinApiError(operation, GetLastError());
    if (a < bufferSize) break;
  }
  s.resize(a);
  return s;
}

// The handle queries that older systems lack come from the delay-loaded
// kernel32 table; asking for a function the system does not export throws
// WinApiError "GetProcAddress(<name>)". The system here always answers as a
// current release, so the native fall-backs for systems before 6.0 are not
// needed and not built.
template <class Fn>
Fn Kernel32Function(Kernel32Dll::Fn fn) {
  // The cast below is unchecked, so Fn must have the exact signature of the function that fn
  // selects.
  auto* k32 = LazySingleton<DelayLoadKernel32Dll>::Get();
  return reinterpret_cast<Fn>(k32->GetProc(k32->At(fn), false));
}

// GetFileInformationByHandleEx and SetFileInformationByHandle.
using InfoFn = BOOL (*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
using FinalPathFn = DWORD (*)(HANDLE, LPWSTR, DWORD, DWORD);

// A refused query comes back as FALSE with the last error set, not as an exception, so that
// callers with a fall-back can look at the code first. A failed lookup still throws.
BOOL GetInfoByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS cls, LPVOID info, DWORD size) {
  return Kernel32Function<InfoFn>(Kernel32Dll::GetFileInformationByHandleEx)(file, cls, info, size);
}

// The size passed is that of Info, so cls must be the class that uses this very struct; nothing
// checks the pairing.
template <class Info>
void QueryInfo(HANDLE file, FILE_INFO_BY_HANDLE_CLASS cls, Info& info, const WCHAR* operation) {
  if (!GetInfoByHandle(file, cls, &info, sizeof info)) throw WinApiError(operation, GetLastError());
}

// The same pairing of class and struct applies here. The struct is taken as non-const because
// InfoFn has one LPVOID parameter for both reading and writing.
template <class Info>
void SetInfo(HANDLE file, FILE_INFO_BY_HANDLE_CLASS cls, Info& info, const WCHAR* operation) {
  const auto set = Kernel32Function<InfoFn>(Kernel32Dll::SetFileInformationByHandle);
  if (!set(file, cls, &info, sizeof info)) throw WinApiError(operation, GetLastError());
}

}  // namespace

basic_ncstring<WCHAR> GetFullPathNameT(LPCWSTR fileName) {
  return GrowPath(u"GetFullPathName()",
                  [&](LPWSTR buf, DWORD size) { return GetFullPathNameW(fileName, size, buf, nullptr); });
}

basic_ncstring<WCHAR> GetLongPathNameT(LPCWSTR shortPath) {
  return GrowPath(u"GetLongPathName()", [&](LPWSTR buf, DWORD size) {
    return GetLongPathNameW(shortPath, buf, NumCast<DWORD>(static_cast<uint64_t>(size)));
  });
}

basic_ncstring<WCHAR> GetCurrentDirectoryT() {
  return GrowPath(u"GetCurrentDirectory()", [&](LPWSTR buf, DWORD size) { return GetCurrentDirectoryW(size, buf); });
}

basic_ncstring<WCHAR> GetModuleFileNameT(HMODULE module) {
  datavect<WCHAR> scratch;
  scratch.resize(261);
  for (;;) {
    const DWORD size = static_cast<DWORD>(scratch.size());
    // A name that does not fit is cut and the return value equals size, so only n < size proves a
    // complete name. The needed length is not reported, hence the doubling: 261, 522, 1044
    // characters.
    const DWORD n = GetModuleFileNameW(module, scratch.data(), size);
    if (n == 0) throw WinApiError(u"GetModuleFileName()", GetLastError());
    if (n < size) return basic_ncstring<WCHAR>(scratch.data(), n);
    // Cut: twice the room and again.
    scratch.resize(scratch.size() * 2);
    KRO_ENSURE(!scratch.alloc_fail(), "datavect<wchar_t>::size");
  }
}

basic_ncstring<WCHAR> GetWindowsDirectoryT() {
  datavect<WCHAR> scratch;
  scratch.resize(261);
  UINT n = GetWindowsDirectoryW(scratch.data(), static_cast<UINT>(scratch.size()));
  // A return this large is the needed size, not a length. If the second call still does not fit,
  // the error code is supplied here, because the call has not failed in a way that sets one.
  if (n >= scratch.size()) {
    scratch.resize(n + 2);
    n = GetWindowsDirectoryW(scratch.data(), static_cast<UINT>(scratch.size()));
    if (n >= scratch.size()) throw WinApiError(u"GetWindowsDirectory()", ERROR_INSUFFICIENT_BUFFER);
  }
  // Tested after the retry, so that it covers a failure of either call.
  if (n == 0) throw WinApiError(u"GetWindowsDirectory()", GetLastError());
  return basic_ncstring<WCHAR>(scratch.data(), n);
}

bool TryGetEnvironmentVariableT(LPCWSTR name, basic_ncstring<WCHAR>& value) {
  const WCHAR* operation = u"TryGetEnvironmentVariableT: GetEnvironmentVariable(1)";
  // A return of 0 can mean an error or an empty value, and in the second case the last error may
  // stay untouched. Clearing it first keeps a stale code from being read as the outcome.
  SetLastError(ERROR_SUCCESS);
  DWORD a = GetEnvironmentVariableW(name, nullptr, 0);
  bool asked = false;
  while (a != 0) {
    // With value empty on entry, the first answer cannot pass this test. For the value "abc" the
    // answers are 4, then 3; 3 < 4, so value is cut to 3. A larger second answer means that the
    // variable grew, and the loop goes round again.
    if (a < value.size()) {
      value.resize(a);
      return true;
    }
    value.resize(a);
    if (value.alloc_fail()) throw WinApiError(operation, ERROR_NOT_ENOUGH_MEMORY);
    SetLastError(ERROR_SUCCESS);
    a = GetEnvironmentVariableW(name, value.buffer(), a);
    operation = u"TryGetEnvironmentVariableT: GetEnvironmentVariable(2)";
    asked = true;
  }
  const DWORD e = GetLastError();
  if (e == ERROR_ENVVAR_NOT_FOUND) {
    value.clear();
    return false;
  }
  // An empty variable first answers 1, for the terminator, and then 0 from the second call with no
  // error set. A 0 from the size query without an error code is thrown instead.
  if (asked && e == ERROR_SUCCESS) {
    // The variable exists and is empty.
    value.clear();
    return true;
  }
  throw WinApiError(operation, e);
}

basic_ncstring<WCHAR> NtQueryObjectT(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) throw NtStatusError(u"NtQueryObject()", STATUS_INVALID_HANDLE);
  using Fn = NTSTATUS (*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, ULONG*);
  const auto fn = reinterpret_cast<Fn>(NtdllEntry(NtdllFn::NtQueryObject));
  datavect<unsigned char> buf;
  buf.resize(536);
  for (;;) {
    KRO_ENSURE(!buf.alloc_fail(), "NtQueryObjectT");
    ULONG returned = 0;
    const NTSTATUS status = fn ? fn(handle, ObjectNameInformation, buf.data(), NumCast<ULONG>(buf.size()), &returned)
                               : STATUS_NOT_IMPLEMENTED;
    if (status == STATUS_SUCCESS) {
      // The buffer starts with a UNICODE_STRING whose Buffer points at characters further on in
      // buf, so the result must be built while buf lives. Length counts bytes: 24 bytes make 12
      // characters.
      UNICODE_STRING us;
      __builtin_memcpy(&us, buf.data(), sizeof us);
      return basic_ncstring<WCHAR>(us.Buffer, us.Length / sizeof(WCHAR));
    }
    // Retrying only when the reported size exceeds the present one makes the buffer larger each
    // round. The same status without a larger size is thrown, which keeps the loop from spinning.
    if ((status == STATUS_BUFFER_OVERFLOW || status == STATUS_INFO_LENGTH_MISMATCH) && returned > buf.size()) {
      buf.clear();  // wiped, then the larger size
      buf.resize(returned);
      continue;
    }
    throw NtStatusError(u"NtQueryObject()", status);
  }
}

namespace {

bool StartsWithNoCase(const basic_ncstring<WCHAR>& s, SeqPtr<WCHAR> prefix) {
  // Must come before the comparison, which would otherwise read past the end of a shorter string.
  if (s.size() < prefix.n_) return false;
  return CompareSeq(SeqPtr<WCHAR>(s.c_str(), prefix.n_), prefix, SeqCmpAsciiNoCase) == 0;
}

// Replaces the device part of `path` by `replacement` when the path lies
// under `device` (a backslash right after it).
bool ReplaceDevice(basic_ncstring<WCHAR>& path, SeqPtr<WCHAR> device, SeqPtr<WCHAR> replacement) {
  // The backslash test keeps \Device\HarddiskVolume1 from matching \Device\HarddiskVolume10\x. It
  // also means that the rest of the path starts with a backslash, ready to follow "C:".
  if (device.n_ == 0 || path.size() <= device.n_ || path[device.n_] != u'\\') return false;
  if (CompareSeq(SeqPtr<WCHAR>(path.c_str(), device.n_), device, SeqCmpOrdinalNoCase) != 0) return false;
  path.replace(0, device.n_, replacement);
  return true;
}

}  // namespace

// Tries redirectors, drive letters and mounted volumes in turn and stops at the first match. A
// system call that fails here is not reported; the search moves on, at worst to the GLOBALROOT
// form.
void NtPathToWin32Path(basic_ncstring<WCHAR>& path) {
  static const SeqPtr<WCHAR> kRedirectors[] = {u"\\Device\\Mup\\", u"\\Device\\LanmanRedirector\\",
                                               u"\\Device\\WebDavRedirector\\", u"\\Device\\VBoxMiniRdr\\"};
  for (const SeqPtr<WCHAR>& prefix : kRedirectors) {
    // The prefixes end in a backslash, so \Device\Mup\srv\share\f becomes \\?\UNC\srv\share\f.
    if (path.size() > prefix.n_ && StartsWithNoCase(path, prefix)) {
      path.replace(0, prefix.n_, SeqPtr<WCHAR>(u"\\\\?\\UNC\\"));
      return;
    }
  }

  // Drive letters: the first half of the scratch buffer takes the drive
  // strings, the second half each drive's device.
  datavect<WCHAR> scratch;
  scratch.resize(2048);
  if (!scratch.alloc_fail()) {
    WCHAR* drives = scratch.data();
    WCHAR* device = scratch.data() + 1024;
    const DWORD n = GetLogicalDriveStringsW(1023, drives);
    // A return above the given size is a needed size without a usable list, so the drive step is
    // skipped then.
    if (n > 0 && n < 1023) {
      // The list is a row of terminated strings such as "C:\" and "D:\", closed by an empty one
      // that stops the loop.
      for (const WCHAR* d = drives; *d; d += WideStrLen(d) + 1) {
        // QueryDosDevice takes the drive without the backslash that the list has, so "C:\" becomes
        // "C:".
        const WCHAR drive[3] = {d[0], u':', 0};
        if (!QueryDosDeviceW(drive, device, 1023)) continue;
        basic_ncstring<WCHAR> replacement(u"\\\\?\\");
        replacement += SeqPtr<WCHAR>(drive, 2);
        // QueryDosDevice can return several strings; the length stops at the first, which is the
        // current mapping.
        if (ReplaceDevice(path, SeqPtr<WCHAR>(device, WideStrLen(device)), replacement.AsSeq())) return;
      }
    }

    // Mounted volumes.
    WCHAR* volume = scratch.data();
    // The drive list is no longer needed, so its half of the buffer now takes the volume names.
    HANDLE find = FindFirstVolumeW(volume, 1024);
    if (find != INVALID_HANDLE_VALUE) {
      struct FindVolumeGuard {
        HANDLE h;
        ~FindVolumeGuard() {
          RestoreLastError keep;
          FindVolumeClose(h);
        }
      } guard{find};
      do {
        uint64_t len = WideStrLen(volume);
        const bool trailing = len > 0 && volume[len - 1] == u'\\';
        if (trailing) volume[--len] = 0;
        const WCHAR* bare = volume;
        if (len >= 4 && CompareSeq(SeqPtr<WCHAR>(volume, 4), SeqPtr<WCHAR>(u"\\\\?\\"), SeqCmpBinary) == 0) bare += 4;
        if (QueryDosDeviceW(bare, device, 1023)) {
          const SeqPtr<WCHAR> dev(device, WideStrLen(device));
          if (path.size() > dev.n_ && path[dev.n_] == u'\\' &&
              CompareSeq(SeqPtr<WCHAR>(path.c_str(), dev.n_), dev, SeqCmpOrdinalNoCase) == 0) {
            // GetVolumePathNamesForVolumeName does need the last backslash. len was lowered when
            // it was cut, so both writes land on places that the name filled before.
            if (trailing) {
              volume[len] = u'\\';
              volume[len + 1] = 0;
            }
            datavect<WCHAR> names;
            DWORD size = 86;
            for (;;) {
              names.resize(size);
              if (names.alloc_fail()) break;
              DWORD needed = 0;
              if (GetVolumePathNamesForVolumeNameW(volume, names.data(), size, &needed)) break;
              // Only ERROR_MORE_DATA calls for a larger buffer. After another failure names is
              // emptied, so that the test below passes over this volume.
              if (GetLastError() != ERROR_MORE_DATA) {
                names.clear();
                break;
              }
              size = needed + 1;
            }
            if (!names.empty() && names[0] != 0) {
              uint64_t m = WideStrLen(names.data());
              if (m > 0 && names[m - 1] == u'\\') --m;
              basic_ncstring<WCHAR> replacement(u"\\\\?\\");
              replacement += SeqPtr<WCHAR>(names.data(), m);
              path.replace(0, dev.n_, replacement.AsSeq());
              return;
            }
            // A volume without a mount path is skipped.
          }
        }
      } while (FindNextVolumeW(find, volume, 1024));
    }
  }
  // The device path stays whole behind the prefix: \Device\X\f becomes \\?\GLOBALROOT\Device\X\f.
  path.insert(0, SeqPtr<WCHAR>(u"\\\\?\\GLOBALROOT"));
}

basic_ncstring<WCHAR> GetObjectNameByHandle(HANDLE handle) {
  basic_ncstring<WCHAR> name = NtQueryObjectT(handle);
  NtPathToWin32Path(name);
  return name;
}

basic_ncstring<WCHAR> GetFinalPathNameByHandleT(HANDLE file) {
  if (!IsWindowsVistaOrGreater()) return GetObjectNameByHandle(file);
  const auto finalPath = Kernel32Function<FinalPathFn>(Kernel32Dll::GetFinalPathNameByHandleW);
  basic_ncstring<WCHAR> s;
  s.resize(130);
  for (;;) {
    const DWORD size = static_cast<DWORD>(s.size());
    const DWORD n = finalPath(file, s.buffer(), size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      // Saved at once, since the object-name query may change the last error. If that query fails
      // too, the caller gets the code of the first failure.
      const DWORD kept = GetLastError();
      try {
        return GetObjectNameByHandle(file);
      } catch (const SystemError&) {
        throw WinApiError(u"GetFinalPathNameByHandle()", kept);
      }
    }
    // Below size, n is the length without the terminator. Otherwise it is the size needed and
    // becomes the next buffer size.
    if (n < size) {
      s.resize(n);
      return s;
    }
    s.resize(n);
    if (s.alloc_fail()) throw WinApiError(u"GetFinalPathNameByHandle()", ERROR_NOT_ENOUGH_MEMORY);
  }
}

void GetFileIdInfo(HANDLE file, FILE_ID_INFO& id) {
  // FileIdInfo exists from Windows 8 (6.2) on. ERROR_INVALID_PARAMETER is taken as a refusal of
  // the class and leads to the older query; another error is final.
  if (IsWindowsVersionOrGreaterCached<6, 2, 0>()) {
    if (GetInfoByHandle(file, FileIdInfo, &id, sizeof id)) return;
    const DWORD e = GetLastError();
    if (e != ERROR_INVALID_PARAMETER) throw WinApiError(u"GetFileInformationByHandleEx(FileIdInfo)", e);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) throw WinApiError(u"GetFileInformationByHandle()", GetLastError());
  // The older query gives only a 64-bit index, which fills the first 8 of the 16 identifier bytes,
  // low half first. Zeroing beforehand gives the other 8 a fixed value, so that whole ids can be
  // compared.
  id = FILE_ID_INFO{};
  id.VolumeSerialNumber = info.dwVolumeSerialNumber;
  const DWORD index[2] = {info.nFileIndexLow, info.nFileIndexHigh};
  static_assert(sizeof index == 8);
  __builtin_memcpy(id.FileId.Identifier, index, sizeof index);
}

void GetFileBasicInfo(HANDLE file, FILE_BASIC_INFO& info) {
  QueryInfo(file, FileBasicInfo, info, u"GetFileInformationByHandleEx(FileBasicInfo)");
}

void SetFileBasicInfo(HANDLE file, const FILE_BASIC_INFO& info) {
  // SetInfo needs a non-const object, so the caller's struct is copied rather than cast.
  FILE_BASIC_INFO copy = info;
  SetInfo(file, FileBasicInfo, copy, u"SetFileInformationByHandle(FileBasicInfo)");
}

void GetFileStandardInfo(HANDLE file, FILE_STANDARD_INFO& info) {
  QueryInfo(file, FileStandardInfo, info, u"GetFileInformationByHandleEx(FileStandardInfo)");
}

void GetFileAttributeTagInfo(HANDLE file, FILE_ATTRIBUTE_TAG_INFO& info) {
  if (GetInfoByHandle(file, FileAttributeTagInfo, &info, sizeof info)) return;
  const DWORD e = GetLastError();
  if (e != ERROR_INVALID_PARAMETER) throw WinApiError(u"GetFileInformationByHandleEx(FileAttributeTagInfo)", e);
  // The system refuses the class: the attributes alone, no reparse tag.
  BY_HANDLE_FILE_INFORMATION all;
  if (!GetFileInformationByHandle(file, &all)) throw WinApiError(u"GetFileInformationByHandle()", GetLastError());
  info.FileAttributes = all.dwFileAttributes;
  info.ReparseTag = 0;
}

// This only sets or clears the delete mark; the file goes away when its handles are closed. The
// handle needs DELETE access.
void SetFileDispositionInfo(HANDLE file, bool deleteFile) {
  FILE_DISPOSITION_INFO info{static_cast<BOOLEAN>(deleteFile ? 1 : 0)};
  SetInfo(file, FileDispositionInfo, info, u"SetFileInformationByHandle(FileDispositionInfo)");
}

// Cuts or extends the file to this size, without regard to the handle's file pointer.
void SetFileEndOfFileInfo(HANDLE file, int64_t endOfFile) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = endOfFile;
  SetInfo(file, FileEndOfFileInfo, info, u"SetFileInformationByHandle(FileEndOfFileInfo)");
}

bool UnixTimeToFileTime(uint64_t seconds, uint32_t nanoseconds, FILETIME& out) {
  if (nanoseconds >= 1000000000u) return false;
  // The limit is worked out by dividing down from the largest 64-bit value, so the product below
  // cannot overflow. For 0 nanoseconds it is 1844674407370 - 11644473600 = 1833029933770, and
  // seconds from there on are refused.
  if (seconds >= (std::numeric_limits<uint64_t>::max() - nanoseconds / 100) / kTicksPerSecond - kUnixEpochSeconds)
    return false;
  // 1 second and 150 ns give 116444736010000001; the odd 50 ns are dropped.
  const uint64_t t = (seconds + kUnixEpochSeconds) * kTicksPerSecond + nanoseconds / 100;
  out.dwLowDateTime = static_cast<DWORD>(t);
  out.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return true;
}

bool FileTimeToUnixTime(uint64_t fileTime, int64_t& seconds, uint32_t* nanoseconds) {
  // 116444736010000001 gives 11644473601 seconds, so 1 after the epoch is taken off, and a
  // remainder of 1 tick, so 100 ns. On false neither output is written; nanoseconds may be null.
  const uint64_t s = fileTime / kTicksPerSecond;
  if (s < kUnixEpochSeconds) return false;
  seconds = static_cast<int64_t>(s - kUnixEpochSeconds);
  if (nanoseconds) *nanoseconds = static_cast<uint32_t>((fileTime % kTicksPerSecond) * 100);
  return true;
}
