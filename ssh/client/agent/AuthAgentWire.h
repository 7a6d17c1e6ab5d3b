// The SSH agent protocol as the client speaks it: request packets, the
// checks and decoding of replies; the socket file that a Cygwin agent
// publishes. Failures throw StrellComponent::Exit with the class, code and
// text that the agent components end with.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/datavect.h"
#include "ssh/messages/QtAuthAgentPacket.h"

namespace SshClient::AuthAgent {

constexpr uint32_t kMaxReplyLength = 0x100000;
constexpr uint32_t kMaxKeys = 100;
constexpr uint32_t kMaxBlob = 0x20000;
constexpr uint32_t kMaxComment = 0xA00000;
constexpr uint64_t kCommentDisplayChars = 2000;

// The request with its length word: RequestIdentities (11) or SignRequest
// (13); any other type is refused.
void EncodeRequest(const QtAuthAgentPacket& request, datavect<unsigned char>& out);
// The length word at the front of a reply (1 to kMaxReplyLength).
uint32_t DecodeReplyLength(SeqPtr<unsigned char> word);
// One reply body (the message number first) to a request of the given type:
// a Failure, a key list or a signature as a packet.
RefPtr<QtAuthAgentPacket> DecodeReply(uint32_t requestType, SeqPtr<unsigned char> body);

// The socket file of a Cygwin agent: the loopback port and the 16-byte
// secret (four numbers, each stored little-endian).
struct AuthSockFile {
  uint16_t port = 0;
  datavect<unsigned char> secret;
};
constexpr uint64_t kMaxAuthSockFile = 1024;
// Parses the file's text (read up to kMaxAuthSockFile bytes; that many
// means the file is too big).
void ParseAuthSockText(SeqPtr<unsigned char> text, AuthSockFile& out);

}  // namespace SshClient::AuthAgent
