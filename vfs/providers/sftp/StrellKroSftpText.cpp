/*
 * Converts newlines block by block between the requester's CR LF form and the server's, carrying
 * leftovers in KroSftpTextState. Read flushes a held CR, serves bytes left from the previous read,
 * then asks the server until the request is filled, the file ends or a reply fails. Write first
 * drops what was read ahead, then converts and sends in chunks. In emulated mode both move one
 * shared raw position, counted in server bytes and not in converted ones.
 */
#include "vfs/providers/sftp/StrellKroSftpText.h"

#include <algorithm>

#include "sftp/messages/QtSftpStatus.h"
#include "ssh/client/ConvertNewlines.h"

namespace {

const unsigned char kCrLf[] = {0x0D, 0x0A};
SeqPtr<unsigned char> CrLf() { return SeqPtr<unsigned char>(kCrLf, 2); }

uint32_t CodeOf(const RefPtr<QtSftpStatus>& status) {
  return status ? static_cast<uint32_t>(status->m_statusCode) : 0;
}

}  // namespace

// The lower bound of 1 keeps the chunk loop in Write moving: with 0 it would send empty blocks
// forever. io is held by reference and must outlive this object.
KroSftpText::KroSftpText(KroSftpTextIo& io, bool native, SeqPtr<unsigned char> serverNewline, uint32_t maxIo)
    : m_io(io), m_native(native), m_serverNewline(serverNewline), m_maxIo(std::max<uint32_t>(maxIo, 1)) {}

// On failure the CR stays held and the raw position stays put, so a later call sends the same byte
// to the same offset.
RefPtr<QtSftpStatus> KroSftpText::FlushWriteCarry(KroSftpTextState& state) {
  if (state.m_writeCarry.empty()) return nullptr;
  RefPtr<QtSftpStatus> status = m_io.Write(IoOffset(state), SeqPtr<unsigned char>(state.m_writeCarry.data(), state.m_writeCarry.size()));
  if (CodeOf(status) != 0) return status;
  if (!m_native) state.m_rawPosition += state.m_writeCarry.size();
  state.m_writeCarry.clear();
  return nullptr;
}

// Example with an LF server: raw position 1000 and "ab" CR LF pending convert back to 3 bytes,
// giving 997. Bytes the conversion holds in carry count too, and the result stops at 0 instead of
// wrapping.
uint64_t KroSftpText::HandedBackRawOffset(const KroSftpTextState& state) const {
  datavect<unsigned char> raw(state.m_pendingRead);
  datavect<unsigned char> carry;
  ConvertNewlines(raw, carry, CrLf(), m_serverNewline);
  const uint64_t ahead = raw.size() + carry.size() + state.m_readCarry.size();
  return state.m_rawPosition >= ahead ? state.m_rawPosition - ahead : 0;
}

KroSftpText::ReadResult KroSftpText::Read(OwnPtr<KroSftpTextState>& state, uint64_t position, uint64_t length) {
  ReadResult r;
  // position matters only when the state is created; afterwards the state's own raw position
  // rules.
  if (!state) state.Reset(new KroSftpTextState(position));
  KroSftpTextState& s = *state;
  if (RefPtr<QtSftpStatus> failed = FlushWriteCarry(s)) {
    r.failure = failed;
    return r;
  }
  const uint64_t limit = std::min(length, kMaxRead);
  r.data.reserve(limit);
  if (!s.m_pendingRead.empty()) {
    const uint64_t n = std::min(limit, s.m_pendingRead.size());
    r.data.append(s.m_pendingRead.data(), n);
    s.m_pendingRead.erase(0, n);
  }
  uint64_t remaining = limit - r.data.size();
  bool eof = false;
  while (remaining > 0 && !eof) {
    KroSftpTextIo::ReadReply reply =
        m_io.Read(IoOffset(s), static_cast<uint32_t>(std::min<uint64_t>(m_maxIo, remaining)));
    if (!reply.isData) {
      // Status 1 is SSH_FX_EOF: the normal end of the file, not a failure.
      if (CodeOf(reply.status) == 1) {
        eof = true;
        break;
      }
      if (r.data.empty()) {
        r.failure = reply.status;
        return r;
      }
      break;  // what was gathered is answered; the failure shows on the next read
    }
    // Must come before the conversion, which changes the size of reply.data in place.
    if (!m_native) s.m_rawPosition += reply.data.size();
    // An empty data reply without its end-of-file flag would repeat forever.
    eof = reply.endOfFile || reply.data.empty();
    ConvertNewlines(reply.data, s.m_readCarry, m_serverNewline, CrLf());
    if (reply.data.size() <= remaining) {
      r.data.append(reply.data);
      remaining -= reply.data.size();
    } else {
      // Conversion can outgrow the request: 10 bytes asked for with two LFs among them become 12,
      // so 10 are returned and 2 wait for the next read.
      r.data.append(reply.data.data(), remaining);
      s.m_pendingRead.assign(reply.data.data() + remaining, reply.data.size() - remaining);
      remaining = 0;
    }
  }
  if (eof && !s.m_readCarry.empty()) {
    // A newline that never completed is data.
    const datavect<unsigned char>& c = s.m_readCarry;
    // Bytes already pending precede the carry in the file, so it has to queue behind them.
    if (!s.m_pendingRead.empty() || remaining == 0) {
      s.m_pendingRead.append(c);
    } else if (c.size() <= remaining) {
      r.data.append(c);
    } else {
      r.data.append(c.data(), remaining);
      s.m_pendingRead.append(c.data() + remaining, c.size() - remaining);
    }
    s.m_readCarry.clear();
  }
  // While converted bytes are still pending the end is not reported, or the requester would stop
  // before fetching them.
  r.endOfFile = eof && s.m_pendingRead.empty();
  return r;
}

KroSftpText::WriteResult KroSftpText::Write(OwnPtr<KroSftpTextState>& state, uint64_t position,
                                            SeqPtr<unsigned char> data) {
  WriteResult w;
  if (!state) state.Reset(new KroSftpTextState(position));
  KroSftpTextState& s = *state;
  // Has to run before the two clears below, since the offset is worked out from those buffers.
  if (!m_native && (!s.m_pendingRead.empty() || !s.m_readCarry.empty())) s.m_rawPosition = HandedBackRawOffset(s);
  s.m_pendingRead.clear();
  s.m_readCarry.clear();

  datavect<unsigned char> converted(data.data(), data.size());
  ConvertNewlines(converted, s.m_writeCarry, CrLf(), m_serverNewline);
  const uint64_t total = converted.size();
  uint64_t written = 0;
  // One WRITE when it fits (also an empty one), else chunks, each awaited.
  do {
    const uint64_t n = std::min<uint64_t>(m_maxIo, total - written);
    RefPtr<QtSftpStatus> status = m_io.Write(IoOffset(s), SeqPtr<unsigned char>(converted.data() + written, n));
    if (CodeOf(status) != 0) {
      w.failure = status;
      break;
    }
    written += n;
    // Advancing per acknowledged chunk leaves the position just behind the last one written when a
    // later chunk fails.
    if (!m_native) s.m_rawPosition += n;
  } while (written < total);

  if (written == total) {
    w.count = total == 0 ? 0 : data.size();
  } else if (written != 0) {
    // The requester counts in its own form, so the written part is converted back. With an LF
    // server, "a" LF written out of "a" LF "b" LF counts as 3 bytes.
    datavect<unsigned char> back(converted.data(), written);
    datavect<unsigned char> carry;
    ConvertNewlines(back, carry, m_serverNewline, CrLf());
    w.count = back.size() + carry.size();
  }
  return w;
}

uint64_t KroSftpTextSeekOffset(uint64_t line, bool haveSize, uint64_t size, bool endOfFile, bool* exact) {
  *exact = true;
  if (line == 0) return 0;
  if (haveSize && endOfFile) return size;
  *exact = false;
  if (!haveSize) return 999;
  for (uint64_t perLine = 80; perLine >= 10; perLine -= 10) {
    // A product that does not fit in 64 bits is no candidate.
    if (line <= ~uint64_t(0) / perLine && perLine * line < size) return perLine * line;
  }
  // Reached when even 10 bytes a line is not below the size: size 57 gives 28, rounded down to 20,
  // while size 15 gives 7 as it is.
  const uint64_t half = size / 2;
  return half > 10 ? half - half % 10 : half;
}
