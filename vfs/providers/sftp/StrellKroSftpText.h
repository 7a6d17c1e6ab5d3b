// Text files of a remote-SFTP mount. Locally text lines end in CR LF; the
// server may store them with another newline. A file opened in text mode
// is read and written through this engine, which converts newlines in both
// directions and keeps what must survive between two requests (bytes
// converted ahead of a read, a newline split across two blocks, a trailing
// CR of a write that may begin a CR LF).
//
// Two text modes: the server converts nothing and the provider keeps the
// raw position in the remote file (emulated), or the server opened the
// file in text mode and keeps the position itself (native: every READ and
// WRITE goes to the offset 0x7FFFFFFFFFFFFFFF).
//
// Direction changes: a read or a text seek first writes a CR that the
// previous write held back, so the bytes a write counted always reach the
// file; a write after a read in an emulated file goes to the raw offset of
// the bytes the read handed back, not behind the bytes read ahead.
#pragma once

#include <cstdint>

#include "base/OwnPtr.h"
#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "base/datavect.h"

class QtSftpStatus;

// One READ or WRITE on the server's handle, sent and awaited.
class KroSftpTextIo {
 public:
  struct ReadReply {
    bool isData = false;
    datavect<unsigned char> data;   // the bytes of a data reply
    bool endOfFile = false;         // the data reply's end-of-file flag
    RefPtr<QtSftpStatus> status;    // the status of a status reply
  };
  virtual ReadReply Read(uint64_t offset, uint32_t length) = 0;
  // The reply's status (code 0 on success).
  virtual RefPtr<QtSftpStatus> Write(uint64_t offset, SeqPtr<unsigned char> data) = 0;

 protected:
  ~KroSftpTextIo() = default;
};

// What a text handle keeps between requests.
struct KroSftpTextState {
  explicit KroSftpTextState(uint64_t position) : m_rawPosition(position) {}

  uint64_t m_rawPosition;                 // next raw READ or WRITE of an emulated file
  datavect<unsigned char> m_pendingRead;  // converted, not yet returned
  datavect<unsigned char> m_readCarry;    // a server newline begun at the end of the last read
  datavect<unsigned char> m_writeCarry;   // a CR held at the end of the last write
};

class KroSftpText {
 public:
  static constexpr uint64_t kNativeOffset = 0x7FFFFFFFFFFFFFFF;
  static constexpr uint64_t kMaxRead = 0x500000;

  struct ReadResult {
    datavect<unsigned char> data;
    bool endOfFile = false;
    RefPtr<QtSftpStatus> failure;  // the read failed before any byte was gathered
  };
  struct WriteResult {
    uint64_t count = 0;            // bytes written, in the requester's local form
    RefPtr<QtSftpStatus> failure;  // the status of the failing WRITE
  };

  // maxIo bounds every READ and WRITE (at least 1).
  KroSftpText(KroSftpTextIo& io, bool native, SeqPtr<unsigned char> serverNewline, uint32_t maxIo);

  // A text read of at most length bytes (and at most kMaxRead) at the
  // handle's position; state is created when missing. Data with
  // endOfFile false and no failure may be empty only when length is 0.
  ReadResult Read(OwnPtr<KroSftpTextState>& state, uint64_t position, uint64_t length);
  WriteResult Write(OwnPtr<KroSftpTextState>& state, uint64_t position, SeqPtr<unsigned char> data);
  // Writes a held CR as it stands (before a read, a seek or the close);
  // null on success or when nothing is held.
  RefPtr<QtSftpStatus> FlushWriteCarry(KroSftpTextState& state);

  // The SFTP offset of the next raw READ or WRITE.
  uint64_t IoOffset(const KroSftpTextState& state) const { return m_native ? kNativeOffset : state.m_rawPosition; }

 private:
  // The raw offset just after the bytes a read handed back: the raw
  // position less what was read ahead (converted back to the server's
  // form) and less a begun newline.
  uint64_t HandedBackRawOffset(const KroSftpTextState& state) const;

  KroSftpTextIo& m_io;
  bool m_native;
  SeqPtr<unsigned char> m_serverNewline;
  uint32_t m_maxIo;
};

// The position a native text seek reports: line 0 is offset 0; at end of
// file the size when known; otherwise a guess from the size (the first of
// 80, 70, ..., 10 bytes a line below the size, else half the size rounded
// down to tens above 10), or 999 without a size. exact tells which.
uint64_t KroSftpTextSeekOffset(uint64_t line, bool haveSize, uint64_t size, bool endOfFile, bool* exact);
