// SshPacketEncryptor: the sending side of the packet codec's cryptography for
// one connection: the cipher object of the current outbound keys (none
// before the first NEWKEYS), its parameters, and the zlib compressor when
// compression is on. BuildPacket makes one whole binary packet ready to
// send.
#pragma once

#include <cstdint>
#include <memory>

#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "base/datavect.h"
#include "crypto/Xe.h"
#include "framework/quanta/QtBytes.h"
#include "ssh/transport/SshBinaryPacket.h"

namespace CryptoPP {
class ZlibCompressor;
}
class SshObfuscator;

class SshPacketEncryptor {
 public:
  SshPacketEncryptor();
  ~SshPacketEncryptor();
  SshPacketEncryptor(const SshPacketEncryptor&) = delete;
  SshPacketEncryptor& operator=(const SshPacketEncryptor&) = delete;

  void ApplyKeyMaterial(SeqPtr<WCHAR> cipher, SeqPtr<unsigned char> iv, SeqPtr<unsigned char> key,
                        SeqPtr<WCHAR> mac, SeqPtr<unsigned char> macKey, SeqPtr<WCHAR> compression);
  // "none" removes the compressor; any other name starts a new zlib stream.
  void SetCompression(SeqPtr<WCHAR> name);

  // The packet length (after the length field) of a packet whose payload
  // is t bytes.
  uint64_t PacketLength(uint64_t t) const { return SshPacket::SendPacketLength(t, m_params); }

  // Compresses, pads, encrypts and authenticates one message (number and
  // data) as the bytes to send under the sequence number. Returns the
  // packet length n (the bytes the re-exchange budget counts are n + 4, or
  // n when the length is separate). Throws PaddingTooLarge when the
  // padding would not fit in its byte.
  struct PaddingTooLarge {};
  uint64_t BuildPacket(SshObfuscator* obf, uint32_t seq, uint8_t type, SeqPtr<unsigned char> data, QtBytes& out);

  const SshPacket::CipherParams& Params() const { return m_params; }
  bool HasCipher() const { return m_sym.Get() != nullptr; }

 private:
  RefPtr<Xe::Sym> m_sym;
  SshPacket::CipherParams m_params;
  std::unique_ptr<CryptoPP::ZlibCompressor> m_deflate;
  datavect<unsigned char> m_compressed;  // the compressor's output per packet
  static constexpr uint32_t kRandomPool = 4096;
  datavect<unsigned char> m_random;      // random bytes for padding
  uint64_t m_randomUsed = 0;
};
