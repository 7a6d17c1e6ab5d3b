// SftpDecoder: one SFTP packet of a given protocol version (2 to 6) from the
// front of an input into a QtSftpPacket whose content is the message of the
// packet's type. Stateless; called in a loop until no complete packet is
// left. It never throws for bad input: the result says what happened and
// the input context's messages say why.
//
// The length is checked against the caller's limit before anything is
// consumed, so a peer cannot make the caller buffer more than limit + 4
// bytes for one packet. A packet that was read, well formed or not, is
// always consumed whole (4 + length bytes).
#pragma once

#include <cstdint>

#include "base/OpCx.h"
#include "framework/BytesQueue.h"
#include "framework/DecodeContext.h"
#include "sftp/messages/QtSftpPacket.h"

class SftpDecoder {
 public:
  enum Result : unsigned char {
    kDecoded = 0,
    kUnknownType = 1,  // m_type and m_id set, m_content untouched, packet consumed
    kIncomplete = 2,   // nothing consumed
    kTooLong = 3,      // the length is above the limit; nothing consumed
    kBadHeader = 4,    // no type byte or request id; packet consumed
    kBadBody = 5,      // a field of the body cannot be read; packet consumed
    kPathTooLong = 6,  // with kBoundPaths: a text is longer than kMaxPathUnits;
                       // m_type and m_id set, packet consumed
    kNameNotUtf8 = 7,  // with kBoundPaths: a path or name is not valid UTF-8;
                       // m_type and m_id set, packet consumed
  };

  enum Option : uint32_t {
    // A SYMLINK's first path is the existing path and its second the new
    // link (the order the OpenSSH family sends).
    kSymlinkExistingFirst = 0x1,
    // Handed to DecodeSftpAttrs: times of 0 or -1 become the current time.
    kRepairZeroTimes = 0x2,
    // Handed to DecodeSftpAttrs: times near the epoch become the current time.
    kRepairEpochTimes = 0x4,
    // Texts (paths, names) longer than any path a file system can hold
    // are refused before they are converted: kPathTooLong. Paths and names
    // that are not valid UTF-8 are refused too (kNameNotUtf8): replacing
    // their bad bytes would make two names one.
    kBoundPaths = 0x8,
    // The file names of a NAME reply that are not valid UTF-8 keep their
    // bad bytes (EscapeInvalidUtf8) instead of having them replaced: a
    // replaced name could stand for another file's.
    kEscapeBadNames = 0x10,
  };

  // UTF-8 bytes as UTF-16, each byte that is not part of a well-formed
  // sequence kept as the unit 0xDC00 + byte (U+DC80 to U+DCFF: lone
  // surrogates, which valid UTF-8 never gives), so that distinct byte
  // strings stay distinct and a name that was not UTF-8 is still known as
  // such.
  static void EscapeInvalidUtf8(SeqPtr<unsigned char> bytes, ncwstring& out);

  // The longest path there is, in UTF-16 units.
  static constexpr uint64_t kMaxPathUnits = 32767;

  // The front end's limit and the embedded client's.
  static constexpr uint32_t kServerLimit = 0x800000;
  static constexpr uint32_t kClientLimit = 0x400000;

  // Decodes from any context. WRITE and DATA payloads are copied into their
  // own QtBytes, unless `backing` is given and holds the bytes the context
  // reads from: then they are views of it.
  static Result Decode(DecodeContext& input, uint32_t version, uint32_t limit, QtSftpPacket& packet,
                       uint32_t options, const RefPtr<QtBytes>& backing = RefPtr<QtBytes>());

  // Decodes the packet at the front of a byte queue. The packet is taken off
  // the queue as one QtBytes (the queued block itself when the packet lies
  // in one, so nothing is copied) and WRITE and DATA payloads are views of
  // it. Messages go to `errors`.
  static Result Decode(BytesQueue& input, OpCx& errors, uint32_t version, uint32_t limit, QtSftpPacket& packet,
                       uint32_t options);

  // A text as DecodeWStrAsUtf8 reads it, refused (false, *tooLong set)
  // when it holds more than `maxUnits` UTF-16 units; one whose byte count
  // alone shows that is refused before it is converted or consumed. With
  // notUtf8, a text that is not valid UTF-8 is refused (false, *notUtf8
  // set) and not consumed.
  static bool DecodeBoundedText(DecodeContext& input, ncwstring& out, uint64_t maxUnits, bool* tooLong,
                                bool* notUtf8 = nullptr);
};
