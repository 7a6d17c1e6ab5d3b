// The wire form of the file-system messages: byte examples in both
// directions, the message chains of broken input, and the rules that are
// not plain field lists (allowed contents, the internal flag, masked
// passwords, ports that never travel).
#include <gtest/gtest.h>

#include <functional>

#include "framework/quanta/QtNameValueTree.h"
#include "fsproto/QtKroAce.h"
#include "fsproto/QtKroAcl.h"
#include "fsproto/QtKroAttrs.h"
#include "fsproto/QtKroChangePassword.h"
#include "fsproto/QtKroCheckFileReply.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroEof.h"
#include "fsproto/QtKroEvAuxInfo.h"
#include "fsproto/QtKroEvAuxNr.h"
#include "fsproto/QtKroEvResponse.h"
#include "fsproto/QtKroInit.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroNames.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroPlainRequest.h"
#include "fsproto/QtKroPosixPermReply.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroRequest.h"
#include "fsproto/QtKroResponse.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroStatus.h"
#include "fsproto/QtKroUpload.h"
#include "tests/fsproto/FsprotoTestUtil.h"

namespace {

using Msgs = std::vector<std::string>;

// Gives n zero bytes, so two digits for each. The hex texts of this suite mix pieces with and
// without blanks; both sides of a comparison are brought to one form before they are compared.
std::string Zeros(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "00";
  return s;
}
// The size word that stands for a missing member. A size of zero is something else: a member that
// is present but empty. Several cases below depend on this difference.
std::string Null() { return "ff ff ff ff "; }
// Spells a text as hex bytes without its length. The caller must write the size word in front, as
// in "00 00 00 0a" before the ten letters of QtKroClose.
std::string Ascii(const char* s) {
  std::string out;
  for (; *s; ++s) out += ToHex(reinterpret_cast<const unsigned char*>(s), 1) + " ";
  return out;
}

// The fields of a QtKroAttrs body before m_acl (owner and group null) and
// after it, all zero.
std::string AttrsHead() { return "00000000 00000005" + Zeros(16) + Null() + Null() + Zeros(4) + Zeros(48); }
// The 30 bytes after m_acl: two flag words, m_textHint, a null m_mimeType, 16 bytes for the link
// count, extended flags and intended size, and m_noBuffering. With 84 bytes of head and 4 for a
// null m_acl this makes the 118 bytes, or 0x76, of a default body.
std::string AttrsTail() { return Zeros(8) + "00" + Null() + Zeros(16) + "00"; }

// One object and the exact bytes expected for it. The object is made by a function and not stored,
// so it comes into being inside the traced loop. The hex text holds the complete frame, including
// the leading size word, which does not count itself.
struct EncodeCase {
  const char* name;
  std::function<RefPtr<QuantumS>()> make;
  std::string hex;
};

TEST(KroMessageWire, EncodeExamples) {
  // Content is written as its class name with a size word, then its own frame. In the close
  // request the body is 4 + 4 for id and type, 4 + 10 for the name, 9 for the content and 1 for
  // m_internal, together 32 or 0x20. Without content the name's size is 0 and no frame follows,
  // which is why a default request needs 13 bytes of body.
  const std::vector<EncodeCase> cases = {
      {"default request, 17 bytes", [] { return RefPtr<QuantumS>(new QtKroRequest); },
       "00 00 00 0d" + Zeros(13)},
      {"request with ports: ports never travel",
       [] {
         return RefPtr<QuantumS>(new QtKroRequest(3, KroRequestType::Close, new QtKroClose(Bytes("01")),
                                                  new QtOutPort<QtKroResponse>, new QtOutPort<QtKroLog>, false));
       },
       "00 00 00 20 00 00 00 03 00 00 00 04 00 00 00 0a" + Ascii("QtKroClose") + "00 00 00 05 00 00 00 01 01 00"},
      {"ace", [] { return RefPtr<QuantumS>(new QtKroAce(KroAceType::AccessAllowed, 0, 1, Text(u"abc"))); },
       "00 00 00 13 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 03 61 62 63"},
      {"ace without who", [] { return RefPtr<QuantumS>(new QtKroAce(KroAceType::AccessAllowed, 0, 1, nullptr)); },
       "00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 01" + Null()},
      {"default attrs, body 118", [] { return RefPtr<QuantumS>(new QtKroAttrs); },
       "00 00 00 76" + AttrsHead() + Null() + AttrsTail()},
      {"owner with a non-ASCII letter",
       [] {
         RefPtr<QtKroAttrs> a(new QtKroAttrs);
         // Six characters but seven bytes, as the letter outside ASCII takes two in UTF-8. The
         // size word counts bytes, so it says 7 and the body grows from 118 to 125, or 0x7d.
         a->m_owner = Text(u"abcd\u00fce");
         return RefPtr<QuantumS>(a.Get());
       },
       "00 00 00 7d 00000000 00000005" + Zeros(16) + "00 00 00 07 61 62 63 64 c3 bc 65" + Null() + Zeros(52) +
           Null() + AttrsTail()},
      {"acl with an empty list",
       [] { return RefPtr<QuantumS>(new QtKroAcl(0x3, new QtVectS<QtKroAce>)); },
       "00 00 00 08 00 00 00 03 00 00 00 00"},
      {"acl without a list", [] { return RefPtr<QuantumS>(new QtKroAcl(0, nullptr)); },
       "00 00 00 08 00 00 00 00" + Null()},
      {"status ok", [] { return RefPtr<QuantumS>(new QtKroStatus(KroStatusCode::Ok, Text(u"ok"), Text(u""))); },
       "00 00 00 0e 00 00 00 00 00 00 00 02 6f 6b 00 00 00 00"},
      {"status 100 without texts",
       [] { return RefPtr<QuantumS>(new QtKroStatus(KroStatusCode::ReqPathTypeMismatch, nullptr, nullptr)); },
       "00 00 00 0c 00 00 00 64" + Null() + Null()},
      {"response with a status",
       [] {
         return RefPtr<QuantumS>(
             new QtKroResponse(7, KroResponseType::Status, new QtKroStatus(KroStatusCode::Ok, nullptr, nullptr)));
       },
       "00 00 00 27 00 00 00 07 00 00 00 65 00 00 00 0b" + Ascii("QtKroStatus") + "00 00 00 0c 00 00 00 00" +
           Null() + Null()},
      {"vector of texts",
       [] {
         // A vector writes no count of elements. Its size word covers the elements laid end to
         // end: 5 bytes for "a" and 4 for the empty text make 9. A reader goes on until these
         // bytes are used up.
         RefPtr<QtVectS<QtStr>> v(new QtVectS<QtStr>);
         v->Add(Text(u"a"));
         v->Add(Text(u""));
         return RefPtr<QuantumS>(v.Get());
       },
       "00 00 00 09 00 00 00 01 61 00 00 00 00"},
      {"vector of one eof",
       [] {
         RefPtr<QtVectS<QtKroEof>> v(new QtVectS<QtKroEof>);
         // The element has an empty body, but its size word still takes four bytes. That is what
         // tells a vector of one such element from an empty vector, whose size is 0.
         v->Add(new QtKroEof);
         return RefPtr<QuantumS>(v.Get());
       },
       "00 00 00 04 00 00 00 00"},
      {"posix permissions",
       [] {
         RefPtr<QtKroPosixPermReply> p(new QtKroPosixPermReply);
         // The two values take two bytes each: 0755 is 0x01ed and 0644 is 0x01a4.
         p->m_posixPermDir = 0755;
         p->m_posixPermFile = 0644;
         return RefPtr<QuantumS>(p.Get());
       },
       "00 00 00 04 01 ed 01 a4"},
      {"default stat", [] { return RefPtr<QuantumS>(new QtKroStat); }, "00 00 00 09" + Null() + "00 00 00 00 01"},
      {"default real path", [] { return RefPtr<QuantumS>(new QtKroRealPath); }, "00 00 00 09" + Null() + "01" + Null()},
      {"default check-file reply", [] { return RefPtr<QuantumS>(new QtKroCheckFileReply); },
       "00 00 00 10" + Null() + Null() + "00 00 00 00 ff ff ff ff"},
      {"close", [] { return RefPtr<QuantumS>(new QtKroClose(Bytes("0102030405060708"))); },
       "00 00 00 0c 00 00 00 08 01 02 03 04 05 06 07 08"},
      {"read", [] { return RefPtr<QuantumS>(new QtKroRead(Bytes("aabbccdd"), 0, 0x8000)); },
       "00 00 00 14 00 00 00 04 aa bb cc dd" + Zeros(8) + "00 00 80 00"},
      {"aux info without content", [] { return RefPtr<QuantumS>(new QtKroEvAuxInfo); }, "00 00 00 08" + Zeros(8)},
      {"aux info with a number",
       [] {
         // The body is 4 for the type, 4 + 12 for the name, and 4 + 8 for the number's frame,
         // together 32 or 0x20. Without content, as in the case before, the same class needs just
         // 8.
         RefPtr<QtKroEvAuxInfo> i(new QtKroEvAuxInfo);
         i->m_type = KroEvAuxInfo::InvalidCreateTimeWarning;
         RefPtr<QtKroEvAuxNr> n(new QtKroEvAuxNr);
         n->m_nr = 5;
         i->m_content = n.Get();
         return RefPtr<QuantumS>(i.Get());
       },
       "00 00 00 20 00 00 00 02 00 00 00 0c" + Ascii("QtKroEvAuxNr") + "00 00 00 08" + Zeros(7) + "05"},
      {"event response without details",
       [] { return RefPtr<QuantumS>(new QtKroEvResponse(1, KroResponseType::Status, nullptr, nullptr)); },
       "00 00 00 10 00 00 00 01 00 00 00 65 00 00 00 00" + Null()},
      {"eof", [] { return RefPtr<QuantumS>(new QtKroEof); }, "00 00 00 00"},
  };
  for (const EncodeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    RefPtr<QuantumS> q = tc.make();
    const Encoded e = EncodeToHex(q.GetRef());
    EXPECT_TRUE(e.ok);
    // Both sides are reduced to the same form first, so blanks in the table do not matter.
    EXPECT_EQ(e.hex, NormHex(tc.hex));
    // The reported size includes the four bytes of the size word, so a default request counts 17
    // and not 13.
    EXPECT_EQ(e.size, Hex(tc.hex).size());
    EXPECT_EQ(e.msgs, Msgs{});
    // What is written reads back to the same bytes.
    const Decoded d = DecodeHex(Str(q->GetTypeId()).c_str(), tc.hex);
    // The input is the hex text from the table and not the encoder's output, so the reader is
    // tested against the written-down format by itself. The messages are printed if it fails,
    // since they name the field where reading stopped.
    EXPECT_TRUE(d.ok) << testing::PrintToString(d.msgs);
    EXPECT_EQ(EncodeToHex(d.obj.GetRef()).hex, e.hex);
  }
}

// A frame and what reading it must give. On failure consumed still tells how far the outermost
// reader came: 0 if the size word itself was cut short, 4 if that was read but the body was not
// accepted. The messages run from the innermost cause to the outermost class.
struct DecodeCase {
  const char* cls;
  std::string hex;
  bool ok;
  uint64_t consumed;
  Msgs msgs;
};

TEST(KroMessageWire, DecodeTable) {
  const std::string open8 = "00 00 00 08" + Null() + "00 00 00 01";  // QtKroOpen cut before m_flags
  // Bytes after the last field a class knows are skipped and counted, so a longer body is
  // accepted: the path "abc" needs 7 of 11 bytes, and 15 are consumed with the size word. A nested
  // object may not read past the body around it: the open request announces 118 bytes of
  // attributes at the very end of its 16-byte body and fails, although 200 more bytes follow.
  const std::vector<DecodeCase> cases = {
      {"QtKroAce", "00 00 00 12 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 02 61 62", true, 22, {}},
      {"QtKroClose", "00 00 00 04" + Null(), true, 8, {}},
      {"QtKroOpenDir", "00 00 00 07 00 00 00 03 61 62 63", true, 11, {}},
      {"QtKroOpenDir", "00 00 00 0b 00 00 00 03 61 62 63 01 02 03 04", true, 15, {}},
      {"QtKroPosixPerm", "00 00 00 0a" + Zeros(10), true, 14, {}},
      {"QtKroEof", "00 00 00 03 41 42 43", true, 7, {}},
      {"QtKroClose", "00 00 00", false, 0,
       {"DecodeWord32(): premature end of input data", "Error decoding data size in QtKroClose::Decode()"}},
      {"QtKroClose", "00 00 00 00", false, 4, {"Error decoding data size of m_handle in QtKroClose::Decode()"}},
      {"QtKroStatus", "00 00 00 00", false, 4,
       {"DecodeWord32(): premature end of input data", "Error decoding m_statusCode in QtKroStatus::Decode()"}},
      {"QtKroAce", "00 00 00 0c" + Zeros(8), false, 4, {"Insufficient input to decode 12 bytes in QtKroAce::Decode()"}},
      {"QtKroAce", Null(), false, 4, {"Insufficient input to decode 4294967295 bytes in QtKroAce::Decode()"}},
      {"QtKroClose", "00 00 00 0a 00 00 00 10 01 02 03 04 05 06", false, 4,
       {"DecodeString(): premature end of input data", "Error decoding data in QtBytes::Decode()",
        "Error decoding m_handle in QtKroClose::Decode()"}},
      {"QtKroAce", "00 00 00 14 00000001 00000000 00000001 00000010 61 62 63 64", false, 4,
       {"DecodeString(): premature end of input data", "DecodeWStrAsUtf8(): error decoding UTF-8 string",
        "Error decoding string in QtStr::Decode()", "Error decoding m_who in QtKroAce::Decode()"}},
      {"QtKroAttrs", "00 00 00 75" + AttrsHead() + Null() + Zeros(8) + "00" + Null() + Zeros(16), false, 4,
       {"DecodeByte(): premature end of input data", "Error decoding m_noBuffering in QtKroAttrs::Decode()"}},
      {"QtKroUnblock", "00 00 00 10" + Null() + Zeros(8) + Zeros(4), false, 4,
       {"DecodeWord64(): premature end of input data", "Error decoding m_length in QtKroUnblock::Decode()"}},
      {"QtKroOpen", "00 00 00 10" + Null() + Zeros(8) + "00 00 00 76" + Zeros(200), false, 4,
       {"Insufficient input to decode 118 bytes in QtKroAttrs::Decode()",
        "Error decoding m_attrs in QtKroOpen::Decode()"}},
      {"QtKroFSetStat", "00 00 00 82" + Null() + "00 00 00 7a" + AttrsHead() + "00 00 00 04 00 00 00 00" + AttrsTail(),
       false, 4,
       {"Error decoding data size of m_aces in QtKroAcl::Decode()", "Error decoding m_acl in QtKroAttrs::Decode()",
        "Error decoding m_attrs in QtKroFSetStat::Decode()"}},
      {"QtKroRequest", "00 00 00 22 00 00 00 01 00 00 00 03 00 00 00 09" + Ascii("QtKroOpen") + open8 + "00", false,
       4,
       {"DecodeWord32(): premature end of input data", "Error decoding m_flags in QtKroOpen::Decode()",
        "Error decoding m_content in QtKroRequest::Decode()"}},
      // The content's name is checked before anything is created: unknown
      // names, names in another case and classes the envelope does not
      // carry all fail alike.
      {"QtKroPlainRequest", "00 00 00 16 00 00 00 01 00 00 00 03 00 00 00 09" + Ascii("QtKroNope") + "00", false, 4,
       {"Quantum type ID QtKroNope is not allowed here", "Quantum type ID not allowed for m_content in QtKroPlainRequest::Decode()"}},
      {"QtKroPlainRequest", "00 00 00 16 00 00 00 01 00 00 00 03 00 00 00 09" + Ascii("qtkroopen") + "00", false, 4,
       {"Quantum type ID qtkroopen is not allowed here", "Quantum type ID not allowed for m_content in QtKroPlainRequest::Decode()"}},
      {"QtKroPlainRequest",
       "00 00 00 28 00 00 00 01 00 00 00 03 00 00 00 0b" + Ascii("QtKroStatus") + "00 00 00 0c 00 00 00 00" + Null() +
           Null() + "00",
       false, 4, {"Quantum type ID QtKroStatus is not allowed here", "Quantum type ID not allowed for m_content in QtKroPlainRequest::Decode()"}},
      {"QtKroPlainRequest", "00 00 00 19 00 00 00 01 00 00 00 03 00 00 00 0c" + Ascii("QtKroRequest") + "00", false,
       4, {"Quantum type ID QtKroRequest is not allowed here", "Quantum type ID not allowed for m_content in QtKroPlainRequest::Decode()"}},
      {"QtKroResponse", "00 00 00 19 00 00 00 01 00 00 00 65 00 00 00 09" + Ascii("QtTrigger") + "00 00 00 00", false,
       4, {"Quantum type ID QtTrigger is not allowed here", "Quantum type ID not allowed for m_content in QtKroResponse::Decode()"}},
      {"QtKroEvAuxInfo", "00 00 00 16 00 00 00 00 00 00 00 0a" + Ascii("QtKroClose") + Null(), false, 4,
       {"Quantum type ID QtKroClose is not allowed here", "Quantum type ID not allowed for m_content in QtKroEvAuxInfo::Decode()"}},
      // An empty name is no content; the next byte is m_internal.
      {"QtKroPlainRequest", "00 00 00 0c 00 00 00 01 00 00 00 03 00 00 00 00", false, 4,
       {"DecodeByte(): premature end of input data", "DecodeBoolean(): failed at DecodeByte()",
        "Error decoding m_internal in QtKroPlainRequest::Decode()"}},
      {"QtVectS[QtKroAce]", "00 00 00", false, 0,
       {"DecodeWord32(): premature end of input data", "Error decoding data size in QtVectS::Decode()"}},
      {"QtVectS[QtKroAce]", "00 00 00 0a" + Zeros(6), false, 4,
       {"Insufficient input to decode 10 bytes in QtVectS::Decode()"}},
      {"QtVectS[QtKroAce]", "00 00 00 2a" + ("00 00 00 10" + Zeros(12) + Null()) + ("00 00 00 10" + Zeros(12) + Null()) +
                                "00 00",
       false, 4,
       {"DecodeWord32(): premature end of input data", "Error decoding data size in QtKroAce::Decode()",
        "Error decoding item 2 in QtVectS::Decode()"}},
      {"QtVectS[QtKroAce]", "00 00 00 04" + Null(), false, 4,
       {"Insufficient input to decode 4294967295 bytes in QtKroAce::Decode()",
        "Error decoding item 0 in QtVectS::Decode()"}},
  };
  // In the vector cases the message counts elements from 0. Two entries of 20 bytes fill 40 of the
  // 42 announced, and the two bytes left are too few for a size word, so the error names item 2.
  for (const DecodeCase& tc : cases) {
    SCOPED_TRACE(std::string(tc.cls) + " " + tc.hex);
    const Decoded d = DecodeHex(tc.cls, tc.hex);
    EXPECT_EQ(d.ok, tc.ok);
    // This size is the amount reported for a successful read and is 0 on failure, while consumed
    // below is checked on failure as well. Keep the two apart when adding a case.
    EXPECT_EQ(d.size, tc.ok ? tc.consumed : 0);
    EXPECT_EQ(d.consumed, tc.consumed);
    // The whole list is compared, so a missing, additional or reordered message fails the case.
    // Successful reads must leave no message behind.
    EXPECT_EQ(d.msgs, tc.msgs);
  }
}

TEST(KroMessageWire, DecodedValuesAreKeptAsTheyCome) {
  const Decoded ace = DecodeHex("QtKroAce", "00 00 00 12 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 02 61 62");
  // The cast is to a reference, so an object of the wrong class throws and fails the test at this
  // point rather than giving wrong values below.
  const auto& a = dynamic_cast<const QtKroAce&>(ace.obj.GetRef());
  EXPECT_EQ(a.m_type, KroAceType::AccessDenied);
  EXPECT_EQ(a.m_mask, 1u);
  ASSERT_TRUE(a.m_who);
  EXPECT_EQ(Narrow(a.m_who->AsSeq()), "ab");

  // Body of ten bytes: a null path, an empty path, the byte 07 for a boolean and ff for an
  // enumeration. The boolean turns into true, while the enumeration keeps 255 although no name
  // belongs to it.
  const Decoded link = DecodeHex("QtKroLink", "00 00 00 0a" + Null() + "00 00 00 00 07 ff");
  const auto& l = dynamic_cast<const QtKroLink&>(link.obj.GetRef());
  EXPECT_FALSE(l.m_newLinkPath);
  ASSERT_TRUE(l.m_existingPath);  // an empty text, not none
  EXPECT_TRUE(l.m_existingPath->empty());
  EXPECT_TRUE(l.m_symlink);
  EXPECT_EQ(static_cast<int>(l.m_reqPathType), 255);

  // A default body but for its last byte, which is 2. m_noBuffering is kept as a number and not
  // reduced to 0 or 1, so the 2 must survive.
  const Decoded attrs = DecodeHex("QtKroAttrs", "00 00 00 76" + AttrsHead() + Null() + Zeros(8) + "00" + Null() +
                                                    Zeros(16) + "02");
  EXPECT_EQ(dynamic_cast<const QtKroAttrs&>(attrs.obj.GetRef()).m_noBuffering, 2);

  // The same response twice, first with a missing detail list and then with an empty one. They
  // differ in the last four bytes alone, and the reader must keep them apart: null in one case, a
  // vector without elements in the other.
  const Decoded none = DecodeHex("QtKroEvResponse", "00 00 00 10 00 00 00 01 00 00 00 65 00 00 00 00" + Null());
  EXPECT_FALSE(dynamic_cast<const QtKroEvResponse&>(none.obj.GetRef()).m_auxInfos);
  const Decoded empty = DecodeHex("QtKroEvResponse", "00 00 00 10 00 00 00 01 00 00 00 65 00 00 00 00 00 00 00 00");
  ASSERT_TRUE(dynamic_cast<const QtKroEvResponse&>(empty.obj.GetRef()).m_auxInfos);

  // The body holds a list of size 0 and the byte 01. The end of a listing can therefore arrive
  // with a list that is present and empty.
  const Decoded names = DecodeHex("QtKroNames", "00 00 00 05 00 00 00 00 01");
  const auto& n = dynamic_cast<const QtKroNames&>(names.obj.GetRef());
  ASSERT_TRUE(n.m_names);
  EXPECT_EQ(n.m_names->Size(), 0u);
  EXPECT_TRUE(n.m_endOfList);
}

// Only this process marks its own requests and logs: a peer's claim is read
// and dropped.
TEST(KroMessageWire, InternalFlagNeverComesFromTheWire) {
  // Both request classes read the same 13 bytes: id 1, type 3, no content, and 01 where the flag
  // stands. The byte has to be read even though its value is discarded, because it belongs to the
  // layout.
  for (const char* cls : {"QtKroPlainRequest", "QtKroRequest"}) {
    const Decoded d = DecodeHex(cls, "00 00 00 0d 00 00 00 01 00 00 00 03 00 00 00 00 01");
    ASSERT_TRUE(d.ok) << cls;
    const bool internal = std::string(cls) == "QtKroRequest"
                              ? dynamic_cast<const QtKroRequest&>(d.obj.GetRef()).m_internal
                              : dynamic_cast<const QtKroPlainRequest&>(d.obj.GetRef()).m_internal;
    EXPECT_FALSE(internal) << cls;
  }
  // The body is the code 0x4e20, or 20000, a null m_data and the flag byte 01. For a log, too,
  // reading succeeds and the claim is ignored.
  const Decoded log = DecodeHex("QtKroLog", "00 00 00 09 00 00 4e 20" + Null() + "01");
  ASSERT_TRUE(log.ok);
  EXPECT_FALSE(dynamic_cast<const QtKroLog&>(log.obj.GetRef()).m_internal);
}

// What a reader would refuse is not written either.
TEST(KroMessageWire, EnvelopeRefusesToWriteAForeignContent) {
  // The type says status but the content is a QtKroClose, which is not among the classes a
  // response may carry. The constructor accepts the pair; the check comes when the message is
  // written.
  QtKroResponse r(1, KroResponseType::Status, new QtKroClose);
  const Encoded e = EncodeToHex(r);
  EXPECT_FALSE(e.ok);
  // Nothing is left of the frame, though id and type stand before the content. A caller thus has
  // no half-written message to send.
  EXPECT_EQ(e.hex, "");
  EXPECT_EQ(e.msgs, (Msgs{"Quantum type ID QtKroClose is not allowed here",
                          "Quantum type ID not allowed for m_content in QtKroResponse::Encode()"}));
}

TEST(KroMessageWire, PortsAreDroppedOnDecode) {
  // Thirteen zero bytes are a valid body without content. The bytes sit in a named variable
  // because the context below is given a pointer to them.
  const std::vector<unsigned char> in = Hex("00 00 00 0d" + Zeros(13));
  RefPtr<QtKroRequest> r(
      new QtKroRequest(1, KroRequestType::Open, nullptr, new QtOutPort<QtKroResponse>, new QtOutPort<QtKroLog>, false));
  StaticDecodeContext ctx(in.data(), in.size());
  // Decodes into an object that already has both ports set, not into a new one. Reading must clear
  // them, or a reused request would keep ports that belong to an earlier use.
  ASSERT_TRUE(r->Decode(ctx).ok);
  EXPECT_FALSE(r->m_outResponse);
  EXPECT_FALSE(r->m_outLog);

  RefPtr<QtNameValueTree> tree(new QtNameValueTree(Text(u"Provider"), Text(u"StrellKroNull"), nullptr));
  RefPtr<QtKroInit> init(new QtKroInit(2, tree, new QtOutPort<QtKroLog>));
  const Encoded e = EncodeToHex(init.GetRef());
  ASSERT_TRUE(e.ok);
  // Starts with a port and with index 0, so that the checks below show the port cleared and the
  // index replaced by the 2 that was sent. The settings tree must arrive complete, as it does
  // travel.
  RefPtr<QtKroInit> back(new QtKroInit(0, nullptr, new QtOutPort<QtKroLog>));
  const std::vector<unsigned char> b = Hex(e.hex);
  StaticDecodeContext bc(b.data(), b.size());
  ASSERT_TRUE(back->Decode(bc).ok);
  EXPECT_FALSE(back->m_outLog);
  EXPECT_EQ(back->m_handlerIdx, 2u);
  ASSERT_TRUE(back->m_root && back->m_root->m_value);
  EXPECT_EQ(Narrow(back->m_root->m_value->AsSeq()), "StrellKroNull");
}

TEST(KroMessageWire, DumpsNeverShowPasswords) {
  RefPtr<QtKroChangePassword> p(new QtKroChangePassword);
  p->m_curPassword = Text(u"s3cret-old");
  p->m_newPassword = Text(u"n3w");
  RefPtr<QtKroPlainRequest> r(new QtKroPlainRequest);
  r->m_type = KroRequestType::ChangePassword;
  r->m_content = p.Get();
  const std::string dump = DumpText(r.GetRef());
  // Searches for a part of the first password, which would reveal even an abbreviated one. The
  // field name and the length, 10 characters, must still be there, so leaving the field out of the
  // dump would not pass.
  EXPECT_EQ(dump.find("s3cret"), std::string::npos);
  EXPECT_EQ(dump.find("n3w"), std::string::npos);
  EXPECT_NE(dump.find("m_curPassword: <10 characters>"), std::string::npos) << dump;
  EXPECT_NE(dump.find("m_type: KroRequestType.ChangePassword"), std::string::npos) << dump;
  // The passwords still travel: the server changes them.
  EXPECT_NE(EncodeToHex(p.GetRef()).hex.find(NormHex(Ascii("s3cret-old"))), std::string::npos);
}

TEST(KroMessageWire, DumpsNameEnumerationValues) {
  RefPtr<QtKroUpload> u(new QtKroUpload);
  // The values 200 and 7 are chosen because they have no names. Their dumps must consist of the
  // enumeration's name and the number.
  u->m_provider = static_cast<KroProvider>(200);
  u->m_endedBy = static_cast<KroEndedBy>(7);
  const std::string d = DumpText(u.GetRef());
  EXPECT_NE(d.find("m_provider: KroProvider.200"), std::string::npos) << d;
  EXPECT_NE(d.find("m_endedBy: KroEndedBy.7"), std::string::npos) << d;

  RefPtr<QtKroRequest> r(new QtKroRequest);
  r->m_type = KroRequestType::Open;
  EXPECT_EQ(DumpText(r.GetRef()).rfind("QtKroRequest:\n", 0), 0u);
  EXPECT_NE(DumpText(r.GetRef()).find("m_type: KroRequestType.Open"), std::string::npos);
  // A code with a sentence of its own next to one without: 2 has its particular text, while 57
  // gets the general sentence.
  EXPECT_EQ(Narrow(KroStatusCodeDefaultText(2)), "The file does not exist.");
  EXPECT_EQ(Narrow(KroStatusCodeDefaultText(57)), "The requested operation could not be completed successfully.");
}

// Footprints: a member adds its own footprint and 64, nothing else.
TEST(KroMessageWire, FootprintAddsReferencedMessages) {
  RefPtr<QtKroRequest> r(new QtKroRequest);
  // Measured and not written as a number, so the test goes on holding when a field is added to the
  // request.
  const uint64_t own = r->Footprint();
  RefPtr<QtKroClose> c(new QtKroClose(Bytes("0102")));
  r->m_content = c.Get();
  // The content is counted with its own footprint, which covers the bytes it holds, plus 64 for
  // the reference to it.
  EXPECT_EQ(r->Footprint(), own + c->Footprint() + 64);
  RefPtr<QtOutPort<QtKroLog>> port(new QtOutPort<QtKroLog>);
  r->m_outLog = port;
  // A port is counted by the same rule as content, even though it is never written to the wire:
  // the footprint measures what the object refers to, not the length of its frame.
  EXPECT_EQ(r->Footprint(), own + c->Footprint() + 64 + port->Footprint() + 64);
  // An empty vector has a fixed footprint of 104. Unlike the sums above this is an absolute
  // number, so it has to be adapted when the vector's own share changes.
  EXPECT_EQ(QtVectS<QtKroName>().Footprint(), 104u);
}

}  // namespace
