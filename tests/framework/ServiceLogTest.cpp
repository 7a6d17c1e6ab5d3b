// Service log records: golden bytes of both formats in both directions,
// format detection, and the error items.
#include "framework/ServiceLog.h"

#include <gtest/gtest.h>

#include <string>

#include "base/WException.h"
#include "framework/EncodeContext.h"
#include "framework/quanta/QtError.h"
#include "framework/quanta/QtStr.h"

namespace {

std::string Hex(const datavect<unsigned char>& v) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (uint64_t i = 0; i < v.size(); ++i) {
    out += d[v[i] >> 4];
    out += d[v[i] & 15];
  }
  return out;
}

datavect<unsigned char> Unhex(const std::string& h) {
  datavect<unsigned char> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}

std::string Encoded(const ServiceLog& log) {
  datavect<unsigned char> out;
  log.Encode(out);
  return Hex(out);
}

std::u16string Str(SeqPtr<WCHAR> s) { return std::u16string(s.data(), s.size()); }

std::u16string Desc(const WException& x) { return Str(x.GetDescription()); }

// A heading "g", an end, a number, a boolean, a text "é" and the bytes 01 02.
void FillSample(ServiceLog& log) {
  log.AddGroup(u"g", 0).EndGroup().AddNum(u"n", 0x0102030405060708ull, 0x10).AddBln(u"b", true, 0);
  log.AddStr(u"s", u"\u00e9", 0);
}

// Item = flags type [name] value.
const char* kV2 =
    "05E471CE" "00000005"
    "00" "00" "00000002" "6700"
    "00" "01"
    "10" "03" "00000002" "6E00" "0102030405060708"
    "00" "05" "00000002" "6200" "01"
    "00" "06" "00000002" "7300" "00000002" "E900";
const char* kV1 =
    "05E471CE" "00000004"
    "00" "00" "00000002" "6700"
    "10" "02" "00000002" "6E00" "0102030405060708"
    "00" "04" "00000002" "6200" "01"
    "00" "05" "00000002" "7300" "00000002" "E900";

}  // namespace

TEST(ServiceLog, GoldenBytesOfBothFormats) {
  EXPECT_EQ(Encoded(ServiceLog(0, 2, 2)), "05E471CE00000000");
  EXPECT_EQ(Encoded(ServiceLog(0, 1, 2)), "05E471CE00000000");
  ServiceLog v2(0, 2, 2), v1(0, 1, 2);
  FillSample(v2);
  FillSample(v1);
  EXPECT_EQ(Encoded(v2), kV2);
  EXPECT_EQ(Encoded(v1), kV1);  // no EndType, one item fewer

  // Back again: every named item owns its name now (flag 0x01).
  const char* kV2Read =
      "05E471CE" "00000005"
      "01" "00" "00000002" "6700"
      "00" "01"
      "11" "03" "00000002" "6E00" "0102030405060708"
      "01" "05" "00000002" "6200" "01"
      "01" "06" "00000002" "7300" "00000002" "E900";
  const char* kV1Read =
      "05E471CE" "00000004"
      "01" "00" "00000002" "6700"
      "11" "02" "00000002" "6E00" "0102030405060708"
      "01" "04" "00000002" "6200" "01"
      "01" "05" "00000002" "7300" "00000002" "E900";
  for (int version : {2, 1}) {
    ServiceLog back(0, static_cast<uint8_t>(version), static_cast<uint8_t>(version));
    const datavect<unsigned char> bytes = Unhex(version == 2 ? kV2 : kV1);
    back.AddLogs(SeqPtr<unsigned char>(bytes.data(), bytes.size()));
    EXPECT_EQ(Encoded(back), version == 2 ? kV2Read : kV1Read);
    const uint64_t n = back.FindItem(u"n");
    ASSERT_NE(n, ServiceLog::kNotFound);
    EXPECT_EQ(back.At(n).value, 0x0102030405060708ull);
    EXPECT_EQ(Str(back.At(back.FindItem(u"s")).Text()), u"\u00e9");
  }
}

// A record is written straight into the output's room: byte for byte what
// the codec writes, behind what the output holds already, in both formats
// and for every kind of item.
TEST(ServiceLog, DirectWritingMatchesTheCodec) {
  // Byte-string items come only from decoding: "bin" = 00 FF 7F, "none" empty.
  const datavect<unsigned char> bins = Unhex(
      "05E471CE" "00000002"
      "00" "07" "00000006" "620069006E00" "00000003" "00FF7F"
      "00" "07" "00000008" "6E006F006E006500" "00000000");
  for (int version : {2, 1}) {
    ServiceLog log(0, static_cast<uint8_t>(version), 2);
    FillSample(log);
    log.AddGroup(u"group two", 0x04).AddUtc(u"when", 0x1122334455667788ull, 0).AddBln(u"no", false, 0);
    log.AddStr(u"empty", u"", 0).AddStr(u"", u"no name", 0).AddFlagItem(u"flag", 0x02);
    log.AddLogs(SeqPtr<unsigned char>(bins.data(), bins.size()));
    log.EndGroup();
    datavect<unsigned char> viaCodec;
    viaCodec.push_back(0xAB);
    {
      BvectEncodeContext ctx(&viaCodec);
      log.Encode(ctx);
    }
    datavect<unsigned char> direct;
    direct.push_back(0xAB);
    log.Encode(direct);
    EXPECT_EQ(Hex(direct), Hex(viaCodec)) << "format " << version;
  }
}

// A derived record's texts that are not copied: a lasting one is only
// pointed at, a taken one is the string's own block. Both are written like
// copied texts, follow the same adding rules, and a copy of the record holds
// copies of them.
TEST(ServiceLog, LastingAndTakenTexts) {
  struct Open : ServiceLog {
    using ServiceLog::AddLastingStr;
    using ServiceLog::AddTakenStr;
  };
  std::u16string lasting = u"fixed";
  ncwstring made(u"Size,Permissions");
  Open log;
  log.AddLastingStr(u"l", SeqPtr<WCHAR>(lasting.data(), lasting.size()), 0);
  log.AddTakenStr(u"t", static_cast<ncwstring&&>(made), ServiceLog::OwnsName);
  log.AddLastingStr(u"gone", u"", ServiceLog::OmitIfEmpty);
  log.AddTakenStr(u"gone", ncwstring(), ServiceLog::OmitIfEmpty);
  log.AddTakenStr(u"e", ncwstring(), 0);
  EXPECT_TRUE(made.empty());
  ServiceLog copied;
  copied.AddStr(u"l", u"fixed", 0).AddStr(u"t", u"Size,Permissions", ServiceLog::OwnsName).AddStr(u"e", u"", 0);
  EXPECT_EQ(Encoded(log), Encoded(copied));
  EXPECT_EQ(log.At(0).Text().data(), lasting.data());
  EXPECT_EQ(Str(log.At(1).Text()), u"Size,Permissions");

  ServiceLog kept, keptCopied;
  kept.AppendItems(log);
  keptCopied.AppendItems(copied);
  lasting[0] = u'F';
  EXPECT_EQ(Str(kept.At(0).Text()), u"fixed");
  EXPECT_EQ(Encoded(kept), Encoded(keptCopied));
}

TEST(ServiceLog, AddingRules) {
  ServiceLog log;
  log.AddStr(u"gone", u"", ServiceLog::OmitIfEmpty).AddStr(u"kept", u"", 0).AddNum(u"", 7, ServiceLog::OwnsName);
  ASSERT_EQ(log.Count(), 2u);
  EXPECT_EQ(log.At(0).valueLen, 0u);
  EXPECT_EQ(log.At(1).flags, 0);  // an empty name owns nothing
  EXPECT_EQ(log.At(1).name, nullptr);
  log.AddNum(u"x", 1, 0).AddNum(u"x", 2, 0);
  EXPECT_EQ(log.FindItem(u"x"), 2u);
  EXPECT_EQ(log.FindItem(u"X"), ServiceLog::kNotFound);
}

TEST(ServiceLog, ReadingNormalisesFlagsAndStopsAfterTheRecord) {
  ServiceLog log;
  // An EndType read with flags FF keeps none; trailing bytes are ignored.
  const datavect<unsigned char> bytes = Unhex("05E471CE00000002" "FF01" "0003000000026E00" "0000000000000009" "DEAD");
  log.AddLogs(SeqPtr<unsigned char>(bytes.data(), bytes.size()));
  ASSERT_EQ(log.Count(), 2u);
  EXPECT_EQ(log.At(0).flags, 0);
  EXPECT_EQ(log.At(1).flags, 0x01);
}

TEST(ServiceLog, DecodeFailuresLeaveTheRecordUnchanged) {
  struct Case {
    const char* hex;
    const char16_t* text;
  } cases[] = {
      {"05E471CF00000000", u"Failed to decode ServiceLog, call stack:\n- Incorrect magic\n- ServiceLog::AddLogs at magic"},
      {"05E471CE00000001" "0008" "00000000",
       u"Failed to decode ServiceLog, call stack:\n- Invalid type\n- ServiceLog::AddLogs at type / nr: 0"},
  };
  for (const Case& c : cases) {
    ServiceLog log;
    log.AddNum(u"before", 1, 0);
    const datavect<unsigned char> bytes = Unhex(c.hex);
    try {
      log.AddLogs(SeqPtr<unsigned char>(bytes.data(), bytes.size()));
      FAIL() << c.hex;
    } catch (const WStrException& x) {
      EXPECT_EQ(Desc(x), c.text);
    }
    EXPECT_EQ(log.Count(), 1u);
  }
  // A text of odd byte count, and a huge announced count that the input
  // cannot hold: failures, not allocations.
  for (const char* hex : {"05E471CE00000001" "0006" "00000000" "00000003414243", "05E471CEFFFFFFFF0002"}) {
    ServiceLog log;
    const datavect<unsigned char> bytes = Unhex(hex);
    EXPECT_THROW(log.AddLogs(SeqPtr<unsigned char>(bytes.data(), bytes.size())), WStrException);
    EXPECT_EQ(log.Count(), 0u);
  }
}

TEST(ServiceLog, DetectsTheFormatWhenNotKnown) {
  // A format-1 byte string (type 6) of odd length fails as format 2 (a
  // text) and is read as format 1.
  const datavect<unsigned char> v1only = Unhex("05E471CE00000001" "0006" "00000002" "6200" "00000003" "414243");
  ServiceLog a(0, 2, 0);
  a.AddLogs(SeqPtr<unsigned char>(v1only.data(), v1only.size()));
  EXPECT_EQ(a.DecodeFormatVersion(), 1);
  ASSERT_EQ(a.Count(), 1u);
  EXPECT_EQ(a.At(0).type, ServiceLog::BinType);
  EXPECT_EQ(a.At(0).valueLen, 3u);
  // A format-1 record that also reads as format 2 is taken as format 2.
  const datavect<unsigned char> both = Unhex("05E471CE00000001" "0000" "00000002" "6700");
  ServiceLog b(0, 2, 0);
  b.AddLogs(SeqPtr<unsigned char>(both.data(), both.size()));
  EXPECT_EQ(b.DecodeFormatVersion(), 2);
}

TEST(ServiceLog, EncodeFailures) {
  ServiceLog bad(0, 3, 2);
  try {
    datavect<unsigned char> out;
    bad.Encode(out);
    FAIL();
  } catch (const WStrException& x) {
    EXPECT_EQ(Desc(x), u"Failed to encode ServiceLog, call stack:\n- ServiceLog::Encode at encode format version");
  }
}

TEST(ServiceLog, SystemErrorItems) {
  ServiceLog log;
  log.AddSystemError(u"result", WinApiError(u"CreateFileW()", 5));
  ASSERT_EQ(log.Count(), 5u);
  EXPECT_EQ(Str(log.At(0).Name()), u"result");
  EXPECT_EQ(Str(log.At(1).Text()), u"WinApi");
  EXPECT_EQ(Str(log.At(2).Text()), u"CreateFileW()");
  EXPECT_EQ(log.At(3).value, 5u);
  EXPECT_EQ(log.At(3).flags, 0);
  EXPECT_EQ(Str(log.At(4).Name()), u"message");
  EXPECT_FALSE(log.At(4).Text().empty());

  ServiceLog nt;
  nt.AddSystemError(u"result", NtStatusError(u"NtOpenFile()", static_cast<NTSTATUS>(0xC0000022)));
  EXPECT_EQ(Str(nt.At(1).Text()), u"NtStatus");
  EXPECT_EQ(nt.At(3).value, 0xC0000022u);
  EXPECT_EQ(nt.At(3).flags, ServiceLog::HexNumber);

  ServiceLog com;
  com.AddSystemError(u"r", SystemError(16u, u"CoCreate()", static_cast<uint64_t>(int64_t(-2147467259))));
  EXPECT_EQ(Str(com.At(1).Text()), u"Com");
  EXPECT_EQ(com.At(3).value, 0x80004005u);
}

TEST(ServiceLog, ExceptionAndHelpItems) {
  ServiceLog log;
  log.AddException(u"result", WStrException(SeqPtr<WCHAR>(u"two\nlines")));
  EXPECT_EQ(log.At(2).flags, ServiceLog::MultiLine);
  log.AddException(u"r2", SeqPtr<WCHAR>());
  EXPECT_EQ(log.Count(), 5u);
  log.AddHelp(SeqPtr<WCHAR>(), ServiceLog::OmitIfEmpty);
  EXPECT_EQ(log.Count(), 5u);
  log.AddHelp(SeqPtr<WCHAR>(), 0);
  EXPECT_EQ(log.Count(), 7u);
  EXPECT_EQ(Str(log.At(5).Name()), u"help");
}

TEST(ServiceLog, QtErrorItemsAndText) {
  auto make = [](uint32_t cls, uint64_t code, const char16_t* comp, const char16_t* desc) {
    return RefPtr<QtError>(new QtError(comp ? RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(comp))) : RefPtr<QtStr>(),
                                       static_cast<ErrCls>(cls), code, RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(desc))),
                                       RefPtr<QuantumS>()));
  };
  ServiceLog a;
  a.AddQtError(make(1, 3, u"root/demux", u"cut"));
  ASSERT_EQ(a.Count(), 6u);
  EXPECT_EQ(Str(a.At(3).Text()), u"Strell");
  EXPECT_EQ(Str(a.At(4).Text()), u"PrematureEod");

  for (uint64_t code : {99999ull, 100000ull}) {
    ServiceLog w;
    w.AddQtError(make(2, code, u"c", u"d"));
    const uint64_t i = w.FindItem(u"code");
    EXPECT_EQ(w.At(i).flags, code > 99999 ? ServiceLog::HexNumber : 0);
  }
  ServiceLog com;
  com.AddQtError(make(16, static_cast<uint64_t>(int64_t(-2147467259)), u"c", u"d"));
  EXPECT_EQ(com.At(com.FindItem(u"code")).value, 0xFFFFFFFF80004005ull);

  // No component: an empty one is logged.
  ServiceLog none;
  none.AddQtError(make(1, 0, nullptr, u"x"));
  EXPECT_EQ(Str(none.At(none.FindItem(u"component")).Text()), u"");

  EXPECT_EQ(Str(QtErrorToText(make(1, 3, u" demux ", u"cut short"), 1).AsSeq()),
            u"Error in component demux. Error class: Strell, code: PrematureEod, message: cut short.");
  EXPECT_EQ(Str(QtErrorToText(make(99, 0xFFFFFFFFFull, nullptr, u""), 0).AsSeq()),
            u"Error class: 99, code: 0x0000000FFFFFFFFF.");
  const std::u16string sys = Str(QtErrorToText(make(2, 5, u"w", u"Writing failed."), 3).AsSeq());
  EXPECT_EQ(sys.substr(0, 16), u"Writing failed. ");
  EXPECT_EQ(sys.find(u".."), std::u16string::npos);
  // A system error with a component and no description: one full stop.
  const std::u16string bare = Str(QtErrorToText(make(2, 5, u"w", u""), 1).AsSeq());
  EXPECT_EQ(bare.substr(0, 22), u"Error in component w. ");
  EXPECT_GT(bare.size(), 22u);
  EXPECT_EQ(bare.find(u". ."), std::u16string::npos);
}
