#include "server/StaticRegistration.h"

#include "base/TextConv.h"
#include "base/WinVersion.h"
#include "crypto/Keypair.h"
#include "framework/quanta/RegisterGenericQuanta.h"
#include "platform/Environment.h"
#include "platform/LastError.h"

namespace {

RefPtr<QtStr> Text(SeqPtr<WCHAR> s) { return RefPtr<QtStr>(new QtStr(s)); }

void RegisterFrameworkFamilies(QuantumRegistry& r) {
  // The generic quanta and the framework's serialisable quanta (QtBytes,
  // QtStr, QtCrypt). The framework's process-local quanta (QtHandle,
  // QtSocket, the out-port quanta) are never created by name and are not
  // registered.
  RegisterGenericQuanta(r);
}

}  // namespace

ncstring StaticRegistration::ReadBuiltinKey() { return SshKeys::ReadBuiltinKeypairKeySetting(); }

StaticRegistration::StaticRegistration(std::initializer_list<FamilyRegistration> laterFamilies)
    : StaticRegistration(laterFamilies, ReadBuiltinKey()) {}

StaticRegistration::StaticRegistration(std::initializer_list<FamilyRegistration> laterFamilies,
                                       const ncstring& builtinKey)
    : m_win7Sp1OrLater(IsWindowsVersionOrGreater(6, 1, 1)),
      m_vistaOrLater(IsWindowsVistaOrGreater()),
      m_builtinKey(builtinKey.data(), builtinKey.size()) {
  RegisterFrameworkFamilies(m_registry);
  for (FamilyRegistration family : laterFamilies) family(m_registry);

  // Measured now, so that the version predicates read a cached answer.
  (void)GetRealWindowsVersion();

  m_gssKerberosV5.FromStr(u"1.2.840.113554.1.2.2");
  m_gssNtlm.FromStr(u"1.3.6.1.4.1.311.2.2.10");

  for (unsigned i = 0; i < kDhGroupCount; ++i) MakeFixedDhGroup(m_dhGroups[i], i);

  m_nameStrellKroRoot = Text(u"StrellKroRoot");
  m_nameStrellKroEmulator = Text(u"StrellKroEmulator");
  m_nameStrellKroWin = Text(u"StrellKroWin");
  m_nameStrellKroSftp = Text(u"StrellKroSftp");
  m_nameStrellKroVirtual = Text(u"StrellKroVirtual");
  m_nameStrellKroNull = Text(u"StrellKroNull");
  m_nameStrellKroEv = Text(u"StrellKroEv");
  m_strEmpty = Text(u"");
  m_strDot = Text(u".");
  m_strDotDot = Text(u"..");
  m_strEn = Text(u"en");

  // Private keys stored without a passphrase are encrypted under this key.
  SshKeys::SetBuiltinKeypairKey(&m_builtinKey);
  s_instance = this;
}

StaticRegistration::~StaticRegistration() {
  SshKeys::SetBuiltinKeypairKey(nullptr);
  s_instance = nullptr;
}
