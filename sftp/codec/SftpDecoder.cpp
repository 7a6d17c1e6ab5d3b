/*
 * Turns one length-prefixed SFTP packet, taken from a decode context or a byte queue, into a typed
 * message object. Both Decode overloads wait for the whole packet and check its length, then give
 * DecodePacket a view of just that packet; it reads type and ID and lets BodyReader build the
 * content. BodyReader's readers share one context, which holds the read position, the messages and
 * the object budget, so fields must be read in wire order. Size and UTF-8 refusals travel beside
 * the messages as two flags, which DecodePacket turns into results of their own. Content reaches
 * the packet only when its body decoded.
 */
#include "sftp/codec/SftpDecoder.h"

#include "framework/CodecPrimitives.h"
#include "platform/CodePage.h"
#include "sftp/codec/SftpAttrsCodec.h"
#include "sftp/codec/SftpPacketLayout.h"
#include "sftp/messages/SftpMessages.h"
#include "base/OpCxMove.h"

namespace {

// Objects a list item makes, taken from the decode budget before it is
// read, so that one packet cannot make the process build more than the
// budget's objects however small its items: a NAME entry (the entry, its
// name, its attributes, owner and group) and an extension pair (the pair,
// its name and data).
constexpr uint64_t kEntryObjects = 5;
constexpr uint64_t kPairObjects = 3;

// The casts come before the shifts because a byte would otherwise be promoted to int, and one of
// 0x80 or more shifted by 24 would not fit in it. The bytes 00 00 01 02 give 258.
uint32_t Be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The body of one packet, read from a view of exactly its bytes.
class BodyReader {
 public:
  // The reader holds a reference to the context and a bare pointer to the backing reference, so
  // both must outlive it. A null `backing` makes Payload copy; `shown` is looked at only when
  // there is a backing.
  BodyReader(StaticDecodeContext& c, uint32_t version, uint32_t options, const RefPtr<QtBytes>* backing,
             SeqPtr<unsigned char> shown)
      : c(c), v(version), options(options), m_backing(backing), m_shown(shown) {}

  // Returning false lets a caller add its message and leave in one statement. A nested failure
  // collects messages from the inside out: first the primitive's own, then the name of the field.
  bool Fail(SeqPtr<WCHAR> msg) {
    c.Add(msg);
    return false;
  }

  bool Word32(uint32_t& out) { return DecodeWord32(c, out).ok; }
  bool Word64(uint64_t& out) { return DecodeWord64(c, out).ok; }

  // A text; with kBoundPaths, `room` is what is left of the longest path
  // (kMaxPathUnits) and shrinks by the text's length, and a path or name
  // (`name`) must be valid UTF-8.
  bool Text(RefPtr<QtStr>& out, uint64_t* room = nullptr, bool name = true) {
    // The text is built in a new object and moved to `out` only on success, so a failed read
    // leaves the caller's field as it was.
    RefPtr<QtStr> s(new QtStr);
    if (options & SftpDecoder::kBoundPaths) {
      uint64_t whole = SftpDecoder::kMaxPathUnits;
      // A caller that passes no room gets the full limit for this one text; only texts that share
      // a `room` are bounded together.
      if (!room) room = &whole;
      // Success means the text has at most *room units, so the subtraction after this call cannot
      // wrap. The two members passed by address stay set after the failure for DecodePacket to
      // read.
      if (!SftpDecoder::DecodeBoundedText(c, s.GetRef(), *room, &pathTooLong, name ? &nameNotUtf8 : nullptr))
        return false;
      *room -= s->size();
    } else if (!DecodeWStrAsUtf8(c, s.GetRef()).ok) {
      return false;
    }
    out.MoveFrom(s);
    return true;
  }

  // A file name of a NAME reply: with kEscapeBadNames, bytes that are not
  // UTF-8 are kept escaped (SftpDecoder::EscapeInvalidUtf8).
  bool FileName(RefPtr<QtStr>& out) {
    const unsigned char* data = nullptr;
    uint64_t len = 0;
    // PeekString leaves the read position alone, so Text can start again at the length word. A
    // string that cannot be peeked goes to Text too, which then reports the failure.
    if (!(options & SftpDecoder::kEscapeBadNames) || !PeekString(c, kNoMaximum, false, &data, &len)) return Text(out);
    bool invalid = false;
    plat::Utf8ToUtf16Units(reinterpret_cast<const char*>(data), len, nullptr, &invalid);
    // A valid name takes the normal path with its length bound. One with bad bytes does not reach
    // the UTF-8 check in Text, so with kBoundPaths set as well it is kept escaped instead of
    // ending the packet with kNameNotUtf8.
    if (!invalid) return Text(out);
    RefPtr<QtStr> s(new QtStr);
    SftpDecoder::EscapeInvalidUtf8(SeqPtr<unsigned char>(data, len), s.GetRef());
    // The escaping reads from the context's own bytes, so the position moves only afterwards, past
    // the data and its 4-byte length word.
    c.CommitRead(len + 4);
    out.MoveFrom(s);
    return true;
  }

  bool Bytes(RefPtr<QtBytes>& out) {
    RefPtr<QtBytes> b(new QtBytes);
    if (!DecodeString(c, b->GetWritable()).ok) return false;
    out.MoveFrom(b);
    return true;
  }

  // A payload: a view of the backing bytes where there are some, else a copy.
  bool Payload(RefPtr<QtBytes>& out) {
    // The first read pointer shows only the length word; the second covers word and data together,
    // hence the payload at data + 4. For a length of 10 the view is 14 bytes and the payload its
    // last 10. If the bytes are not all there, control falls to Bytes, which reports the failure.
    const unsigned char* p = m_backing ? c.GetReadPtr(4) : nullptr;
    if (p) {
      const uint64_t len = Be32(p);
      const unsigned char* data = c.GetReadPtr(4 + len);
      // A view may be made only if its whole range lies inside the backing bytes, since the new
      // QtBytes is built on that object. Bytes that lie elsewhere are copied by Bytes below.
      if (data && data >= m_shown.data() && data + 4 + len <= m_shown.data() + m_shown.size()) {
        out = RefPtr<QtBytes>(new QtBytes(*m_backing, SeqPtr<unsigned char>(data + 4, len)));
        c.CommitRead(4 + len);
        return true;
      }
    }
    return Bytes(out);
  }

  // Takes everything up to the end of the packet without a length word, so it can only serve as
  // the last field of a body.
  bool Rest(RefPtr<QtBytes>& out) {
    RefPtr<QtBytes> b(new QtBytes);
    if (!DecodeRemaining(c, b->GetWritable()).ok) return false;
    out.MoveFrom(b);
    return true;
  }

  bool Attrs(RefPtr<QtSftpAttrs>& out) {
    RefPtr<QtSftpAttrs> a(new QtSftpAttrs);
    // DecodeSftpAttrs expects a default-constructed record, so each call makes a new one instead
    // of reusing the caller's.
    if (!DecodeSftpAttrs(c, v, a.GetRef(), options)) return false;
    out.MoveFrom(a);
    return true;
  }

  // Extension pairs while the condition on the bytes left holds.
  bool Pairs(RefPtr<QtVectS<QtSftpExtensionPair>>& out, uint64_t minLeft, SeqPtr<WCHAR> nameMsg,
             SeqPtr<WCHAR> dataMsg) {
    // `minLeft` decides what happens to a short tail. Init passes 9, so up to 8 trailing bytes are
    // ignored, even the 8 that an empty name and empty data would take. Version passes 1, so a
    // single stray byte starts a pair and fails the packet. With no pairs the result is an empty
    // list, not null.
    RefPtr<QtVectS<QtSftpExtensionPair>> pairs(new QtVectS<QtSftpExtensionPair>);
    while (c.BytesLeft() >= minLeft && c.AnyLeft()) {
      // The budget is charged before the objects are made; when it is used up, the failure is
      // reported under the name field.
      if (!c.TakeObjects(kPairObjects)) return Fail(nameMsg);
      RefPtr<QtSftpExtensionPair> p(new QtSftpExtensionPair);
      if (!Text(p->m_name)) return Fail(nameMsg);
      if (!Bytes(p->m_data)) return Fail(dataMsg);
      pairs->Add(p);
    }
    out.MoveFrom(pairs);
    return true;
  }

  // `type` is both input and output: a Symlink body changes it to kSftpLink, the class it was
  // decoded into. `content` is set only when the result is true.
  bool Body(unsigned char& type, RefPtr<QuantumS>& content);

  StaticDecodeContext& c;
  const uint32_t v;
  const uint32_t options;
  // Set when a text was refused as too long, or a name as not UTF-8
  // (kBoundPaths).
  bool pathTooLong = false;
  bool nameNotUtf8 = false;

 private:
  template <class T>
  static RefPtr<QuantumS> Done(RefPtr<T>& m) {
    // The message goes on as its base class, so the packet's type is what tells a receiver which
    // class the content has.
    return RefPtr<QuantumS>(m.Get());
  }

  bool Names(RefPtr<QuantumS>& content);
  bool LongName(ncwstring& owner, ncwstring& group);

  const RefPtr<QtBytes>* m_backing;
  SeqPtr<unsigned char> m_shown;
};

// Returns from the function around it, so it works only in BodyReader members that return bool.
// The do-while makes it a single statement, which lets it follow an unbraced `if`; `msg` is
// evaluated only on failure.
#define KRO_SFTP_GET(expr, msg)   \
  do {                            \
    if (!(expr)) return Fail(msg); \
  } while (0)

// Owner and group are the third and fourth words of a long name (words are
// separated by runs of blanks).
template <class Ch>
void LongNameOwnerGroup(const Ch* s, uint64_t n, ncwstring& owner, ncwstring& group) {
  // For "drwxr-xr-x 2 root wheel 512" the words 0 and 1 are skipped, word 2 gives owner "root" and
  // word 3 group "wheel". Only the blank separates words. A line with fewer words leaves start
  // equal to i, so the missing one comes out empty.
  uint64_t i = 0;
  for (int word = 0; word < 4; ++word) {
    while (i < n && s[i] == ' ') ++i;
    const uint64_t start = i;
    while (i < n && s[i] != ' ') ++i;
    if (word < 2) continue;
    ncwstring& out = word == 2 ? owner : group;
    out.resize(i - start);
    if (out.alloc_fail()) return;
    WCHAR* w = out.buffer();
    // Widening unit by unit is exact here: the byte form is used only after LongName found every
    // byte below 0x80, and the other form is already UTF-16.
    for (uint64_t k = start; k < i; ++k) *w++ = static_cast<WCHAR>(s[k]);
  }
}

// The long name of a version 2 or 3 entry is read for its owner and group
// words only. Listings are ASCII in the common case: their words are taken
// from the bytes without converting the whole line.
bool BodyReader::LongName(ncwstring& owner, ncwstring& group) {
  // Names reuses these strings for all entries and may have moved from them. Clearing them keeps
  // an earlier entry's words from showing up here if the word splitter stops early on a failed
  // allocation.
  owner.clear();
  group.clear();
  if (const unsigned char* p = c.GetReadPtr(4)) {
    const uint64_t n = Be32(p);
    // The pointer is null when the stated length runs past the packet. Then `ascii` starts false
    // and the general decoder below, starting from the same unmoved position, reports the error.
    const unsigned char* s = c.GetReadPtr(4 + n);
    bool ascii = s != nullptr;
    for (uint64_t i = 0; ascii && i < n; ++i) ascii = s[4 + i] < 0x80;
    if (ascii) {
      LongNameOwnerGroup(s + 4, n, owner, group);
      c.CommitRead(4 + n);
      return true;
    }
  }
  // One byte of 0x80 or more anywhere in the line leads here, where the whole line is converted
  // before its words are split.
  ncwstring line;
  if (!DecodeWStrAsUtf8(c, line).ok) return false;
  LongNameOwnerGroup(line.AsSeq().data(), line.size(), owner, group);
  return true;
}

bool BodyReader::Names(RefPtr<QuantumS>& content) {
  RefPtr<QtSftpNames> m(new QtSftpNames);
  uint32_t count;
  KRO_SFTP_GET(Word32(count), u"SftpPacket.Names: failed at decoding count");
  // Each entry takes at least a file name and a flags word (and a long name
  // below version 4): a count the packet cannot hold is refused at once.
  const uint64_t minEntry = v < 4 ? 12 : 8;
  // With 100 bytes left at version 3 the most is 100 / 12 = 8 entries, so a count of 9 is refused
  // before any entry is made. The first message gives the numbers, the second the field.
  if (count > c.BytesLeft() / minEntry) {
    AddCodecMsg(c, {u"Count ", count, u" is more than the ", c.BytesLeft(), u" bytes left can hold"});
    return Fail(u"SftpPacket.Names: failed at decoding count");
  }
  RefPtr<QtVectS<QtSftpName>> names(new QtVectS<QtSftpName>);
  ncwstring owner, group;
  for (uint32_t i = 0; i < count; ++i) {
    KRO_SFTP_GET(c.TakeObjects(kEntryObjects), u"SftpPacket.Names: failed at decoding file name");
    RefPtr<QtSftpName> e(new QtSftpName);
    KRO_SFTP_GET(FileName(e->m_fileName), u"SftpPacket.Names: failed at decoding file name");
    // On the wire the long name stands between file name and attributes, so its words are kept in
    // the two locals until the attribute flags show whether they are wanted.
    if (v < 4) KRO_SFTP_GET(LongName(owner, group), u"SftpPacket.Names: failed at decoding long name");
    KRO_SFTP_GET(Attrs(e->m_attrs), u"SftpPacket.Names: failed at decoding attributes");
    if (v < 4) {
      QtSftpAttrs& a = e->m_attrs.GetRef();
      // The words fill in only where the entry has numeric IDs but no owner and group texts of its
      // own. Both texts are set even if one word is empty, because the single flag added below
      // covers the pair.
      if (a.Has(kSftpAttrUidGid) && !a.Has(kSftpAttrOwnerGroup) && (owner.size() || group.size())) {
        a.m_owner = RefPtr<QtStr>(new QtStr(static_cast<ncwstring&&>(owner)));
        a.m_group = RefPtr<QtStr>(new QtStr(static_cast<ncwstring&&>(group)));
        a.m_validAttrFlags |= kSftpAttrOwnerGroup;
      }
    }
    names->Add(e);
  }
  // The end-of-list byte is optional: if the packet ends after the entries, the member keeps its
  // constructed value.
  if (v >= 6 && c.AnyLeft())
    KRO_SFTP_GET(DecodeBoolean(c, m->m_endOfList).ok, u"SftpPacket.Names: failed at decoding end of list");
  m->m_names.MoveFrom(names);
  content = Done(m);
  return true;
}

bool BodyReader::Body(unsigned char& type, RefPtr<QuantumS>& content) {
  switch (type) {
    case kSftpInit: {
      RefPtr<QtSftpInit> m(new QtSftpInit);
      KRO_SFTP_GET(Word32(m->m_version), u"SftpPacket.Init: failed at decoding version");
      // The version tested is the one just read from this packet, not `v`. Above 3 the remaining
      // bytes are left unread, and the list is still set to an empty one so that it is not null.
      if (m->m_version <= 3) {
        if (!Pairs(m->m_extensions, 9, u"SftpPacket.Init: failed at decoding extension name",
                   u"SftpPacket.Init: failed at decoding extension data"))
          return false;
      } else {
        m->m_extensions = RefPtr<QtVectS<QtSftpExtensionPair>>(new QtVectS<QtSftpExtensionPair>);
      }
      content = Done(m);
      return true;
    }
    case kSftpVersion: {
      RefPtr<QtSftpVersion> m(new QtSftpVersion);
      KRO_SFTP_GET(Word32(m->m_version), u"SftpPacket.Version: failed at decoding m_version");
      if (!Pairs(m->m_extensions, 1, u"SftpPacket.Version: failed at decoding extension name",
                 u"SftpPacket.Version: failed at decoding extension data"))
        return false;
      content = Done(m);
      return true;
    }
    case kSftpOpen: {
      RefPtr<QtSftpOpen> m(new QtSftpOpen);
      KRO_SFTP_GET(Text(m->m_fileName), u"SftpPacket.Open: failed at decoding file name");
      if (v < 5) {
        uint32_t pflags;
        KRO_SFTP_GET(Word32(pflags), u"SftpPacket.Open: failed at decoding pflags");
        // Below version 5 the open mode is one word of flags. Its low 8 bits are translated into
        // the access and flags pair that later versions send directly, so users of the message see
        // a single form.
        SftpPflagsToOpen(pflags & 0xFF, &m->m_desiredAccess, &m->m_flags);
      } else {
        KRO_SFTP_GET(Word32(m->m_desiredAccess), u"SftpPacket.Open: failed at decoding desired access");
        KRO_SFTP_GET(Word32(m->m_flags), u"SftpPacket.Open: failed at decoding flags");
      }
      KRO_SFTP_GET(Attrs(m->m_attrs), u"SftpPacket.Open: failed at decoding attributes");
      content = Done(m);
      return true;
    }
    case kSftpClose: {
      RefPtr<QtSftpClose> m(new QtSftpClose);
      KRO_SFTP_GET(Bytes(m->m_handle), u"SftpPacket.Close: failed at decoding handle");
      content = Done(m);
      return true;
    }
    case kSftpRead: {
      RefPtr<QtSftpRead> m(new QtSftpRead);
      KRO_SFTP_GET(Bytes(m->m_handle), u"SftpPacket.Read: failed at decoding handle");
      KRO_SFTP_GET(Word64(m->m_offset), u"SftpPacket.Read: failed at decoding offset");
      KRO_SFTP_GET(Word32(m->m_length), u"SftpPacket.Read: failed at decoding length");
      content = Done(m);
      return true;
    }
    case kSftpWrite: {
      RefPtr<QtSftpWrite> m(new QtSftpWrite);
      KRO_SFTP_GET(Bytes(m->m_handle), u"SftpPacket.Write: failed at decoding handle");
      KRO_SFTP_GET(Word64(m->m_offset), u"SftpPacket.Write: failed at decoding offset");
      KRO_SFTP_GET(Payload(m->m_data), u"SftpPacket.Write: failed at decoding data");
      content = Done(m);
      return true;
    }
    case kSftpLStat:
    case kSftpStat: {
      RefPtr<QtStr> path;
      // Below version 4 the request has no flags word, so this value stands in for it; from
      // version 4 on it is overwritten from the wire.
      uint32_t flags = kSftpStatFlagsBelow4;
      const bool l = type == kSftpLStat;
      KRO_SFTP_GET(Text(path), l ? u"SftpPacket.LStat: failed at decoding path" : u"SftpPacket.Stat: failed at decoding path");
      if (v >= 4)
        KRO_SFTP_GET(Word32(flags),
                     l ? u"SftpPacket.LStat: failed at decoding flags" : u"SftpPacket.Stat: failed at decoding flags");
      if (l)
        content = RefPtr<QuantumS>(new QtSftpLStat(path, flags));
      else
        content = RefPtr<QuantumS>(new QtSftpStat(path, flags));
      return true;
    }
    case kSftpFStat: {
      RefPtr<QtSftpFStat> m(new QtSftpFStat);
      m->m_flags = kSftpStatFlagsBelow4;
      KRO_SFTP_GET(Bytes(m->m_handle), u"SftpPacket.FStat: failed at decoding handle");
      if (v >= 4) KRO_SFTP_GET(Word32(m->m_flags), u"SftpPacket.FStat: failed at decoding flags");
      content = Done(m);
      return true;
    }
    case kSftpSetStat: {
      RefPtr<QtSftpSetStat> m(new QtSftpSetStat);
      KRO_SFTP_GET(Text(m->m_path), u"SftpPacket.SetStat: failed at decoding path");
      KRO_SFTP_GET(Attrs(m->m_attrs), u"SftpPacket.SetStat: failed at decoding attributes");
      content = Done(m);
      return true;
    }
    case kSftpFSetStat: {
      RefPtr<QtSftpFSetStat> m(new QtSftpFSetStat);
      KRO_SFTP_GET(Bytes(m->m_handle), u"SftpPacket.FSetStat: failed at decoding handle");
      KRO_SFTP_GET(Attrs(m->m_attrs), u"SftpPacket.FSetStat: failed at decoding attributes");
      content = Done(m);
      return true;
    }
    case kSftpOpenDir: {
      RefPtr<QtSftpOpenDir> m(new QtSftpOpenDir);
      KRO_SFTP_GET(Text(m->m_path), u"SftpPacket.OpenDir: failed at decoding path");
      content = Done(m);
      return true;
    }
    case kSftpReadDir: {
      RefPtr<QtSftpReadDir> m(new QtSftpReadDir);
      KRO_SFTP_GET(Bytes(m->m_handle), u"SftpPacket.ReadDir: failed at decoding handle");
      content = Done(m);
      return true;
    }
    case kSftpRemove: {
      RefPtr<QtSftpRemove> m(new QtSftpRemove);
      KRO_SFTP_GET(Text(m->m_fileName), u"SftpPacket.Remove: failed at decoding file name");
      content = Done(m);
      return true;
    }
    case kSftpMkDir: {
      RefPtr<QtSftpMkDir> m(new QtSftpMkDir);
      KRO_SFTP_GET(Text(m->m_path), u"SftpPacket.MkDir: failed at decoding path");
      KRO_SFTP_GET(Attrs(m->m_attrs), u"SftpPacket.MkDir: failed at decoding attributes");
      content = Done(m);
      return true;
    }
    case kSftpRmDir: {
      RefPtr<QtSftpRmDir> m(new QtSftpRmDir);
      KRO_SFTP_GET(Text(m->m_path), u"SftpPacket.RmDir: failed at decoding path");
      content = Done(m);
      return true;
    }
    case kSftpRealPath: {
      RefPtr<QtSftpRealPath> m(new QtSftpRealPath);
      KRO_SFTP_GET(Text(m->m_originalPath), u"SftpPacket.RealPath: failed at decoding original path");
      // The list is created whether or not compose paths follow, so m_composePaths is set,
      // possibly empty, after each successful decode.
      RefPtr<QtVectS<QtStr>> compose(new QtVectS<QtStr>);
      if (v >= 6 && c.AnyLeft()) {
        KRO_SFTP_GET(DecodeByte(c, m->m_controlByte).ok, u"SftpPacket.RealPath: failed at decoding control byte");
        // The compose paths are joined to one path: together they are
        // bounded as one.
        uint64_t room = SftpDecoder::kMaxPathUnits - m->m_originalPath->size();
        // The list has no count and runs to the end of the packet. An empty path still takes 4
        // bytes and one object from the budget.
        while (c.AnyLeft()) {
          KRO_SFTP_GET(c.TakeObjects(), u"SftpPacket.RealPath: failed at decoding compose path");
          RefPtr<QtStr> p;
          KRO_SFTP_GET(Text(p, &room), u"SftpPacket.RealPath: failed at decoding compose path");
          compose->Add(p);
        }
      }
      m->m_composePaths.MoveFrom(compose);
      content = Done(m);
      return true;
    }
    case kSftpRename: {
      RefPtr<QtSftpRename> m(new QtSftpRename);
      KRO_SFTP_GET(Text(m->m_oldPath), u"SftpPacket.Rename: failed at decoding old path");
      KRO_SFTP_GET(Text(m->m_newPath), u"SftpPacket.Rename: failed at decoding new path");
      // The flags are optional: with fewer than 4 bytes left they keep their constructed value,
      // and the short tail is ignored.
      if (v >= 5 && c.BytesLeft() >= 4)
        KRO_SFTP_GET(Word32(m->m_flags), u"SftpPacket.Rename: failed at decoding flags");
      content = Done(m);
      return true;
    }
    case kSftpReadLink: {
      RefPtr<QtSftpReadLink> m(new QtSftpReadLink);
      KRO_SFTP_GET(Text(m->m_path), u"SftpPacket.ReadLink: failed at decoding path");
      content = Done(m);
      return true;
    }
    case kSftpSymlink: {
      RefPtr<QtStr> first, second;
      KRO_SFTP_GET(Text(first), u"SftpPacket.Symlink: failed at decoding new link path");
      KRO_SFTP_GET(Text(second), u"SftpPacket.Symlink: failed at decoding existing path");
      // Both kinds of link arrive as one class; the OpenSSH family sends
      // the existing path first.
      if (options & SftpDecoder::kSymlinkExistingFirst)
        content = RefPtr<QuantumS>(new QtSftpLink(second, first, true));
      else
        content = RefPtr<QuantumS>(new QtSftpLink(first, second, true));
      // Changes the packet's type through the reference, so that it matches the QtSftpLink
      // content.
      type = kSftpLink;
      return true;
    }
    case kSftpLink: {
      RefPtr<QtSftpLink> m(new QtSftpLink);
      KRO_SFTP_GET(Text(m->m_newLinkPath), u"SftpPacket.Link: failed at decoding new link path");
      KRO_SFTP_GET(Text(m->m_existingPath), u"SftpPacket.Link: failed at decoding existing path");
      KRO_SFTP_GET(DecodeBoolean(c, m->m_symlink).ok, u"SftpPacket.Link: failed at decoding symlink");
      content = Done(m);
      return true;
    }
    case kSftpBlock: {
      RefPtr<QtSftpBlock> m(new QtSftpBlock);
      KRO_SFTP_GET(Bytes(m->m_handle), u"SftpPacket.Block: failed at decoding handle");
      KRO_SFTP_GET(Word64(m->m_offset), u"SftpPacket.Block: failed at decoding offset");
      KRO_SFTP_GET(Word64(m->m_length), u"SftpPacket.Block: failed at decoding length");
      KRO_SFTP_GET(Word32(m->m_flags), u"SftpPacket.Block: failed at decoding flags");
      content = Done(m);
      return true;
    }
    case kSftpUnblock: {
      RefPtr<QtSftpUnblock> m(new QtSftpUnblock);
      KRO_SFTP_GET(Bytes(m->m_handle), u"SftpPacket.Unblock: failed at decoding handle");
      KRO_SFTP_GET(Word64(m->m_offset), u"SftpPacket.Unblock: failed at decoding offset");
      KRO_SFTP_GET(Word64(m->m_length), u"SftpPacket.Unblock: failed at decoding length");
      content = Done(m);
      return true;
    }
    case kSftpStatus: {
      // Starts with empty texts and empty data, so a reply that ends after its code, or one below
      // version 3, leaves no null fields. Once anything follows the code, both message and
      // language tag must be present.
      RefPtr<QtSftpStatus> m(new QtSftpStatus(0, RefPtr<QtStr>(new QtStr), RefPtr<QtStr>(new QtStr),
                                              RefPtr<QtBytes>(new QtBytes)));
      KRO_SFTP_GET(Word32(m->m_statusCode), u"SftpPacket.Status: failed at decoding status code");
      if (v >= 3 && c.AnyLeft()) {
        KRO_SFTP_GET(Text(m->m_errMsgUnsanitized), u"SftpPacket.Status: failed at decoding error message");
        KRO_SFTP_GET(Text(m->m_langTagUnsanitized), u"SftpPacket.Status: failed at decoding language tag");
        if (v >= 5 && c.AnyLeft())
          KRO_SFTP_GET(Rest(m->m_errorSpecific), u"SftpPacket.Status: failed at decoding error specific");
      }
      content = Done(m);
      return true;
    }
    case kSftpHandle: {
      RefPtr<QtSftpHandle> m(new QtSftpHandle);
      KRO_SFTP_GET(Bytes(m->m_handle), u"SftpPacket.Handle: failed at decoding handle");
      content = Done(m);
      return true;
    }
    case kSftpData: {
      RefPtr<QtSftpData> m(new QtSftpData);
      KRO_SFTP_GET(Payload(m->m_data), u"SftpPacket.Data: failed at decoding data");
      if (v >= 6 && c.AnyLeft())
        KRO_SFTP_GET(DecodeBoolean(c, m->m_endOfFile).ok, u"SftpPacket.Data: failed at decoding end of file");
      content = Done(m);
      return true;
    }
    case kSftpNames:
      return Names(content);
    case kSftpAttrs: {
      // The attribute record is itself the packet's content here; there is no message class around
      // it.
      RefPtr<QtSftpAttrs> m;
      KRO_SFTP_GET(Attrs(m), u"SftpPacket.Attrs: failed at decoding attributes");
      content = Done(m);
      return true;
    }
    case kSftpExtended: {
      RefPtr<QtSftpExtended> m(new QtSftpExtended);
      // An extension's name is no file name: one that is not UTF-8 names
      // no extension.
      KRO_SFTP_GET(Text(m->m_request, nullptr, false), u"SftpPacket.Extended: failed at decoding extended request name");
      KRO_SFTP_GET(Rest(m->m_data), u"SftpPacket.Extended: failed at decoding extended request data");
      content = Done(m);
      return true;
    }
    case kSftpExtendedReply: {
      RefPtr<QtSftpExtendedReply> m(new QtSftpExtendedReply);
      KRO_SFTP_GET(Rest(m->m_data), u"SftpPacket.ExtendedReply: failed at decoding data");
      content = Done(m);
      return true;
    }
    default:
      // Adds no message. DecodePacket has already turned away the types that KnownType rejects, so
      // only a type it accepts that has no case above would get here.
      return false;
  }
}

// Asked before a BodyReader is made, so that an unknown type gets its own result instead of
// counting as a bad body.
bool KnownType(unsigned char t) {
  return (t >= kSftpInit && t <= kSftpUnblock) || (t >= kSftpStatus && t <= kSftpAttrs) || t == kSftpExtended ||
         t == kSftpExtendedReply;
}

// Header and body from a view of exactly the packet's L bytes after the
// length; the messages land in `errors`.
SftpDecoder::Result DecodePacket(SeqPtr<unsigned char> bytes, OpCx& errors, uint32_t version,
                                 QtSftpPacket& packet, uint32_t options, const RefPtr<QtBytes>* backing,
                                 SeqPtr<unsigned char> shown) {
  // The context covers this packet alone, so a wrong length inside a body fails here instead of
  // reading into the next packet.
  StaticDecodeContext c(bytes);
  if (!DecodeByte(c, packet.m_type).ok) {
    c.Add(u"Failed at decoding packet type");
    MoveAllMessages(errors, c);
    return SftpDecoder::kBadHeader;
  }
  // Init and Version have no request ID; a version number follows their type byte directly, and
  // m_id is left untouched for them.
  if (packet.m_type != kSftpInit && packet.m_type != kSftpVersion && !DecodeWord32(c, packet.m_id).ok) {
    c.Add(u"Failed at decoding packet ID");
    MoveAllMessages(errors, c);
    return SftpDecoder::kBadHeader;
  }
  // Type and ID are already stored in `packet` at this point, so the caller can still tell which
  // request it was.
  if (!KnownType(packet.m_type)) return SftpDecoder::kUnknownType;
  BodyReader r(c, version, options, backing, shown);
  RefPtr<QuantumS> content;
  if (!r.Body(packet.m_type, content)) {
    // The flags come before the messages: for these two results the collected messages are not
    // moved to `errors`, and the result alone gives the reason.
    if (r.pathTooLong) return SftpDecoder::kPathTooLong;
    if (r.nameNotUtf8) return SftpDecoder::kNameNotUtf8;
    MoveAllMessages(errors, c);
    return SftpDecoder::kBadBody;
  }
  // Reached only after a complete body, so a failed packet keeps the content it came in with.
  // Bytes that a body leaves unread are not an error.
  packet.m_content.MoveFrom(content);
  return SftpDecoder::kDecoded;
}

}  // namespace

void SftpDecoder::EscapeInvalidUtf8(SeqPtr<unsigned char> bytes, ncwstring& out) {
  // At most one unit per byte.
  out.resize(bytes.size());
  if (out.alloc_fail()) return;
  // The buffer is filled at its full size first; the returned unit count then cuts off the unused
  // end.
  out.resize(plat::Utf8ToUtf16Escaped(reinterpret_cast<const char*>(bytes.data()), bytes.size(), out.buffer()));
}

bool SftpDecoder::DecodeBoundedText(DecodeContext& input, ncwstring& out, uint64_t maxUnits, bool* tooLong,
                                    bool* notUtf8) {
  // Every UTF-8 sequence makes at most one UTF-16 unit per byte and at
  // least one per three bytes: a text of more than three bytes per unit
  // allowed is too long before it is converted, and one that fits in bytes
  // is measured once converted.
  const unsigned char* p = input.GetReadPtr(4);
  // With maxUnits 100 a length of 301 is refused from the length word alone, even if the bytes are
  // not there. At 300 the text goes on: 300 ASCII bytes make 300 units and fail the check after
  // conversion, while 100 three-byte characters make 100 units and pass.
  if (p && Be32(p) > 3 * maxUnits) {
    *tooLong = true;
    return false;
  }
  const unsigned char* data = nullptr;
  uint64_t len = 0;
  // A null `notUtf8` skips this check. It runs before the converting read, so a refusal consumes
  // nothing; a string that cannot be peeked is left for that read to report.
  if (notUtf8 && PeekString(input, kNoMaximum, false, &data, &len)) {
    bool invalid = false;
    plat::Utf8ToUtf16Units(reinterpret_cast<const char*>(data), len, nullptr, &invalid);
    if (invalid) {
      *notUtf8 = true;
      return false;
    }
  }
  if (!DecodeWStrAsUtf8(input, out).ok) return false;
  // By now the text has been consumed and `out` filled, so a caller that gets false must discard
  // `out`. The flags are only ever set here, so the caller has to start them at false.
  if (out.size() > maxUnits) {
    *tooLong = true;
    return false;
  }
  return true;
}

// kIncomplete and kTooLong leave the input unread, so the call can be repeated once more bytes
// have arrived. Any other result consumes the whole packet, even if its body was bad.
SftpDecoder::Result SftpDecoder::Decode(DecodeContext& input, uint32_t version, uint32_t limit,
                                        QtSftpPacket& packet, uint32_t options, const RefPtr<QtBytes>& backing) {
  const unsigned char* p = input.GetReadPtr(4);
  if (!p) return kIncomplete;
  const uint32_t len = Be32(p);
  // Tested before waiting for the body, so an oversized packet is refused as soon as its length
  // word is there. The limit does not count the 4 bytes of that word.
  if (len > limit) return kTooLong;
  // The sum is made in 64 bits: in 32 bits a length of 0xFFFFFFFF plus 4 would wrap to 3 and pass
  // for a complete packet.
  if (input.BytesLeft() < 4 + uint64_t(len)) return kIncomplete;
  // The whole packet as one view; its bytes are decoded in place.
  p = input.GetReadPtr(4 + uint64_t(len));
  if (!p) return kIncomplete;
  const SeqPtr<unsigned char> shown = backing ? backing->GetData() : SeqPtr<unsigned char>();
  // Payloads may become views only when the whole packet, length word included, lies within the
  // backing bytes; otherwise a null backing is passed and they are copied.
  const bool inBacking = backing && p >= shown.data() && p + 4 + len <= shown.data() + shown.size();
  // `input` also serves as the error collector, so the packet's messages end up in the caller's
  // own context.
  const Result r = DecodePacket(SeqPtr<unsigned char>(p + 4, len), input, version, packet, options,
                                inBacking ? &backing : nullptr, shown);
  // The position moves only after decoding, because the packet was read in place from these bytes.
  input.CommitRead(4 + uint64_t(len));
  return r;
}

SftpDecoder::Result SftpDecoder::Decode(BytesQueue& input, OpCx& errors, uint32_t version, uint32_t limit,
                                        QtSftpPacket& packet, uint32_t options) {
  if (input.Size() < 4) return kIncomplete;
  const SeqPtr<unsigned char> head = input.Peek(4);
  // The size was checked above, but the peeked view is measured as well, because Be32 reads four
  // bytes from it.
  if (head.size() < 4) return kIncomplete;
  const uint32_t len = Be32(head.data());
  if (len > limit) return kTooLong;
  if (input.Size() < 4 + uint64_t(len)) return kIncomplete;
  // Length word and packet come out of the queue as one object, so no commit step follows. The
  // same object is passed as the backing, which lets Read and Write payloads be views of it
  // instead of second copies.
  const RefPtr<QtBytes> whole = input.GetQtBytes(4 + uint64_t(len));
  const SeqPtr<unsigned char> shown = whole->GetData();
  return DecodePacket(SeqPtr<unsigned char>(shown.data() + 4, len), errors, version, packet, options, &whole,
                      shown);
}
