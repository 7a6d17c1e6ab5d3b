// A device context held for the time it is used: the holder ends it the
// way it was obtained, released (GetDC) or deleted (a created DC).
#pragma once

#include "base/NoCopy.h"
#include "platform/Gdi.h"

class DcHolder : public NoCopy {
 public:
  DcHolder() = default;
  // `created`: the DC was created and is ended with DeleteDC; otherwise it
  // was obtained with GetDC for `window` and is ended with ReleaseDC. Only
  // an owned DC is ended by the destructor.
  DcHolder(HWND window, HDC dc, bool owned, bool created)
      : m_window(window), m_dc(dc), m_owned(owned), m_created(created) {}
  // An owned DC is ended by the call that matches its kind; the thread's
  // last error is left as it was.
  ~DcHolder();

  HDC Get() const { return m_dc; }

  // End a created DC, or an obtained one; on success the holder forgets the
  // DC. Asked of the other kind: ERROR_INVALID_FUNCTION, the DC kept. Both
  // return whether the holder has no DC any more (true when it had none).
  bool DeleteDc();
  bool ReleaseDc();

 private:
  HWND m_window = nullptr;
  HDC m_dc = nullptr;
  bool m_owned = false;
  bool m_created = false;
};
