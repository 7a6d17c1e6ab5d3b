#include "platform/NtEntry.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/ModuleText.h"
#include "platform/Sync.h"
#include "platform/VolumeQuery.h"

NTSTATUS NtQueryVolumeInformationFile(HANDLE file, PIO_STATUS_BLOCK status, PVOID buffer, ULONG length,
                                      FS_INFORMATION_CLASS infoClass) {
  auto object = plat::LookupHandleAs<plat::FileObject>(file);
  if (!object) return STATUS_INVALID_HANDLE;
  struct stat st;
  if (fstat(object->Fd(), &st) != 0) return STATUS_INVALID_HANDLE;

  switch (infoClass) {
    case FileFsDeviceInformation: {
      if (length < sizeof(FILE_FS_DEVICE_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      FILE_FS_DEVICE_INFORMATION info{};
      if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode))
        info.DeviceType = FILE_DEVICE_DISK;
      else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        info.DeviceType = FILE_DEVICE_NAMED_PIPE;
      else if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3)
        info.DeviceType = FILE_DEVICE_NULL;
      else
        info.DeviceType = FILE_DEVICE_UNKNOWN;
      std::memcpy(buffer, &info, sizeof(info));
      if (status) {
        status->u.Status = STATUS_SUCCESS;
        status->Information = sizeof(info);
      }
      return STATUS_SUCCESS;
    }
    case FileFsVolumeInformation: {
      const ULONG fixed = offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel);
      if (length < fixed) return STATUS_INFO_LENGTH_MISMATCH;
      FILE_FS_VOLUME_INFORMATION info{};
      info.VolumeSerialNumber = static_cast<ULONG>(st.st_dev);
      std::memcpy(buffer, &info, fixed);
      if (status) {
        status->u.Status = STATUS_SUCCESS;
        status->Information = fixed;
      }
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_INFO_CLASS;
}

NTSTATUS RtlEnterCriticalSection(CRITICAL_SECTION* cs) {
  EnterCriticalSection(cs);
  return STATUS_SUCCESS;
}

NTSTATUS RtlLeaveCriticalSection(CRITICAL_SECTION* cs) {
  LeaveCriticalSection(cs);
  return STATUS_SUCCESS;
}

NTSTATUS NtQueryObject(HANDLE handle, OBJECT_INFORMATION_CLASS infoClass, PVOID info, ULONG length, ULONG* returned) {
  auto object = plat::LookupHandle(handle);
  if (!object) return STATUS_INVALID_HANDLE;
  if (infoClass != ObjectNameInformation) return STATUS_INVALID_INFO_CLASS;

  std::u16string name;
  if (object->GetKind() == plat::KernelObject::Kind::File) {
    const int fd = static_cast<plat::FileObject*>(object.get())->Fd();
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::vector<char> path(4096);
    const ssize_t n = fd >= 0 ? readlink(link, path.data(), path.size()) : -1;
    if (n > 0 && static_cast<size_t>(n) < path.size() && path[0] == '/') {
      name = plat::RootDevicePath();
      for (char16_t c : plat::Utf8ToUtf16(std::string_view(path.data(), static_cast<size_t>(n))))
        name.push_back(c == u'/' ? u'\\' : c);
    }
  }
  if (name.size() > 0x7FFE) return STATUS_NAME_TOO_LONG;
  const ULONG needed = static_cast<ULONG>(sizeof(UNICODE_STRING) + (name.size() + 1) * sizeof(WCHAR));
  if (returned) *returned = needed;
  if (length < needed) return STATUS_INFO_LENGTH_MISMATCH;
  auto* us = static_cast<UNICODE_STRING*>(info);
  WCHAR* text = reinterpret_cast<WCHAR*>(us + 1);
  name.copy(text, name.size());
  text[name.size()] = 0;
  us->Length = static_cast<uint16_t>(name.size() * sizeof(WCHAR));
  us->MaximumLength = static_cast<uint16_t>(us->Length + sizeof(WCHAR));
  us->Buffer = text;
  return STATUS_SUCCESS;
}
