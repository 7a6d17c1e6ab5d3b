// QtSocketReader: hands an open socket to a socket reader with what has
// already happened on it: bytes received before the hand-over (delivered
// first) and the end of the stream when it has been seen.
//
// m_socket belongs to this process: it is never written, and a decoded
// QtSocketReader holds no socket.
#pragma once

#include "framework/QtSocket.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtEof.h"

class QtSocketReader : public QuantumS {
  KRO_QUANTUM(QtSocketReader, 80,
              (m_socket, Local<QtSocket>),
              (m_socketData, Member<QtBytes>),
              (m_socketEof, Member<QtEof>))

 public:
  QtSocketReader() = default;
};
