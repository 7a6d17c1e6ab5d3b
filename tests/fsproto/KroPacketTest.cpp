// The packets of the file-system mode: framing, limits, the type checks and
// the result codes of both directions, and hostile packets that must fail
// cleanly and fast.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>

#include "framework/quanta/QtNameValueTree.h"
#include "fsproto/KroDecoder.h"
#include "fsproto/KroEncoder.h"
#include "fsproto/QtKroClientVersion.h"
#include "fsproto/QtKroClientVersionReply.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroData.h"
#include "fsproto/QtKroHandle.h"
#include "fsproto/QtKroInit.h"
#include "fsproto/QtKroNativePath.h"
#include "fsproto/QtKroPlainRequest.h"
#include "fsproto/QtKroPosixPerm.h"
#include "fsproto/QtKroPosixPermReply.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroResponse.h"
#include "fsproto/QtKroStatus.h"
#include "fsproto/QtKroWinPathReply.h"
#include "tests/fsproto/FsprotoTestUtil.h"

namespace {

using Msgs = std::vector<std::string>;

// The processor time this thread has used: the effort of a decode, which
// other work on a busy machine does not stretch as it does the clock.
std::chrono::nanoseconds ThreadCpuTime() {
  // Zeroed first because the return value of `clock_gettime` is not looked at, so a failed call
  // gives 0 instead of an indeterminate value.
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // The sum of seconds and nanoseconds has the finer unit as its type, so nothing is rounded away.
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Gives the bytes of a text as hex digits, so that names can be spliced into packets written as
// hex. No length goes in front; callers add it with `Word` or by hand.
std::string Ascii(const std::string& s) {
  return ToHex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Four bytes as hex, highest byte first, as the packets store numbers: `Word(62)` gives 00 00 00
// 3e.
std::string Word(uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  return ToHex(b, 4);
}

// The 62-byte Close request: id 7, handle 01 02.
const std::string kClosePacket =
    "00 00 00 3e 00 00 00 11" + Ascii("QtKroPlainRequest") + "00 00 00 21 00 00 00 07 00 00 00 04 00 00 00 0a" +
    Ascii("QtKroClose") + "00 00 00 06 00 00 00 02 01 02 00";

// A packet around a plain request body (id 1, the given type, content).
std::string Packet(uint32_t type, const std::string& content, const std::string& name = "QtKroPlainRequest") {
  // The body is id, type, content and one closing zero byte. `content` must bring its own class
  // name and length, as `Content` does, or be a bare zero word when there is none.
  const std::string body = "00 00 00 01 " + Word(type) + " " + content + " 00";
  // The size is taken from the parsed bytes, not from the text, because the hex strings mix spaced
  // and unspaced digits.
  const std::string message = Word(static_cast<uint32_t>(Hex(body).size())) + " " + body;
  // The packet length counts itself: 8 covers the length word and the name's length word. For the
  // Close packet that is 8 + 17 + 37 = 62, the 37 being a message of 33 bytes with its own length
  // word.
  const uint32_t size = static_cast<uint32_t>(8 + name.size() + Hex(message).size());
  return Word(size) + Word(static_cast<uint32_t>(name.size())) + Ascii(name) + message;
}

// A content object as it stands inside an envelope: the class name with its length, then the
// encoded object. The name tells the decoder which class to build.
std::string Content(const QuantumS& q) {
  const std::string name = Str(q.GetTypeId());
  return Word(static_cast<uint32_t>(name.size())) + Ascii(name) + EncodeToHex(q).hex;
}

// What one decode left behind. `consumed` is the position in the input afterwards, which shows
// where the next packet would be looked for.
struct Read {
  uint32_t result;
  uint64_t consumed;
  Msgs msgs;
  RefPtr<QtKroPlainRequest> request;
};

Read DecodePacket(const std::vector<unsigned char>& in, uint32_t flags = 0) {
  Read r;
  // The request exists before the decode because `Decode` fills an object passed by reference. So
  // `request` is set even when the result is a failure.
  r.request = new QtKroPlainRequest;
  StaticDecodeContext ctx(in.data(), in.size());
  r.result = KroDecoder::Decode(ctx, r.request.GetRef(), flags);
  // Position and messages are taken over here because the context ends with this function.
  r.consumed = ctx.Position();
  r.msgs = Messages(ctx);
  return r;
}
// The bytes parsed from the text are a temporary that lives until the inner call has returned,
// which is long enough since the context is gone by then.
Read DecodePacket(const std::string& hex, uint32_t flags = 0) { return DecodePacket(Hex(hex), flags); }

TEST(KroPacket, ReadsTheCloseRequest) {
  const Read r = DecodePacket(kClosePacket);
  EXPECT_EQ(r.result, kKroPacketOk);
  EXPECT_EQ(r.consumed, 62u);
  EXPECT_EQ(r.request->m_id, 7u);
  EXPECT_EQ(r.request->m_type, KroRequestType::Close);
  // The cast gives null for a missing content as well as for another class, and the assertion
  // below stops the test before either pointer is used.
  const auto* close = dynamic_cast<const QtKroClose*>(r.request->m_content.Get());
  ASSERT_TRUE(close && close->m_handle);
  EXPECT_EQ(close->m_handle->GetData().size(), 2u);
}

// One row of the table: the input and flags, then the expected result code, the bytes consumed and
// the exact messages in order.
struct DecodeCase {
  const char* name;
  std::string hex;
  uint32_t flags;
  uint32_t result;
  uint64_t consumed;
  Msgs msgs;
};

// Covers both ways a decode can leave the input. Incomplete and too big consume nothing, so the
// position stays at 0. The other results consume the announced length, but no less than the four
// bytes of the length word itself: lengths 0 and 3 both end at 4.
TEST(KroPacket, DecodeTable) {
  QtKroClientVersion version;
  QtKroPosixPerm perm;
  QtKroClose close(Bytes("01"));
  QtKroRead read(Bytes("01"), 0, 10);
  // Two requests of the same type and class that differ in the mode alone, so the check has to
  // look inside the content to tell them apart.
  QtKroNativePath byHandle;
  byHandle.m_mode = KroNativePath::FromHandle;
  QtKroNativePath byPath;
  byPath.m_mode = KroNativePath::FromPath;
  // A packet of 30 bytes (4 + 4 + 17 + 4 + 1) whose message claims 48. The row that uses it adds
  // eight more bytes of input, and the position must still end at 30.
  const std::string truncatedBody = "00 00 00 1e 00 00 00 11" + Ascii("QtKroPlainRequest") + "00 00 00 30 00";
  // In the second row, cutting three characters removes the final space and 00, which is one byte.
  // The type and content refusals expect no messages, since the result code alone carries the
  // reason; messages belong to bytes that could not be decoded.
  const std::vector<DecodeCase> cases = {
      {"three bytes", "00 00 00", 0, kKroPacketIncomplete, 0, {}},
      {"61 of 62 bytes", kClosePacket.substr(0, kClosePacket.size() - 3), 0, kKroPacketIncomplete, 0, {}},
      {"announces one byte more than the limit", "02 00 00 01", 0, kKroPacketTooBig, 0, {}},
      {"length 0", "00 00 00 00 00 00 00 00", 0, kKroPacketUnreadable, 4,
       {"DecodeWord32(): premature end of input data", "DecodeString(): failed at DecodeWord32()",
        "Failed at decoding packet type ID"}},
      {"length 3", "00 00 00 03", 0, kKroPacketUnreadable, 4,
       {"DecodeWord32(): premature end of input data", "DecodeString(): failed at DecodeWord32()",
        "Failed at decoding packet type ID"}},
      {"another class's name", Packet(4, Content(close), "QtKroRequest"), 0, kKroPacketUnreadable,
       Hex(Packet(4, Content(close), "QtKroRequest")).size(), {"Packet type ID is invalid"}},
      {"the name in lower case", Packet(4, Content(close), "qtkroplainrequest"), 0, kKroPacketUnreadable,
       Hex(Packet(4, Content(close), "qtkroplainrequest")).size(), {"Packet type ID is invalid"}},
      {"message longer than the packet", truncatedBody + " 00 00 00 00 00 00 00 00", 0, kKroPacketUnreadable, 30,
       {"Insufficient input to decode 48 bytes in QtKroPlainRequest::Decode()", "Failed at decoding packet content"}},
      {"content the envelope does not carry", Packet(101, Content(QtKroStatus())), 0, kKroPacketUnreadable,
       Hex(Packet(101, Content(QtKroStatus()))).size(),
       {"Quantum type ID QtKroStatus is not allowed here",
        "Quantum type ID not allowed for m_content in QtKroPlainRequest::Decode()", "Failed at decoding packet content"}},
      {"internal type from the peer", Packet(9001, Content(perm)), 0, kKroPacketInternalType,
       Hex(Packet(9001, Content(perm))).size(), {}},
      {"internal type admitted", Packet(9002, Content(version)), kKroAdmitInternal, kKroPacketOk,
       Hex(Packet(9002, Content(version))).size(), {}},
      {"internal type, wrong class", Packet(9002, Content(perm)), kKroAdmitInternal, kKroPacketWrongContent,
       Hex(Packet(9002, Content(perm))).size(), {}},
      {"open with a read", Packet(3, Content(read)), 0, kKroPacketWrongContent, Hex(Packet(3, Content(read))).size(),
       {}},
      {"open without content", Packet(3, "00 00 00 00"), 0, kKroPacketWrongContent, Hex(Packet(3, "00000000")).size(),
       {}},
      {"type 7", Packet(7, Content(close)), 0, kKroPacketUnknownType, Hex(Packet(7, Content(close))).size(), {}},
      {"type 20", Packet(20, Content(close)), 0, kKroPacketUnknownType, Hex(Packet(20, Content(close))).size(), {}},
      // The answer by path is a WinPathReply, which no packet carries: the
      // request is refused instead of being served without an answer.
      {"native path by path", Packet(3001, Content(byPath)), 0, kKroPacketWrongContent,
       Hex(Packet(3001, Content(byPath))).size(), {}},
      {"native path by handle", Packet(3001, Content(byHandle)), 0, kKroPacketOk,
       Hex(Packet(3001, Content(byHandle))).size(), {}},
  };
  for (const DecodeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Read r = DecodePacket(tc.hex, tc.flags);
    EXPECT_EQ(r.result, tc.result);
    EXPECT_EQ(r.consumed, tc.consumed);
    // The whole list is compared, so an extra message or another order fails too. The innermost
    // failure comes first and the outer steps follow it.
    EXPECT_EQ(r.msgs, tc.msgs);
  }
}

TEST(KroPacket, OversizedPacketIsRefusedOnItsLengthAlone) {
  // Just the length word, one above the limit of 02 00 00 00. The refusal must not wait for the
  // rest, or the result would be incomplete.
  std::vector<unsigned char> in = Hex("02 00 00 01");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Read r = DecodePacket(in);
    EXPECT_EQ(r.result, kKroPacketTooBig);
    EXPECT_EQ(r.consumed, 0u);
  }
  // The largest packet is read; whatever follows the message is skipped.
  std::vector<unsigned char> big = Hex(kClosePacket);
  // The Close packet stays at the front and its message keeps its own length of 33; only the outer
  // length is rewritten below to cover the filler.
  big.resize(kKroMaxPacketSize, 0xAA);
  big[0] = 0x02;
  // Together with the 02 above, this announces exactly `kKroMaxPacketSize`, the largest value
  // still accepted.
  big[1] = big[2] = big[3] = 0;
  const Read r = DecodePacket(big);
  EXPECT_EQ(r.result, kKroPacketOk);
  EXPECT_EQ(r.consumed, kKroMaxPacketSize);
}

TEST(KroPacket, BrokenPacketLeavesTheNextOneReadable) {
  // The broken message claims 48 bytes, has 1 in its own packet, and the input holds 62 more. It
  // can fail only if the decoder stops at the packet's end and not at the input's end.
  const std::vector<unsigned char> in =
      Hex("00 00 00 1e 00 00 00 11" + Ascii("QtKroPlainRequest") + "00 00 00 30 00" + kClosePacket);
  StaticDecodeContext ctx(in.data(), in.size());
  QtKroPlainRequest first;
  EXPECT_EQ(KroDecoder::Decode(ctx, first, 0), kKroPacketUnreadable);
  // Read from the same context, so this works only if the first call moved on exactly 30 bytes
  // despite its failure.
  QtKroPlainRequest second;
  EXPECT_EQ(KroDecoder::Decode(ctx, second, 0), kKroPacketOk);
  EXPECT_EQ(second.m_id, 7u);
  EXPECT_FALSE(ctx.AnyLeft());
}

// Hostile input fails at the first level it shows itself, without building
// anything first.
TEST(KroPacket, HostileNestingFailsFast) {
  // An envelope inside an envelope, 300 deep: refused by name.
  std::string inner = "00 00 00 00";
  // Built from the inside out, since each level needs the size of what it encloses. A level adds
  // 34 bytes, so the packet stays near 10 kB and its depth is the only thing unusual about it.
  for (int i = 0; i < 300; ++i) {
    const std::string body = "00 00 00 01 00 00 00 03 " + Word(17) + Ascii("QtKroPlainRequest") + inner + "00";
    inner = Word(static_cast<uint32_t>(Hex(body).size())) + body;
  }
  const std::string packet = Packet(3, Word(17) + Ascii("QtKroPlainRequest") + inner);
  // Started after the packet is built, because the repeated hex parsing above is the test's own
  // cost and not the decoder's.
  auto start = ThreadCpuTime();
  const Read r = DecodePacket(packet);
  EXPECT_LT(ThreadCpuTime() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(r.result, kKroPacketUnreadable);
  // The first message names the envelope class itself, so the decode stopped at the class check
  // instead of going down the levels.
  EXPECT_EQ(r.msgs.front(), "Quantum type ID QtKroPlainRequest is not allowed here");

  // A settings tree nested deeper than the decoders go, as the event pipe
  // or a pipe of the server could carry it.
  std::string tree = "00 00 00 0c" + std::string(" ff ff ff ff") + " ff ff ff ff ff ff ff ff";
  // Each round wraps the tree as the one element of a list inside a new node, adding 16 bytes. 200
  // rounds go well past the 64 levels allowed.
  for (int i = 0; i < 200; ++i) {
    const std::string vect = Word(static_cast<uint32_t>(Hex(tree).size())) + tree;
    const std::string node = "ff ff ff ff ff ff ff ff " + vect;
    tree = Word(static_cast<uint32_t>(Hex(node).size())) + node;
  }
  const std::string init = "00 00 00 00 " + tree;
  start = ThreadCpuTime();
  const Decoded d = DecodeHex("QtKroInit", Word(static_cast<uint32_t>(Hex(init).size())) + init);
  EXPECT_FALSE(d.ok);
  // The first message comes from the level where the limit was hit and the last from the outermost
  // field, so the failure was passed up through all the levels between.
  EXPECT_EQ(d.msgs.front(), "Nesting deeper than 64 levels in QtVectS::Decode()");
  EXPECT_EQ(d.msgs.back(), "Error decoding m_root in QtKroInit::Decode()");
  EXPECT_LT(ThreadCpuTime() - start, std::chrono::milliseconds(500));
}

// The byte counterpart of `Word`, appending to a vector. `shift` must be signed: after 0 it
// becomes -8, which ends the loop.
void PutWord(std::vector<unsigned char>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}
// Appends a text as the packets carry it: its length in bytes, then the characters with no
// terminator.
void PutName(std::vector<unsigned char>& out, const std::string& name) {
  PutWord(out, static_cast<uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
}

// A packet that announces eight million items: a real-path request whose
// compose paths are empty texts of four bytes each. It fails once the
// packet's allowance of objects is used up, and the next packet on the
// same input is read with a fresh allowance.
TEST(KroPacket, MillionsOfItemsFailAfterABoundedEffort) {
  const uint32_t items = 8000000;
  std::vector<unsigned char> realPath;  // body of the QtKroRealPath
  PutWord(realPath, 0xFFFFFFFF);
  realPath.push_back(1);
  // The size of the list in bytes, not its item count: 8000000 * 4 = 32000000, which fits 32 bits.
  PutWord(realPath, items * 4);
  // Zero bytes read as length words of 0, so every four of them make one empty text.
  realPath.resize(realPath.size() + uint64_t(items) * 4, 0);
  std::vector<unsigned char> body;  // body of the QtKroPlainRequest
  PutWord(body, 1);
  PutWord(body, 16);
  PutName(body, "QtKroRealPath");
  PutWord(body, static_cast<uint32_t>(realPath.size()));
  body.insert(body.end(), realPath.begin(), realPath.end());
  body.push_back(0);
  std::vector<unsigned char> in;
  // Holds the place of the packet length, which is known only once everything behind it has been
  // appended.
  PutWord(in, 0);
  PutName(in, "QtKroPlainRequest");
  PutWord(in, static_cast<uint32_t>(body.size()));
  in.insert(in.end(), body.begin(), body.end());
  const uint32_t length = static_cast<uint32_t>(in.size());
  // The total is 32000068 bytes, below the limit of 33554432. Above it the packet would be refused
  // as too big and the allowance of objects never reached.
  ASSERT_LE(length, kKroMaxPacketSize);
  in[0] = static_cast<unsigned char>(length >> 24);
  in[1] = static_cast<unsigned char>(length >> 16);
  in[2] = static_cast<unsigned char>(length >> 8);
  in[3] = static_cast<unsigned char>(length);
  const std::vector<unsigned char> next = Hex(kClosePacket);
  // Appended after the length was taken, so these bytes lie outside the first packet.
  in.insert(in.end(), next.begin(), next.end());

  StaticDecodeContext ctx(in.data(), in.size());
  const auto start = ThreadCpuTime();
  QtKroPlainRequest first;
  EXPECT_EQ(KroDecoder::Decode(ctx, first, 0), kKroPacketUnreadable);
  EXPECT_LT(ThreadCpuTime() - start, std::chrono::seconds(2));
  const Msgs msgs = Messages(ctx);
  // Guards the index below: with fewer than three messages the checks on the first, the last but
  // one and the last would overlap or run out of range.
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs.front(), "Decoding would create more than 100000 objects");
  EXPECT_EQ(msgs[msgs.size() - 2], "Error decoding m_content in QtKroPlainRequest::Decode()");
  EXPECT_EQ(msgs.back(), "Failed at decoding packet content");
  // The decode gave up early in the list, yet the position is at the packet's end, where the next
  // packet starts.
  EXPECT_EQ(ctx.Position(), length);
  EXPECT_EQ(ctx.Budget().used, 0u);

  QtKroPlainRequest second;
  EXPECT_EQ(KroDecoder::Decode(ctx, second, 0), kKroPacketOk);
  EXPECT_EQ(second.m_id, 7u);
}

// The outcome of one encode: result code, the bytes written as hex, and the messages.
struct Written {
  uint32_t result;
  std::string hex;
  Msgs msgs;
};

// Encodes into a growing vector by default, or into a fixed buffer of `room` bytes to show what
// happens when space runs out. The largest 64-bit value stands for no limit and so can't be used
// as a buffer size.
Written EncodePacket(const QtKroResponse& r, uint32_t flags = 0, uint64_t room = ~uint64_t(0)) {
  Written w;
  datavect<unsigned char> out;
  if (room == ~uint64_t(0)) {
    BvectEncodeContext ctx(&out);
    w.result = KroEncoder::Encode(ctx, r, flags);
    w.msgs = Messages(ctx);
    w.hex = ToHex(out);
  } else {
    std::vector<unsigned char> buf(room);
    StaticEncodeContext ctx(buf.data(), room);
    w.result = KroEncoder::Encode(ctx, r, flags);
    w.msgs = Messages(ctx);
    // Only the part the context counts as written is shown, so an untouched buffer gives an empty
    // text.
    w.hex = ToHex(buf.data(), ctx.Size());
  }
  return w;
}

TEST(KroPacket, WritesAResponse) {
  QtKroResponse r(7, KroResponseType::Status, new QtKroStatus(KroStatusCode::Ok, nullptr, nullptr));
  const Written w = EncodePacket(r);
  EXPECT_EQ(w.result, kKroPacketOk);
  // 0x40 is 64: the length word, the name's length word and the 13 letters of the name take 21,
  // and the encoded response takes the other 43.
  EXPECT_EQ(w.hex, NormHex("00 00 00 40 00 00 00 0d" + Ascii("QtKroResponse") + EncodeToHex(r).hex));
}

TEST(KroPacket, EncodeTable) {
  struct Case {
    const char* name;
    RefPtr<QtKroResponse> response;
    uint32_t flags;
    uint32_t result;
  };
  const std::vector<Case> cases = {
      {"win path reply", new QtKroResponse(1, KroResponseType::WinPathReply, new QtKroWinPathReply), 0,
       kKroPacketUnknownType},
      {"unknown type", new QtKroResponse(1, static_cast<KroResponseType>(106), new QtKroStatus), 0,
       kKroPacketUnknownType},
      {"internal type", new QtKroResponse(1, KroResponseType::PosixPermReply, new QtKroPosixPermReply), 0,
       kKroPacketInternalType},
      {"internal type admitted", new QtKroResponse(1, KroResponseType::PosixPermReply, new QtKroPosixPermReply),
       kKroAdmitInternal, kKroPacketOk},
      {"status with a handle", new QtKroResponse(1, KroResponseType::Status, new QtKroHandle), 0,
       kKroPacketWrongContent},
      {"status without content", new QtKroResponse(1, KroResponseType::Status, nullptr), 0, kKroPacketWrongContent},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Written w = EncodePacket(tc.response.GetRef(), tc.flags);
    EXPECT_EQ(w.result, tc.result);
    EXPECT_EQ(w.hex.empty(), tc.result != kKroPacketOk);
    EXPECT_EQ(w.msgs, Msgs{});
  }
}

TEST(KroPacket, EncoderHoldsTheLimitAndWritesAllOrNothing) {
  // id, type, name and the data's frame take 55 bytes of the packet.
  RefPtr<QtBytes> bytes(new QtBytes);
  // Fills the packet to the last byte: the data plus 55 equals the limit, and the encode must
  // still succeed.
  bytes->GetWritable().resize(kKroMaxPacketSize - 55);
  RefPtr<QtKroData> data(new QtKroData);
  data->m_data = bytes;
  QtKroResponse r(1, KroResponseType::Data, data);
  datavect<unsigned char> out;
  {
    BvectEncodeContext ctx(&out);
    EXPECT_EQ(KroEncoder::Encode(ctx, r, 0), kKroPacketOk);
  }
  EXPECT_EQ(out.s_, kKroMaxPacketSize);
  EXPECT_EQ(ToHex(out.p_, 4), "02 00 00 00");

  // One byte more than before. The response holds this same object through `data`, so resizing it
  // here changes what `r` encodes without building a new response.
  bytes->GetWritable().resize(kKroMaxPacketSize - 54);
  datavect<unsigned char> none;
  {
    BvectEncodeContext ctx(&none);
    EXPECT_EQ(KroEncoder::Encode(ctx, r, 0), kKroPacketTooBig);
    EXPECT_EQ(Messages(ctx), Msgs{});
  }
  EXPECT_EQ(none.s_, 0u);

  QtKroResponse small(1, KroResponseType::Status, new QtKroStatus);
  // 20 bytes can't hold even the length, the name's length and the name, which need 21.
  const Written w = EncodePacket(small, 0, 20);
  EXPECT_EQ(w.result, kKroPacketUnreadable);
  // The two length words would have fitted, so an empty result shows that a failed encode takes
  // back or holds back what it could have written.
  EXPECT_EQ(w.hex, "");
  EXPECT_EQ(w.msgs, (Msgs{"EncodeBytes(): out of space", "Failed at encoding KRO packet"}));
}

// Pins the numeric results: 0 accepted, 100 unknown type, 101 internal type not admitted, 102
// wrong or missing content. They are tested in that order, and the first that applies wins.
TEST(KroTypeCheck, RequestsAndResponses) {
  RefPtr<QuantumS> version(new QtKroClientVersion), perm(new QtKroPosixPerm), close(new QtKroClose);
  EXPECT_EQ(KroDecoder::CheckRequestType(7, close.Get(), 1), 100u);
  // An unknown type without content is still 100, so the type is looked at before the content.
  EXPECT_EQ(KroDecoder::CheckRequestType(20, nullptr, 0), 100u);
  EXPECT_EQ(KroDecoder::CheckRequestType(12345, close.Get(), 0), 100u);
  EXPECT_EQ(KroDecoder::CheckRequestType(9002, version.Get(), 0), 101u);
  EXPECT_EQ(KroDecoder::CheckRequestType(9002, version.Get(), 1), 0u);
  EXPECT_EQ(KroDecoder::CheckRequestType(9002, perm.Get(), 1), 102u);
  // Without content but also not admitted: 101 shows that the internal check comes before the
  // content check.
  EXPECT_EQ(KroDecoder::CheckRequestType(9003, nullptr, 0), 101u);
  EXPECT_EQ(KroDecoder::CheckRequestType(3, close.Get(), 0), 102u);
  EXPECT_EQ(KroDecoder::CheckRequestType(3, nullptr, 0), 102u);
  EXPECT_EQ(KroDecoder::CheckRequestType(4, close.Get(), 0), 0u);
  // Only bit 0 of the flags counts.
  EXPECT_EQ(KroDecoder::CheckRequestType(9002, version.Get(), 0xFFFFFFFE), 101u);

  // Admitting internal types does not help here: this reply counts as unknown, not as internal,
  // even with content of the matching class.
  EXPECT_EQ(KroEncoder::CheckResponseType(QtKroResponse(1, KroResponseType::WinPathReply, new QtKroWinPathReply), 1),
            100u);
  EXPECT_EQ(KroEncoder::CheckResponseType(QtKroResponse(1, KroResponseType::Status, new QtKroHandle), 0), 102u);
  EXPECT_EQ(KroEncoder::CheckResponseType(QtKroResponse(1, KroResponseType::Status, new QtKroStatus), 0), 0u);
  EXPECT_EQ(KroEncoder::CheckResponseType(
                QtKroResponse(1, KroResponseType::ClientVersionReply, new QtKroClientVersionReply), 0),
            101u);
}

}  // namespace
