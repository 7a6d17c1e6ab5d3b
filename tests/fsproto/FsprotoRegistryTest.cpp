// The family's registration: exactly the 64 class names and their vectors,
// each creating a default object that reports the name it was found under.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "framework/QuantumRegistry.h"
#include "fsproto/QtKroAttrs.h"
#include "fsproto/QtKroCheckFileReply.h"
#include "fsproto/QtKroName.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroStat.h"

namespace {

// Written out by hand, not taken from the registration, so that a class lost or added there shows
// up. A new class needs an entry here and a higher total in the test below.
const char* const kClassNames[] = {
    "QtKroAce", "QtKroAcl", "QtKroAttrs", "QtKroBlock", "QtKroChangePassword", "QtKroCheckFileHandle",
    "QtKroCheckFileName", "QtKroCheckFileReply", "QtKroClientVersion", "QtKroClientVersionReply", "QtKroClose",
    "QtKroData", "QtKroDataCopy", "QtKroEof", "QtKroEvAuxError", "QtKroEvAuxInfo", "QtKroEvAuxNr", "QtKroEvAuxStr",
    "QtKroEvRequest", "QtKroEvResponse", "QtKroFSetStat", "QtKroFStat", "QtKroFStatvfs", "QtKroFSync",
    "QtKroFileCopy", "QtKroHandle", "QtKroHomeDir", "QtKroInit", "QtKroLink", "QtKroLog", "QtKroLogConfirm",
    "QtKroMkDir", "QtKroName", "QtKroNames", "QtKroNativePath", "QtKroNotifyRemove", "QtKroNotifyRename",
    "QtKroNotifyTransfer", "QtKroOpen", "QtKroOpenDir", "QtKroPlainRequest", "QtKroPosixPerm",
    "QtKroPosixPermReply", "QtKroRead", "QtKroReadDir", "QtKroReadLink", "QtKroRealPath", "QtKroRemove",
    "QtKroRename", "QtKroRequest", "QtKroResponse", "QtKroRmDir", "QtKroSetStat", "QtKroSpaceAvail",
    "QtKroSpaceAvailReply", "QtKroStat", "QtKroStatus", "QtKroStatvfs", "QtKroStatvfsReply", "QtKroTextSeek",
    "QtKroUnblock", "QtKroUpload", "QtKroWinPathReply", "QtKroWrite"};

std::string Str(SeqPtr<char> s) { return std::string(s.data(), s.size()); }

TEST(FsprotoRegistry, FilesExactlyTheFamilysNames) {
  std::set<std::string> expected;
  for (const char* n : kClassNames) {
    // Each class is expected together with its vector, so one entry here stands for two registered
    // names.
    expected.insert(n);
    expected.insert(std::string("QtVectS[") + n + "]");
  }
  // 64 classes and 64 vectors. The set drops duplicates, so a name listed twice above would fail
  // here.
  ASSERT_EQ(expected.size(), 128u);

  // The shared instance is only read here; the test does not fill it, so it depends on the
  // registration made for the whole run.
  const QuantumRegistry* reg = QuantumRegistry::Instance();
  ASSERT_NE(reg, nullptr);
  std::set<std::string> filed;
  for (uint64_t i = 0; i < reg->Count(); ++i) {
    const std::string n = Str(reg->NameAt(i));
    // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
    // Names of other families in the same registry are passed over.
    if (n.rfind("QtKro", 0) == 0 || n.rfind("QtVectS[QtKro", 0) == 0) filed.insert(n);
  }
  // Comparing whole sets reports missing names as well as unexpected ones.
  EXPECT_EQ(filed, expected);

  for (const std::string& n : expected) {
    SCOPED_TRACE(n);
    // Finding a name does not prove that it leads to the right factory, so the created object has
    // to report the same name.
    RefPtr<QuantumS> q = reg->Create(SeqPtr<char>(n.data(), n.size()));
    ASSERT_TRUE(q);
    EXPECT_EQ(Str(q->GetTypeId()), n);
  }
}

TEST(FsprotoRegistry, NamesAreExactAndUnlisted) {
  const QuantumRegistry* reg = QuantumRegistry::Instance();
  EXPECT_TRUE(reg->Find("QtVectS[QtKroName]"));
  EXPECT_TRUE(reg->Find("QtKroOpen"));
  // Names must match in full and in case: another template name around a known class, or a name in
  // lower case, finds nothing.
  EXPECT_FALSE(reg->Find("QtVect[QtKroName]"));
  EXPECT_FALSE(reg->Find("QtOutPort[QtKroLog]"));
  EXPECT_FALSE(reg->Find("qtkroopen"));
  // QtVectS has 7 characters, QtKroName 9 and the brackets 2; a terminating null is not counted.
  EXPECT_EQ(QtVectS<QtKroName>::QtTypeId().size(), 18u);
}

TEST(FsprotoRegistry, FactoriesGiveTheClassDefaults) {
  const QuantumRegistry* reg = QuantumRegistry::Instance();
  RefPtr<QuantumS> a = reg->Create("QtKroAttrs");
  // The cast to a reference throws if the factory made another class, so a wrong type fails the
  // test before a field is read.
  EXPECT_EQ(dynamic_cast<QtKroAttrs&>(a.GetRef()).m_type, KroType::Unknown);
  RefPtr<QuantumS> s = reg->Create("QtKroStat");
  EXPECT_TRUE(dynamic_cast<QtKroStat&>(s.GetRef()).m_followSymlink);
  RefPtr<QuantumS> r = reg->Create("QtKroRealPath");
  EXPECT_EQ(dynamic_cast<QtKroRealPath&>(r.GetRef()).m_controlByte, KroControlByte::NoCheck);
  RefPtr<QuantumS> c = reg->Create("QtKroCheckFileReply");
  EXPECT_EQ(dynamic_cast<QtKroCheckFileReply&>(c.GetRef()).m_bytesHashed, 0xFFFFFFFFull);
  // A vector made by its factory starts without elements.
  RefPtr<QuantumS> v = reg->Create("QtVectS[QtKroName]");
  EXPECT_EQ(dynamic_cast<QtVectS<QtKroName>&>(v.GetRef()).Size(), 0u);
}

}  // namespace
