// KroCheckFile: the digests of consecutive blocks of a byte range of a
// file, for the check-file requests (QtKroCheckFileHandle, 2001, and
// QtKroCheckFileName, 2002). Storage-independent: the caller delivers the
// file's bytes through a read callback, learns the range and the chosen
// algorithm through a set-up callback and sends the finished log record
// through a log callback; Handle answers the request itself with a
// QtKroCheckFileReply or throws a status (RefPtrConst<QtKroStatus>).
//
// The algorithm is the first of the cryptography module's unkeyed hashes
// (plus "crc32") that the client proposes, in the server's order,
// compared ordinally ignoring case. Whole-file requests (offset, length and
// block size all 0) get one digest, also of an empty file; other requests
// get one digest per block that holds at least one byte, and Eof when none
// does. The digests together are at most 0x500000 bytes.
#pragma once

#include <cstdint>
#include <functional>

#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "base/WException.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/QtKroCheckFileReply.h"
#include "fsproto/QtKroRequest.h"

class KroLog;
class StrellKro;

class KroCheckFile {
 public:
  // The mount that serves a file of another mount than the component's.
  struct Handler : RefCountable {
    RefPtrConst<QtStr> m_moduleName;
    RefPtrConst<QtStr> m_mountPath;
  };

  struct Setup {
    RefPtrConst<QtStr> m_hashAlgList;
    uint64_t m_startOffset = 0;
    uint64_t m_length = 0;     // ~0: to the end of the file
    uint64_t m_blockSize = 0;  // ~0: one block for the whole range
    bool m_wholeFile = false;
    RefPtrConst<QtStr> m_chosenAlg;

    static Setup FromRequest(const QtKroRequest& request);
  };

  // One piece of the file. No bytes, or last, means nothing follows.
  struct Read {
    SeqPtr<unsigned char> m_data;
    bool m_last = false;
    RefPtrConst<RefCountable> m_holder;  // keeps m_data alive; may be null
  };

  struct Param {
    StrellKro* m_component = nullptr;
    RefPtrConst<QtStr> m_path;
    RefPtrConst<QtKroRequest> m_request;
    RefPtrConst<Handler> m_handler;
    std::function<void(const Setup&)> m_setup;
    std::function<Read()> m_read;
    std::function<void(const KroLog&)> m_log;
  };

  // Failures of Handle that carry their own status code.
  class CheckFileError : public WLitException {
   public:
    CheckFileError(uint32_t code, SeqPtr<WCHAR> text) : WLitException(text), m_code(code) {}
    CheckFileError(const CheckFileError& x) : WException(x), WLitException(x), m_code(x.m_code) {}
    uint32_t m_code;
  };

  static constexpr uint64_t kMinBlockSize = 256;
  static constexpr uint64_t kMaxHashData = 0x500000;

  // Answers the request (reply, or a thrown status). Exceptions of the
  // callbacks pass through unchanged.
  static void Handle(const Param& param);
  // The algorithm to use; throws status 23 when the client proposes none
  // of the supported ones.
  static RefPtrConst<QtStr> ChooseAlg(const Param& param);
  // The reply for a file without bytes (sends nothing).
  static RefPtr<QtKroCheckFileReply> EmptyFileReply(const Param& param);
  // The supported names: the module's unkeyed hashes, then "crc32".
  static ncwstring SupportedAlgs();
};
