// The SSH message family in the quantum registry: every class and its
// vector by name, and the names of the vectors and reply ports.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "framework/QtOutPort.h"
#include "framework/QuantumRegistry.h"
#include "tests/ssh/AllSshMessages.h"
#include "tests/ssh/SshTestUtil.h"

namespace {

TEST(SshRegistry, EveryClassAndItsVectorByName) {
  // The registry of this test run holds the framework's classes and this
  // family; the family's names are those with "Ssh" in them.
  const QuantumRegistry& r = *QuantumRegistry::Instance();
  std::set<std::string> expected;
  for (const char* c : kSshClassNames) {
    expected.insert(c);
    expected.insert(std::string("QtVectS[") + c + "]");
  }
  std::set<std::string> got;
  for (uint64_t i = 0; i < r.Count(); ++i)
    if (Str(r.NameAt(i)).find("Ssh") != std::string::npos) got.insert(Str(r.NameAt(i)));
  EXPECT_EQ(got, expected);

  // The routine registers exactly these names and nothing else.
  std::set<std::string> generic;
  for (uint64_t i = 0; i < r.Count(); ++i)
    if (!expected.count(Str(r.NameAt(i)))) generic.insert(Str(r.NameAt(i)));
  EXPECT_EQ(r.Count(), expected.size() + generic.size());

  for (const std::string& name : expected) {
    SCOPED_TRACE(name);
    RefPtr<QuantumS> a = r.Create(SeqPtr<char>(name.data(), name.size()));
    ASSERT_TRUE(a);
    EXPECT_EQ(Str(a->GetTypeId()), name);
  }
  // Plain vectors and reply ports are never registered.
  for (const char* name : {"QtVect[QtSshDebug]", "QtOutPort[QtSshHostKey]", "QtOutPort[QtSshVersionVerified]"})
    EXPECT_EQ(r.Find(name), nullptr) << name;
}

TEST(SshRegistry, VectorAndPortNames) {
  EXPECT_EQ(Str(QtVect<QtSshDebug>::QtTypeId()), "QtVect[QtSshDebug]");
  EXPECT_EQ(Str(QtVectS<QtSshKeyMaterial>::QtTypeId()), "QtVectS[QtSshKeyMaterial]");
  EXPECT_EQ(Str(QtOutPort<QtSshVersionVerified>::QtTypeId()), "QtOutPort[QtSshVersionVerified]");
  EXPECT_EQ(Str(QtOutPort<QtSshHostKeyVerified>::QtTypeId()), "QtOutPort[QtSshHostKeyVerified]");
  EXPECT_EQ(Str(QtOutPort<QtSshHostKey>::QtTypeId()), "QtOutPort[QtSshHostKey]");
  EXPECT_EQ(Str(QtOutPort<QtSshKexGssError>::QtTypeId()), "QtOutPort[QtSshKexGssError]");
  // A port dumps its type name and its address in upper-case hexadecimal.
  RefPtr<QtOutPort<QtSshHostKey>> port(new QtOutPort<QtSshHostKey>);
  char addr[32];
  snprintf(addr, sizeof addr, "%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(port.Get())));
  EXPECT_EQ(Dump(port.GetRef()), std::string("QtOutPort[QtSshHostKey]: 0x") + addr);

  // A vector of key-exchange starts travels as their encodings back to back.
  QtVectS<QtSshKexStart> v;
  v.Add(RefPtr<QtSshKexStart>(new QtSshKexStart(1, SshKexTriggerType::First)));
  v.Add(RefPtr<QtSshKexStart>(new QtSshKexStart(2, SshKexTriggerType::Local)));
  const Encoded e = EncodeToHex(v);
  EXPECT_EQ(e.hex, NormHex("00 00 00 20 0000000C 0000000000000001 00000000 0000000C 0000000000000002 00000001"));
  const Decoded d = DecodeHex("QtVectS[QtSshKexStart]", e.hex);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(DumpText(d.obj.GetRef()), DumpText(v));
}

}  // namespace
