// The names of the SSH enumerations: every named value in one table, and the
// texts of values without a name.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "ssh/messages/SshEnums.h"
#include "tests/framework/CodecTestUtil.h"

namespace {

// Names come back as SeqPtr and texts as ncwstring. These two overloads turn both into
// std::string, so one EXPECT_EQ form serves every check and a missing name simply compares equal
// to "".
std::string S(SeqPtr<WCHAR> s) { return Narrow(s); }
std::string S(const ncwstring& s) { return Narrow(s.AsSeq()); }

// One expected name. The enumeration string is also the key that OpsOf looks up and the prefix
// expected in front of a bare number, so it has to match both spellings exactly.
struct Named {
  const char* enumeration;
  uint32_t value;
  // The full name, from which the test cuts the short one at the first dot. The disconnect reasons
  // carry no prefix, so their rows have no dot.
  const char* name;
};

// Every name, as the dumps and logs show it.
const Named kNames[] = {
    {"SshMsg", 1, "SshMsg.Disconnect"},
    {"SshMsg", 2, "SshMsg.Ignore"},
    {"SshMsg", 3, "SshMsg.Unimplemented"},
    {"SshMsg", 4, "SshMsg.Debug"},
    {"SshMsg", 5, "SshMsg.ServiceRequest"},
    {"SshMsg", 6, "SshMsg.ServiceAccept"},
    {"SshMsg", 7, "SshMsg.ExtInfo"},
    {"SshMsg", 8, "SshMsg.NewCompress"},
    {"SshMsg", 20, "SshMsg.KexInit"},
    {"SshMsg", 21, "SshMsg.NewKeys"},
    {"SshMsg", 30, "SshMsg.Kex30"},
    {"SshMsg", 31, "SshMsg.Kex31"},
    {"SshMsg", 32, "SshMsg.Kex32"},
    {"SshMsg", 33, "SshMsg.Kex33"},
    {"SshMsg", 34, "SshMsg.Kex34"},
    {"SshMsg", 40, "SshMsg.Kex40"},
    {"SshMsg", 41, "SshMsg.Kex41"},
    {"SshMsg", 50, "SshMsg.UserAuthRequest"},
    {"SshMsg", 51, "SshMsg.UserAuthFailure"},
    {"SshMsg", 52, "SshMsg.UserAuthSuccess"},
    {"SshMsg", 53, "SshMsg.UserAuthBanner"},
    {"SshMsg", 60, "SshMsg.UserAuth60"},
    {"SshMsg", 61, "SshMsg.UserAuth61"},
    {"SshMsg", 63, "SshMsg.UserAuth63"},
    {"SshMsg", 64, "SshMsg.UserAuth64"},
    {"SshMsg", 65, "SshMsg.UserAuth65"},
    {"SshMsg", 66, "SshMsg.UserAuth66"},
    {"SshMsg", 80, "SshMsg.GlobalRequest"},
    {"SshMsg", 81, "SshMsg.RequestSuccess"},
    {"SshMsg", 82, "SshMsg.RequestFailure"},
    {"SshMsg", 90, "SshMsg.ChannelOpen"},
    {"SshMsg", 91, "SshMsg.ChannelOpenConfirmation"},
    {"SshMsg", 92, "SshMsg.ChannelOpenFailure"},
    {"SshMsg", 93, "SshMsg.ChannelWindowAdjust"},
    {"SshMsg", 94, "SshMsg.ChannelData"},
    {"SshMsg", 95, "SshMsg.ChannelExtendedData"},
    {"SshMsg", 96, "SshMsg.ChannelEof"},
    {"SshMsg", 97, "SshMsg.ChannelClose"},
    {"SshMsg", 98, "SshMsg.ChannelRequest"},
    {"SshMsg", 99, "SshMsg.ChannelSuccess"},
    {"SshMsg", 100, "SshMsg.ChannelFailure"},
    {"SshDisconnectReason", 1, "HostNotAllowedToConnect"},
    {"SshDisconnectReason", 2, "ProtocolError"},
    {"SshDisconnectReason", 3, "KeyExchangeFailed"},
    {"SshDisconnectReason", 4, "Reserved"},
    {"SshDisconnectReason", 5, "MacError"},
    {"SshDisconnectReason", 6, "CompressionError"},
    {"SshDisconnectReason", 7, "ServiceNotAvailable"},
    {"SshDisconnectReason", 8, "ProtocolVersionNotSupported"},
    {"SshDisconnectReason", 9, "HostKeyNotVerifiable"},
    {"SshDisconnectReason", 10, "ConnectionLost"},
    {"SshDisconnectReason", 11, "ByApplication"},
    {"SshDisconnectReason", 12, "TooManyConnections"},
    {"SshDisconnectReason", 13, "AuthCancelledByUser"},
    {"SshDisconnectReason", 14, "NoMoreAuthMethodsAvailable"},
    {"SshDisconnectReason", 15, "IllegalUserName"},
    {"SshChannelOpen", 1, "SshChannelOpen.AdministrativelyProhibited"},
    {"SshChannelOpen", 2, "SshChannelOpen.ConnectFailed"},
    {"SshChannelOpen", 3, "SshChannelOpen.UnknownChannelType"},
    {"SshChannelOpen", 4, "SshChannelOpen.ResourceShortage"},
    {"SshDataType", 0, "SshDataType.Normal"},
    {"SshDataType", 1, "SshDataType.StdErr"},
    {"SshKexTriggerType", 0, "SshKexTriggerType.First"},
    {"SshKexTriggerType", 1, "SshKexTriggerType.Local"},
    {"SshKexTriggerType", 2, "SshKexTriggerType.Remote"},
    {"SshObfsStatus", 0, "SshObfsStatus.Ok"},
    {"SshObfsStatus", 1, "SshObfsStatus.BadObfsKeyword"},
    {"SshObfsStatus", 2, "SshObfsStatus.ObfsProtocolError"},
    {"SshObfsStatus", 3, "SshObfsStatus.NoObfsDetected"},
    {"SshAlgKind", 0, "SshAlgKind.Kex"},
    {"SshAlgKind", 1, "SshAlgKind.HostKey"},
    {"SshAlgKind", 2, "SshAlgKind.CipherIn"},
    {"SshAlgKind", 3, "SshAlgKind.CipherOut"},
    {"SshAlgKind", 4, "SshAlgKind.MacIn"},
    {"SshAlgKind", 5, "SshAlgKind.MacOut"},
    {"SshAlgKind", 6, "SshAlgKind.ComprIn"},
    {"SshAlgKind", 7, "SshAlgKind.ComprOut"},
    {"SshSendExtInfo", 0, "SshSendExtInfo.Unspecified"},
    {"SshSendExtInfo", 100, "SshSendExtInfo.Default"},
    {"SshSendExtInfo", 110, "SshSendExtInfo.No"},
    {"SshSendExtInfo", 121, "SshSendExtInfo.Yes"},
    {"SshElevation", 0, "SshElevation.Unspecified"},
    {"SshElevation", 1, "SshElevation.Unsupported"},
    {"SshElevation", 100, "SshElevation.Default"},
    {"SshElevation", 110, "SshElevation.No"},
    {"SshElevation", 121, "SshElevation.Yes"},
    {"SshNoFlowControl", 0, "SshNoFlowControl.Unspecified"},
    {"SshNoFlowControl", 1, "SshNoFlowControl.Unsupported"},
    {"SshNoFlowControl", 2, "SshNoFlowControl.Unrecognized"},
    {"SshNoFlowControl", 112, "SshNoFlowControl.Preferred"},
    {"SshNoFlowControl", 115, "SshNoFlowControl.Supported"},
    {"SshGlobalRequests", 0, "SshGlobalRequests.AutoDetect"},
    {"SshGlobalRequests", 1, "SshGlobalRequests.Supported"},
    {"SshGlobalRequests", 2, "SshGlobalRequests.Unsupported"},
    {"XeAddInfoStep", 0, "XeAddInfoStep.Unspecified"},
    {"XeAddInfoStep", 1, "XeAddInfoStep.DhAgree"},
    {"XeAddInfoStep", 2, "XeAddInfoStep.EcdhAgree"},
};

// The lookup functions of one enumeration, so that a single loop can check them all. An empty
// std::function marks a form that the enumeration lacks; calling it would throw
// std::bad_function_call, so the loop tests for it first.
struct Ops {
  // Must be set for each enumeration, as the loop calls it without a test. It gives an empty
  // sequence for a value without a name.
  std::function<SeqPtr<WCHAR>(uint32_t)> name;
  std::function<ncwstring(uint32_t)> text;           // null for the disconnect reasons
  std::function<SeqPtr<WCHAR>(uint32_t)> shortName;  // null where there are no short names
  // Set together with shortName: the loop tests only shortName before it calls both.
  std::function<ncwstring(uint32_t)> shortText;
};

// Picks the functions by the enumeration string of kNames. A new enumeration in the table needs a
// branch here as well.
Ops OpsOf(const std::string& e) {
  if (e == "SshMsg") return {SshMsgName, DescribeSshMsg, nullptr, nullptr};
  if (e == "SshDisconnectReason") return {SshDisconnectReasonName, nullptr, nullptr, nullptr};
  if (e == "SshChannelOpen")
    return {SshChannelOpenName, SshChannelOpenText, SshChannelOpenShortName, DescribeSshChannelOpenReason};
  if (e == "SshDataType") return {SshDataTypeName, SshDataTypeText, nullptr, nullptr};
  if (e == "SshKexTriggerType")
    return {SshKexTriggerTypeName, SshKexTriggerTypeText, SshKexTriggerTypeShortName, DescribeSshKexTriggerType};
  if (e == "SshObfsStatus") return {SshObfsStatusName, SshObfsStatusText, nullptr, nullptr};
  if (e == "SshAlgKind") return {SshAlgKindName, SshAlgKindText, nullptr, nullptr};
  if (e == "SshSendExtInfo") return {SshSendExtInfoName, SshSendExtInfoText, nullptr, nullptr};
  if (e == "SshElevation") return {SshElevationName, SshElevationText, SshElevationShortName, DescribeSshElevation};
  if (e == "SshNoFlowControl") return {SshNoFlowControlName, SshNoFlowControlText, nullptr, nullptr};
  if (e == "SshGlobalRequests") return {SshGlobalRequestsName, SshGlobalRequestsText, nullptr, nullptr};
  if (e == "XeAddInfoStep")
    return {XeAddInfoStepName, XeAddInfoStepText, XeAddInfoStepShortName, DescribeXeAddInfoStep};
  // Reached when a table row names an enumeration without a branch above. ADD_FAILURE does not
  // return, so it can be used in a function with a result; the empty Ops then makes the first call
  // of name throw.
  ADD_FAILURE() << e;
  return {};
}

TEST(SshEnums, EveryNameAndNothingElse) {
  // Each named value has its name in every form; every other value up to 300
  // has none, and its texts are the prefix and the number, or the number.
  std::map<std::string, std::map<uint32_t, std::string>> named;
  // Regroups the flat table by enumeration, then by value. A second row with the same enumeration
  // and value would silently replace the first, so each pair should appear once.
  for (const Named& n : kNames) named[n.enumeration][n.value] = n.name;
  for (const auto& [e, values] : named) {
    SCOPED_TRACE(e);
    const Ops ops = OpsOf(e);
    // The range runs well past 121, the largest value in the table, and past 255, so it covers the
    // gaps between names as well as values above a byte. A row with a value over 300 would never
    // be compared.
    for (uint32_t v = 0; v <= 300; ++v) {
      SCOPED_TRACE(v);
      const auto it = values.find(v);
      const std::string num = std::to_string(v);
      // An empty string stands for "no name" from here on, and the expectations below all branch
      // on it.
      const std::string name = it == values.end() ? "" : it->second;
      // For "SshMsg.Debug" the dot is at 6, so substr(7) gives "Debug". Without a dot, find
      // returns npos, and npos + 1 wraps to 0, which keeps the whole string.
      const std::string bare = name.empty() ? "" : name.substr(name.find('.') + 1);
      EXPECT_EQ(S(ops.name(v)), name);
      if (ops.text) {
        // With SshMsg, 4 must give "SshMsg.Debug" and the unnamed 9 must give "SshMsg.9".
        EXPECT_EQ(S(ops.text(v)), name.empty() ? e + "." + num : name);
      }
      if (ops.shortName) {
        EXPECT_EQ(S(ops.shortName(v)), bare);
        // The short text falls back to the number without a prefix: for SshElevation, 100 gives
        // "Default" and 2 gives "2".
        EXPECT_EQ(S(ops.shortText(v)), bare.empty() ? num : bare);
      }
    }
  }
}

// Spot checks against literal strings. The sweep above computes its expectations, so these also
// guard against a mistake in that computation.
TEST(SshEnums, UnnamedValues) {
  EXPECT_EQ(S(DescribeSshMsg(94)), "SshMsg.ChannelData");
  // 62 is a gap between the named 61 and 63, 0 lies below the first name, and 255 is the largest
  // value of a byte.
  for (uint32_t v : {62u, 0u, 255u}) EXPECT_EQ(S(DescribeSshMsg(v)), "SshMsg." + std::to_string(v));
  EXPECT_EQ(S(SshChannelOpenText(5)), "SshChannelOpen.5");
  // 5 is one past the last named reason; the short form drops the prefix that SshChannelOpenText
  // keeps.
  EXPECT_EQ(S(DescribeSshChannelOpenReason(5)), "5");
  EXPECT_EQ(S(SshElevationText(121)), "SshElevation.Yes");
  EXPECT_EQ(S(SshElevationText(2)), "SshElevation.2");
  EXPECT_EQ(S(DescribeSshElevation(100)), "Default");
  // 0 and 16 are the neighbours of the named range 1 to 15. The disconnect reasons have no text
  // function here, so an empty name is all there is to check.
  EXPECT_TRUE(SshDisconnectReasonName(0).empty());
  EXPECT_TRUE(SshDisconnectReasonName(16).empty());
  // 1 names an elevation but not an extension-info choice.
  EXPECT_EQ(S(SshSendExtInfoText(1)), "SshSendExtInfo.1");
  // This value is above 2147483647, so it shows that the number is printed as unsigned; read as a
  // signed 32-bit value it would come out as -294967296.
  EXPECT_EQ(S(DescribeSshKexTriggerType(4000000000u)), "4000000000");
}

}  // namespace
