// SshPacketDecryptor: the receiving side of the packet codec's cryptography
// for one connection: the cipher object of the current inbound keys (none
// before the first new keys), its parameters, and the zlib decompressor when
// compression is on.
#pragma once

#include <cstdint>
#include <memory>

#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "base/WException.h"
#include "crypto/Xe.h"
#include "framework/quanta/QtBytes.h"
#include "ssh/transport/SshBinaryPacket.h"

namespace CryptoPP {
class ZlibDecompressor;
}
class SshObfuscator;

class SshPacketDecryptor {
 public:
  // Output that one packet may inflate to: a compressed packet of at most
  // 128 KiB could otherwise expand a thousandfold.
  static constexpr uint64_t kMaxInflatedSize = 0x40000;

  // Thrown by Decompress for a packet whose message would exceed
  // kMaxInflatedSize or whose compressed data is not valid.
  class DecompressError : public WStrException {
   public:
    using WStrException::WStrException;
  };

  SshPacketDecryptor();
  ~SshPacketDecryptor();
  SshPacketDecryptor(const SshPacketDecryptor&) = delete;
  SshPacketDecryptor& operator=(const SshPacketDecryptor&) = delete;

  // The packet length from the first peek-size bytes. Without a cipher
  // object the first 4 bytes are the length (freed of the obfuscation
  // stream first when obf is given).
  uint32_t PeekLen(SshObfuscator* obf, uint32_t seq, SeqPtr<unsigned char> first);
  // Decrypts and checks a whole packet (4 + packet length + MAC size bytes)
  // into plain, which then starts with the length field and holds no MAC;
  // false when the packet is not authentic.
  bool Decrypt(SshObfuscator* obf, uint32_t seq, SeqPtr<unsigned char> packet, QtBytes& plain);
  // The same in place: the packet's bytes are turned into the plain packet
  // (the MAC after it stays as it is). The bytes must belong to the caller
  // alone, and their memory must be wiped when it is freed.
  bool DecryptInPlace(SshObfuscator* obf, uint32_t seq, unsigned char* packet, uint64_t size);
  void ApplyKeyMaterial(SeqPtr<WCHAR> cipher, SeqPtr<unsigned char> iv, SeqPtr<unsigned char> key,
                        SeqPtr<WCHAR> mac, SeqPtr<unsigned char> macKey, SeqPtr<WCHAR> compression);
  // "none" removes the decompressor; any other name starts a new zlib
  // stream.
  void SetDecompression(SeqPtr<WCHAR> name);
  // The message number and data of a payload that lies in plain (at the
  // given offset and size); data is a view into plain when nothing is
  // compressed. False when the payload holds no message number.
  bool Decompress(const RefPtr<QtBytes>& plain, uint64_t offset, uint64_t size, uint8_t& type,
                  RefPtr<QtBytes>& data);

  const SshPacket::CipherParams& Params() const { return m_params; }
  bool HasCipher() const { return m_sym.Get() != nullptr; }
  bool HasDecompressor() const { return m_inflate != nullptr; }

 private:
  RefPtr<Xe::Sym> m_sym;
  SshPacket::CipherParams m_params;
  unsigned char m_lengthBytes[4] = {};
  std::unique_ptr<CryptoPP::ZlibDecompressor> m_inflate;
};
