/*
 * Builds a list of typed, named log items and converts it to and from two binary formats, each a
 * magic, an item count and the items. The adders make an Item and pass it through PushNamed to
 * Push, which append it or free what it owns. Encoding writes directly into the output vector when
 * the record passes a check beforehand, and otherwise goes item by item through the codec, whose
 * call stack frames name the place of a failure. Decoding hands each item to a sink; AddLogs
 * collects them in a temporary record first, so that a failed decode adds nothing to this one.
 */
#include "framework/ServiceLog.h"

#include <cstring>
#include <new>

#include "base/CallStack.h"
#include "base/NoCrtAllocFail.h"
#include "base/NumCast.h"
#include "base/WException.h"
#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"

namespace {

// Buffers come from the containers' allocator, so that a string's block
// can be taken over as it is.
template <class T>
T* CopyBuffer(const T* p, uint64_t n) {
  // An empty value becomes a null pointer, which FreeBuffer and PutBytes both accept with length
  // 0.
  if (!n) return nullptr;
  if (n > ~uint64_t(0) / sizeof(T)) throw std::bad_alloc();
  T* q = static_cast<T*>(NcAlloc(static_cast<size_t>(n * sizeof(T))));
  if (!q) throw std::bad_alloc();
  std::memcpy(q, p, n * sizeof(T));
  return q;
}

// n must be the element count the buffer was filled with, since it sets how much is wiped. The
// terminator of a taken string lies outside that count and holds nothing to wipe.
template <class T>
void FreeBuffer(const T* p, uint64_t n) {
  if (!p) return;
  WipeMemory(const_cast<T*>(p), n * sizeof(T));
  NcFree(const_cast<T*>(p));
}

// An item keeps the address of its text or bytes in the same 64-bit field that holds a number, so
// the type decides how the field is read.
uint64_t PtrValue(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// Format-1 type numbers: by in-memory type, and back (0xFF: none).
constexpr uint8_t kToV1[8] = {0, 0xFF, 1, 2, 3, 4, 5, 6};
// Inverse of kToV1: wire number 2 gives type 3, and kToV1[3] gives 2 again. Type 1 does not occur
// here, because format 1 has no number for it.
constexpr uint8_t kFromV1[7] = {0, 2, 3, 4, 5, 6, 7};

// The texts name the place of a failure. They are held with their lengths,
// made once from the literals: every item of every record opens frames with
// them, and a length counted there each time cost more than the item itself.
struct Locations {
  SeqPtr<WCHAR> magic;
  SeqPtr<WCHAR> nrLogs;
  SeqPtr<WCHAR> flags;
  SeqPtr<WCHAR> type;
  SeqPtr<WCHAR> name;
  // Indexed by the in-memory type, also for format 1. The first three stay empty because those
  // types have no value part and return before the lookup.
  SeqPtr<WCHAR> value[8];
};

const Locations kEncodeV2 = {
    u"ServiceLog::Encode at magic", u"ServiceLog::Encode at nrLogs", u"ServiceLog::Encode at flags",
    u"ServiceLog::Encode at type", u"ServiceLog::Encode at name",
    {{}, {}, {}, u"ServiceLog::Encode at value (NumType)", u"ServiceLog::Encode at value (UtcType)",
     u"ServiceLog::Encode at value (BlnType)", u"ServiceLog::Encode at value (StrType)",
     u"ServiceLog::Encode at value (BinType)"}};
const Locations kEncodeV1 = {
    u"ServiceLog::Encode_V1 at magic", u"ServiceLog::Encode_V1 at nrLogs", u"ServiceLog::Encode_V1 at flags",
    u"ServiceLog::Encode_V1 at type", u"ServiceLog::Encode_V1 at name",
    {{}, {}, {}, u"ServiceLog::Encode_V1 at value (NumType)",
     u"ServiceLog::Encode_V1 at value (UtcType)", u"ServiceLog::Encode_V1 at value (BlnType)",
     u"ServiceLog::Encode_V1 at value (StrType)", u"ServiceLog::Encode_V1 at value (BinType)"}};
const Locations kDecodeV2 = {
    u"ServiceLog::AddLogs at magic", u"ServiceLog::AddLogs at nrLogs", u"ServiceLog::AddLogs at flags",
    u"ServiceLog::AddLogs at type", u"ServiceLog::AddLogs at name",
    {{}, {}, {}, u"ServiceLog::AddLogs at value (NumType)", u"ServiceLog::AddLogs at value (UtcType)",
     u"ServiceLog::AddLogs at value (BlnType)", u"ServiceLog::AddLogs at value (StrType)",
     u"ServiceLog::AddLogs at value (BinType)"}};
const Locations kDecodeV1 = {
    u"ServiceLog::AddLogs_V1 at magic", u"ServiceLog::AddLogs_V1 at nrLogs", u"ServiceLog::AddLogs_V1 at flags",
    u"ServiceLog::AddLogs_V1 at type", u"ServiceLog::AddLogs_V1 at name",
    {{}, {}, {}, u"ServiceLog::AddLogs_V1 at value (NumType)",
     u"ServiceLog::AddLogs_V1 at value (UtcType)", u"ServiceLog::AddLogs_V1 at value (BlnType)",
     u"ServiceLog::AddLogs_V1 at value (StrType)", u"ServiceLog::AddLogs_V1 at value (BinType)"}};

// Writes flags, type, name and value in that order, each under its own frame so that a failure
// names the right part. The value is chosen by it.type; wireType is just the number written, which
// differs from it in format 1.
void EncodeItem(EncodeContext& ctx, const ServiceLog::Item& it, uint8_t wireType, uint64_t index, bool withName,
                const Locations& at) {
  {
    CallStackWithNr cs(at.flags, nullptr, index);
    EncodeByteT(ctx, it.flags, &cs);
  }
  {
    CallStackWithNr cs(at.type, nullptr, index);
    EncodeByteT(ctx, wireType, &cs);
  }
  if (withName) {
    CallStackWithNr cs(at.name, nullptr, index);
    EncodeWStrAsUcs2T(ctx, it.Name(), &cs);
  }
  // This test must come before at.value is indexed, as that array ends at BinType. Flags, type and
  // name are already in the output when it throws.
  if (it.type > ServiceLog::BinType) {
    CallStackWithNr cs(at.type, nullptr, index);
    ctx.Add(u"Invalid ServiceLog::Type value");
    throw EncodeErr(ctx, &cs);
  }
  if (it.type < ServiceLog::NumType) return;
  CallStackWithNr cs(at.value[it.type], nullptr, index);
  switch (it.type) {
    case ServiceLog::NumType:
    case ServiceLog::UtcType:
      EncodeWord64T(ctx, it.value, &cs);
      break;
    case ServiceLog::BlnType:
      // The low byte alone decides: 0x102 is written as 1, 0x100 as 0.
      EncodeByteT(ctx, (it.value & 0xFF) ? 1 : 0, &cs);
      break;
    case ServiceLog::StrType:
      EncodeWStrAsUcs2T(ctx, it.Text(), &cs);
      break;
    case ServiceLog::BinType: {
      const SeqPtr<unsigned char> b = it.Bytes();
      EncodeStringT(ctx, SeqPtr<char>(reinterpret_cast<const char*>(b.data()), b.size()), &cs);
      break;
    }
  }
}

}  // namespace

ServiceLog::ServiceLog(uint64_t reserve, uint8_t encodeFormatVersion, uint8_t decodeFormatVersion)
    : m_encodeFormatVersion(encodeFormatVersion), m_decodeFormatVersion(decodeFormatVersion) {
  if (reserve) m_items.reserve(reserve);
}

ServiceLog::~ServiceLog() { FreeAll(); }

// Frees the name and the value separately, as an item may own one and borrow the other. Both are
// cleared afterwards, so a second call on the same item frees nothing.
void ServiceLog::FreeItem(Item& it) {
  if (it.flags & OwnsName) FreeBuffer(it.name, it.nameLen);
  if (it.ownsValue && it.type == StrType)
    FreeBuffer(reinterpret_cast<const WCHAR*>(static_cast<uintptr_t>(it.value)), it.valueLen);
  if (it.ownsValue && it.type == BinType)
    FreeBuffer(reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(it.value)), it.valueLen);
  it.name = nullptr;
  it.value = 0;
}

void ServiceLog::FreeAll() {
  for (uint64_t i = 0; i < m_items.s_; ++i) FreeItem(m_items.p_[i]);
  m_items.reset();
}

void ServiceLog::ReserveMore(uint64_t n) {
  if (m_items.alloc_fail()) return;
  const uint64_t want = m_items.s_ + n;
  // ReadItems can ask for 0 more when a count is announced but no input is left; on an empty list
  // that becomes one slot.
  m_items.reserve(want ? want : 1);
}

void ServiceLog::Push(Item& it) {
  // Growth is to 2n + 2 slots: an empty list gets 2, a full one of 6 gets 14.
  if (!m_items.alloc_fail() && m_items.s_ == m_items.c_) m_items.reserve(2 * m_items.s_ + 2);
  if (m_items.alloc_fail()) {
    // Push owns the item from the call on. Without room it is freed and dropped without an
    // exception, and the list keeps its failed state, which callers can test.
    FreeItem(it);
    return;
  }
  m_items.push_back(it);
}

// What every way of adding an item shares; a friend, so that the decoder
// and the adders reach the record's list alike.
struct ServiceLogCodec {
  // Reads the items of one record into a record; v1 selects format 1.
  static void ReadItems(DecodeContext& ctx, ServiceLog& log, bool v1);
  // Reads the items of one record and hands each to the sink.
  static void ReadItems(DecodeContext& ctx, ServiceLog::ItemSink& sink, bool v1);
  // Gives the item its name (a copy when it owns its name) and appends it;
  // on failure frees what the item owns and throws on.
  static void PushNamed(ServiceLog& log, ServiceLog::Item& it, SeqPtr<WCHAR> name);
};

// Without OwnsName the item points at the caller's name, which must then outlive the record. The
// item's value may already own a block, so an exception while copying the name has to free it
// here.
void ServiceLogCodec::PushNamed(ServiceLog& log, ServiceLog::Item& it, SeqPtr<WCHAR> name) {
  try {
    if (name.empty()) {
      // With no copy made there is nothing to own, so the flag is cleared, and it is also absent
      // from the encoded flags.
      it.flags &= static_cast<uint8_t>(~ServiceLog::OwnsName);
    } else {
      // The length is set before the copy; should the copy throw, the name is still null and
      // FreeItem skips it.
      it.nameLen = name.size();
      it.name = (it.flags & ServiceLog::OwnsName) ? CopyBuffer(name.data(), name.size()) : name.data();
    }
    log.Push(it);
  } catch (...) {
    ServiceLog::FreeItem(it);
    throw;
  }
}

void ServiceLog::AddItem(uint8_t type, SeqPtr<WCHAR> name, uint8_t flags, uint64_t value, SeqPtr<WCHAR> text,
                         SeqPtr<unsigned char> bytes, bool ownValue) {
  // text and bytes are used just when ownValue is set and the type matches. For those types the
  // value argument is replaced by the address of the copy.
  Item it{flags, type, ownValue, nullptr, 0, value, 0};
  if (ownValue && type == StrType) {
    it.value = PtrValue(CopyBuffer(text.data(), text.size()));
    it.valueLen = text.size();
  } else if (ownValue && type == BinType) {
    it.value = PtrValue(CopyBuffer(bytes.data(), bytes.size()));
    it.valueLen = bytes.size();
  }
  ServiceLogCodec::PushNamed(*this, it, name);
}

ServiceLog& ServiceLog::AddGroup(SeqPtr<WCHAR> name, uint8_t flags) {
  AddItem(GrpType, name, flags, 0, {}, {}, false);
  return *this;
}
ServiceLog& ServiceLog::EndGroup() {
  // An end item has neither name nor flags; format 2 writes it as two bytes and format 1 leaves it
  // out.
  AddItem(EndType, SeqPtr<WCHAR>(), 0, 0, {}, {}, false);
  return *this;
}
ServiceLog& ServiceLog::AddFlagItem(SeqPtr<WCHAR> name, uint8_t flags) {
  AddItem(FlgType, name, flags, 0, {}, {}, false);
  return *this;
}
ServiceLog& ServiceLog::AddNum(SeqPtr<WCHAR> name, uint64_t num, uint8_t flags) {
  AddItem(NumType, name, flags, num, {}, {}, false);
  return *this;
}
ServiceLog& ServiceLog::AddUtc(SeqPtr<WCHAR> name, uint64_t time, uint8_t flags) {
  AddItem(UtcType, name, flags, time, {}, {}, false);
  return *this;
}
ServiceLog& ServiceLog::AddBln(SeqPtr<WCHAR> name, bool value, uint8_t flags) {
  AddItem(BlnType, name, flags, value ? 1 : 0, {}, {}, false);
  return *this;
}
ServiceLog& ServiceLog::AddStr(SeqPtr<WCHAR> name, SeqPtr<WCHAR> text, uint8_t flags) {
  // OmitIfEmpty drops the whole item, name included. Without it an empty text is still recorded,
  // with length 0.
  if (text.empty() && (flags & OmitIfEmpty)) return *this;
  AddItem(StrType, name, flags, 0, text, {}, true);
  return *this;
}

void ServiceLog::PushText(SeqPtr<WCHAR> name, uint8_t flags, const WCHAR* text, uint64_t len, bool owns) {
  Item it{flags, StrType, owns, nullptr, 0, PtrValue(text), len};
  ServiceLogCodec::PushNamed(*this, it, name);
}

// The text is not copied: its buffer must stay unchanged in place until the record is destroyed.
void ServiceLog::AddLastingStr(SeqPtr<WCHAR> name, SeqPtr<WCHAR> text, uint8_t flags) {
  if (text.empty() && (flags & OmitIfEmpty)) return;
  PushText(name, flags, text.data(), text.size(), false);
}

void ServiceLog::AddTakenStr(SeqPtr<WCHAR> name, basic_ncstring<WCHAR>&& text, uint8_t flags) {
  if (text.empty() && (flags & OmitIfEmpty)) return;
  // Must be tested while the string still has its block, as the failed state would be lost once
  // the bare pointer is taken.
  if (text.alloc_fail()) throw std::bad_alloc();
  // The block holds the text and its terminator, which is zero already.
  const uint64_t len = text.size();
  // From here the block belongs to the item, and PushNamed frees it if copying the name throws.
  WCHAR* block = text.detach();
  PushText(name, flags, block, len, true);
}

// Linear search by exact binary comparison. Of several items with one name the first is found, and
// kNotFound is returned when none matches.
uint64_t ServiceLog::FindItem(SeqPtr<WCHAR> name) const {
  const uint64_t n = m_items.size();
  for (uint64_t i = 0; i < n; ++i)
    if (CompareSeq(m_items.p_[i].Name(), name, SeqCmpBinary) == 0) return i;
  return kNotFound;
}

// Copies names, texts and bytes, so the items stay valid after the other record is gone. AddLogs
// relies on this, as its source is a temporary.
ServiceLog& ServiceLog::AppendItems(const ServiceLog& other) {
  const uint64_t n = other.m_items.size();
  const uint64_t mine = m_items.size();
  if (mine + n) m_items.reserve(mine + n);
  for (uint64_t i = 0; i < n; ++i) {
    const Item& src = other.m_items.p_[i];
    // OwnsName is forced on even for a name the source merely borrowed; PushNamed clears it again
    // when the name is empty.
    AddItem(src.type, src.Name(), static_cast<uint8_t>(src.flags | OwnsName), src.value, src.Text(), src.Bytes(),
            src.type == StrType || src.type == BinType);
  }
  return *this;
}

// --- encoding -------------------------------------------------------------------

namespace {

// Big-endian: 0x01020304 is stored as 01 02 03 04. The return value is the place for the next
// field.
unsigned char* PutBe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
  return p + 4;
}

// A length-prefixed byte string, as EncodeString writes it.
unsigned char* PutBytes(unsigned char* p, const void* data, uint64_t len) {
  // The narrowing relies on Encode, which sends items with a name or value longer than
  // kMaxEncodedString through the codec instead.
  p = PutBe32(p, static_cast<uint32_t>(len));
  if (len) std::memcpy(p, data, len);
  return p + len;
}

}  // namespace

void ServiceLog::Encode(datavect<unsigned char>& out) const {
  // Room for the whole record at once: a vector that grows while a record
  // is written copies and wipes what it held at every step.
  const uint64_t count = m_items.size();
  // Magic and item count, four bytes each.
  uint64_t bound = 8;
  // A record whose every item the codec would take is written straight
  // into that room, byte for byte as the codec writes it; any other goes
  // through the codec, which reports what is wrong.
  bool plain = (m_encodeFormatVersion == 2 || m_encodeFormatVersion == 1) && !out.af_;
  for (uint64_t i = 0; i < count; ++i) {
    const Item& it = m_items.p_[i];
    // An upper bound: flags and type, name length, name, and 8 bytes for the largest fixed value.
    // A number with a three-character name needs 2 + 4 + 6 + 8 = 20 bytes, exactly the bound; an
    // end item is counted as 14 but takes 2.
    bound += 2 + 4 + it.nameLen * sizeof(WCHAR) + 8;
    uint64_t valueBytes = 0;
    if (it.type == StrType) valueBytes = it.valueLen * sizeof(WCHAR);
    else if (it.type == BinType) valueBytes = it.valueLen;
    if (it.type == StrType || it.type == BinType) bound += 4 + valueBytes;
    // Dividing the limit instead of multiplying the length keeps this comparison free of overflow.
    if (it.type > BinType || it.nameLen > kMaxEncodedString / sizeof(WCHAR) || valueBytes > kMaxEncodedString)
      plain = false;
  }
  out.reserve(out.size() + bound);
  // A failed reserve also leads to the codec path. The direct path does no bounds checks of its
  // own and depends on this room.
  if (plain && out.af_ == 0 && out.c_ >= out.s_ + bound) {
    const bool v1 = m_encodeFormatVersion == 1;
    unsigned char* const start = out.p_ + out.s_;
    // The header is filled in last, because format 1 skips end items and the count is known after
    // the loop.
    unsigned char* p = start + 8;
    uint32_t written = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const Item& it = m_items.p_[i];
      if (v1 && it.type == EndType) continue;
      ++written;
      *p++ = it.flags;
      *p++ = v1 ? kToV1[it.type] : it.type;
      // In format 2 an end item stops after its type; the decoder expects no name there either.
      if (v1 || it.type != EndType) p = PutBytes(p, it.name, it.nameLen * sizeof(WCHAR));
      switch (it.type) {
        case NumType:
        case UtcType:
          // A 64-bit value goes out high half first, so that the eight bytes are big-endian as a
          // whole.
          p = PutBe32(p, static_cast<uint32_t>(it.value >> 32));
          p = PutBe32(p, static_cast<uint32_t>(it.value));
          break;
        case BlnType:
          *p++ = (it.value & 0xFF) ? 1 : 0;
          break;
        case StrType:
          p = PutBytes(p, it.Text().data(), it.valueLen * sizeof(WCHAR));
          break;
        case BinType:
          p = PutBytes(p, it.Bytes().data(), it.valueLen);
          break;
        default:
          break;
      }
    }
    PutBe32(start, kMagic);
    PutBe32(start + 4, written);
    // The new bytes become part of the vector here, in one step.
    out.s_ += static_cast<uint64_t>(p - start);
    return;
  }
  BvectEncodeContext ctx(&out);
  Encode(ctx);
}

// Turns an EncodeErr into a WStrException that carries the codec's call stack as text. Exceptions
// of other types, such as std::bad_alloc, pass through unchanged.
void ServiceLog::Encode(EncodeContext& ctx) const {
  try {
    if (m_encodeFormatVersion == 2) {
      Encode_V2(ctx);
    } else if (m_encodeFormatVersion == 1) {
      Encode_V1(ctx);
    } else {
      CallStack cs(u"ServiceLog::Encode at encode format version", nullptr);
      throw EncodeErr(ctx, &cs);
    }
  } catch (const EncodeErr& e) {
    basic_ncstring<WCHAR> text(u"Failed to encode ServiceLog, call stack:\n");
    text.append(e.GetDescription());
    throw WStrException(static_cast<basic_ncstring<WCHAR>&&>(text));
  }
}

void ServiceLog::Encode_V2(EncodeContext& ctx) const {
  const uint64_t count = m_items.size();
  {
    CallStack cs(kEncodeV2.magic, nullptr);
    EncodeWord32T(ctx, kMagic, &cs);
  }
  {
    // End items are included in this count, as each is written as an item of its own.
    CallStack cs(kEncodeV2.nrLogs, nullptr);
    EncodeWord32T(ctx, NumCast<uint32_t>(count), &cs);
  }
  for (uint64_t i = 0; i < count; ++i) {
    const Item& it = m_items.p_[i];
    EncodeItem(ctx, it, it.type, i, it.type != EndType, kEncodeV2);
  }
}

void ServiceLog::Encode_V1(EncodeContext& ctx) const {
  const uint64_t count = m_items.size();
  uint64_t written = 0;
  // The count precedes the items, so this pass must use the same test as the writing loop. A
  // group, a number and an end item give 2. Types above BinType are left out here, whereas
  // Encode_V2 throws on them.
  for (uint64_t i = 0; i < count; ++i)
    if (m_items.p_[i].type != EndType && m_items.p_[i].type <= BinType) ++written;
  {
    CallStack cs(kEncodeV1.magic, nullptr);
    EncodeWord32T(ctx, kMagic, &cs);
  }
  {
    CallStack cs(kEncodeV1.nrLogs, nullptr);
    EncodeWord32T(ctx, NumCast<uint32_t>(written), &cs);
  }
  for (uint64_t i = 0; i < count; ++i) {
    const Item& it = m_items.p_[i];
    if (it.type == EndType || it.type > BinType) continue;
    // The index is the item's position in the list, not among the written items, so skipped items
    // leave gaps in reported numbers.
    EncodeItem(ctx, it, kToV1[it.type], i, true, kEncodeV1);
  }
}

// --- decoding -------------------------------------------------------------------

void ServiceLogCodec::ReadItems(DecodeContext& ctx, ServiceLog::ItemSink& sink, bool v1) {
  const Locations& at = v1 ? kDecodeV1 : kDecodeV2;
  uint32_t magic = 0;
  {
    CallStack cs(at.magic, nullptr);
    DecodeWord32T(ctx, magic, &cs);
    if (magic != ServiceLog::kMagic) {
      ctx.Add(u"Incorrect magic");
      throw DecodeErr(ctx, &cs);
    }
  }
  uint32_t nrLogs = 0;
  {
    CallStack cs(at.nrLogs, nullptr);
    DecodeWord32T(ctx, nrLogs, &cs);
  }
  // Every item takes at least two bytes, so the input bounds what the
  // announced count may reserve.
  const uint64_t left = ctx.BytesLeft() / 2;
  // With 100 bytes left, an announced count of 4 million leads to Expect(50). This is just a hint
  // for storage; the loop still tries to read the full count and throws when the input ends.
  if (nrLogs) sink.Expect(nrLogs < left ? nrLogs : left);
  // The buffers serve every item in turn.
  ncwstring name;
  ncwstring text;
  datavect<unsigned char> bytes;
  for (uint64_t i = 0; i < nrLogs; ++i) {
    uint8_t flags = 0, type = 0;
    {
      CallStackWithNr cs(at.flags, nullptr, i);
      DecodeByteT(ctx, flags, &cs);
    }
    {
      CallStackWithNr cs(at.type, nullptr, i);
      DecodeByteT(ctx, type, &cs);
    }
    if (v1) {
      // Must precede the lookup, since kFromV1 has seven entries.
      if (type > 6) {
        CallStackWithNr cs(at.type, nullptr, i);
        if (!ctx.alloc_fail()) ctx.Add(u"Invalid type");
        throw DecodeErr(ctx, &cs);
      }
      type = kFromV1[type];
    }
    // The buffer still holds the previous item's name, and an end item reads none of its own.
    name.resize(0);
    if (type != ServiceLog::EndType) {
      CallStackWithNr cs(at.name, nullptr, i);
      DecodeWStrAsUcs2T(ctx, name, &cs);
    }
    // Reached by format 2 alone, as mapped format 1 types are within range. The check has to stand
    // before at.value is indexed by the type.
    if (type > ServiceLog::BinType) {
      CallStackWithNr cs(at.type, nullptr, i);
      if (!ctx.alloc_fail()) ctx.Add(u"Invalid type");
      throw DecodeErr(ctx, &cs);
    }
    // The OwnsName bit from the input has no say: the name lies in a buffer that the next item
    // overwrites, so a stored item needs a copy.
    flags = type == ServiceLog::EndType ? 0 : static_cast<uint8_t>(flags | ServiceLog::OwnsName);
    uint64_t value = 0;
    if (type >= ServiceLog::NumType) {
      CallStackWithNr cs(at.value[type], nullptr, i);
      switch (type) {
        case ServiceLog::NumType:
        case ServiceLog::UtcType:
          DecodeWord64T(ctx, value, &cs);
          break;
        case ServiceLog::BlnType: {
          bool b = false;
          DecodeBooleanT(ctx, b, &cs);
          value = b ? 1 : 0;
          break;
        }
        case ServiceLog::StrType:
          DecodeWStrAsUcs2T(ctx, text, &cs);
          break;
        case ServiceLog::BinType:
          DecodeStringT(ctx, bytes, &cs);
          break;
      }
    }
    // The view points into the shared buffers and holds until Take returns. Text and bytes may be
    // left from an earlier item, hence the type tests.
    const ServiceLog::ItemView item{
        flags,
        type,
        name.AsSeq(),
        value,
        type == ServiceLog::StrType ? text.AsSeq() : SeqPtr<WCHAR>(),
        type == ServiceLog::BinType ? SeqPtr<unsigned char>(bytes.p_, bytes.s_) : SeqPtr<unsigned char>()};
    sink.Take(item);
  }
}

void ServiceLogCodec::ReadItems(DecodeContext& ctx, ServiceLog& log, bool v1) {
  // Adapts a record to the sink interface. AddItem copies name, text and bytes before the next
  // item reuses the buffers.
  struct Into final : ServiceLog::ItemSink {
    explicit Into(ServiceLog& l) : log(l) {}
    void Expect(uint64_t n) override { log.ReserveMore(n); }
    void Take(const ServiceLog::ItemView& it) override {
      log.AddItem(it.type, it.name, it.flags, it.value, it.text, it.bytes,
                  it.type == ServiceLog::StrType || it.type == ServiceLog::BinType);
    }
    ServiceLog& log;
  } into(log);
  ReadItems(ctx, into, v1);
}

// Reads format 2 without building a record. Items before a failure have already reached the sink
// when false is returned, and exceptions other than DecodeErr pass on to the caller.
bool ServiceLog::ReadEach(SeqPtr<unsigned char> bytes, ItemSink& sink) {
  StaticDecodeContext ctx(bytes);
  try {
    ServiceLogCodec::ReadItems(ctx, sink, false);
    return true;
  } catch (const DecodeErr&) {
    return false;
  }
}



void ServiceLog::AddLogs_V2(DecodeContext& ctx) { ServiceLogCodec::ReadItems(ctx, *this, false); }

void ServiceLog::AddLogs_V1(DecodeContext& ctx) { ServiceLogCodec::ReadItems(ctx, *this, true); }

ServiceLog& ServiceLog::AddLogs(SeqPtr<unsigned char> bytes) {
  StaticDecodeContext ctx(bytes);
  return AddLogs(ctx);
}

ServiceLog& ServiceLog::AddLogs(DecodeContext& ctx) {
  // The items collect here and are appended after the whole record has been read.
  ServiceLog temp(0, 2, 2);
  try {
    if (m_decodeFormatVersion == 2) {
      temp.AddLogs_V2(ctx);
    } else if (m_decodeFormatVersion == 1) {
      temp.AddLogs_V1(ctx);
    } else {
      // Both formats share the magic and carry no version: try format 2,
      // and on failure format 1 from the same start.
      bool v2 = true;
      {
        UndoableDecodeContext undo(ctx);
        try {
          temp.AddLogs_V2(undo);
        } catch (const DecodeErr&) {
          // Items read before format 2 failed must go, or the format 1 attempt would add to them.
          // Then the bytes consumed by the attempt are given back.
          temp.FreeAll();
          undo.UndoRead(undo.Read());
          v2 = false;
        }
      }
      if (!v2) temp.AddLogs_V1(ctx);
      // The format found is remembered, so later calls on this record go straight to it without a
      // second attempt. It stays undecided when both formats fail, as the exception skips this
      // line.
      m_decodeFormatVersion = v2 ? 2 : 1;
    }
  } catch (const DecodeErr& e) {
    basic_ncstring<WCHAR> text(u"Failed to decode ServiceLog, call stack:\n");
    text.append(e.GetDescription());
    throw WStrException(static_cast<basic_ncstring<WCHAR>&&>(text));
  }
  AppendItems(temp);
  return *this;
}
