// The POSIX side of the socket functions (Sockets.h). Plain types only:
// this header is included both where the system's socket headers are and
// where the Windows shapes of Sockets.h are. Socket addresses cross it as
// bytes in the Windows layout; every function returns 0 or a WSA code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace plat {
class FileObject;
}

namespace plat::sock {

// The WSA code of an errno value from a socket call.
int WsaFromErrno(int err);

int Create(int winFamily, int type, int protocol, int* fd);
int SetOption(int fd, int winLevel, int winName, int value);
int GetOption(int fd, int winLevel, int winName, int* value);
int Bind(int fd, const void* address, int length);
// WSAEWOULDBLOCK while a connection on a non-blocking socket is under way.
int Connect(int fd, const void* address, int length);
int Listen(int fd, int backlog);
int Accept(int fd, void* address, int* length, int* accepted);
int LocalName(int fd, void* address, int* length);
int PeerName(int fd, void* address, int* length);
int Shutdown(int fd, int how);

// Windows' blocking mode of the socket (the descriptor is always
// non-blocking).
int SetNonBlocking(int fd, bool on);

// Network-event selection (Sockets.h).
int EventSelect(int fd, HANDLE event, long mask);
int EnumEvents(int fd, HANDLE event, long* events, int* codes);

// SIO_TCP_SET_ACK_FREQUENCY: 1 acknowledges every receive at once (no
// delayed acknowledgement), 2 to 255 go back to the stack's usual delayed
// acknowledgement. Linux has no lasting switch for this: its quick-ack mode
// ends by itself, so a socket set to 1 renews it after every read that took
// bytes (FileObject::SetAckEachRead). WSAEINVAL for another value,
// WSAENOPROTOOPT for a socket that is not TCP.
int SetAckFrequency(int fd, unsigned long frequency);
// Sends the acknowledgement the stack holds back for the socket now.
void AckNow(int fd);
// SIO_TCP_INFO's counts of a connected TCP socket: the bytes sent (those
// the peer acknowledged and those in flight), those in flight, and those
// received (SocketTcpInfo.cpp).
int TcpProgress(int fd, uint64_t* bytesOut, uint64_t* inFlight, uint64_t* bytesIn);

// The overlapped I/O object of a socket, made on first use.
std::shared_ptr<FileObject> IoObject(int fd);
// Drops everything the layer keeps for a socket that is being closed:
// pending operations are cancelled and its selection ends.
void Forget(int fd);

struct Resolved {
  int family;        // Windows value
  int socktype;
  int protocol;
  std::string address;  // the socket address, Windows layout
  std::string canonName;
};
int Resolve(const char* node, const char* service, int flags, int winFamily, int socktype, int protocol,
            std::vector<Resolved>* out);
int NameInfo(const void* address, int length, char* host, size_t hostLength, char* service,
             size_t serviceLength, int winFlags);

}  // namespace plat::sock
