/*
 * Hashes a stretch of a file block by block and answers with the digests joined end to end.
 * Setup::FromRequest brings both request forms to one shape, ChooseAlg settles the algorithm, and
 * Handle then pulls data from p.m_read, feeds it to a crc32 register or an Xe hash, and sends the
 * reply through the component. EmptyFileReply chooses the algorithm the same way but reads nothing
 * and hands its reply back to the caller. Refusals and hash errors are logged where p.m_log is
 * set, then leave as a thrown status.
 */
#include "vfs/KroCheckFile.h"

#include <algorithm>

#include "base/Crc32.h"
#include "crypto/Xe.h"
#include "fsproto/QtKroCheckFileHandle.h"
#include "fsproto/QtKroCheckFileName.h"
#include "vfs/KroLog.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/KroStatus.h"
#include "vfs/StrellKro.h"

namespace {

constexpr WCHAR kCrc32[] = u"crc32";
constexpr uint32_t kLogFailure = 38200;
constexpr uint32_t kInvalidParameter = static_cast<uint32_t>(KroStatusCode::InvalidParameter);
constexpr uint32_t kOpUnsuccessful = static_cast<uint32_t>(KroStatusCode::OpUnsuccessful);
constexpr uint32_t kEof = static_cast<uint32_t>(KroStatusCode::Eof);

bool IsCrc32(SeqPtr<WCHAR> alg) { return CompareSeq(alg, SeqPtr<WCHAR>(kCrc32), SeqCmpBinary) == 0; }

// The items of a comma-separated list, in order (empty items included).
template <class F>
void ForEachItem(SeqPtr<WCHAR> list, F f) {
  uint64_t start = 0;
  // The end of the list counts as a comma, so the last item is delivered too and an empty list
  // yields one empty item: "a,,b" gives "a", "" and "b". The walk stops once f returns true.
  for (uint64_t i = 0; i <= list.n_; ++i) {
    if (i == list.n_ || list.p_[i] == u',') {
      if (f(SeqPtr<WCHAR>(list.p_ + start, i - start))) return;
      start = i + 1;
    }
  }
}

// The failure record: parameters, path, the request, the algorithm when
// chosen, the status code, the handler, and the exception as result.
void LogFailure(const KroCheckFile::Param& p, uint32_t status, const WException& e, const QtStr* alg) {
  // alg is null when the failure came before an algorithm was chosen; the record then has no
  // algorithm item.
  if (!p.m_log) return;
  KroLog log(*p.m_component, kLogFailure, 12 + KroLog::CountRequestItems(p.m_request.GetRef()));
  log.AddParameters();
  if (p.m_path) log.AddPath(p.m_path->AsSeq());
  log.AddRequest(p.m_request.GetRef());
  if (alg) log.AddHashAlged(alg->AsSeq());
  log.AddStatusCode(status);
  if (p.m_handler) {
    log.AddHandler();
    log.AddModuleName(p.m_handler->m_moduleName ? p.m_handler->m_moduleName->AsSeq() : SeqPtr<WCHAR>());
    log.AddMountPath(p.m_handler->m_mountPath ? p.m_handler->m_mountPath->AsSeq() : SeqPtr<WCHAR>());
  }
  log.AddResultText(e.GetDescription());
  p.m_log(log);
}

// The thrown type matches neither catch clause of Handle, so a status raised inside its try block
// passes through without a second failure record.
[[noreturn]] void ThrowStatus(uint32_t code) { throw RefPtrConst<QtKroStatus>(KroStatusFromCode(code)); }

// The digests of the empty message under the names every module spells the
// same way.
struct EmptyDigest {
  const WCHAR* name;
  const char* hex;
};
constexpr EmptyDigest kEmptyDigests[] = {
    {u"md5", "d41d8cd98f00b204e9800998ecf8427e"},
    {u"sha1", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {u"sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {u"sha384", "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {u"sha512",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
};

}  // namespace

KroCheckFile::Setup KroCheckFile::Setup::FromRequest(const QtKroRequest& request) {
  Setup s;
  uint32_t blockSize = 0;
  // Type 2002 is read as the by-name form and any other type as the by-handle form; where the cast
  // gives null, the defaults of Setup stay.
  if (request.m_type == static_cast<decltype(request.m_type)>(2002)) {
    if (const auto* c = KroCast<QtKroCheckFileName>(request)) {
      s.m_hashAlgList = c->m_hashAlgList;
      s.m_startOffset = c->m_startOffset;
      s.m_length = c->m_length;
      blockSize = c->m_blockSize;
    }
  } else if (const auto* c = KroCast<QtKroCheckFileHandle>(request)) {
    s.m_hashAlgList = c->m_hashAlgList;
    s.m_startOffset = c->m_startOffset;
    s.m_length = c->m_length;
    blockSize = c->m_blockSize;
  }
  // Must be worked out before the zeros are replaced below. A block size of 4096 with offset and
  // length 0 still covers the file, but is not m_wholeFile.
  s.m_wholeFile = s.m_startOffset == 0 && s.m_length == 0 && blockSize == 0;
  // Length 0 means up to the end of the data and block size 0 a single block; the largest value
  // lets Handle count both down like real limits.
  if (s.m_length == 0) s.m_length = ~uint64_t(0);
  s.m_blockSize = blockSize ? blockSize : ~uint64_t(0);
  return s;
}

ncwstring KroCheckFile::SupportedAlgs() {
  ncwstring list = Xe::InstanceRef().GetHashAlgs();
  bool hasCrc = false;
  // Stopping at the match matters, as a later item would set hasCrc back to false. "md5,sha1"
  // becomes "md5,sha1,crc32".
  ForEachItem(list.AsSeq(), [&](SeqPtr<WCHAR> item) { return hasCrc = IsCrc32(item); });
  if (!hasCrc) {
    if (!list.empty()) list.append(u",", 1);
    list.append(kCrc32, 5);
  }
  return list;
}

RefPtrConst<QtStr> KroCheckFile::ChooseAlg(const Param& p) {
  ncwstring supported;
  try {
    supported = SupportedAlgs();
  } catch (const Xe::XeException& e) {
    LogFailure(p, kOpUnsuccessful, e, nullptr);
    ThrowStatus(kOpUnsuccessful);
  }
  const Setup setup = Setup::FromRequest(p.m_request.GetRef());
  const SeqPtr<WCHAR> proposed = setup.m_hashAlgList ? setup.m_hashAlgList->AsSeq() : SeqPtr<WCHAR>();
  RefPtrConst<QtStr> chosen;
  // The supported list is the outer loop, so its order decides and not the client's: with
  // "md5,sha256" supported and "sha256,MD5" proposed, md5 is chosen, in the supported list's
  // spelling.
  ForEachItem(supported.AsSeq(), [&](SeqPtr<WCHAR> item) {
    // An empty supported item would otherwise match the empty item that a missing proposal yields.
    if (!item.n_) return false;
    bool found = false;
    ForEachItem(proposed, [&](SeqPtr<WCHAR> want) {
      return found = CompareSeq(item, want, SeqCmpOrdinalNoCase) == 0;
    });
    if (found) chosen = RefPtrConst<QtStr>(new QtStr(item));
    return found;
  });
  if (chosen) return chosen;

  if (p.m_log) {
    KroLog log(*p.m_component, kLogFailure, 10 + KroLog::CountRequestItems(p.m_request.GetRef()));
    log.AddParameters();
    if (p.m_path) log.AddPath(p.m_path->AsSeq());
    log.AddRequest(p.m_request.GetRef());
    log.AddHashAlgsProposed(proposed);
    log.AddHashAlgsSupported(supported.AsSeq());
    log.AddStatusCode(kInvalidParameter);
    log.AddResultText(u"Unsupported hash algorithms proposed.");
    p.m_log(log);
  }
  ncwstring text(SeqPtr<WCHAR>(u"Unsupported hash algorithms proposed. Supported hash algorithms: "));
  text.append(supported);
  throw RefPtrConst<QtKroStatus>(KroStatusWithText(kInvalidParameter, text.AsSeq()));
}

void KroCheckFile::Handle(const Param& p) {
  Setup setup = Setup::FromRequest(p.m_request.GetRef());
  const QtStr* alg = nullptr;
  try {
    // A requested 0 has already become the largest value and passes; only small nonzero sizes are
    // refused.
    if (setup.m_blockSize < kMinBlockSize)
      throw CheckFileError(kInvalidParameter, u"Block size must be least 256 bytes.");
    setup.m_chosenAlg = ChooseAlg(p);
    alg = setup.m_chosenAlg.Get();
    // Nothing below skips to m_startOffset: this call hands it out before the first read, and the
    // data is hashed from the first byte p.m_read returns.
    if (p.m_setup) p.m_setup(setup);

    RefPtr<QtBytes> hashData(new QtBytes);
    datavect<unsigned char>& out = hashData->GetWritable();
    const bool crc = IsCrc32(alg->AsSeq());
    RefPtr<Xe::Hash> hash;
    if (!crc) hash = Xe::InstanceRef().CreateHashUnkeyed(alg->AsSeq());
    uint32_t crcReg = 0xFFFFFFFF;

    uint64_t remaining = setup.m_length, blockLeft = setup.m_blockSize, blockBytes = 0, total = 0;
    bool end = false;
    auto closeBlock = [&] {
      // Data that ended exactly on a block boundary leaves an empty block, which gets no digest. A
      // whole-file request still gets one, so an empty file has a hash.
      if (blockBytes != 0 || setup.m_wholeFile) {
        const uint64_t size = crc ? 4 : hash->DigestSize();
        if (out.size() + size > kMaxHashData) throw CheckFileError(kInvalidParameter, u"Hash data exceeds maximum size.");
        const uint64_t at = out.size();
        if (out.capacity() < at + size) out.reserve(std::max<uint64_t>(2 * out.capacity(), at + size));
        out.resize(at + size);
        if (crc) {
          // The final inversion, stored high byte first; the register then starts afresh for the
          // next block.
          const uint32_t v = ~crcReg;
          for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
          crcReg = 0xFFFFFFFF;
        } else {
          // The same hash object takes the next block with no reset here, so this relies on Digest
          // leaving it ready for a new message.
          hash->Digest(out.data() + at, static_cast<DWORD>(size));
        }
      }
      blockBytes = 0;
      if (blockLeft == 0) blockLeft = setup.m_blockSize;
    };
    while (!end && remaining != 0) {
      Read r = p.m_read();
      // The last read may still carry data, so end only stops further reads; the bytes in hand are
      // hashed below.
      if (r.m_last || r.m_data.n_ == 0) end = true;
      SeqPtr<unsigned char> rest = r.m_data;
      // The body runs once even for an empty read, because closeBlock must still finish a partial
      // block or an empty whole file.
      do {
        const uint64_t n = std::min(std::min(blockLeft, remaining), rest.n_);
        if (n) {
          const SeqPtr<unsigned char> piece(rest.p_, n);
          if (crc) CrcUpdate(crcReg, piece);
          else hash->Update(piece);
          rest = SeqPtr<unsigned char>(rest.p_ + n, rest.n_ - n);
          remaining -= n;
          blockLeft -= n;
          blockBytes += n;
          total += n;
        }
        // With block size 1000, length 2500 and reads of 1500 bytes, the pieces are 1000, 500, 500
        // and 500. Blocks close after the first, third and fourth, the last one short because
        // remaining reached 0: three digests, 12 bytes for crc32.
        if (blockLeft == 0 || remaining == 0 || end) closeBlock();
      } while (rest.n_ != 0 && remaining != 0);
    }

    if (p.m_log) {
      OwnPtr<KroLog> log = KroLog::ForRequestSuccess(*p.m_component, [&] {
        KroRequestPaths paths;
        paths.Add(p.m_path);
        return paths;
      }(), p.m_request.GetRef(), 8);
      log->AddHashAlged(alg->AsSeq());
      // No digest means no byte was read for a request that is not whole-file, such as one
      // starting at the end. It is logged as a success record carrying Eof, then thrown as that
      // status.
      if (out.empty()) log->AddStatusCode(kEof);
      if (p.m_handler) {
        log->AddHandler();
        log->AddModuleName(p.m_handler->m_moduleName ? p.m_handler->m_moduleName->AsSeq() : SeqPtr<WCHAR>());
        log->AddMountPath(p.m_handler->m_mountPath ? p.m_handler->m_mountPath->AsSeq() : SeqPtr<WCHAR>());
      }
      p.m_log(*log);
    }
    if (out.empty()) ThrowStatus(kEof);
    RefPtr<QtKroCheckFileReply> reply(new QtKroCheckFileReply);
    reply->m_hashAlgUsed = setup.m_chosenAlg;
    reply->m_hashData = hashData;
    reply->m_bytesHashed = total;
    p.m_component->SendCheckFileReply(p.m_request.GetRef(), reply);
  } catch (const CheckFileError& e) {
    LogFailure(p, e.m_code, e, alg);
    ThrowStatus(e.m_code);
  } catch (const Xe::XeException& e) {
    LogFailure(p, kOpUnsuccessful, e, alg);
    ThrowStatus(kOpUnsuccessful);
  }
}

// Gives one digest of no data whatever block size or length was asked for; unlike Handle, it
// neither sends the reply nor logs success.
RefPtr<QtKroCheckFileReply> KroCheckFile::EmptyFileReply(const Param& p) {
  RefPtrConst<QtStr> alg = ChooseAlg(p);
  RefPtr<QtBytes> digest(new QtBytes);
  datavect<unsigned char>& out = digest->GetWritable();
  bool known = false;
  if (IsCrc32(alg->AsSeq())) {
    out.resize(4);
    // Equals what Handle computes for no data: the untouched register 0xFFFFFFFF inverted is 0.
    for (int i = 0; i < 4; ++i) out[i] = 0;
    known = true;
  }
  for (const EmptyDigest& d : kEmptyDigests) {
    // The comparison is exact, so a name spelt differently in the supported list falls through to
    // the computed digest below.
    if (known || CompareSeq(alg->AsSeq(), SeqPtr<WCHAR>(d.name), SeqCmpBinary) != 0) continue;
    const uint64_t n = NcStrLen(d.hex) / 2;
    out.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      // Takes lower-case hex only, as the table is written: "d4" gives 13 * 16 + 4 = 212.
      auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
      out[i] = static_cast<unsigned char>(nib(d.hex[2 * i]) * 16 + nib(d.hex[2 * i + 1]));
    }
    known = true;
  }
  if (!known) {
    try {
      RefPtr<Xe::Hash> hash = Xe::InstanceRef().CreateHashUnkeyed(alg->AsSeq());
      out.resize(hash->DigestSize());
      hash->Digest(out.data(), static_cast<DWORD>(out.size()));
    } catch (const Xe::XeException& e) {
      LogFailure(p, kOpUnsuccessful, e, alg.Get());
      ThrowStatus(kOpUnsuccessful);
    }
  }
  RefPtr<QtKroCheckFileReply> reply(new QtKroCheckFileReply);
  reply->m_hashAlgUsed = alg;
  reply->m_hashData = digest;
  reply->m_bytesHashed = 0;
  return reply;
}
