// Marker base that makes a class non-copyable (and, having no move
// operations either, non-movable).
#pragma once

class NoCopy {
 protected:
  NoCopy() = default;
  ~NoCopy() = default;

 public:
  NoCopy(const NoCopy&) = delete;
  NoCopy& operator=(const NoCopy&) = delete;
};
