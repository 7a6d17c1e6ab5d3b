// SftpEncoder: one QtSftpPacket into one SFTP packet of the negotiated
// version (2 to 6), appended to the caller's context with its length in
// front. Stateless. Only a packet that was written whole changes the
// caller's context.
//
// The small fields are collected in a scratch buffer; a large payload (the
// data of WRITE and DATA, the rest fields of extensions) is not copied into
// it but moved straight from its QtBytes into the caller's context, once.
#pragma once

#include <cstdint>

#include "framework/EncodeContext.h"
#include "sftp/messages/QtSftpPacket.h"

class SftpEncoder {
 public:
  enum Result : int {
    kEncoded = 0,
    kUnknownType = 1,      // m_type is none of the 30 packet types
    kNotExpressible = 2,   // the version cannot carry this packet
    kTooLong = 3,          // type, id and body are longer than the maximum
    kFieldFailed = 4,      // a field or the finished packet cannot be written
  };

  enum Option : uint32_t {
    // The long name of a version 2 or 3 NAME entry is the file name itself.
    kLongNameIsFileName = 0x1,
    // Status NoSuchPath is written as NoSuchFile in every version.
    kNoSuchPathAsNoSuchFile = 0x2,
    // Every NAME entry carries a modification time and its long name a date.
    kNamesCarryModifyTime = 0x4,
    // A version 6 DATA packet never carries the end-of-file flag.
    kNoEndOfFileFlag = 0x8,
    // 0x10000, 0x20000 and 0x40000 are the long-name options (SftpLongName.h).
  };

  static constexpr uint32_t kServerMaximum = 0x800000;
  static constexpr uint32_t kClientMaximum = 0x400000;

  // A required member that is absent fails the ensure check of
  // RefPtr::GetRef; a content of another class than m_type names, or none,
  // is refused with kFieldFailed.
  static Result Encode(EncodeContext& output, uint32_t version, uint32_t maximum, const QtSftpPacket& packet,
                       uint32_t options);

  // Encode's packet in three pieces, without copying its large payload:
  // head gets the bytes in front of it (the length first), bulk shows the
  // payload where it lies in the packet's content, tail gets the bytes
  // behind it. A packet without a large payload comes whole in head, with
  // bulk and tail empty. head and tail must be empty; failure messages go
  // to messages.
  static Result EncodePieces(datavect<unsigned char>& head, SeqPtr<unsigned char>& bulk,
                             datavect<unsigned char>& tail, EncodeContext& messages, uint32_t version,
                             uint32_t maximum, const QtSftpPacket& packet, uint32_t options);
};
