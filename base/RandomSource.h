// The system's source of random bytes: one CryptoAPI provider for the whole
// process, opened on the first use and closed after the last.
//
// Any thread may take and return uses and draw bytes. Opening and closing
// are serialised by a spin flag; the use count changes only atomically.
// GenRandom takes no lock: the caller's use keeps the provider open.
#pragma once

#include <cstdint>

#include "base/OpCx.h"
#include "platform/WinTypes.h"

class NoCrtRandom {
 public:
  // Takes one use (Init with the object's messages and error code). When
  // that fails the error code is at least 1, and with throwFlag 1 the
  // constructor throws OpEx "Failed to initialize random generator, call
  // stack:" with the messages.
  explicit NoCrtRandom(int throwFlag);
  // Returns the use a successful construction took.
  ~NoCrtRandom();
  NoCrtRandom(const NoCrtRandom&) = delete;
  NoCrtRandom& operator=(const NoCrtRandom&) = delete;

  // Takes one use of the provider, opening it for the first. On failure:
  // the Windows error through errorCode and the message
  // "NoCrtRandom::Init: CryptAcquireContext() failed: " + error text.
  static bool Init(OpCx* messages, DWORD* errorCode);
  // Fills the buffer; the caller holds a use. Failures add a message.
  static bool GenRandom(void* buffer, uint32_t length, OpCx& messages);
  // Returns one use; the last closes the provider.
  static void Release();

  // Uses held now.
  static uint32_t UseCount();

  bool Ok() const { return m_error == 0; }
  DWORD Error() const { return m_error; }
  const OpCx& Messages() const { return m_messages; }

 private:
  OpCx m_messages;
  DWORD m_error = 0;
};
