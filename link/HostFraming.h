// The SSH server's side of the frames on the process's pipes: kro-host's
// own reading and writing of them, also used by the relay that does that
// framing on threads of the process (server/StdioRelay.h). Written apart
// from the process's multiplexers so that each side checks the other:
//
//   frame = size (32-bit big-endian, counts the whole frame with itself)
//           type-name length (32-bit big-endian) and its bytes
//           body (the message's encoding)
//
// The bodies the launcher writes itself: "QtBytes" (a 32-bit count and
// the bytes) and "QtSubsysStdEof" (an empty object: a zero size word).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kro_host {

void AppendWord32(std::string& out, uint32_t v);
uint32_t Word32At(std::string_view s, size_t at);

// One frame with the given type name and body.
std::string MakeFrame(std::string_view type, std::string_view body);
// What comes before the payload in a "QtBytes" frame: frame size, type
// name and payload count.
constexpr size_t kBytesHeaderSize = 4 + 4 + 7 + 4;
// Writes that header for a payload of the given size; the payload follows
// it, so that bytes read just behind a header go out as one frame.
void PutBytesHeader(char* at, uint32_t payloadSize);
// A "QtBytes" frame carrying the bytes.
std::string BytesFrame(std::string_view bytes);
// The "QtSubsysStdEof" frame.
std::string StdEofFrame();

// Cuts a byte stream into frames. Bytes are appended as they arrive; Next
// hands out each complete frame. A frame that cannot be one (size below 8,
// a type name longer than the frame, a size above the reader's limit) makes
// the stream malformed: Next fails from then on and Error says why.
class FrameReader {
 public:
  explicit FrameReader(uint32_t maxFrameSize) : m_max(maxFrameSize) {}

  void Append(const char* p, size_t n);
  // Room for n more bytes at the end of the buffer, to be read into
  // directly; Commit says how many arrived. The buffer is not cleared
  // first, and the bytes of frames already handed out may move.
  char* Space(size_t n);
  void Commit(size_t n) { m_end += n; }
  enum class Result { Frame, NeedMore, Malformed };
  // On Frame, type and body view the reader's buffer until the next
  // Append or Space.
  Result Next(std::string_view& type, std::string_view& body);
  const std::string& Error() const { return m_error; }
  // When the bytes held are the start of a "QtBytes" frame whose header is
  // complete: the payload bytes held so far and how many are still to
  // come. TakePartial then drops those bytes, for a caller that moves the
  // rest of the frame itself.
  bool PartialBytes(std::string_view& head, size_t& rest) const;
  void TakePartial() { m_at = m_end; }
  // Bytes held of a frame not yet complete.
  size_t Pending() const { return m_end - m_at; }

 private:
  uint32_t m_max;
  std::unique_ptr<char[]> m_buf;
  size_t m_cap = 0;
  size_t m_at = 0;
  size_t m_end = 0;
  std::string m_error;
};

// The payload of a "QtBytes" body; false when the count does not match.
bool BytesPayload(std::string_view body, std::string_view& payload);
// The code of a "QtExitCode" body (object size 4 or more, then the code).
bool ExitCodeValue(std::string_view body, uint32_t& code);

}  // namespace kro_host
