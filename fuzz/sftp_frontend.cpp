// Fuzzes the SFTP side of the front end with its state, as a client and the
// file system drive it: version negotiation, the translation of every
// request (extended ones and attributes included) and the replies built
// from file-system responses.
//
// Input: one byte of session settings (bit 0 offers version 3 at most, bits
// 1-2 the time display, bit 3 the decoder option of the clients that swap
// SYMLINK's paths, bit 4 sets every encoder option), then steps, each one
// byte op, a two-byte big-endian length and that many bytes:
//   op even: client bytes, appended to the input queue and processed;
//   op odd:  a file-system response to the pending request numbered op / 2
//            (modulo the number pending): one byte choosing the response
//            type, then the content's bytes as that type's class.
//
// Checks: nothing goes to the client before the version is settled (the
// VERSION reply or a request taken as the implicit version) but the refusal
// of a packet that cannot be read or is not supported, every client
// packet that carries an id gets at most one reply (the front end's own
// refusal, or the one reply of the request it submitted), the reply to a
// response carries the request's id, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "fsproto/KroContentTypes.h"
#include "fsproto/QtKroName.h"
#include "fsproto/QtKroNames.h"
#include "fuzz/FsprotoFuzzSupport.h"
#include "server/KroSftpProtocol.h"

namespace {

constexpr unsigned char kInit = 1;
constexpr unsigned char kVersion = 2;
constexpr unsigned char kStatus = 101;

uint32_t Be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

const uint32_t kResponseTypes[] = {101, 102, 103, 104, 105, 1101, 1102, 2101, 2102, 4101, 9101, 9102};

// Stands in for the front-end component: checks what goes to the client
// and keeps the requests submitted.
class Host : public KroSftpHost {
 public:
  void SendSubsysLog(const SubsysLog&) override {}
  void PutClientStdErr(SeqPtr<char>) override {}
  void SubmitRequest(const RefPtr<QtKroRequest>& r) override {
    KRO_FUZZ_CHECK(protocol && protocol->VersionNegotiated());
    Claim(r->m_id);
    pending.push_back(r);
  }
  void PutClientBytes(const RefPtr<QtBytes>& bytes) override {
    const SeqPtr<unsigned char> d = bytes->GetData();
    KRO_FUZZ_CHECK(d.size() >= 5);
    KRO_FUZZ_CHECK(Be32(d.data()) == d.size() - 4);
    // Before the version is settled only the refusal of a packet that could
    // not be read (5), is not supported (8) or names a path longer than any
    // file system holds (4) may go out, as it is found.
    KRO_FUZZ_CHECK(protocol);
    if (!protocol->VersionNegotiated())
      KRO_FUZZ_CHECK(d[4] == kStatus && d.size() >= 13 && (Be32(d.data() + 9) == 5 || Be32(d.data() + 9) == 8 || Be32(d.data() + 9) == 4));
    if (d[4] == kVersion) {
      KRO_FUZZ_CHECK(!answering);
      return;
    }
    KRO_FUZZ_CHECK(d.size() >= 9);
    const uint32_t id = Be32(d.data() + 5);
    if (answering) {
      // The one reply of a response, for its request.
      KRO_FUZZ_CHECK(id == answeringId);
      KRO_FUZZ_CHECK(!answered);
      answered = true;
      return;
    }
    Claim(id);
  }

  // A client packet with this id arrived.
  void Expect(uint32_t id) { ++unanswered[id]; }

  KroSftpProtocol* protocol = nullptr;
  std::vector<RefPtr<QtKroRequest>> pending;
  bool answering = false;
  bool answered = false;
  uint32_t answeringId = 0;

 private:
  // A reply or a submitted request takes one of the id's packets.
  void Claim(uint32_t id) {
    auto it = unanswered.find(id);
    KRO_FUZZ_CHECK(it != unanswered.end() && it->second > 0);
    --it->second;
  }
  std::map<uint32_t, uint64_t> unanswered;
};

// Follows the client's stream as the packet framing cuts it, to count the
// packets with an id that the front end may answer.
class PacketCounter {
 public:
  void Add(const uint8_t* data, size_t size, Host& host) {
    m_bytes.insert(m_bytes.end(), data, data + size);
    size_t at = 0;
    while (m_bytes.size() - at >= 4) {
      const uint32_t length = Be32(m_bytes.data() + at);
      if (length > KroSftpProtocol::kMaxPacket || m_bytes.size() - at - 4 < length) break;
      // INIT and VERSION carry no id: a reply to either has id 0.
      if (length >= 1 && (m_bytes[at + 4] == kInit || m_bytes[at + 4] == kVersion))
        host.Expect(0);
      else if (length >= 5)
        host.Expect(Be32(m_bytes.data() + at + 5));
      at += 4 + length;
    }
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }

 private:
  std::vector<unsigned char> m_bytes;
};

// Whether the content holds attributes with a file type above 255, which
// the file system never produces: the front end takes it for an internal
// error (a failed ensure check) by design.
bool HasImpossibleType(const QuantumS* c) {
  auto bad = [](const QtKroAttrs* a) { return a && static_cast<uint32_t>(a->m_type) > 255; };
  if (bad(FastDynCast<const QtKroAttrs>(c))) return true;
  if (const QtKroName* n = FastDynCast<const QtKroName>(c)) return bad(n->m_attrs.Get());
  if (const QtKroNames* n = FastDynCast<const QtKroNames>(c)) {
    for (uint64_t i = 0; n->m_names && i < n->m_names->Size(); ++i)
      if (bad(n->m_names->At(i)->m_attrs.Get())) return true;
  }
  return false;
}

// A response of the chosen type with content decoded from the bytes, or
// null when they do not decode as that class.
RefPtr<QtKroResponse> MakeResponse(uint32_t id, const uint8_t* data, size_t size) {
  if (size < 1) return RefPtr<QtKroResponse>();
  const uint32_t type = kResponseTypes[data[0] % (sizeof kResponseTypes / sizeof kResponseTypes[0])];
  const KroTypeRow* row = FindKroResponseType(type);
  KRO_FUZZ_CHECK(row);
  RefPtr<QuantumS> content = FsprotoFuzzRegistry().Create(row->typeId());
  KRO_FUZZ_CHECK(content);
  StaticDecodeContext in(data + 1, size - 1);
  if (!content->Decode(in).ok || HasImpossibleType(content.Get())) return RefPtr<QtKroResponse>();
  return RefPtr<QtKroResponse>(
      new QtKroResponse(id, static_cast<KroResponseType>(type), RefPtrConst<QuantumS>(content.Get())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FsprotoFuzzRegistry();
  if (size < 1) return 0;
  Host host;
  KroSftpProtocol sftp(host);
  host.protocol = &sftp;
  const uint8_t settings = data[0];
  sftp.Configure(settings & 1, 1 + ((settings >> 1) & 3) % 3, (settings >> 3) & 1, settings & 0x10 ? ~0u : 0u);

  BytesQueue queue;
  PacketCounter counter;
  bool clientOpen = true;
  size_t at = 1;
  while (size - at >= 3) {
    const uint8_t op = data[at];
    size_t length = (size_t(data[at + 1]) << 8) | data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    const uint8_t* step = data + at;
    at += length;
    if (!(op & 1)) {
      if (!clientOpen) continue;
      counter.Add(step, length, host);
      queue.AppendCopy(SeqPtr<unsigned char>(step, length));
      clientOpen = sftp.ProcessStdInData(queue);
      continue;
    }
    if (host.pending.empty()) continue;
    const size_t which = (op >> 1) % host.pending.size();
    const RefPtr<QtKroRequest> request = host.pending[which];
    host.pending.erase(host.pending.begin() + static_cast<std::ptrdiff_t>(which));
    const RefPtr<QtKroResponse> response = MakeResponse(request->m_id, step, length);
    if (!response) continue;
    host.answering = true;
    host.answered = false;
    host.answeringId = request->m_id;
    sftp.ProcessKroResponse(response.GetRef());
    host.answering = false;
  }
  return 0;
}
