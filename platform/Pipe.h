// Pipes: anonymous pipes and named pipes within the process.
//
// Every pipe end is a non-blocking, close-on-exec descriptor that takes
// overlapped ReadFile / WriteFile as well as plain ones (Overlapped.h).
// Buffer sizes are hints that the system's pipe buffers ignore; a one-way
// named pipe holds kNamedPipeCapacity bytes where the system allows it.
//
// Named pipes ("\\.\pipe\name", names compared without regard to case)
// are known inside this process only: the server end is made with
// CreateNamedPipeW, and a client end opened with CreateFileW on the name
// connects to it. That is what the system does with them: it makes
// connected pairs for its own components and hands client ends to child
// processes by inheritance. Each name has one instance; an inbound pipe is a
// pipe2() pair (client writes, server reads), an outbound one the reverse,
// a duplex one a socketpair().
#pragma once

#include "platform/Overlapped.h"

constexpr int kNamedPipeCapacity = 1 << 20;

BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES attributes,
                DWORD size);

#define PIPE_ACCESS_INBOUND 0x00000001
#define PIPE_ACCESS_OUTBOUND 0x00000002
#define PIPE_ACCESS_DUPLEX 0x00000003
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000
#define FILE_FLAG_OVERLAPPED 0x40000000
#define FILE_FLAG_OPEN_NO_RECALL 0x00100000
#define PIPE_TYPE_BYTE 0x00000000
#define PIPE_READMODE_BYTE 0x00000000
#define PIPE_WAIT 0x00000000
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008
#define PIPE_UNLIMITED_INSTANCES 255
#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000
#define NMPWAIT_WAIT_FOREVER 0xFFFFFFFF


// The server end, not yet connected. Byte pipes only (message types fail
// with ERROR_NOT_SUPPORTED). A name in use fails with ERROR_ACCESS_DENIED
// under FILE_FLAG_FIRST_PIPE_INSTANCE and with ERROR_PIPE_BUSY otherwise
// (one instance per name).
HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeout,
                        LPSECURITY_ATTRIBUTES attributes);

// Waits for a client: with an OVERLAPPED, FALSE with ERROR_IO_PENDING until
// one connects (then Internal = 0 and the event is set); FALSE with
// ERROR_PIPE_CONNECTED when one connected already. The system always
// connects overlapped: without an OVERLAPPED the call fails with
// ERROR_NOT_SUPPORTED.
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);

// TRUE when the pipe has an instance free for a client (at once or within
// the time-out); ERROR_FILE_NOT_FOUND when no such pipe exists,
// ERROR_SEM_TIMEOUT when it stayed busy.
BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeout);

// The process that opened the client end of a connected server end: always
// this process, as named pipes are known inside it only. FALSE with
// ERROR_PIPE_NOT_CONNECTED before a client connected, and with
// ERROR_NOT_SUPPORTED for handles other than a server end (a client end or
// an anonymous pipe may come from another process, which cannot be told).
BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* clientProcessId);

namespace plat {

// The client end of a named pipe ("\\.\pipe\..." names, see CreateFileW):
// a new handle, or null with the last error set.
HANDLE OpenNamedPipeClient(LPCWSTR name, DWORD access);
bool IsNamedPipeName(LPCWSTR name);
// "\\.\pipe\openssh-ssh-agent" is the Unix socket that SSH_AUTH_SOCK
// names. Whether the variable names a regular file instead: the socket
// file of a Cygwin agent, reached over the loopback interface.
bool AgentVariableNamesFile();

}  // namespace plat
