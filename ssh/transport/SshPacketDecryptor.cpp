#include "ssh/transport/SshPacketDecryptor.h"

#include <cryptopp/filters.h>
#include <cryptopp/zlib.h>

#include "base/Ensure.h"
#include "base/NumCast.h"
#include "ssh/transport/SshObfuscator.h"

namespace {

// Receives the decompressor's output for one packet: the first byte is the
// message number, the rest the message data.
class PacketTypeAndDataSink : public CryptoPP::Bufferless<CryptoPP::Sink> {
 public:
  explicit PacketTypeAndDataSink(datavect<unsigned char>& data) : m_data(data) {}

  // May be called several times for one packet, so only the first byte of the first non-empty call
  // is the message number. The result 0 tells Crypto++ that no input was left unprocessed.
  size_t Put2(const CryptoPP::byte* in, size_t n, int, bool) override {
    if (n == 0) return 0;
    if (!m_haveType) {
      m_type = in[0];
      m_haveType = true;
      ++in;
      --n;
    }
    // Checked before appending, so the buffer never outgrows the limit. The 1 counts the message
    // number, which is not in m_data: at most 262143 bytes of data pass.
    if (m_data.size() + n + 1 > SshPacketDecryptor::kMaxInflatedSize)
      throw SshPacketDecryptor::DecompressError(
          ncwstring(u"StrellSshPacketDecoder: decompressed packet exceeds the maximum size"));
    if (n) m_data.append(in, n);
    return 0;
  }

  bool m_haveType = false;
  uint8_t m_type = 0;

 private:
  datavect<unsigned char>& m_data;
};

}  // namespace

SshPacketDecryptor::SshPacketDecryptor() = default;
SshPacketDecryptor::~SshPacketDecryptor() = default;

uint32_t SshPacketDecryptor::PeekLen(SshObfuscator* obf, uint32_t seq, SeqPtr<unsigned char> first) {
  if (m_sym) {
    DWORD len = 0;
    Xe& xe = Xe::InstanceRef();
    Xe::CheckResult(xe.XeSymMsgPeekLen(m_sym->Handle(), seq, first.data(), NumCast<DWORD>(first.size()), &len));
    return len;
  }
  KRO_ENSURE_TEXT(first.size() >= 4, "in.n >= 4", "SshPacketDecryptor::PeekLen");
  for (int i = 0; i < 4; ++i) m_lengthBytes[i] = first[i];
  if (obf) obf->Process(m_lengthBytes, 4);
  return SshPacket::Word32At(m_lengthBytes);
}

bool SshPacketDecryptor::Decrypt(SshObfuscator* obf, uint32_t seq, SeqPtr<unsigned char> packet, QtBytes& plain) {
  datavect<unsigned char>& out = plain.GetWritable();
  if (m_sym) {
    SshPacket::SetSizeForOverwrite(out, packet.size() + 68);
    DWORD n = NumCast<DWORD>(out.size());
    BYTE valid = 0;
    Xe& xe = Xe::InstanceRef();
    Xe::CheckResult(xe.XeSymMsgDecrypt(m_sym->Handle(), seq, packet.data(), NumCast<DWORD>(packet.size()), &valid,
                                       out.p_, &n));
    // n went in as the room in the buffer and now gives the size of the plain packet.
    SshPacket::SetSizeForOverwrite(out, n);
    return valid != 0;
  }
  out.assign(packet.data(), packet.size());
  return DecryptInPlace(obf, seq, out.p_, out.size());
}

bool SshPacketDecryptor::DecryptInPlace(SshObfuscator* obf, uint32_t seq, unsigned char* packet, uint64_t size) {
  if (m_sym) {
    DWORD n = NumCast<DWORD>(size);
    BYTE valid = 0;
    Xe& xe = Xe::InstanceRef();
    Xe::CheckResult(xe.XeSymMsgDecrypt(m_sym->Handle(), seq, packet, n, &valid, packet, &n));
    return valid != 0;
  }
  // The length bytes have used up their part of the keystream in PeekLen, so they are restored
  // from there and the stream goes on at byte 4. The size must be at least 4, or the unsigned
  // subtraction wraps.
  if (obf) {
    for (int i = 0; i < 4; ++i) packet[i] = m_lengthBytes[i];
    obf->Process(packet + 4, size - 4);
  }
  // Without a cipher there is no MAC to check.
  return true;
}

void SshPacketDecryptor::ApplyKeyMaterial(SeqPtr<WCHAR> cipher, SeqPtr<unsigned char> iv, SeqPtr<unsigned char> key,
                                          SeqPtr<WCHAR> mac, SeqPtr<unsigned char> macKey,
                                          SeqPtr<WCHAR> compression) {
  Xe& xe = Xe::InstanceRef();
  m_sym = xe.CreateSym(cipher, mac, 1, key, iv, macKey);
  m_params = SshPacket::CipherParams::FromInfo(xe.SymInfo(cipher, mac));
  // Each change of keys also starts a new zlib stream, as SshPacketEncryptor does when it applies
  // its keys.
  SetDecompression(compression);
}

void SshPacketDecryptor::SetDecompression(SeqPtr<WCHAR> name) {
  if (CompareSeq(name, SeqPtr<WCHAR>(u"none"), SeqCmpBinary) == 0)
    m_inflate.reset();
  else
    m_inflate = std::make_unique<CryptoPP::ZlibDecompressor>();
}

// The zlib stream runs on from packet to packet, and later packets may refer back to earlier
// output. Every compressed payload must therefore pass through here once and in order.
bool SshPacketDecryptor::Decompress(const RefPtr<QtBytes>& plain, uint64_t offset, uint64_t size, uint8_t& type,
                                    RefPtr<QtBytes>& data) {
  const unsigned char* payload = plain->GetData().data() + offset;
  if (!m_inflate) {
    if (size == 0) return false;
    type = payload[0];
    data = RefPtr<QtBytes>(new QtBytes(plain, SeqPtr<unsigned char>(payload + 1, size - 1)));
    return true;
  }
  data = RefPtr<QtBytes>(new QtBytes);
  datavect<unsigned char>& out = data->GetWritable();
  // A guess at the inflated size to spare regrowth: 1000 bytes reserve 6072, while 100000 would
  // give 303072 and are held to 262144.
  uint64_t reserve = 3 * size + 3072;
  out.reserve(reserve < kMaxInflatedSize ? reserve : kMaxInflatedSize);
  auto* sink = new PacketTypeAndDataSink(out);
  // The decompressor takes ownership and deletes the sink of the packet before; this one lives on
  // until the next Attach, so it can still be read below.
  m_inflate->Attach(sink);
  try {
    m_inflate->Put(payload, size);
    // A hard flush brings out all of this packet's output without ending the stream.
    m_inflate->Flush(true, -1, true);
  } catch (const CryptoPP::Exception& e) {
    ncwstring text(u"StrellSshPacketDecoder: error decompressing packet: ");
    for (char c : e.GetWhat()) text.push_back(static_cast<WCHAR>(static_cast<unsigned char>(c)));
    throw DecompressError(static_cast<ncwstring&&>(text));
  }
  type = sink->m_type;
  return sink->m_haveType;
}
