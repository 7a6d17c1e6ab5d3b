// Native functions of this platform (the ones Windows exports from
// ntdll.dll) that the code calls.
#pragma once

#include "platform/WinTypes.h"
#include "platform/WinError.h"

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  } u;
  ULONG_PTR Information;
};
typedef IO_STATUS_BLOCK* PIO_STATUS_BLOCK;

enum FS_INFORMATION_CLASS {
  FileFsVolumeInformation = 1,
  FileFsDeviceInformation = 4,
};

struct FILE_FS_DEVICE_INFORMATION {
  ULONG DeviceType;
  ULONG Characteristics;
};

struct FILE_FS_VOLUME_INFORMATION {
  LARGE_INTEGER VolumeCreationTime;
  ULONG VolumeSerialNumber;
  ULONG VolumeLabelLength;
  BOOLEAN SupportsObjects;
  WCHAR VolumeLabel[1];
};

#ifndef FILE_DEVICE_DISK
#define FILE_DEVICE_DISK 0x00000007
#endif
#ifndef FILE_DEVICE_NAMED_PIPE
#define FILE_DEVICE_NAMED_PIPE 0x00000011
#endif
#ifndef FILE_DEVICE_NULL
#define FILE_DEVICE_NULL 0x00000015
#endif
#ifndef FILE_DEVICE_CONSOLE
#define FILE_DEVICE_CONSOLE 0x00000050
#endif
#ifndef FILE_DEVICE_UNKNOWN
#define FILE_DEVICE_UNKNOWN 0x00000022
#endif
#ifndef FILE_DEVICE_NETWORK
#define FILE_DEVICE_NETWORK 0x00000012
#endif

#ifndef STATUS_NAME_TOO_LONG
#define STATUS_NAME_TOO_LONG ((NTSTATUS)0xC0000106L)
#endif
#ifndef STATUS_NOT_IMPLEMENTED
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#endif
#ifndef STATUS_INFO_LENGTH_MISMATCH
#define STATUS_INFO_LENGTH_MISMATCH ((NTSTATUS)0xC0000004L)
#endif
#ifndef STATUS_BUFFER_OVERFLOW
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#endif
#ifndef STATUS_INVALID_DEVICE_REQUEST
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#endif
#ifndef STATUS_INVALID_INFO_CLASS
#define STATUS_INVALID_INFO_CLASS ((NTSTATUS)0xC0000003L)
#endif

// FileFsDeviceInformation: the device type of the file's descriptor (a disk
// file or directory FILE_DEVICE_DISK, a pipe or socket
// FILE_DEVICE_NAMED_PIPE, /dev/null FILE_DEVICE_NULL, another character
// device FILE_DEVICE_UNKNOWN; nothing here is a console).
// FileFsVolumeInformation: the volume serial number is the file system's
// device number; there is no label and no creation time. At least the
// fixed part of the record is needed; a shorter buffer gives
// STATUS_INFO_LENGTH_MISMATCH. Other classes: STATUS_INVALID_INFO_CLASS.
NTSTATUS NtQueryVolumeInformationFile(HANDLE file, PIO_STATUS_BLOCK status, PVOID buffer, ULONG length,
                                      FS_INFORMATION_CLASS infoClass);

enum OBJECT_INFORMATION_CLASS {
  ObjectBasicInformation = 0,
  ObjectNameInformation = 1,
};

struct UNICODE_STRING {
  uint16_t Length;  // bytes, without a terminator
  uint16_t MaximumLength;
  WCHAR* Buffer;
};

// ObjectNameInformation: a UNICODE_STRING followed by the name it points
// to. An open file's name is its NT path, its drive's device followed by
// the path below the drive's root ("\Device\HarddiskVolume1\dir\file",
// VolumeQuery.h); a file on no drive of the drive table has no name that
// may be shown (STATUS_OBJECT_PATH_NOT_FOUND). Other objects (pipes,
// events, threads) have an empty name. A buffer too small for the
// answer gives STATUS_INFO_LENGTH_MISMATCH with the size needed in
// *returned. Other classes: STATUS_INVALID_INFO_CLASS.
NTSTATUS NtQueryObject(HANDLE handle, OBJECT_INFORMATION_CLASS infoClass, PVOID info, ULONG length, ULONG* returned);

enum EVENT_INFORMATION_CLASS {
  EventBasicInformation = 0,
};
enum EVENT_TYPE {
  NotificationEvent = 0,     // manual-reset
  SynchronizationEvent = 1,  // auto-reset
};
struct EVENT_BASIC_INFORMATION {
  EVENT_TYPE EventType;
  LONG EventState;  // 1 signalled, 0 not
};

// EventBasicInformation of an event: its type and state.
// STATUS_OBJECT_TYPE_MISMATCH for a handle that names something else,
// STATUS_INVALID_HANDLE for one that names nothing,
// STATUS_INFO_LENGTH_MISMATCH for a short buffer.
NTSTATUS NtQueryEvent(HANDLE event, EVENT_INFORMATION_CLASS infoClass, PVOID info, ULONG length, ULONG* returned);

// Critical sections under their native names.
struct CRITICAL_SECTION;
NTSTATUS RtlEnterCriticalSection(CRITICAL_SECTION* cs);
NTSTATUS RtlLeaveCriticalSection(CRITICAL_SECTION* cs);
