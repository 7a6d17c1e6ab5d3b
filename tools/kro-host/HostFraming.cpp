/*
 * Builds and takes apart length-prefixed frames on two shared big-endian word helpers. Reading
 * moves a cursor through one growing buffer and hands out views into it, so a caller runs the body
 * parsers on them before it appends or reads again.
 */
#include "tools/kro-host/HostFraming.h"

namespace kro_host {

void AppendWord32(std::string& out, uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

// The caller makes sure that four bytes exist from at on. Going through uint8_t keeps a byte such
// as 0xFF from being sign-extended over the higher ones.
uint32_t Word32At(std::string_view s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint32_t(uint8_t(s[at + 3]));
}

std::string MakeFrame(std::string_view type, std::string_view body) {
  std::string f;
  f.reserve(8 + type.size() + body.size());
  // The 8 is the two header words: for the payload "abc", BytesFrame makes a 7-byte body and the
  // size is 8 + 7 + 7 = 22.
  AppendWord32(f, static_cast<uint32_t>(8 + type.size() + body.size()));
  AppendWord32(f, static_cast<uint32_t>(type.size()));
  f.append(type);
  f.append(body);
  return f;
}

std::string BytesFrame(std::string_view bytes) {
  std::string body;
  AppendWord32(body, static_cast<uint32_t>(bytes.size()));
  body.append(bytes);
  return MakeFrame("QtBytes", body);
}

std::string StdEofFrame() { return MakeFrame("QtSubsysStdEof", std::string(4, '\0')); }

FrameReader::Result FrameReader::Next(std::string_view& type, std::string_view& body) {
  if (!m_error.empty()) return Result::Malformed;
  // Drop what earlier frames used once it is worth moving the rest.
  if (m_at > 65536 && m_at * 2 > m_buf.size()) {
    m_buf.erase(0, m_at);
    m_at = 0;
  }
  const std::string_view rest(m_buf.data() + m_at, m_buf.size() - m_at);
  if (rest.size() < 4) return Result::NeedMore;
  const uint32_t size = Word32At(rest, 0);
  if (size < 8) {
    m_error = "frame size " + std::to_string(size) + " is below 8";
    return Result::Malformed;
  }
  // Tested before the wait for the rest, so that an oversized frame is refused on its first four
  // bytes instead of being buffered.
  if (size > m_max) {
    m_error = "frame size " + std::to_string(size) + " is above the limit of " + std::to_string(m_max);
    return Result::Malformed;
  }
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

bool BytesPayload(std::string_view body, std::string_view& payload) {
  if (body.size() < 4 || Word32At(body, 0) != body.size() - 4) return false;
  payload = body.substr(4);
  return true;
}

bool ExitCodeValue(std::string_view body, uint32_t& code) {
  // The length test comes first, so that body.size() - 4 cannot wrap. Bytes of the object after
  // the code are ignored.
  if (body.size() < 8 || Word32At(body, 0) < 4 || Word32At(body, 0) > body.size() - 4) return false;
  code = Word32At(body, 4);
  return true;
}

}  // namespace kro_host
