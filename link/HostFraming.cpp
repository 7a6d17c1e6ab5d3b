/*
 * Writes and reads length-prefixed frames whose numbers are all big-endian 32-bit words. On the
 * reading side, bytes enter the buffer at m_end, through Append or through Space followed by
 * Commit, and Next takes whole frames from m_at. What lies between the two offsets is not yet
 * consumed, and both change when Space compacts or grows the buffer. The body helpers at the end
 * then decode what Next handed out.
 */
#include "link/HostFraming.h"

#include <algorithm>
#include <cstring>

namespace kro_host {

void AppendWord32(std::string& out, uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

uint32_t Word32At(std::string_view s, size_t at) {
  // Going through uint8_t keeps bytes of 0x80 and above from sign-extending into the higher ones.
  // The caller ensures that four bytes exist at the position.
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint32_t(uint8_t(s[at + 3]));
}

std::string MakeFrame(std::string_view type, std::string_view body) {
  std::string f;
  f.reserve(8 + type.size() + body.size());
  AppendWord32(f, static_cast<uint32_t>(8 + type.size() + body.size()));
  AppendWord32(f, static_cast<uint32_t>(type.size()));
  f.append(type);
  f.append(body);
  return f;
}

namespace {

void PutWord32(char* at, uint32_t v) {
  at[0] = char(v >> 24);
  at[1] = char(v >> 16);
  at[2] = char(v >> 8);
  at[3] = char(v);
}

}  // namespace

void PutBytesHeader(char* at, uint32_t payloadSize) {
  // A payload of 5 gives the words 24, 7 and 5, the last at offset 15, behind the name.
  PutWord32(at, static_cast<uint32_t>(kBytesHeaderSize) + payloadSize);
  PutWord32(at + 4, 7);
  std::memcpy(at + 8, "QtBytes", 7);
  PutWord32(at + 15, payloadSize);
}

std::string BytesFrame(std::string_view bytes) {
  std::string f(kBytesHeaderSize, '\0');
  PutBytesHeader(f.data(), static_cast<uint32_t>(bytes.size()));
  f.append(bytes);
  return f;
}

std::string StdEofFrame() { return MakeFrame("QtSubsysStdEof", std::string(4, '\0')); }

void FrameReader::Append(const char* p, size_t n) {
  if (!n) return;
  std::memcpy(Space(n), p, n);
  Commit(n);
}

char* FrameReader::Space(size_t n) {
  if (m_at == m_end) m_at = m_end = 0;
  if (m_cap - m_end < n) {
    // What is left of a frame moves to the front only when the room runs
    // out, so that most reads land behind the frames before them.
    const size_t held = m_end - m_at;
    // With capacity 100, offsets 60 and 90 and n = 20, only 10 bytes are free behind, so the 30
    // held move to the front.
    if (m_at && m_cap - held >= n) {
      std::memmove(m_buf.get(), m_buf.get() + m_at, held);
    } else {
      // held + n wins on the first call, when the capacity is 0, and for requests beyond doubling.
      const size_t cap = std::max(m_cap * 2, held + n);
      std::unique_ptr<char[]> grown(new char[cap]);
      if (held) std::memcpy(grown.get(), m_buf.get() + m_at, held);
      m_buf = std::move(grown);
      m_cap = cap;
    }
    m_at = 0;
    m_end = held;
  }
  return m_buf.get() + m_end;
}

FrameReader::Result FrameReader::Next(std::string_view& type, std::string_view& body) {
  if (!m_error.empty()) return Result::Malformed;
  const std::string_view rest(m_buf.get() + m_at, m_end - m_at);
  if (rest.size() < 4) return Result::NeedMore;
  const uint32_t size = Word32At(rest, 0);
  if (size < 8) {
    m_error = "frame size " + std::to_string(size) + " is below 8";
    return Result::Malformed;
  }
  if (size > m_max) {
    m_error = "frame size " + std::to_string(size) + " is above the limit of " + std::to_string(m_max);
    return Result::Malformed;
  }
  // The limit was checked first, so an oversized frame is refused after four bytes instead of
  // being buffered.
  if (rest.size() < size) return Result::NeedMore;
  const uint32_t nameLen = Word32At(rest, 4);
  if (nameLen > size - 8) {
    m_error = "type name of " + std::to_string(nameLen) + " bytes in a frame of " + std::to_string(size);
    return Result::Malformed;
  }
  type = rest.substr(8, nameLen);
  body = rest.substr(8 + nameLen, size - 8 - nameLen);
  m_at += size;
  return Result::Frame;
}

bool FrameReader::PartialBytes(std::string_view& head, size_t& rest) const {
  if (!m_error.empty() || m_end - m_at < kBytesHeaderSize) return false;
  const std::string_view held(m_buf.get() + m_at, m_end - m_at);
  const uint32_t size = Word32At(held, 0);
  // A complete frame is left to Next. With 49 bytes held of a 119-byte frame, head gets 30 and
  // rest 70.
  if (size > m_max || size < kBytesHeaderSize || held.size() >= size || Word32At(held, 4) != 7 ||
      held.substr(8, 7) != "QtBytes" || Word32At(held, 15) != size - kBytesHeaderSize)
    return false;
  head = held.substr(kBytesHeaderSize);
  rest = size - held.size();
  return true;
}

bool BytesPayload(std::string_view body, std::string_view& payload) {
  if (body.size() < 4 || Word32At(body, 0) != body.size() - 4) return false;
  payload = body.substr(4);
  return true;
}

bool ExitCodeValue(std::string_view body, uint32_t& code) {
  // Bytes after the code are accepted as long as the object size fits the body.
  if (body.size() < 8 || Word32At(body, 0) < 4 || Word32At(body, 0) > body.size() - 4) return false;
  code = Word32At(body, 4);
  return true;
}

}  // namespace kro_host
