// The launcher's own reading and writing of the frames on the process's
// pipes, written apart from the process's multiplexers so that each side
// checks the other:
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
#include <string>
#include <string_view>

namespace kro_host {

void AppendWord32(std::string& out, uint32_t v);
uint32_t Word32At(std::string_view s, size_t at);

// One frame with the given type name and body.
std::string MakeFrame(std::string_view type, std::string_view body);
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

  void Append(const char* p, size_t n) { m_buf.append(p, n); }
  enum class Result { Frame, NeedMore, Malformed };
  // On Frame, type and body view the reader's buffer until the next call.
  Result Next(std::string_view& type, std::string_view& body);
  const std::string& Error() const { return m_error; }
  // Bytes held of a frame not yet complete.
  size_t Pending() const { return m_buf.size() - m_at; }

 private:
  uint32_t m_max;
  std::string m_buf;
  size_t m_at = 0;
  std::string m_error;
};

// The payload of a "QtBytes" body; false when the count does not match.
bool BytesPayload(std::string_view body, std::string_view& payload);
// The code of a "QtExitCode" body (object size 4 or more, then the code).
bool ExitCodeValue(std::string_view body, uint32_t& code);

}  // namespace kro_host
