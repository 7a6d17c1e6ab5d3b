// The memory-hard key derivation and the one-way password check built on it.
//
// BusyBeaver turns a salt and a passphrase into 64 bytes of key material: it
// fills two 64 KiB buffers with SHA-512 chains, runs a self-modifying mixing
// machine over them for a chosen number of steps and hashes the result. The
// cost grows linearly with the step count; the buffers make it memory-bound.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/datavect.h"

class BusyBeaver {
 public:
  static constexpr uint32_t kBufferSize = 65536;
  static constexpr uint32_t kGuardSize = 8;
  static constexpr uint32_t kAreaSize = 3 * kGuardSize + 2 * kBufferSize;  // 131,096
  static constexpr unsigned char kGuardByte = 0xFD;

  explicit BusyBeaver(uint32_t steps);
  ~BusyBeaver();
  BusyBeaver(const BusyBeaver&) = delete;
  BusyBeaver& operator=(const BusyBeaver&) = delete;

  // The derivation. The hook, when given, runs as soon as the passphrase
  // has been fed to its first hash, so that the caller can wipe it.
  void Run(const unsigned char* salt, uint32_t saltLen, const unsigned char* pass, uint32_t passLen,
           unsigned char out[64], const std::function<void()>& hook);

  // The machine alone over a program buffer P and a data buffer D (each
  // kBufferSize bytes); n is the step from which jumps swap the buffers and
  // exchanges cross them. Public for tests of single instructions.
  static void Mix(unsigned char* P, unsigned char* D, uint32_t steps, uint32_t n);

 private:
  void Fill(const unsigned char S[64], const unsigned char H[64], unsigned char out[64]);

  uint32_t m_steps;
  std::unique_ptr<unsigned char[]> m_area;
  unsigned char* m_frontGuard;
  unsigned char* m_b1;
  unsigned char* m_midGuard;
  unsigned char* m_b2;
  unsigned char* m_backGuard;
};

// HMAC-SHA-512 through the cryptography module.
void BusyBeaverHmacSha512(const unsigned char* key, uint32_t keyLen, const unsigned char* msg, uint32_t msgLen,
                          unsigned char out[64]);

// A stored one-way check value of a password: 36 bytes (16-byte salt, then
// a double HMAC-SHA-1 check of 20 bytes) or 40 bytes (8 bytes whose first
// also sets the cost, then 32 bytes of a BusyBeaver output). Subclasses
// supply the fixed 16-byte pepper.
class IrreversiblePassword {
 public:
  virtual ~IrreversiblePassword() = default;
  virtual const unsigned char* GetPepper() const = 0;  // 16 bytes

  // Whether the password matches; false for every unusable stored value.
  bool EqualsB(const unsigned char* password, uint64_t length) const;

  datavect<unsigned char> m_digest;
};
