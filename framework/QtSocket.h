// QtSocket: hands a socket from one component to another inside the
// process. The quantum always owns its socket: it shuts the socket down and
// closes it when it goes, and handing the quantum on hands the ownership on
// with it. Never serialised.
#pragma once

#include <cstdint>

#include "framework/Quantum.h"
#include "platform/Winsock.h"

class QtSocket : public virtual Quantum {
 public:
  explicit QtSocket(SOCKET s) : m_s(s) {}
  ~QtSocket() override;

  // A new QtSocket; the socket is closed when the quantum cannot be created.
  static RefPtr<QtSocket> Create(SOCKET s);

  static SeqPtr<char> QtTypeId() { return "QtSocket"; }
  SeqPtr<char> GetTypeId() const override { return QtTypeId(); }
  uint64_t Footprint() const override { return 56; }
  // "QtSocket, 0x" and the socket value as 16 upper-case hexadecimal digits.
  ncwstring Dump(DumpIndent indent, bool brief) const override;

  SOCKET Get() const { return m_s; }

  SOCKET m_s;
};
