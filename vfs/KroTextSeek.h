// KroTextSeek: the byte offset at which a line of a text file starts, for
// the TextSeek request (1001). Lines are numbered from 0; line n starts
// right after the n-th newline sequence. The caller delivers the file's
// bytes from offset 0 through a read callback and the newline sequence of
// its system; Handle answers the request (Ok, or Eof when the file has
// fewer lines) and returns the offset found, the end of the data on Eof.
// Exceptions of the read callback pass through, and the request is then
// not answered here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/QtKroRequest.h"

class KroLog;
class StrellKro;

class KroTextSeek {
 public:
  struct Read {
    SeqPtr<unsigned char> m_data;
    bool m_last = false;
    RefPtrConst<RefCountable> m_holder;
  };

  struct Param {
    StrellKro* m_component = nullptr;
    RefPtrConst<QtStr> m_path;
    std::string m_newline;  // at least one byte
    RefPtrConst<QtKroRequest> m_request;
    std::function<Read()> m_read;
    std::function<void(const KroLog&)> m_log;
  };

  static uint64_t Handle(const Param& param);
};
