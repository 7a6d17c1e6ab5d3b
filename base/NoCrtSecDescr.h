// The holder of the security descriptor that new threads get: the main
// thread's, taken at start-up. Counted, so the thread pool and the thread
// objects can each keep a reference.
#pragma once

#include "base/RefCountable.h"

class NoCrtSecDescr : public RefCountable {
 public:
  // The descriptor held (a SECURITY_DESCRIPTOR), valid while the holder lives.
  virtual void* GetSecurityDescriptor() const = 0;
};
