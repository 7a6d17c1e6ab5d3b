// Texts of the enumerations shown in dumps and the trace, and of the error
// classes and the framework's own error codes.
#include <gtest/gtest.h>

#include <functional>

#include "base/ErrCls.h"
#include "framework/ListenExclusivity.h"
#include "framework/quanta/EnumTexts.h"
#include "framework/quanta/SocketProvider.h"
#include "tests/framework/CodecTestUtil.h"

namespace {

// One check of one value against two functions: toText has to give a text for every value, named
// or not, while lookup has a text just for the named ones. For an unnamed value, text therefore
// holds the number form and lookup is expected to come back empty.
struct TextCase {
  const char* name;
  std::function<ncwstring(uint32_t)> toText;
  std::function<SeqPtr<WCHAR>(uint32_t)> lookup;  // null: no lookup to check
  uint32_t value;
  const char* text;
  // Decides what lookup must return: text itself when true, an empty sequence when false. The
  // result of toText is compared with text in both cases.
  bool inTable;
};

// Many rows sit on the edges of a table, such as proxy type 3 (named) beside 4 (not named),
// because a bounds check that is off by one shows there. Zero is named in some enumerations and
// not in others, and 4294967295 must come out as an unsigned number. Some enumerations put their
// name and a dot before the number, others give the bare number, as in "3" for delivery reason 3.
TEST(EnumTexts, NamedUnnamedAndOutOfTable) {
  const std::vector<TextCase> cases = {
      {"proxy type 3", ProxyTypeToText, ProxyTypeLookup, 3, "ProxyType.HttpConnect", true},
      {"proxy type 0", ProxyTypeToText, ProxyTypeLookup, 0, "ProxyType.None", true},
      {"proxy type 4", ProxyTypeToText, ProxyTypeLookup, 4, "ProxyType.4", false},
      {"proxy type max", ProxyTypeToText, ProxyTypeLookup, 4294967295u, "ProxyType.4294967295", false},
      {"role 0", ComponentRoleToText, ComponentRoleLookup, 0, "ComponentRole.0", false},
      {"role 2", ComponentRoleToText, ComponentRoleLookup, 2, "ComponentRole.Dependent", true},
      {"category 0", ComponentCategoryToText, ComponentCategoryLookup, 0, "ComponentCategory.0", false},
      {"category 3", ComponentCategoryToText, ComponentCategoryLookup, 3, "ComponentCategory.Filter", true},
      {"category 4", ComponentCategoryToText, ComponentCategoryLookup, 4, "ComponentCategory.4", false},
      {"orphan mode 0", OrphanModeToText, OrphanModeLookup, 0, "OrphanMode.Default", true},
      {"orphan mode 2", OrphanModeToText, OrphanModeLookup, 2, "OrphanMode.LingerWithInput", true},
      {"orphan mode 3", OrphanModeToText, OrphanModeLookup, 3, "OrphanMode.3", false},
      {"timer 0", TimerTypeToText, TimerTypeLookup, 0, "TimerType.0", false},
      {"timer 2", TimerTypeToText, TimerTypeLookup, 2, "TimerType.Hard", true},
      {"object kind 0", IoObjectKindToText, IoObjectKindLookup, 0, "0", false},
      {"object kind 2", IoObjectKindToText, IoObjectKindLookup, 2, "Handle", true},
      {"operation 4", IoOperationToText, IoOperationLookup, 4, "EofSend", true},
      {"operation 5", IoOperationToText, IoOperationLookup, 5, "5", false},
      {"stage 3", IoStageToText, IoStageLookup, 3, "TimedOut", true},
      {"stage 0", IoStageToText, IoStageLookup, 0, "0", false},
      {"delivery 0", DeliveryReasonToText, DeliveryReasonLookup, 0, "Regular", true},
      {"delivery 2", DeliveryReasonToText, DeliveryReasonLookup, 2, "ForcedByComponentExit", true},
      {"delivery 3", DeliveryReasonToText, DeliveryReasonLookup, 3, "3", false},
      {"exclusivity 2", ListenExclusivityToText, nullptr, 2, "ListenExclusivity.ExclusiveOrThrow", true},
      {"exclusivity 3", ListenExclusivityToText, nullptr, 3, "ListenExclusivity.3", false},
      {"provider 1", SocketProviderToText, nullptr, 1, "SocketProvider.Trusted", true},
      {"provider 5", SocketProviderToText, nullptr, 5, "SocketProvider.5", false},
      {"error class 16", [](uint32_t v) { return ErrClsToText(v); }, ErrClsLookup, 16, "ErrCls.Com", true},
      {"error class 0", [](uint32_t v) { return ErrClsToText(v); }, ErrClsLookup, 0, "ErrCls.0", false},
      {"error class 17", [](uint32_t v) { return ErrClsToText(v); }, ErrClsLookup, 17, "ErrCls.17", false},
      {"error class max", [](uint32_t v) { return ErrClsToText(v); }, ErrClsLookup, 4294967295u, "ErrCls.4294967295",
       false},
  };
  for (const TextCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Narrow(tc.toText(tc.value).AsSeq()), tc.text);
    // Rows built with nullptr hold an empty function; calling it would throw
    // std::bad_function_call.
    if (tc.lookup) {
      const SeqPtr<WCHAR> v = tc.lookup(tc.value);
      EXPECT_EQ(Narrow(v), tc.inTable ? tc.text : "");
      EXPECT_EQ(v.size() != 0, tc.inTable);
    }
  }
}

TEST(EnumTexts, ErrorClassAndCodeNames) {
  EXPECT_EQ(Narrow(SeqPtr<WCHAR>(ErrClsName(1))), "Strell");
  EXPECT_EQ(Narrow(SeqPtr<WCHAR>(ErrClsName(13))), "RemoteSshDisconn");
  // Values on both sides of the named range must give an empty name. The value is streamed because
  // no row name tells the three apart on failure.
  for (uint32_t v : {0u, 17u, 4294967295u}) EXPECT_EQ(SeqPtr<WCHAR>(ErrClsName(v)).size(), 0u) << v;
  // The position in the array is the code, so the order is part of the check: code 3 is
  // PrematureEod, the code FramedPipeTest.cpp expects for a cut frame. A new code needs an entry
  // here, a higher loop bound and a new first value past the end.
  const char* const codes[] = {"Unexpected", "ComponentException", "InvalidRelayedError", "PrematureEod",
                               "NotImpl",    "ProtocolErr",        "InvalidInput",        "ShuttingDown",
                               "TimedOut",   "Unavailable",        "InvalidParameter"};
  for (uint32_t c = 0; c <= 10; ++c) EXPECT_EQ(Narrow(StrellErrName(c)), codes[c]);
  EXPECT_EQ(StrellErrName(11).size(), 0u);
  EXPECT_EQ(StrellErrName(4294967295u).size(), 0u);
}

}  // namespace
