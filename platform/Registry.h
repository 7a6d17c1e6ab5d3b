// The registry: a file-backed store under the Windows registry functions.
//
// Where it lives. Each root key is one file, "<ROOT>.hive", in a folder
// named by a setting:
//   KRO_REGISTRY_USER_DIR     HKEY_CURRENT_USER;
//                             default $XDG_CONFIG_HOME/kro/registry, else
//                             $HOME/.config/kro/registry, else (no home)
//                             the user's runtime folder "registry"
//                             (RuntimeFolder.h)
//   KRO_REGISTRY_MACHINE_DIR  HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT,
//                             HKEY_USERS, HKEY_CURRENT_CONFIG;
//                             default /var/lib/kro/registry
// Folders are made with mode 0700 and files with 0600 (the key stores keep
// secrets here); the hive, its lock and its temporary file are never opened
// through a symbolic link. HKEY_PERFORMANCE_DATA and HKEY_DYN_DATA do not exist here.
//
// Changes. A change takes the hive's lock file (flock, exclusive), reads the
// hive, changes it and writes it anew (temporary file, fsync, rename), so a
// reader, which takes no lock, always sees one whole state. Key and value
// names compare case-insensitively (ASCII letters), as on Windows; names
// keep the case they were created with. There is one registry view: the
// WOW64 view flags are accepted and change nothing.
//
// Transactions. A key opened or created inside a transaction works on the
// transaction's copy of its hive; the transaction holds the hive's lock from
// that first open until it is committed (the copy is written) or rolled
// back (its last handle is closed, or RollbackTransaction). Transactions on
// one hive thus run one after the other, in any number of processes: a
// second one waits for the first to end and then sees its result.
//
// Change notification. RegNotifyChangeKeyValue arms a one-time signal of an
// event: since every change of a hive replaces its file by rename, a watch
// on the hive's folder (inotify) sees a change by any process, and the
// event is set at the first replacement of the key's hive after the call.
// The signal is per hive: a change of another key of the same hive signals
// too (the filter and the sub-tree flag are accepted and do not narrow it).
// Only the asynchronous form exists; the registration ends with the signal
// or when the key's handle is closed.
#pragma once

#include "platform/Event.h"  // SECURITY_ATTRIBUTES
#include "platform/WinError.h"
#include "platform/WinTypes.h"

typedef LONG LSTATUS;
typedef DWORD REGSAM;
typedef HKEY* PHKEY;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000000))))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000001))))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000002))))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000003))))
#define HKEY_PERFORMANCE_DATA (reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000004))))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000005))))
#define HKEY_DYN_DATA (reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000006))))

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define REG_NOTIFY_CHANGE_NAME 0x1
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x2
#define REG_NOTIFY_CHANGE_LAST_SET 0x4
#define REG_NOTIFY_CHANGE_SECURITY 0x8
#define REG_NOTIFY_THREAD_AGNOSTIC 0x10000000

#define REG_OPTION_NON_VOLATILE 0x0000
#define REG_OPTION_VOLATILE 0x0001
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

#ifndef ERROR_TRANSACTION_ALREADY_ABORTED
#define ERROR_TRANSACTION_ALREADY_ABORTED 6704L
#endif
#ifndef ERROR_TRANSACTION_ALREADY_COMMITTED
#define ERROR_TRANSACTION_ALREADY_COMMITTED 6705L
#endif

LSTATUS RegOpenKeyExW(HKEY parent, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegCreateKeyExW(HKEY parent, LPCWSTR subKey, DWORD reserved, LPWSTR cls, DWORD options,
                        REGSAM access, const SECURITY_ATTRIBUTES* sa, PHKEY result, LPDWORD disposition);
LSTATUS RegOpenKeyTransactedW(HKEY parent, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result,
                              HANDLE transaction, PVOID extended);
LSTATUS RegCreateKeyTransactedW(HKEY parent, LPCWSTR subKey, DWORD reserved, LPWSTR cls, DWORD options,
                                REGSAM access, const SECURITY_ATTRIBUTES* sa, PHKEY result,
                                LPDWORD disposition, HANDLE transaction, PVOID extended);
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, BYTE* data, LPDWORD size);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name);
// Deletes a key without subkeys.
LSTATUS RegDeleteKeyW(HKEY parent, LPCWSTR subKey);
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR cls, LPDWORD clsSize, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                         LPDWORD maxValueLen, LPDWORD securityDescriptorSize, FILETIME* lastWriteTime);
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved, LPWSTR cls,
                      LPDWORD clsSize, FILETIME* lastWriteTime);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved, LPDWORD type,
                      BYTE* data, LPDWORD dataSize);

// The key needs KEY_NOTIFY; a synchronous call fails with
// ERROR_NOT_SUPPORTED, a handle that is not an event with
// ERROR_INVALID_HANDLE.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous);

// Kernel transactions of the registry. Isolation level, flags, time-out and
// description are accepted and not used (a transaction has no time limit).
HANDLE CreateTransaction(SECURITY_ATTRIBUTES* sa, void* uow, DWORD options, DWORD isolationLevel,
                         DWORD isolationFlags, DWORD timeout, LPWSTR description);
BOOL CommitTransaction(HANDLE transaction);
BOOL RollbackTransaction(HANDLE transaction);
