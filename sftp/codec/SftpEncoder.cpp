/*
 * Turns one packet object into the bytes of one SFTP packet for a given protocol version. Both
 * public entry points build the packet in a PacketBuilder on their stack: BuildPacket puts in the
 * type byte and the id, then BodyWriter switches on the type and writes the fields the version
 * has. A first large payload is only referenced by the builder, so the packet's content must stay
 * alive and unchanged until the bytes are taken out. Encode then writes everything to the caller's
 * context in one step, while EncodePieces hands out the parts around the payload as copies and the
 * payload itself as a view. The length in front is worked out last, from the finished size.
 */
#include "sftp/codec/SftpEncoder.h"

#include <cstring>

#include "base/NumCast.h"
#include "framework/CodecPrimitives.h"
#include "sftp/codec/SftpAttrsCodec.h"
#include "sftp/codec/SftpLongName.h"
#include "sftp/codec/SftpPacketLayout.h"
#include "sftp/messages/SftpMessages.h"

namespace {

// Payloads from this size on are not copied into the scratch buffer.
constexpr uint64_t kBulkThreshold = 512;

// The packet being built: type byte, id and body in a scratch buffer (on
// the stack while it fits), plus at most one large payload kept by
// reference and placed at its position when the packet is written out.
class PacketBuilder : public EncodeContext {
 public:
  // Copying is deleted because m_p may point into the object's own m_inline; a copy would keep
  // pointing at the source's buffer.
  PacketBuilder() = default;
  // m_p is the buffer in use, inline or heap, so this one wipe covers both; buffers left behind
  // earlier were wiped by Grow.
  ~PacketBuilder() override { WipeMemory(m_p, m_size); }
  PacketBuilder(const PacketBuilder&) = delete;
  PacketBuilder& operator=(const PacketBuilder&) = delete;

  unsigned char* NeedPutSpace(uint64_t n) override {
    // m_size never exceeds m_cap, so the subtraction cannot wrap. The returned pointer is good
    // only until the next call that grows the buffer, and nothing counts as written until
    // CommitPut.
    if (n > m_cap - m_size && !Grow(m_size + n)) return nullptr;
    return m_p + m_size;
  }
  void CommitPut(uint64_t n) override { m_size += n; }

  // Raw bytes (no length): large ones by reference.
  bool PutBulk(SeqPtr<unsigned char> data) {
    // 511 bytes are copied, 512 are referenced. There is room for one reference only, so once
    // m_bulk is set every later payload is copied, whatever its size.
    if (data.size() < kBulkThreshold || m_bulk) return EncodeBytes(*this, data.data(), data.size()).ok;
    m_bulk = data.data();
    m_bulkLen = data.size();
    // Remembers where in the scratch bytes the payload belongs. Later fields go on at m_size as
    // usual, and the writers put the payload back between the bytes before and after this offset.
    // For a WRITE with a 4-byte handle that is 1 + 4 + 8 + 8 + 4 = 25: type, id, handle, offset
    // and data length.
    m_bulkAt = m_size;
    return true;
  }

  // A byte string: the length, then the bytes (large ones by reference).
  bool PutString(SeqPtr<unsigned char> data) {
    // Lengths above kMaxEncodedString are left to EncodeString, so the cast to 32 bits below
    // cannot cut a length off. A handle of 512 bytes or more takes the single reference itself,
    // and the data of the same WRITE is then copied.
    if (data.size() < kBulkThreshold || m_bulk || data.size() > kMaxEncodedString)
      return EncodeString(*this, data).ok;
    // The length must go into the scratch buffer before PutBulk notes its position, so that the
    // payload lands right behind its own length word.
    return EncodeWord32(*this, static_cast<uint32_t>(data.size())).ok && PutBulk(data);
  }

  // Type, id and body including the referenced payload, but not the 4 length bytes. With 25
  // scratch bytes and a payload of 32768 it gives 32793.
  uint64_t Total() const { return m_size + m_bulkLen; }

  // The packet with its length as head, payload and tail (see
  // SftpEncoder::EncodePieces).
  bool SplitTo(datavect<unsigned char>& head, SeqPtr<unsigned char>& bulk, datavect<unsigned char>& tail) {
    const uint64_t n = Total();
    if (n > kMaxEncodedString) return false;
    // Without a referenced payload the whole scratch content counts as front, and the tail stays
    // empty.
    const uint64_t front = m_bulk ? m_bulkAt : m_size;
    // The datavect calls return true on failure, the opposite of this class's own methods.
    if (head.reserve(4 + front)) return false;
    // The length in network byte order, not counting itself: 32793 is 0x8019 and becomes 00 00 80
    // 19.
    const unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                  static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    if (head.append(len, 4) || head.append(m_p, front)) return false;
    // Only a view of the caller's payload, whereas head and tail are copies that outlive this
    // builder. Without a payload the view is empty.
    bulk = SeqPtr<unsigned char>(m_bulk, m_bulkLen);
    // There is a tail only if fields followed the payload, as with a version 6 DATA packet whose
    // end-of-file byte comes after the data. A WRITE ends with its payload and leaves tail empty.
    if (m_bulk && m_size > m_bulkAt && tail.append(m_p + m_bulkAt, m_size - m_bulkAt)) return false;
    return true;
  }
  // The first scratch byte is the packet type, which BodyWriter overwrites when a message goes out
  // under another type. Fetch the pointer anew for each use, since Grow moves the buffer.
  unsigned char* Front() { return m_p; }

  // Writes the length and the packet to out in one piece.
  bool WriteTo(EncodeContext& out) {
    // Without a referenced payload the scratch buffer is the whole packet, and EncodeString puts
    // the length in front of it.
    if (!m_bulk) return EncodeString(out, m_p, m_size).ok;
    const uint64_t n = Total();
    // Asks for the space of length and packet at once, so that nothing is committed to out unless
    // all of it fits.
    unsigned char* dst = n <= kMaxEncodedString ? out.NeedPutSpace(4 + n) : nullptr;
    if (!dst) {
      // Let the primitive say why, from one contiguous copy.
      datavect<unsigned char> whole;
      whole.append(m_p, m_bulkAt);
      whole.append(m_bulk, m_bulkLen);
      whole.append(m_p + m_bulkAt, m_size - m_bulkAt);
      EncodeString(out, whole.p_, whole.s_);
      return false;
    }
    dst[0] = static_cast<unsigned char>(n >> 24);
    dst[1] = static_cast<unsigned char>(n >> 16);
    dst[2] = static_cast<unsigned char>(n >> 8);
    dst[3] = static_cast<unsigned char>(n);
    memcpy(dst + 4, m_p, m_bulkAt);
    memcpy(dst + 4 + m_bulkAt, m_bulk, m_bulkLen);
    memcpy(dst + 4 + m_bulkAt + m_bulkLen, m_p + m_bulkAt, m_size - m_bulkAt);
    // The single commit comes after all copies; until then the caller's context does not count any
    // of these bytes.
    out.CommitPut(4 + n);
    return true;
  }

 private:
  // The bytes are written through m_p past the vector's count, so the
  // vector's own wipe would miss them: what was written is wiped here
  // before a buffer is let go.
  bool Grow(uint64_t need) {
    // Doubling keeps the number of moves low, and a larger need wins: from 1024, a need of 1500
    // gives 2048, a need of 5000 gives 5000.
    uint64_t cap = m_cap * 2;
    if (cap < need) cap = need;
    datavect<unsigned char> v;
    // The new buffer is filled before the old one is touched, so a failure here leaves m_p, m_size
    // and their bytes as they were.
    if (v.reserve(cap) || v.assign(m_p, m_size)) return false;
    // Has to come before the assignment to m_heap: after the first growth m_p points into the old
    // heap buffer, which that assignment replaces.
    WipeMemory(m_p, m_size);
    m_heap = static_cast<datavect<unsigned char>&&>(v);
    m_p = m_heap.p_;
    m_cap = m_heap.c_;
    return true;
  }

  unsigned char m_inline[1024];
  datavect<unsigned char> m_heap;
  unsigned char* m_p = m_inline;
  uint64_t m_cap = sizeof m_inline;
  uint64_t m_size = 0;
  const unsigned char* m_bulk = nullptr;
  uint64_t m_bulkLen = 0;
  uint64_t m_bulkAt = 0;
};

// Writes the fields behind type and id for one version. It keeps a reference to the builder, so it
// must not outlive it, and it relies on the type byte already being at the front of the scratch
// buffer.
class BodyWriter {
 public:
  BodyWriter(PacketBuilder& b, uint32_t version, uint32_t options) : b(b), v(version), options(options) {}

  // The message is kept in the builder, not in the caller's context; BuildPacket passes it on when
  // it sees kFieldFailed.
  SftpEncoder::Result Fail(SeqPtr<WCHAR> msg) {
    b.Add(msg);
    return SftpEncoder::kFieldFailed;
  }

  bool Word32(uint32_t x) { return EncodeWord32(b, x).ok; }
  bool Word64(uint64_t x) { return EncodeWord64(b, x).ok; }
  bool Text(const RefPtr<QtStr>& s) { return EncodeWStrAsUtf8(b, s.GetRef().AsSeq()).ok; }
  // A required byte string with its length in front; a null reference fails the check in GetRef.
  bool Bytes(const RefPtr<QtBytes>& x) { return b.PutString(x.GetRef().GetData()); }
  // Bytes that run to the end of the packet, so no length is written, and a null reference simply
  // adds nothing. Nothing may follow such a field, as a reader could not tell where it ends.
  bool Rest(const RefPtr<QtBytes>& x) { return !x || b.PutBulk(x->GetData()); }
  bool Attrs(const RefPtr<QtSftpAttrs>& a, uint32_t type) {
    return EncodeSftpAttrs(b, v, type, a.GetRef(), options);
  }

  // Name and data strings one after the other up to the end of the packet, with no count in front.
  // A null list writes nothing, and a pair without data gets an empty string.
  bool Pairs(const RefPtr<QtVectS<QtSftpExtensionPair>>& pairs, SeqPtr<WCHAR> nameMsg, SeqPtr<WCHAR> dataMsg) {
    const uint64_t n = pairs ? pairs->Size() : 0;
    for (uint64_t i = 0; i < n; ++i) {
      const QtSftpExtensionPair& p = *pairs->At(i);
      // Fail returns kFieldFailed, so the comparison is false: the line records the message and
      // returns false in one expression.
      if (!Text(p.m_name)) return Fail(nameMsg) == SftpEncoder::kEncoded;
      const SeqPtr<unsigned char> data = p.m_data ? p.m_data->GetData() : SeqPtr<unsigned char>();
      if (!EncodeString(b, data).ok) return Fail(dataMsg) == SftpEncoder::kEncoded;
    }
    return true;
  }

  SftpEncoder::Result Body(unsigned char type, const RefPtr<QuantumS>& content);

 private:
  SftpEncoder::Result Names(const QtSftpNames& m);

  PacketBuilder& b;
  const uint32_t v;
  const uint32_t options;
};

// Both macros return from the calling method through Fail, so they work only inside BodyWriter.
// KRO_SFTP_PUT is wrapped to be a single statement and can follow an if without braces.
// KRO_SFTP_CONTENT cannot: it declares a variable, which is why each case has a block of its own,
// and it expects the parameter to be called content.
#define KRO_SFTP_PUT(expr, msg)   \
  do {                            \
    if (!(expr)) return Fail(msg); \
  } while (0)
// The content as the class the packet type names; another class is refused.
#define KRO_SFTP_CONTENT(Class, var)      \
  const Class* var = Class::Cast(content); \
  if (!var) return Fail(u"SftpEncoder: the content is not a " #Class)

SftpEncoder::Result BodyWriter::Names(const QtSftpNames& m) {
  const QtVectS<QtSftpName>& names = m.m_names.GetRef();
  const uint64_t n = names.Size();
  KRO_SFTP_PUT(Word32(NumCast<uint32_t>(n)), u"SftpPacket.Names: failed at encoding count");
  // Shared by all entries so that its storage can be used again. FormatSftpLongName clears it and
  // returns a view into it, so each text must be encoded before the next entry is formatted.
  ncwstring longName;
  for (uint64_t i = 0; i < n; ++i) {
    const QtSftpName& e = *names.At(i);
    KRO_SFTP_PUT(Text(e.m_fileName), u"SftpPacket.Names: failed at encoding file name");
    // Versions 2 and 3 have a ready-made listing line between file name and attributes; from
    // version 4 on the entry goes straight to the attributes.
    if (v < 4) {
      const SeqPtr<WCHAR> text = (options & SftpEncoder::kLongNameIsFileName)
                                     ? e.m_fileName.GetRef().AsSeq()
                                     : FormatSftpLongName(e.m_fileName.GetRef(), e.m_attrs.GetRef(), longName, options);
      KRO_SFTP_PUT(EncodeWStrAsUtf8(b, text).ok, u"SftpPacket.Names: failed at encoding long name");
    }
    KRO_SFTP_PUT(Attrs(e.m_attrs, kSftpNames), u"SftpPacket.Names: failed at encoding attributes");
  }
  // The flag is an optional last byte: it is written only when true, and leaving it out means the
  // list may go on.
  if (v >= 6 && m.m_endOfList)
    KRO_SFTP_PUT(EncodeBoolean(b, true).ok, u"SftpPacket.Names: failed at encoding end of list");
  return SftpEncoder::kEncoded;
}

// Each case checks the class of the content, then writes the fields in wire order. The
// kNotExpressible returns all come before the first body field and add no message.
SftpEncoder::Result BodyWriter::Body(unsigned char type, const RefPtr<QuantumS>& content) {
  using R = SftpEncoder;
  switch (type) {
    case kSftpInit: {
      KRO_SFTP_CONTENT(QtSftpInit, m);
      // This is the version number carried by the message, not v, the version the packet is
      // encoded for.
      KRO_SFTP_PUT(Word32(m->m_version), u"SftpPacket.Init: failed at encoding version");
      if (!Pairs(m->m_extensions, u"SftpPacket.Init: failed at encoding extension name",
                 u"SftpPacket.Init: failed at encoding extension data"))
        return R::kFieldFailed;
      return R::kEncoded;
    }
    case kSftpVersion: {
      KRO_SFTP_CONTENT(QtSftpVersion, m);
      KRO_SFTP_PUT(Word32(m->m_version), u"SftpPacket.Version: failed at encoding version");
      if (!Pairs(m->m_extensions, u"SftpPacket.Version: failed at encoding extension name",
                 u"SftpPacket.Version: failed at encoding extension data"))
        return R::kFieldFailed;
      return R::kEncoded;
    }
    case kSftpOpen: {
      KRO_SFTP_CONTENT(QtSftpOpen, m);
      uint32_t pflags = 0;
      // Versions below 5 have one word of open flags in place of access mask and flags. The
      // translation is tried before anything is written, as a combination without an equivalent
      // makes the packet not expressible.
      if (v < 5 && !SftpOpenToPflags(v, m->m_desiredAccess, m->m_flags, &pflags)) return R::kNotExpressible;
      KRO_SFTP_PUT(Text(m->m_fileName), u"SftpPacket.Open: failed at encoding file name");
      if (v < 5) {
        KRO_SFTP_PUT(Word32(pflags), u"SftpPacket.Open: failed at encoding pflags");
      } else {
        KRO_SFTP_PUT(Word32(m->m_desiredAccess), u"SftpPacket.Open: failed at encoding desired access");
        KRO_SFTP_PUT(Word32(m->m_flags), u"SftpPacket.Open: failed at encoding flags");
      }
      KRO_SFTP_PUT(Attrs(m->m_attrs, kSftpOpen), u"SftpPacket.Open: failed at encoding attributes");
      return R::kEncoded;
    }
    case kSftpClose: {
      KRO_SFTP_CONTENT(QtSftpClose, m);
      KRO_SFTP_PUT(Bytes(m->m_handle), u"SftpPacket.Close: failed at encoding handle");
      return R::kEncoded;
    }
    case kSftpRead: {
      KRO_SFTP_CONTENT(QtSftpRead, m);
      KRO_SFTP_PUT(Bytes(m->m_handle), u"SftpPacket.Read: failed at encoding handle");
      KRO_SFTP_PUT(Word64(m->m_offset), u"SftpPacket.Read: failed at encoding offset");
      KRO_SFTP_PUT(Word32(m->m_length), u"SftpPacket.Read: failed at encoding length");
      return R::kEncoded;
    }
    case kSftpWrite: {
      KRO_SFTP_CONTENT(QtSftpWrite, m);
      KRO_SFTP_PUT(Bytes(m->m_handle), u"SftpPacket.Write: failed at encoding handle");
      KRO_SFTP_PUT(Word64(m->m_offset), u"SftpPacket.Write: failed at encoding offset");
      KRO_SFTP_PUT(Bytes(m->m_data), u"SftpPacket.Write: failed at encoding data");
      return R::kEncoded;
    }
    case kSftpLStat: {
      KRO_SFTP_CONTENT(QtSftpLStat, m);
      KRO_SFTP_PUT(Text(m->m_path), u"SftpPacket.LStat: failed at encoding path");
      // The word that selects the wanted attributes exists from version 4 on and is first adapted
      // to the version; older versions send the path alone.
      if (v >= 4)
        KRO_SFTP_PUT(Word32(SftpStatFlagsForVersion(v, m->m_flags)), u"SftpPacket.LStat: failed at encoding flags");
      return R::kEncoded;
    }
    case kSftpFStat: {
      KRO_SFTP_CONTENT(QtSftpFStat, m);
      KRO_SFTP_PUT(Bytes(m->m_handle), u"SftpPacket.FStat: failed at encoding handle");
      if (v >= 4)
        KRO_SFTP_PUT(Word32(SftpStatFlagsForVersion(v, m->m_flags)), u"SftpPacket.FStat: failed at encoding flags");
      return R::kEncoded;
    }
    case kSftpStat: {
      KRO_SFTP_CONTENT(QtSftpStat, m);
      KRO_SFTP_PUT(Text(m->m_path), u"SftpPacket.Stat: failed at encoding path");
      if (v >= 4)
        KRO_SFTP_PUT(Word32(SftpStatFlagsForVersion(v, m->m_flags)), u"SftpPacket.Stat: failed at encoding flags");
      return R::kEncoded;
    }
    case kSftpSetStat: {
      KRO_SFTP_CONTENT(QtSftpSetStat, m);
      KRO_SFTP_PUT(Text(m->m_path), u"SftpPacket.SetStat: failed at encoding path");
      KRO_SFTP_PUT(Attrs(m->m_attrs, kSftpSetStat), u"SftpPacket.SetStat: failed at encoding attributes");
      return R::kEncoded;
    }
    case kSftpFSetStat: {
      KRO_SFTP_CONTENT(QtSftpFSetStat, m);
      KRO_SFTP_PUT(Bytes(m->m_handle), u"SftpPacket.FSetStat: failed at encoding handle");
      KRO_SFTP_PUT(Attrs(m->m_attrs, kSftpFSetStat), u"SftpPacket.FSetStat: failed at encoding attributes");
      return R::kEncoded;
    }
    case kSftpOpenDir: {
      KRO_SFTP_CONTENT(QtSftpOpenDir, m);
      KRO_SFTP_PUT(Text(m->m_path), u"SftpPacket.OpenDir: failed at encoding path");
      return R::kEncoded;
    }
    case kSftpReadDir: {
      KRO_SFTP_CONTENT(QtSftpReadDir, m);
      KRO_SFTP_PUT(Bytes(m->m_handle), u"SftpPacket.ReadDir: failed at encoding handle");
      return R::kEncoded;
    }
    case kSftpRemove: {
      KRO_SFTP_CONTENT(QtSftpRemove, m);
      KRO_SFTP_PUT(Text(m->m_fileName), u"SftpPacket.Remove: failed at encoding file name");
      return R::kEncoded;
    }
    case kSftpMkDir: {
      KRO_SFTP_CONTENT(QtSftpMkDir, m);
      KRO_SFTP_PUT(Text(m->m_path), u"SftpPacket.MkDir: failed at encoding path");
      KRO_SFTP_PUT(Attrs(m->m_attrs, kSftpMkDir), u"SftpPacket.MkDir: failed at encoding attributes");
      return R::kEncoded;
    }
    case kSftpRmDir: {
      KRO_SFTP_CONTENT(QtSftpRmDir, m);
      KRO_SFTP_PUT(Text(m->m_path), u"SftpPacket.RmDir: failed at encoding path");
      return R::kEncoded;
    }
    case kSftpRealPath: {
      KRO_SFTP_CONTENT(QtSftpRealPath, m);
      // Before version 6 the request holds a single path. The compose paths are therefore folded
      // into the original path, and a control byte other than 1 is refused because there is no
      // field to carry it.
      if (v < 6) {
        if (m->m_controlByte != 1) return R::kNotExpressible;
        const ncwstring path = SftpFoldComposePaths(m->m_originalPath.GetRef(), m->m_composePaths.Get());
        KRO_SFTP_PUT(EncodeWStrAsUtf8(b, path.AsSeq()).ok, u"SftpPacket.RealPath: failed at encoding original path");
        return R::kEncoded;
      }
      KRO_SFTP_PUT(Text(m->m_originalPath), u"SftpPacket.RealPath: failed at encoding original path");
      KRO_SFTP_PUT(EncodeByte(b, m->m_controlByte).ok, u"SftpPacket.RealPath: failed at encoding control byte");
      // The compose paths fill the rest of the packet without a count; a null list means there are
      // none.
      const QtVectS<QtStr>* compose = m->m_composePaths.Get();
      for (uint64_t i = 0, n = compose ? compose->Size() : 0; i < n; ++i)
        KRO_SFTP_PUT(EncodeWStrAsUtf8(b, compose->At(i)->AsSeq()).ok,
                     u"SftpPacket.RealPath: failed at encoding compose path");
      return R::kEncoded;
    }
    case kSftpRename: {
      KRO_SFTP_CONTENT(QtSftpRename, m);
      if (v < 2) return R::kNotExpressible;
      KRO_SFTP_PUT(Text(m->m_oldPath), u"SftpPacket.Rename: failed at encoding old path");
      KRO_SFTP_PUT(Text(m->m_newPath), u"SftpPacket.Rename: failed at encoding new path");
      // The flags word exists only from version 5 on; for older versions m_flags is dropped
      // without an error.
      if (v >= 5) KRO_SFTP_PUT(Word32(m->m_flags), u"SftpPacket.Rename: failed at encoding flags");
      return R::kEncoded;
    }
    case kSftpReadLink: {
      KRO_SFTP_CONTENT(QtSftpReadLink, m);
      if (v < 3) return R::kNotExpressible;
      KRO_SFTP_PUT(Text(m->m_path), u"SftpPacket.ReadLink: failed at encoding path");
      return R::kEncoded;
    }
    case kSftpSymlink: {
      KRO_SFTP_CONTENT(QtSftpSymlink, m);
      if (v < 3) return R::kNotExpressible;
      // The new link goes first, then the existing path. SftpDecoder reads them the other way
      // round when it is given kSymlinkExistingFirst.
      KRO_SFTP_PUT(Text(m->m_newLinkPath), u"SftpPacket.Symlink: failed at encoding new link path");
      KRO_SFTP_PUT(Text(m->m_existingPath), u"SftpPacket.Symlink: failed at encoding existing path");
      // The type byte was written before the body, so it is changed in place. The Text calls above
      // may have moved the buffer, which is why Front is called only now.
      if (v >= 6) {
        // Version 6 creates symbolic links with LINK.
        b.Front()[0] = kSftpLink;
        KRO_SFTP_PUT(EncodeBoolean(b, true).ok, u"SftpPacket.Link: failed at encoding symlink");
      }
      return R::kEncoded;
    }
    case kSftpLink: {
      KRO_SFTP_CONTENT(QtSftpLink, m);
      // SYMLINK, the only form below version 6, has no field for m_symlink, so a link with
      // m_symlink false cannot be sent there and is refused.
      if (v < 3 || (v < 6 && !m->m_symlink)) return R::kNotExpressible;
      // Below version 6 a symbolic link goes out as SYMLINK.
      if (v < 6) b.Front()[0] = kSftpSymlink;
      KRO_SFTP_PUT(Text(m->m_newLinkPath), u"SftpPacket.Link: failed at encoding new link path");
      KRO_SFTP_PUT(Text(m->m_existingPath), u"SftpPacket.Link: failed at encoding existing path");
      if (v >= 6) KRO_SFTP_PUT(EncodeBoolean(b, m->m_symlink).ok, u"SftpPacket.Link: failed at encoding symlink");
      return R::kEncoded;
    }
    case kSftpBlock: {
      KRO_SFTP_CONTENT(QtSftpBlock, m);
      if (v < 6) return R::kNotExpressible;
      KRO_SFTP_PUT(Bytes(m->m_handle), u"SftpPacket.Block: failed at encoding handle");
      KRO_SFTP_PUT(Word64(m->m_offset), u"SftpPacket.Block: failed at encoding offset");
      KRO_SFTP_PUT(Word64(m->m_length), u"SftpPacket.Block: failed at encoding length");
      KRO_SFTP_PUT(Word32(m->m_flags), u"SftpPacket.Block: failed at encoding flags");
      return R::kEncoded;
    }
    case kSftpUnblock: {
      KRO_SFTP_CONTENT(QtSftpUnblock, m);
      if (v < 6) return R::kNotExpressible;
      KRO_SFTP_PUT(Bytes(m->m_handle), u"SftpPacket.Unblock: failed at encoding handle");
      KRO_SFTP_PUT(Word64(m->m_offset), u"SftpPacket.Unblock: failed at encoding offset");
      KRO_SFTP_PUT(Word64(m->m_length), u"SftpPacket.Unblock: failed at encoding length");
      return R::kEncoded;
    }
    case kSftpStatus: {
      KRO_SFTP_CONTENT(QtSftpStatus, m);
      // The code is mapped first, since older versions know fewer status codes and the options can
      // change the result.
      KRO_SFTP_PUT(Word32(SftpStatusForVersion(v, m->m_statusCode, options)),
                   u"SftpPacket.Status: failed at encoding status code");
      // Version 2 sends the code alone. From version 3 on both texts are required, even if empty;
      // the error-specific bytes of version 5 and up may be absent.
      if (v >= 3) {
        KRO_SFTP_PUT(Text(m->m_errMsgUnsanitized), u"SftpPacket.Status: failed at encoding error message");
        KRO_SFTP_PUT(Text(m->m_langTagUnsanitized), u"SftpPacket.Status: failed at encoding language tag");
      }
      if (v >= 5) KRO_SFTP_PUT(Rest(m->m_errorSpecific), u"SftpPacket.Status: failed at encoding error specific");
      return R::kEncoded;
    }
    case kSftpHandle: {
      KRO_SFTP_CONTENT(QtSftpHandle, m);
      KRO_SFTP_PUT(Bytes(m->m_handle), u"SftpPacket.Handle: failed at encoding handle");
      return R::kEncoded;
    }
    case kSftpData: {
      KRO_SFTP_CONTENT(QtSftpData, m);
      KRO_SFTP_PUT(Bytes(m->m_data), u"SftpPacket.Data: failed at encoding data");
      // Written after the data, so with a referenced payload this byte sits behind m_bulkAt. With
      // 1 + 4 + 4 = 9 bytes in front, m_size becomes 10 and the tail is one byte long.
      if (v >= 6 && m->m_endOfFile && !(options & SftpEncoder::kNoEndOfFileFlag))
        KRO_SFTP_PUT(EncodeBoolean(b, true).ok, u"SftpPacket.Data: failed at encoding end of file");
      return R::kEncoded;
    }
    case kSftpNames: {
      KRO_SFTP_CONTENT(QtSftpNames, m);
      return Names(*m);
    }
    case kSftpAttrs: {
      KRO_SFTP_CONTENT(QtSftpAttrs, m);
      KRO_SFTP_PUT(EncodeSftpAttrs(b, v, kSftpAttrs, *m, options), u"SftpPacket.Attrs: failed at encoding attributes");
      return R::kEncoded;
    }
    case kSftpExtended: {
      KRO_SFTP_CONTENT(QtSftpExtended, m);
      KRO_SFTP_PUT(Text(m->m_request), u"SftpPacket.Extended: failed at encoding request name");
      // The data is raw, without a length of its own, so whoever fills m_data must already have
      // encoded it the way the request demands.
      KRO_SFTP_PUT(Rest(m->m_data), u"SftpPacket.Extended: failed at encoding data");
      return R::kEncoded;
    }
    case kSftpExtendedReply: {
      KRO_SFTP_CONTENT(QtSftpExtendedReply, m);
      KRO_SFTP_PUT(Rest(m->m_data), u"SftpPacket.ExtendedReply: failed at encoding data");
      return R::kEncoded;
    }
    default:
      // Reported by the result alone. The type byte and id are in the scratch buffer by now, but
      // the caller's context has not been touched.
      return R::kUnknownType;
  }
}

}  // namespace

namespace {

// Type, id and body into b; messages of a failed field go to output.
SftpEncoder::Result BuildPacket(PacketBuilder& b, EncodeContext& output, uint32_t version, uint32_t maximum,
                                const QtSftpPacket& packet, uint32_t options) {
  // The type must be the first byte, as Front depends on it. The result needs no check: the buffer
  // is still empty and one byte fits without growing.
  EncodeByte(b, packet.m_type);
  // INIT and VERSION have no request id; their version number follows the type byte directly.
  if (packet.m_type != kSftpInit && packet.m_type != kSftpVersion && !EncodeWord32(b, packet.m_id).ok) {
    b.Add(u"Failed at encoding encoding packet ID");
    output.AddAll(b);
    return SftpEncoder::kFieldFailed;
  }
  BodyWriter w(b, version, options);
  const SftpEncoder::Result r = w.Body(packet.m_type, packet.m_content);
  if (r != SftpEncoder::kEncoded) {
    // Only a failed field leaves messages worth passing on; the other results speak for
    // themselves.
    if (r == SftpEncoder::kFieldFailed) output.AddAll(b);
    return r;
  }
  // Checked once the size is known, without the 4 length bytes: with a maximum of 0x400000, a
  // packet of exactly that size passes and one byte more is refused.
  if (b.Total() > maximum) return SftpEncoder::kTooLong;
  return SftpEncoder::kEncoded;
}

}  // namespace

// Until WriteTo runs, output receives at most messages, so a refused packet leaves no partial
// bytes in it.
SftpEncoder::Result SftpEncoder::Encode(EncodeContext& output, uint32_t version, uint32_t maximum,
                                        const QtSftpPacket& packet, uint32_t options) {
  PacketBuilder b;
  const Result r = BuildPacket(b, output, version, maximum, packet, options);
  if (r != kEncoded) return r;
  if (!b.WriteTo(output)) {
    output.Add(u"Failed at encoding SFTP packet");
    return kFieldFailed;
  }
  return kEncoded;
}

// Head, bulk and tail joined in this order are the bytes Encode would write. The view in bulk
// points into the packet's content, so the caller must keep that content alive until the pieces
// have been sent.
SftpEncoder::Result SftpEncoder::EncodePieces(datavect<unsigned char>& head, SeqPtr<unsigned char>& bulk,
                                              datavect<unsigned char>& tail, EncodeContext& messages,
                                              uint32_t version, uint32_t maximum, const QtSftpPacket& packet,
                                              uint32_t options) {
  PacketBuilder b;
  const Result r = BuildPacket(b, messages, version, maximum, packet, options);
  if (r != kEncoded) return r;
  if (!b.SplitTo(head, bulk, tail)) {
    // SplitTo may have filled some of the pieces before it failed; clearing all three keeps a
    // caller from sending part of a packet.
    head.reset();
    tail.reset();
    bulk = SeqPtr<unsigned char>();
    messages.Add(u"Failed at encoding SFTP packet");
    return kFieldFailed;
  }
  return kEncoded;
}
