// QtSubsysStdEof: the end of a standard stream. On standard input the SSH
// server tells the process that the client's input has ended; on standard
// output the process tells the server that its output has ended. Its body
// is empty; a body of any length is accepted and skipped.
#pragma once

#include "framework/QuantumDecl.h"

class QtSubsysStdEof : public QuantumS {
  KRO_QUANTUM(QtSubsysStdEof, 48)

 public:
  QtSubsysStdEof() = default;
};
