// Start-up: the registry filled with the generic and framework quanta, later
// families added by their own routines, and the process-wide objects.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <cstdlib>
#include <set>
#include <string>

#include "base/WinVersion.h"
#include "framework/quanta/QtConnectProxy.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtNameValueTree.h"
#include "server/ProcessFamilies.h"
#include "server/StaticRegistration.h"
#include "tests/framework/CodecTestUtil.h"

namespace {

// Checks what constructing a StaticRegistration sets up and what its destruction takes down again.
// While one is alive, StaticRegistration::Instance() and QuantumRegistry::Instance() point to it
// and its registry; afterwards both are null. Only one may exist at a time, so each test keeps its
// own in a local scope. Within that scope the tests find quanta by name, pass them through their
// encoding and read the shared objects. The key tests also change the process environment, and
// must do so before construction, which is when the setting is read.
std::string Id(SeqPtr<char> s) { return std::string(s.data(), s.size()); }

// The serialisable generic and framework quanta.
const char* const kGenericClasses[] = {
    "QtAbort",      "QtAccepted",     "QtAddTrigger",   "QtBandwidthCtrl",       "QtBindAck",
    "QtBuffer",     "QtBytes",        "QtBytesCount",   "QtConnect",             "QtConnectProxy",
    "QtConnectProxySuccess",          "QtConnected",    "QtCrypt",               "QtDataAck",
    "QtDataRate",   "QtDatagram",     "QtDatagramSendError",                     "QtEof",
    "QtError",      "QtExitCode",     "QtListen",       "QtListenPort",          "QtNameValue",
    "QtNameValueTree",                "QtSocketReader", "QtStr",                 "QtSuccess",
    "QtTrigger",
};

TEST(StaticRegistration, RegistersTheGenericFamilyByName) {
  EXPECT_EQ(StaticRegistration::Instance(), nullptr);
  {
    StaticRegistration startup;
    EXPECT_EQ(StaticRegistration::Instance(), &startup);
    EXPECT_EQ(QuantumRegistry::Instance(), &startup.m_registry);
    const QuantumRegistry& r = startup.m_registry;

    // Every class appears twice, as itself and as a vector of itself: "QtTrigger" gives
    // "QtTrigger" and "QtVectS[QtTrigger]". The 28 classes make 56 names.
    std::set<std::string> expected;
    for (const char* c : kGenericClasses) {
      expected.insert(c);
      expected.insert(std::string("QtVectS[") + c + "]");
    }
    std::set<std::string> got;
    for (uint64_t i = 0; i < r.Count(); ++i) got.insert(Id(r.NameAt(i)));
    // A set folds repeats, so only the count would show a name listed twice.
    EXPECT_EQ(r.Count(), 2 * std::size(kGenericClasses));
    EXPECT_EQ(got, expected);

    // Each factory makes a new, empty object of the named class.
    for (const std::string& name : expected) {
      SCOPED_TRACE(name);
      QuantumRegistry::Factory f = r.Find(SeqPtr<char>(name.data(), name.size()));
      ASSERT_NE(f, nullptr);
      RefPtr<Quantum> a, b;
      f(a);
      f(b);
      ASSERT_TRUE(a && b);
      // Both objects are still held here, so equal addresses can only mean one shared object. Had
      // the first been released, its address could have been reused.
      EXPECT_NE(a.Get(), b.Get());
      // The sender writes GetTypeId() and the receiver looks that text up, so the two names must
      // agree exactly.
      EXPECT_EQ(Id(a->GetTypeId()), name);
      EXPECT_NE(a.DynCast<QuantumS>(), nullptr);
    }
    RefPtr<QuantumS> v = r.Create("QtVectS[QtTrigger]");
    ASSERT_TRUE(v);
    EXPECT_EQ(Narrow(v->Dump({0, 2}, false).AsSeq()), "QtVectS, 0 objects");

    // Names of the other shapes are not registered.
    for (const char* name : {"QtVect[QtTrigger]", "QtOutPort[QtTrigger]", "QtVectS<QtTrigger>", "QtHandle",
                             "QtVectS[QtVectS[QtTrigger]]", "qttrigger"})
      EXPECT_EQ(r.Find(name), nullptr) << name;
  }
  EXPECT_EQ(StaticRegistration::Instance(), nullptr);
  EXPECT_EQ(QuantumRegistry::Instance(), nullptr);
}

// A quantum named in a byte stream, as the demultiplexer receives it: the
// registered name (EncodeString) and the quantum's encoding.
TEST(StaticRegistration, QuantumNamedInAStreamIsCreatedAndDecoded) {
  StaticRegistration startup;
  RefPtr<QtConnectProxy> sent(new QtConnectProxy);
  RefPtr<QtConnect> connect(new QtConnect);
  connect->m_host = new QtStr(u"example.org");
  connect->m_port = 22;
  sent->m_connect = connect;
  sent->m_proxyType = ProxyType::Socks5;
  RefPtr<QtVectS<QtNameValueTree>> settings(new QtVectS<QtNameValueTree>);
  settings->Add(RefPtr<QtNameValueTree>(new QtNameValueTree(new QtStr(u"RootPath"), new QtStr(u"/srv"), nullptr)));

  datavect<unsigned char> stream;
  BvectEncodeContext out(&stream);
  // The casts give both pointers one type; without them the braces would hold two different types
  // and the loop could not deduce its element type.
  for (const QuantumS* q : {static_cast<const QuantumS*>(sent.Get()), static_cast<const QuantumS*>(settings.Get())}) {
    // Nothing is written between one quantum and the next name, so each Decode must consume
    // exactly what its Encode wrote.
    ASSERT_TRUE(EncodeString(out, q->GetTypeId()).ok);
    ASSERT_TRUE(q->Encode(out).ok);
  }

  StaticDecodeContext in(stream.p_, stream.s_);
  std::vector<RefPtr<QuantumS>> got;
  while (in.AnyLeft()) {
    ncstring name;
    ASSERT_TRUE(DecodeString(in, name).ok);
    // The name alone picks the class; Create yields null for a name that is not registered, which
    // the next line reports.
    RefPtr<QuantumS> q = QuantumRegistry::Instance()->Create(name.AsSeq());
    ASSERT_TRUE(q) << Id(name.AsSeq());
    ASSERT_TRUE(q->Decode(in).ok);
    got.push_back(q);
  }
  ASSERT_EQ(got.size(), 2u);
  // The cast gives null for another class, so this also proves that the name led to the right
  // factory.
  const QtConnectProxy* p = got[0].DynCast<QtConnectProxy>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->m_proxyType, ProxyType::Socks5);
  EXPECT_EQ(Narrow(p->m_connect->m_host->AsSeq()), "example.org");
  EXPECT_EQ(p->m_connect->m_port, 22);
  const QtVectS<QtNameValueTree>* s = got[1].DynCast<QtVectS<QtNameValueTree>>();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Size(), 1u);
  EXPECT_EQ(Narrow(s->At(0)->m_value->AsSeq()), "/srv");
}

// The registry of the process as it starts: every class it registers, made
// by name, travels through its encoding into a second object made by the
// same name, which encodes and dumps the same.
TEST(StaticRegistration, EveryClassOfTheProcessRoundTripsByName) {
  StaticRegistration startup({RegisterProcessFamilies});
  const QuantumRegistry& r = startup.m_registry;
  // Strictly more than the generic names, or the loop below would pass without testing a single
  // process family.
  ASSERT_GT(r.Count(), 2 * std::size(kGenericClasses));
  std::set<std::string> names;
  for (uint64_t i = 0; i < r.Count(); ++i) {
    const std::string name = Id(r.NameAt(i));
    SCOPED_TRACE(name);
    EXPECT_TRUE(names.insert(name).second);
    RefPtr<QuantumS> a = r.Create(SeqPtr<char>(name.data(), name.size()));
    ASSERT_TRUE(a);
    EXPECT_EQ(Id(a->GetTypeId()), name);
    datavect<unsigned char> bytes;
    BvectEncodeContext out(&bytes);
    // The object comes straight from its factory, so every class must be able to encode itself
    // with its members at their initial values.
    ASSERT_TRUE(a->Encode(out).ok);
    RefPtr<QuantumS> b = r.Create(SeqPtr<char>(name.data(), name.size()));
    ASSERT_TRUE(b);
    StaticDecodeContext in(bytes.p_, bytes.s_);
    ASSERT_TRUE(b->Decode(in).ok);
    // Bytes left over would be taken for the next quantum's name in a real stream.
    EXPECT_FALSE(in.AnyLeft());
    datavect<unsigned char> again;
    BvectEncodeContext out2(&again);
    ASSERT_TRUE(b->Encode(out2).ok);
    // Comparing encodings works for every class without an equality operator of its own. A field
    // that Encode leaves out cannot show up here.
    EXPECT_EQ(std::string(again.p_, again.p_ + again.s_), std::string(bytes.p_, bytes.p_ + bytes.s_));
    EXPECT_EQ(Narrow(b->Dump({0, 2}, false).AsSeq()), Narrow(a->Dump({0, 2}, false).AsSeq()));
  }
}

// Borrows QtEof's factory under a new name. An object made this way would report "QtEof" as its
// type id, so the test only counts and looks up the name.
void RegisterSampleFamily(QuantumRegistry& r) { r.Register("QtSampleFamilyMessage", &CreateQuantum<QtEof>); }

TEST(StaticRegistration, LaterFamiliesAddTheirNames) {
  {
    StaticRegistration startup({RegisterSampleFamily});
    EXPECT_EQ(startup.m_registry.Count(), 2 * std::size(kGenericClasses) + 1);
    EXPECT_NE(startup.m_registry.Find("QtSampleFamilyMessage"), nullptr);
    EXPECT_THROW(StaticRegistration second, StaticRegistration::AlreadyExists);
    // The refused second object must neither replace nor clear the pointer to the first.
    EXPECT_EQ(StaticRegistration::Instance(), &startup);
  }
  // A family that registers a name twice stops the start-up.
  EXPECT_THROW(StaticRegistration twice({RegisterSampleFamily, RegisterSampleFamily}), StrEnsureFailed);
  // A constructor that throws leaves no object behind, so a pointer still set here would refer to
  // a dead one.
  EXPECT_EQ(StaticRegistration::Instance(), nullptr);
  EXPECT_EQ(QuantumRegistry::Instance(), nullptr);
}

// The Diffie-Hellman primes against OpenSSL's copies of the RFC 2409 and
// RFC 3526 primes.
TEST(StaticRegistration, DiffieHellmanGroupsMatchOpenSsl) {
  // The library is loaded at run time and its numbers are handled as opaque pointers, so the test
  // needs no OpenSSL headers.
  void* lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!lib) lib = dlopen("libcrypto.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << "libcrypto (libssl-dev) is needed for this test";
  using GetPrime = void* (*)(void*);
  using NumBytes = int (*)(const void*);
  using ToBin = int (*)(const void*, unsigned char*);
  using Free = void (*)(void*);
  auto numBytes = reinterpret_cast<NumBytes>(dlsym(lib, "BN_num_bytes"));
  if (!numBytes) {  // a macro over BN_num_bits in some versions
    // Static, so that the lambda below can use it without a capture; a lambda with a capture would
    // not convert to the plain function pointer numBytes.
    static auto bits = reinterpret_cast<int (*)(const void*)>(dlsym(lib, "BN_num_bits"));
    // Rounds up to whole bytes: 1024 bits give 1031 / 8 = 128, and 1025 bits would give 129.
    numBytes = [](const void* bn) { return (bits(bn) + 7) / 8; };
  }
  auto toBin = reinterpret_cast<ToBin>(dlsym(lib, "BN_bn2bin"));
  auto freeBn = reinterpret_cast<Free>(dlsym(lib, "BN_free"));
  ASSERT_TRUE(toBin && freeBn);

  StaticRegistration startup;
  // Each size is the prime's length plus one leading zero byte: 2048 bits are 256 bytes, hence
  // 257.
  const struct {
    const char* function;
    const char16_t* name;
    uint64_t size;
  } groups[] = {{"BN_get_rfc2409_prime_1024", u"group 1", 129},
                {"BN_get_rfc3526_prime_2048", u"group 14", 257},
                {"BN_get_rfc3526_prime_3072", u"group 15", 385},
                {"BN_get_rfc3526_prime_4096", u"group 16", 513}};
  // The same index picks the row and the group, so the rows must follow the order of m_dhGroups,
  // and a new group needs a row here.
  for (unsigned i = 0; i < StaticRegistration::kDhGroupCount; ++i) {
    SCOPED_TRACE(groups[i].function);
    const DhGroup& g = startup.m_dhGroups[i];
    EXPECT_EQ(std::u16string(g.m_name.data(), g.m_name.size()), groups[i].name);
    ASSERT_EQ(g.m_generator.s_, 1u);
    EXPECT_EQ(g.m_generator.p_[0], 2);
    ASSERT_EQ(g.m_prime.s_, groups[i].size);
    // These primes have their top bit set; the zero byte keeps the value positive when it is read
    // as a signed big-endian integer.
    EXPECT_EQ(g.m_prime.p_[0], 0);

    auto get = reinterpret_cast<GetPrime>(dlsym(lib, groups[i].function));
    ASSERT_NE(get, nullptr);
    // Given null, OpenSSL allocates a new number, which the caller must free.
    void* bn = get(nullptr);
    ASSERT_NE(bn, nullptr);
    std::vector<unsigned char> want(numBytes(bn));
    toBin(bn, want.data());
    freeBn(bn);
    // BN_bn2bin writes no leading zero, so the stored one is skipped: 129 bytes against 128 for
    // the first group.
    EXPECT_EQ(ToHex(g.m_prime.p_ + 1, g.m_prime.s_ - 1), ToHex(want));
  }
  dlclose(lib);
}

TEST(StaticRegistration, SharedTextsAndIdentifiers) {
  StaticRegistration startup;
  const struct {
    const RefPtr<QtStr>& str;
    const char* text;
  } texts[] = {{startup.m_nameStrellKroRoot, "StrellKroRoot"},
               {startup.m_nameStrellKroEmulator, "StrellKroEmulator"},
               {startup.m_nameStrellKroWin, "StrellKroWin"},
               {startup.m_nameStrellKroSftp, "StrellKroSftp"},
               {startup.m_nameStrellKroVirtual, "StrellKroVirtual"},
               {startup.m_nameStrellKroNull, "StrellKroNull"},
               {startup.m_nameStrellKroEv, "StrellKroEv"},
               {startup.m_strEmpty, ""},
               {startup.m_strDot, "."},
               {startup.m_strDotDot, ".."},
               {startup.m_strEn, "en"}};
  for (const auto& t : texts) {
    ASSERT_TRUE(t.str) << t.text;
    EXPECT_EQ(Narrow(t.str->AsSeq()), t.text);
  }
  EXPECT_TRUE(startup.m_traceFilePath.empty());

  auto arcs = [](const Oid& o) {
    std::vector<uint64_t> v(o.m_arcs.p_, o.m_arcs.p_ + o.m_arcs.s_);
    return v;
  };
  EXPECT_EQ(arcs(startup.m_gssKerberosV5), (std::vector<uint64_t>{1, 2, 840, 113554, 1, 2, 2}));
  EXPECT_EQ(arcs(startup.m_gssNtlm), (std::vector<uint64_t>{1, 3, 6, 1, 4, 1, 311, 2, 2, 10}));

  // This platform answers version checks as a current Windows server.
  EXPECT_TRUE(startup.m_win7Sp1OrLater);
  EXPECT_TRUE(startup.m_vistaOrLater);
  // Taking both locks shows that they are ready for use. They are released before startup is
  // destroyed, since locals go in reverse order.
  CritSecLock a(startup.m_handleInheritanceLock.Get());
  CritSecLock b(startup.m_kroDllHelperLock.Get());
}

// Returns the plain bytes by length, so a zero byte would not cut them short. A failure is
// reported with EXPECT because ASSERT cannot be used in a function that returns a value.
std::string BuiltinKey(StaticRegistration& s) {
  datavect<unsigned char> plain;
  OpCx cx;
  EXPECT_TRUE(s.m_builtinKey.TryGetPlainFromCrypt(plain, cx));
  return std::string(reinterpret_cast<const char*>(plain.p_), plain.s_);
}

// The built-in key of keypairs without a passphrase: the program's own
// unless the setting replaces it.
TEST(StaticRegistration, BuiltinKeyComesFromItsSetting) {
  const std::string setting = Narrow(SeqPtr<WCHAR>(StaticRegistration::kBuiltinKeySetting));
  // Removes a value inherited from the caller's environment, so that the first start-up uses the
  // program's own key.
  unsetenv(setting.c_str());
  std::string builtin;
  {
    StaticRegistration startup;
    builtin = BuiltinKey(startup);
  }
  ASSERT_EQ(builtin.size(), 50u);
  EXPECT_EQ(builtin.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);

  setenv(setting.c_str(), "", 1);
  {
    StaticRegistration startup;
    EXPECT_EQ(BuiltinKey(startup), builtin);
  }
  // The last two bytes are one accented letter in UTF-8; the key must come back as the same 20
  // bytes.
  setenv(setting.c_str(), "Site-specific key \xC3\xA9", 1);
  {
    StaticRegistration startup;
    EXPECT_EQ(BuiltinKey(startup), "Site-specific key \xC3\xA9");
    // Read once: the secret has left the environment, and a child started
    // afterwards does not see it.
    EXPECT_EQ(getenv(setting.c_str()), nullptr);
    // The form ${NAME-unset} prints "unset" only if the variable does not exist; one merely
    // blanked would print an empty line. The single quotes keep popen's own shell from expanding
    // it first.
    std::string cmd = "sh -c 'echo \"${" + setting + "-unset}\"'";
    FILE* child = popen(cmd.c_str(), "r");
    ASSERT_NE(child, nullptr);
    char line[128] = {};
    EXPECT_NE(fgets(line, sizeof line, child), nullptr);
    pclose(child);
    EXPECT_STREQ(line, "unset\n");
  }
  unsetenv(setting.c_str());
}

// In a process started with the setting: whether its bytes were in the
// environment block at start and are gone once start-up read it (0), as
// /proc/<pid>/environ shows them.
int BuiltinKeyLeavesTheEnvironmentBlock() {
  // Reads the memory that held the environment when the process started, where unsetenv alone
  // leaves the bytes in place. The file is opened anew on each call, and the search runs past the
  // zero bytes between entries.
  auto environBlockHas = [](const char* text) {
    std::ifstream in("/proc/self/environ", std::ios::binary);
    std::string block{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return block.find(text) != std::string::npos;
  };
  const bool atStart = environBlockHas("Wipe-me-0123456789");
  StaticRegistration startup;
  const bool afterwards = environBlockHas("Wipe-me-0123456789");
  // The text must have been there at the start; otherwise its absence afterwards would prove
  // nothing.
  return atStart && !afterwards ? 0 : 1;
}

TEST(StaticRegistrationDeathTest, BuiltinKeyIsWipedFromTheStartingEnvironment) {
  // This style runs the test binary again instead of only forking. A plain fork would inherit the
  // parent's starting block, to which setenv does not add the text.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string setting = Narrow(SeqPtr<WCHAR>(StaticRegistration::kBuiltinKeySetting));
  // The re-executed child starts with it; there it must stay the starting
  // environment's own copy (overwriting would make a new one).
  setenv(setting.c_str(), "Wipe-me-0123456789", 0);
  EXPECT_EXIT(std::exit(BuiltinKeyLeavesTheEnvironmentBlock()), ::testing::ExitedWithCode(0), "");
  // Only the parent gets here, as the child exits in the statement above; later tests must not
  // inherit the setting.
  unsetenv(setting.c_str());
}

}  // namespace
