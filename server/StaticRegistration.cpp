#include "server/StaticRegistration.h"

#include "base/TextConv.h"
#include "base/WinVersion.h"
#include "crypto/Keypair.h"
#include "framework/quanta/RegisterGenericQuanta.h"
#include "platform/Environment.h"
#include "platform/LastError.h"

namespace {

// The key built into the program (50 letters and digits); the setting
// kBuiltinKeySetting replaces it.
const char kDefaultBuiltinKey[] = "dHyalbr1Yj3c2RiJ2kxqmyeWUUhJN4zCloPig7yjli1fm5QEdx";
static_assert(sizeof(kDefaultBuiltinKey) - 1 == 50);

// The primes, most significant digit first: RFC 2409 section 6.2 (the
// second Oakley group) and RFC 3526 sections 3, 4 and 5.
const char kOakleyGroup2Prime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

const char kModp2048Prime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF";

const char kModp3072Prime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF";

const char kModp4096Prime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
    "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8"
    "DBBBC2DB04DE8EF92E8EFC141FBECAA6287C59474E6BC05D99B2964FA090C3A2"
    "233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
    "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C934063199FFFFFFFFFFFFFFFF";

unsigned HexDigit(char c) { return c <= '9' ? unsigned(c - '0') : unsigned(c - 'A' + 10); }

// name, the prime with one leading zero byte, the generator 2.
void MakeDhGroup(DhGroup& g, SeqPtr<WCHAR> name, SeqPtr<char> primeHex) {
  g.m_name.assign(name);
  g.m_prime.reserve(primeHex.size() / 2 + 1);
  g.m_prime.push_back(0);
  for (uint64_t i = 0; i + 1 < primeHex.size(); i += 2)
    g.m_prime.push_back(static_cast<unsigned char>(HexDigit(primeHex[i]) << 4 | HexDigit(primeHex[i + 1])));
  g.m_generator.push_back(2);
}

RefPtr<QtStr> Text(SeqPtr<WCHAR> s) { return RefPtr<QtStr>(new QtStr(s)); }

void RegisterFrameworkFamilies(QuantumRegistry& r) {
  // The generic quanta and the framework's serialisable quanta (QtBytes,
  // QtStr, QtCrypt). The framework's process-local quanta (QtHandle,
  // QtSocket, the out-port quanta) are never created by name and are not
  // registered.
  RegisterGenericQuanta(r);
}

}  // namespace

ncstring StaticRegistration::ReadBuiltinKey() {
  ncstring key;
  ncwstring value;
  DWORD need = GetEnvironmentVariableW(kBuiltinKeySetting, nullptr, 0);
  if (need > 1) {
    value.resize(need - 1);
    const DWORD got = GetEnvironmentVariableW(kBuiltinKeySetting, value.buffer(), need);
    if (!(got == need - 1 && Utf16ToUtf8(value.AsSeq(), key) && !key.empty())) key.clear();
  }
  // The setting is read once, here; it leaves the environment (its bytes
  // wiped) so that no child process inherits the secret.
  SetEnvironmentVariableW(kBuiltinKeySetting, nullptr);
  if (key.empty()) key.assign(SeqPtr<char>(kDefaultBuiltinKey));
  return key;
}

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

  MakeDhGroup(m_dhGroups[0], u"group 1", kOakleyGroup2Prime);
  MakeDhGroup(m_dhGroups[1], u"group 14", kModp2048Prime);
  MakeDhGroup(m_dhGroups[2], u"group 15", kModp3072Prime);
  MakeDhGroup(m_dhGroups[3], u"group 16", kModp4096Prime);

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
