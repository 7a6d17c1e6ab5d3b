// A trace at the highest level of a connection's key material, of a
// key-exchange result and of obfuscation settings passed between two
// components shows the keys' sizes and never their bytes, nor the
// obfuscation keyword; the exchange hash, which is no secret, is listed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "framework/StrellComponent.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "framework/StrellTrace.h"
#include "framework/quanta/QtError.h"
#include "platform/Handle.h"
#include "ssh/messages/QtSshKexResult.h"
#include "ssh/messages/QtSshKeyMaterial.h"
#include "ssh/messages/QtSshObfuscation.h"
#include "tests/ssh/SshTestUtil.h"

namespace {

// Stands for the packet encoder: takes one of each and ends.
class KeyReceiver : public StrellComponent {
 public:
  KeyReceiver() : matIn(this), resIn(this), obfsIn(this) {}
  void Run() override {
    InPort* m = &matIn;
    InPort* r = &resIn;
    GetController()->WaitQuantum(&m, 1);
    GetController()->WaitQuantum(&r, 1);
    InPort* o = &obfsIn;
    GetController()->WaitQuantum(&o, 1);
  }
  AutoInPort<QtSshKeyMaterial> matIn;
  AutoInPort<QtSshKexResult> resIn;
  AutoInPort<QtSshObfuscation> obfsIn;
};

// Stands for the transport: sends the key material and a result.
class KeySender : public StrellComponent {
 public:
  KeySender() : matOut(this), resOut(this), obfsOut(this), errIn(this) {}
  void SetUpChildren() override {
    KeyReceiver* r = new KeyReceiver;
    StrellLinks links;
    links.Add(&matOut, &r->matIn);
    links.Add(&resOut, &r->resIn);
    links.Add(&obfsOut, &r->obfsIn);
    links.Add(&r->GetErrorOutPort(), &errIn);
    GetController()->AddComponent(OwnPtr<StrellComponent>(r), u"encoder", links, ComponentRole::Dependent);
  }
  void Run() override {
    PutQuantum(matOut, RefPtr<Quantum>(new QtSshKeyMaterial(Text(u"aes128-ctr"), Bytes(Pattern("c3 5a", 8)),
                                                            Bytes(Pattern("96 69", 8)), Text(u"hmac-sha2-256"),
                                                            Bytes(Pattern("a5 f0", 16)), Text(u"none"), true)));
    PutQuantum(resOut, RefPtr<Quantum>(
                           new QtSshKexResult(Bytes(Pattern("3c e1", 16)), Bytes(Pattern("48 49", 16)), nullptr, 4)));
    RefPtr<QtCrypt> keyword(new QtCrypt);
    keyword->SetPlainOrThrow(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>("Sesame-91"), 9), u"test");
    PutQuantum(obfsOut, RefPtr<Quantum>(new QtSshObfuscation(keyword)));
    InPort* e = &errIn;
    for (;;) {
      GetController()->AddExitChild();
      GetController()->WaitInPort(&e, 1);
      while (GetController()->GetQuantum(&e, 1)) ADD_FAILURE() << "the receiver failed";
    }
  }
  static std::string Pattern(const std::string& two, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += two + " ";
    return s;
  }
  AutoOutPort<QtSshKeyMaterial> matOut;
  AutoOutPort<QtSshKexResult> resOut;
  AutoOutPort<QtSshObfuscation> obfsOut;
  AutoInPort<QtError> errIn;
};

TEST(SshKeyTrace, HighestLevelShowsNoKeyBytes) {
  const std::string path = testing::TempDir() + "kro-ssh-key-trace-" + std::to_string(getpid()) + ".txt";
  unlink(path.c_str());
  const std::u16string wpath(path.begin(), path.end());
  HANDLE h = CreateTraceFile(SeqPtr<WCHAR>(wpath.data(), wpath.size()));
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  {
    StrellCtlST ctl;
    ctl.AttachDebugger(RefPtr<StrellDebugger>(new StrellTextDebugger(0xFFFFFFFF, h, 65001)));
    ctl.AddComponent(OwnPtr<StrellComponent>(new KeySender), u"transport");
    ctl.Run();
  }
  CloseHandle(h);
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string t = ss.str();
  unlink(path.c_str());

  // Both messages were traced as they were sent, with their keys' sizes.
  for (const char* shown : {"m_iv: <16 bytes>", "m_cipherKey: <16 bytes>", "m_macKey: <32 bytes>", "m_k: <32 bytes>",
                            "m_h: QtBytes, 32 bytes", "48 49 48 49", "m_enable: true", "m_keyword: QtCrypt, size "})
    EXPECT_NE(t.find(shown), std::string::npos) << shown << "\n" << t;
  // None of the key bytes, in any spelling of hexadecimal.
  for (const char* key : {"c3 5a", "c35a", "C3 5A", "C35A", "96 69", "9669", "a5 f0", "a5f0", "A5 F0", "A5F0", "3c e1",
                          "3ce1", "3C E1", "3CE1", "Sesame", "53 65 73 61", "53657361"})
    EXPECT_EQ(t.find(key), std::string::npos) << key << "\n" << t;
}

}  // namespace
