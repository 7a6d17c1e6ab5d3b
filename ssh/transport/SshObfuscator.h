// SshObfuscator: one direction of SSH protocol obfuscation. Before either
// side's first NEWKEYS, everything it sends (after a handshake that carries
// a random seed in the clear) passes through an RC4 stream keyed from the
// seed, a user-chosen keyword and the direction, so that the start of the
// connection does not look like SSH on the wire. The sending direction makes
// the handshake; the receiving direction is keyed with the same seed.
#pragma once

#include <cstdint>

#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtCrypt.h"

class SshObfuscator {
 public:
  // Sent through the stream right after the seed; the receiver checks it.
  static constexpr uint32_t kMagic = 0x0BF5CA7E;
  static constexpr uint32_t kSeedSize = 16;
  static constexpr uint32_t kMaxPadding = 8191;

  enum Direction : uint8_t { kClientToServer = 0, kServerToClient = 1 };

  // keyword may be null or empty: the key then depends on the seed and the
  // direction only. The receiving direction has no handshake to make.
  SshObfuscator(Direction direction, RefPtrConst<QtCrypt> keyword);
  ~SshObfuscator();
  SshObfuscator(const SshObfuscator&) = delete;
  SshObfuscator& operator=(const SshObfuscator&) = delete;

  // Keys the stream from the seed (exactly 16 bytes), the keyword and the
  // direction label.
  void SetSeed(SeqPtr<unsigned char> seed);
  // Draws a seed and a padding length, keys the stream and returns the
  // handshake: the seed in the clear, then the magic value, the padding
  // length and the padding through the stream.
  RefPtr<QtBytes> MakeHandshake();
  // Applies the keystream in place (the same operation both ways).
  void Process(unsigned char* data, uint64_t n);

  SeqPtr<unsigned char> Seed() const { return SeqPtr<unsigned char>(m_seed, kSeedSize); }
  bool HandshakeMade() const { return m_handshakeMade; }

  // The 16 bytes that follow the keyword in the first hash.
  static SeqPtr<char> Label(Direction d) { return d == kClientToServer ? "client_to_server" : "server_to_client"; }

 private:
  unsigned char m_s[256];
  uint8_t m_i = 0;
  uint8_t m_j = 0;
  RefPtrConst<QtCrypt> m_keyword;
  Direction m_direction;
  bool m_handshakeMade;
  unsigned char m_seed[kSeedSize] = {};
};
