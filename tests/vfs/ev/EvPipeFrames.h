// The frames of the event pipe as an event handler reads and writes them,
// for the sample handler and the test peers: a 32-bit big-endian size that
// counts its own four bytes, the message's type name (a 32-bit length and
// its bytes), then the message's encoding. The handler reads
// QtKroEvRequest frames on its standard input and writes QtKroEvResponse
// frames on its standard output, one answer per request, with the request's
// m_id.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"
#include "framework/QuantumRegistry.h"
#include "framework/StrellMultiplexer.h"
#include "framework/quanta/RegisterGenericQuanta.h"
#include "fsproto/QtKroEvRequest.h"
#include "fsproto/QtKroEvResponse.h"
#include "fsproto/RegisterFsprotoQuanta.h"

namespace evpipe {

// The message classes must be known by name to decode a request's content.
inline void RegisterMessages() {
  static QuantumRegistry* const registry = [] {
    auto* r = new QuantumRegistry;
    RegisterGenericQuanta(*r);
    RegisterFsprotoQuanta(*r);
    return r;
  }();
  (void)registry;
}

inline bool ReadAll(int fd, unsigned char* p, size_t n) {
  while (n) {
    const ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool WriteAll(int fd, const unsigned char* p, size_t n) {
  while (n) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The next request, its bytes read by readAll(buffer, count) -> bool; false
// at the end of the stream or on a frame that is not one.
template <class ReadAllFn>
bool ReadRequestWith(ReadAllFn&& readAll, RefPtr<QtKroEvRequest>& out) {
  unsigned char head[4];
  if (!readAll(head, 4)) return false;
  const uint32_t size = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
  if (size < 4 || size > (64u << 20)) return false;
  std::vector<unsigned char> frame(size);
  std::copy(head, head + 4, frame.begin());
  if (!readAll(frame.data() + 4, size - 4)) return false;
  StaticDecodeContext ctx(frame.data(), frame.size(), 4);
  ncstring name;
  if (!DecodeString(ctx, name).ok || !name.AsSeq().Equals("QtKroEvRequest")) return false;
  out = RefPtr<QtKroEvRequest>(new QtKroEvRequest);
  return out->Decode(ctx).ok;
}

inline bool ReadRequest(int fd, RefPtr<QtKroEvRequest>& out) {
  return ReadRequestWith([fd](unsigned char* p, size_t n) { return ReadAll(fd, p, n); }, out);
}

inline bool WriteMessage(int fd, const RefPtr<Quantum>& q) {
  datavect<unsigned char> frame;
  if (!StrellMultiplexer::EncodeQuantum(q, frame)) return false;
  return WriteAll(fd, frame.data(), frame.size());
}

// A text that goes on the pipe as the bytes given, UTF-8 or not: what a
// handler sends when it passes a name as the system gave it.
class RawBytesStr : public QtStr {
 public:
  explicit RawBytesStr(std::string bytes) : m_bytes(std::move(bytes)) {}
  CodecResult Encode(EncodeContext& ctx) const override {
    return EncodeString(ctx, m_bytes.data(), m_bytes.size());
  }

 private:
  std::string m_bytes;
};

inline bool WriteResponse(int fd, uint32_t id, KroResponseType type, RefPtrConst<QuantumS> content,
                          RefPtrConst<QtVectS<QtKroEvAuxInfo>> aux = nullptr) {
  return WriteMessage(fd, RefPtr<Quantum>(new QtKroEvResponse(id, type, std::move(content), std::move(aux))));
}

}  // namespace evpipe
