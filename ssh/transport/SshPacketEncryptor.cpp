#include "ssh/transport/SshPacketEncryptor.h"

#include <cryptopp/filters.h>
#include <cryptopp/zlib.h>

#include <cstring>
#include <new>

#include "base/NumCast.h"

#include "ssh/transport/SshObfuscator.h"

namespace {

// Appends what the compressor writes to a byte vector.
class VectorSink : public CryptoPP::Bufferless<CryptoPP::Sink> {
 public:
  explicit VectorSink(datavect<unsigned char>& out) : m_out(out) {}
  size_t Put2(const CryptoPP::byte* in, size_t n, int, bool) override {
    if (n && m_out.append(in, n)) throw std::bad_alloc();
    return 0;
  }

 private:
  datavect<unsigned char>& m_out;
};

}  // namespace

SshPacketEncryptor::SshPacketEncryptor() = default;
SshPacketEncryptor::~SshPacketEncryptor() = default;

void SshPacketEncryptor::ApplyKeyMaterial(SeqPtr<WCHAR> cipher, SeqPtr<unsigned char> iv, SeqPtr<unsigned char> key,
                                          SeqPtr<WCHAR> mac, SeqPtr<unsigned char> macKey,
                                          SeqPtr<WCHAR> compression) {
  Xe& xe = Xe::InstanceRef();
  m_sym = xe.CreateSym(cipher, mac, 0, key, iv, macKey);
  m_params = SshPacket::CipherParams::FromInfo(xe.SymInfo(cipher, mac));
  SetCompression(compression);
}

void SshPacketEncryptor::SetCompression(SeqPtr<WCHAR> name) {
  if (CompareSeq(name, SeqPtr<WCHAR>(u"none"), SeqCmpBinary) == 0) {
    m_deflate.reset();
  } else {
    m_deflate = std::make_unique<CryptoPP::ZlibCompressor>();
    m_deflate->Attach(new VectorSink(m_compressed));
  }
}

uint64_t SshPacketEncryptor::BuildPacket(SshObfuscator* obf, uint32_t seq, uint8_t type, SeqPtr<unsigned char> data,
                                         QtBytes& out) {
  // The payload: message number and data, or their compressed form.
  const unsigned char* payload = nullptr;
  uint64_t t = 0;
  if (m_deflate) {
    m_compressed.clear();
    if (m_compressed.reserve(data.size() + 1024)) throw std::bad_alloc();
    m_deflate->Put(&type, 1);
    m_deflate->Put(data.data(), data.size());
    m_deflate->Flush(true, -1, true);
    payload = m_compressed.p_;
    t = m_compressed.size();
  } else {
    t = data.size() + 1;
  }

  const uint64_t n = PacketLength(t);
  const uint64_t padding = n - t - 1;
  if (padding > 255) throw PaddingTooLarge();

  Xe& xe = Xe::InstanceRef();
  // Padding comes from a pool drawn from the module's generator in blocks:
  // one call per packet costs more than the padding is worth.
  if (m_randomUsed + padding > m_random.size()) {
    SshPacket::SetSizeForOverwrite(m_random, kRandomPool);
    xe.GenRandomBytes(m_random.p_, kRandomPool);
    m_randomUsed = 0;
  }
  const unsigned char* pad = m_random.p_ + m_randomUsed;
  m_randomUsed += padding;

  datavect<unsigned char>& sent = out.GetWritable();
  const uint64_t length = 4 + n;
  SshPacket::SetSizeForOverwrite(sent, length + (m_sym ? m_params.macSize : 0));
  unsigned char* p = sent.p_;
  unsigned char header[6];
  header[0] = static_cast<unsigned char>(n >> 24);
  header[1] = static_cast<unsigned char>(n >> 16);
  header[2] = static_cast<unsigned char>(n >> 8);
  header[3] = static_cast<unsigned char>(n);
  header[4] = static_cast<unsigned char>(padding);
  header[5] = type;
  if (m_sym && xe.XeSymMsgEncryptParts) {
    // The module reads the header, the payload where it lies and the
    // padding, and writes the protected packet straight to where it is
    // sent from: the payload is not copied first, and no plaintext passes
    // through the packet's block.
    const XeSymPart parts[3] = {
        {header, payload ? 5u : 6u},
        {payload ? payload : data.data(), NumCast<DWORD>(payload ? t : data.size())},
        {pad, static_cast<DWORD>(padding)},
    };
    DWORD outLen = NumCast<DWORD>(sent.size());
    Xe::CheckResult(xe.XeSymMsgEncryptParts(m_sym->Handle(), seq, parts, 3, p, &outLen));
    SshPacket::SetSizeForOverwrite(sent, outLen);
    return n;
  }
  // Otherwise the packet is built where it is sent from and, with a
  // cipher, encrypted there in place, its MAC or tag written after it.
  std::memcpy(p, header, 5);
  if (payload) {
    std::memcpy(p + 5, payload, t);
  } else {
    p[5] = type;
    if (data.size()) std::memcpy(p + 6, data.data(), data.size());
  }
  std::memcpy(p + 5 + t, pad, padding);
  if (m_sym) {
    DWORD outLen = NumCast<DWORD>(sent.size());
    Xe::CheckResult(xe.XeSymMsgEncrypt(m_sym->Handle(), seq, p, NumCast<DWORD>(length), p, &outLen));
    SshPacket::SetSizeForOverwrite(sent, outLen);
  } else if (obf) {
    obf->Process(sent.p_, sent.size());
  }
  return n;
}
