/*
 * Answers native queries about volumes, events and object names from the objects behind the
 * handles. A query looks its handle up first, then checks the information class and the buffer
 * length, and writes the answer last, so a refused call leaves the answer buffer untouched. The
 * critical section pair forwards to the Win32 calls and reports success.
 */
#include "platform/NtEntry.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/File.h"
#include "platform/ModuleText.h"
#include "platform/Sync.h"
#include "platform/VolumeQuery.h"

NTSTATUS NtQueryVolumeInformationFile(HANDLE file, PIO_STATUS_BLOCK status, PVOID buffer, ULONG length,
                                      FS_INFORMATION_CLASS infoClass) {
  auto object = plat::LookupHandleAs<plat::FileObject>(file);
  if (!object) return STATUS_INVALID_HANDLE;
  struct stat st;
  // The descriptor is examined before the class, so a handle that fails here gives
  // STATUS_INVALID_HANDLE even when the class is unknown too.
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
      // The status block is optional and filled on success alone; after a refusal the caller has
      // just the returned status to go by.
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
      // Only the bytes before VolumeLabel are copied: the length check admits a buffer that ends
      // there, and the whole struct would run past it.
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

NTSTATUS NtQueryEvent(HANDLE event, EVENT_INFORMATION_CLASS infoClass, PVOID info, ULONG length, ULONG* returned) {
  const auto object = plat::LookupHandle(event);
  if (!object) return STATUS_INVALID_HANDLE;
  if (object->GetKind() != plat::KernelObject::Kind::Event) return STATUS_OBJECT_TYPE_MISMATCH;
  if (infoClass != EventBasicInformation) return STATUS_INVALID_INFO_CLASS;
  // Set before the length check, so that a caller with a short buffer learns the size to come back
  // with.
  if (returned) *returned = sizeof(EVENT_BASIC_INFORMATION);
  if (length < sizeof(EVENT_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
  const auto* e = static_cast<const plat::EventObject*>(object.get());
  const EVENT_BASIC_INFORMATION answer{e->IsManualReset() ? NotificationEvent : SynchronizationEvent,
                                       e->IsSignalled() ? 1 : 0};
  std::memcpy(info, &answer, sizeof answer);
  return STATUS_SUCCESS;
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
    // A file on a drive is named by its drive's device and its path below
    // the drive's root; one on no drive has no name that may be shown.
    const std::string path = plat::PathOfFd(static_cast<plat::FileObject*>(object.get())->Fd());
    // An empty path skips the drive lookup and goes on with an empty name, as for objects that are
    // no files.
    if (!path.empty() && !plat::NtPathOf(path, &name)) return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  // MaximumLength counts the terminator too, in 16 bits: 0x7FFE characters give (32766 + 1) * 2 =
  // 65534, while one more would give 65536 and wrap to 0.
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
  // Points into the caller's own buffer, right behind the header, so the name lives as long as
  // that buffer, and a byte copy of it elsewhere still points here.
  us->Buffer = text;
  return STATUS_SUCCESS;
}
