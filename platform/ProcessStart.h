// Starting programs: CreateProcessW over posix_spawn.
//
// The program gets exactly its three standard handles and nothing else:
// with STARTF_USESTDHANDLES, hStdInput, hStdOutput and hStdError become its
// descriptors 0, 1 and 2; every other descriptor of this process stays
// behind, whatever its inheritance flag. When an attribute list with a
// handle list is given (EXTENDED_STARTUPINFO_PRESENT), the three standard
// handles must be among the listed ones (ERROR_INVALID_PARAMETER
// otherwise). Without STARTF_USESTDHANDLES the program starts with
// /dev/null as its standard streams.
//
// The arguments are a vector handed to the program as its argv[1..]
// unchanged; argv[0] is the program's path. Nothing is joined into one
// command line and parsed again, so quotes and blanks in an argument stay
// in that argument. An argument or path containing U+0000, or text that is
// not valid UTF-16, cannot be passed: ERROR_INVALID_PARAMETER.
//
// The program file: the application name is a Windows path (mapped by the
// drive table). A name ending in ".exe" (any case) that does not exist is
// looked for without that ending, so "C:\opt\kro\tool.exe" starts
// /opt/kro/tool when only that exists (ProgramFileExists applies the same
// rule).
//
// There are no consoles here: CREATE_NEW_CONSOLE fails with
// ERROR_NOT_SUPPORTED. lpTitle is ignored. The environment is this
// process's (a given environment block fails with ERROR_NOT_SUPPORTED);
// the current directory is the given one or this process's.
//
// The process handle is signalled when the program has ended; its exit
// code is then the program's exit status, or 128 + the signal number for
// a program ended by a signal. The thread handle names the same process
// (this layer has no separate thread objects for other processes) and is
// closed like any handle.
#pragma once

#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/ProcThreadAttribute.h"

#define STARTF_USESTDHANDLES 0x00000100
#define CREATE_NEW_CONSOLE 0x00000010
// Accepted: there is no console to leave.
#define DETACHED_PROCESS 0x00000008
#define EXTENDED_STARTUPINFO_PRESENT 0x00080000
#define HANDLE_FLAG_INHERIT 0x00000001
#ifndef STILL_ACTIVE
#define STILL_ACTIVE 259
#endif

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
typedef STARTUPINFOW* LPSTARTUPINFOW;

struct STARTUPINFOEXW {
  STARTUPINFOW StartupInfo;
  LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
typedef PROCESS_INFORMATION* LPPROCESS_INFORMATION;

// See above; arguments replaces the command line.
BOOL CreateProcessW(LPCWSTR applicationName, const std::vector<std::u16string>& arguments,
                    LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                    LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation);

// Inheritance is decided by CreateProcessW alone (above): the flag is
// accepted for any valid handle and changes nothing. Other flags fail with
// ERROR_NOT_SUPPORTED.
BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags);

// STILL_ACTIVE while the program runs.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// Ends the program (SIGKILL); the handle is signalled once it has gone.
BOOL TerminateProcess(HANDLE process, UINT exitCode);

namespace plat {
// Whether the program file exists, by the ".exe" rule above.
bool ProgramFileExists(std::u16string_view windowsPath);
}  // namespace plat
