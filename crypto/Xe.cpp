/*
 * Loads a cryptographic provider DLL, resolves its entry points and wraps the handles it returns
 * in objects that free them. One instance is shared by the whole process, and the call that loads
 * it settles which file is used. Create methods copy names into terminated strings and convert
 * lengths to DWORD before they call the module, and CheckResult turns a failed result into an
 * exception. Variable-sized output is fetched by a size query followed by a store call. Signing
 * can also be stretched to a target time learned from earlier signatures with the same algorithm.
 */
#include "crypto/Xe.h"

#include "base/Ensure.h"
#include "base/NumCast.h"
#include "base/PerfTimer.h"
#include "base/PemlibReg.h"
#include "platform/ComMem.h"
#include "platform/LastError.h"
#include "platform/ModuleLoader.h"
#include "platform/Sync.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// 0 not loaded, 1 loading, 2 loaded.
std::atomic<uint32_t> g_loadState{0};
// Released by the static destructors at process exit, which unloads the
// module once its last wrapper is gone.
RefPtr<Xe> g_instance;

// Frees a module handle through its family's free entry point unless
// dismissed; the entry point's result is not examined.
template <class FreeFn>
class HandleGuard {
 public:
  HandleGuard(FreeFn fn, XeHandle h) : m_fn(fn), m_h(h) {}
  ~HandleGuard() {
    if (m_h) m_fn(m_h);
  }
  // To be called once a wrapper owns the handle; otherwise it would be freed twice.
  void Dismiss() { m_h = nullptr; }

 private:
  FreeFn m_fn;
  XeHandle m_h;
};

// A module text, freed on every way out.
class ModuleText {
 public:
  ModuleText() = default;
  ~ModuleText() { FreeCoTaskMemStr(&m_p); }
  ModuleText(const ModuleText&) = delete;
  ModuleText& operator=(const ModuleText&) = delete;
  // The module writes its pointer here. A slot is good for one call, as a second text would
  // overwrite the first without freeing it.
  WCHAR** Slot() { return &m_p; }
  // The view is valid only as long as this object, so callers copy the text before leaving their
  // scope.
  SeqPtr<WCHAR> View() const { return SeqPtr<WCHAR>(static_cast<const WCHAR*>(m_p)); }

 private:
  WCHAR* m_p = nullptr;
};

}  // namespace

// Clearing the slot makes a repeated call on it do nothing.
void FreeCoTaskMemStr(WCHAR** slot) {
  if (*slot) {
    CoTaskMemFree(*slot);
    *slot = nullptr;
  }
}

bool ReadCryptoProviderSetting(basic_ncstring<WCHAR>& value) {
  // View 2: the 32-bit registry view; a REG_EXPAND_SZ value is expanded.
  Pemlib::CRegRead<0> read(2, HKEY_LOCAL_MACHINE, kCryptoProviderKey, kCryptoProviderValue, value, true);
  if (read.Failed()) {
    // ModuleFileFor looks at the value again after a failed read, so it must be empty then.
    value.clear();
    return false;
  }
  return true;
}

// Both family names have eight units, so any other length, an empty text included, is no match.
// "XeWinCng.dll" is therefore taken as a file name and not as the family.
bool Xe::SelectorIs(SeqPtr<WCHAR> selector, SeqPtr<WCHAR> word) {
  return selector.size() == 8 && word.size() == 8 && CompareSeq(selector, word, SeqCmpAsciiNoCase) == 0;
}

// The acquire load pairs with the release store of state 2, so a thread that sees 2 also sees
// g_instance set. The default selector is used if nothing was loaded before.
RefPtr<Xe> Xe::Instance() {
  if (g_loadState.load(std::memory_order_acquire) != 2) EnsureLoaded(SeqPtr<WCHAR>(), false);
  return g_instance;
}

// The reference holds no count of its own and relies on g_instance staying set.
Xe& Xe::InstanceRef() {
  if (g_loadState.load(std::memory_order_acquire) != 2) EnsureLoaded(SeqPtr<WCHAR>(), false);
  return g_instance.GetRef();
}

// True only for the call that did the load. False means that a module was already there or another
// thread loaded it meanwhile, and that the selector and search path given here were not used.
bool Xe::EnsureLoaded(SeqPtr<WCHAR> selector, bool alteredSearchPath) {
  for (;;) {
    uint32_t state = g_loadState.load(std::memory_order_acquire);
    if (state == 2) return false;
    if (state == 0) {
      uint32_t expected = 0;
      // Only one thread can move the state from 0 to 1; a loser reads the state again and then
      // waits or returns.
      if (g_loadState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        try {
          RefPtr<Xe> loaded(LoadModule(selector, alteredSearchPath));
          // Must be set before the state becomes 2, because readers take g_instance without a
          // lock.
          g_instance = loaded;
        } catch (...) {
          // Back to 0, so that waiting threads stop spinning and try the load with their own
          // arguments, and a later call can try again.
          g_loadState.store(0, std::memory_order_release);
          throw;
        }
        g_loadState.store(2, std::memory_order_release);
        return true;
      }
      continue;
    }
    while (g_loadState.load(std::memory_order_acquire) == 1) SwitchToThread();
  }
}

namespace {

// The module file for a selector: a named family, a file name, else the
// setting, else the default. setting holds the storage of a name read from
// the setting.
SeqPtr<WCHAR> ModuleFileFor(SeqPtr<WCHAR> selector, basic_ncstring<WCHAR>& setting) {
  // The result refers to a literal or to the selector's own text, so the selector must outlive it.
  static const WCHAR kCpFips[] = u"XeCpFips";
  static const WCHAR kWinCng[] = u"XeWinCng";
  SeqPtr<WCHAR> file;
  if (Xe::SelectorIs(selector, kCpFips)) {
    file = u"XeCpFips64.dll";
  } else if (Xe::SelectorIs(selector, kWinCng)) {
    file = u"XeWinCng64.dll";
  } else if (!selector.empty()) {
    // Any other non-empty selector is taken as a file name, and the registry setting is not read.
    file = selector;
  } else if (ReadCryptoProviderSetting(setting) && Xe::SelectorIs(setting.AsSeq(), kCpFips)) {
    file = u"XeCpFips64.dll";
  } else if (Xe::SelectorIs(setting.AsSeq(), kWinCng)) {
    file = u"XeWinCng64.dll";
  } else {
    // No choice by setting: the system version decides, and this platform
    // counts as a current one.
    file = u"XeWinCng64.dll";
  }
  return file;
}

// Puts the file name in front of the original error text, so that a failed load and a failed check
// report in the same form.
[[noreturn]] void ThrowLoadFailure(SeqPtr<WCHAR> fileName, const WException& e) {
  basic_ncstring<WCHAR> text(u"Failed to load cryptographic provider ");
  text += fileName;
  text += u".\r\nError: ";
  text += e.GetDescription();
  throw Xe::XeExceptionBase<WException>(text.AsSeq());
}

}  // namespace

Xe* Xe::LoadModule(SeqPtr<WCHAR> selector, bool alteredSearchPath) {
  basic_ncstring<WCHAR> setting;
  return new Xe(ModuleFileFor(selector, setting), alteredSearchPath);
}

// Finds out whether the chosen file can be opened, without running its code or touching the shared
// instance. Success does not show that the entry points exist or that XeInit would succeed.
void Xe::CheckModuleFile(SeqPtr<WCHAR> selector, bool alteredSearchPath) {
  basic_ncstring<WCHAR> setting;
  const SeqPtr<WCHAR> file = ModuleFileFor(selector, setting);
  // LoadLibraryExW needs a terminated string, while the view carries only a pointer and a length.
  basic_ncstring<WCHAR> name(file);
  const DWORD flags = LOAD_LIBRARY_AS_DATAFILE | (alteredSearchPath ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  HMODULE data = LoadLibraryExW(name.c_str(), nullptr, flags);
  if (!data) ThrowLoadFailure(file, WinApiError(u"LoadLibraryEx()", GetLastError()));
  FreeLibrary(data);
}

Xe::Xe(SeqPtr<WCHAR> fileName, bool alteredSearchPath) {
  // The name is used as given: no directory is put in front of it.
  try {
    // Only failures of the load itself get the file name added; errors from the steps below pass
    // on unchanged.
    m_module.Init(fileName, alteredSearchPath ? uint32_t{DllLoader::kAlteredSearchPath} : 0u);
  } catch (const WException& e) {
    ThrowLoadFailure(fileName, e);
  }
  try {
    // A missing required entry point throws WinApiError
    // "GetProcAddress(<name>)"; a missing optional one stays null.
#define XE_RESOLVE(entry, required)                                                           \
  entry = reinterpret_cast<entry##_t>((required) ? m_module.GetProcUncached(#entry)          \
                                                 : reinterpret_cast<void*>(GetProcAddress(m_module.Module(), #entry)));
    // Sets one member pointer for each listed entry. All of them are resolved before XeInit, the
    // first call into the module.
    XE_ENTRY_POINTS(XE_RESOLVE)
#undef XE_RESOLVE
    CheckResult(XeInit(&m_initBlock, &m_initValue));
  } catch (...) {
    // A constructor that throws is not followed by its destructor, so what was obtained so far is
    // released here. XeFree is left out, as initialisation did not complete.
    FreeCoTaskMemStr(reinterpret_cast<WCHAR**>(&m_initBlock));
    m_module.Free();
    throw;
  }
}

Xe::~Xe() {
  // XeFree is code inside the module and has to run while the module is still loaded.
  XeFree();
  FreeCoTaskMemStr(reinterpret_cast<WCHAR**>(&m_initBlock));
  m_module.Free();
  m_sigTrackers.clear();  // the names are wiped as their strings are released
}

// Adds one measurement for the algorithm and returns the total time its signature should take. The
// lock covers the search, the insertion and the update, so threads that sign at once share one
// tracker per algorithm.
uint64_t Xe::RecordSignatureTime(SeqPtr<WCHAR> sigAlg, uint64_t elapsedMicroseconds) {
  CsLock lock(m_lock.Get());
  SigTracker* t = nullptr;
  for (auto& x : m_sigTrackers) {
    if (x->m_algorithm.compare(sigAlg) == 0) {
      t = x.get();
      break;
    }
  }
  if (!t) {
    m_sigTrackers.push_back(std::make_unique<SigTracker>());
    t = m_sigTrackers.back().get();
    t->m_algorithm = sigAlg;
  }
  t->m_timing.RecordMeasurement(elapsedMicroseconds);
  // Between recalculations the stored target is returned, though the new measurement has already
  // been counted.
  if (t->m_signaturesUntilRetarget != 0) {
    --t->m_signaturesUntilRetarget;
    return t->m_targetMicroseconds;
  }
  const MeasurementTracker& m = t->m_timing;
  const uint32_t median = m.FindBucketAtPermille(500);
  const uint64_t count = m.m_nrMeasurements;
  // With fewer than 10000 measurements the tail says little, so the target is four times the upper
  // bound of the median's bucket: a bound of 250 gives 1000 microseconds.
  if (count < 10000) {
    t->m_targetMicroseconds = 4 * MeasurementTracker::GetMaxValueForBucket(median);
  } else {
    // The highest bucket within two powers of two above the median that
    // holds at least a thousandth of all measurements.
    const uint64_t limit = count / 1000;
    // The cap keeps the index inside the bucket array, and the loop stops at the median at the
    // latest. With 25000 measurements a bucket needs at least 25 entries to be chosen.
    uint32_t g = std::min<uint32_t>(median + 16, MeasurementTracker::NrBuckets - 1);
    while (g > median && m.GetCountAtBucket(g) < limit) --g;
    t->m_targetMicroseconds = MeasurementTracker::GetMaxValueForBucket(g);
  }
  // Recalculation gets rarer as data builds up. A counter of 9 lets nine signatures use the stored
  // target and recalculates on the tenth. Starting from stage 0 with a zero counter, that happens
  // at signatures 1, 11, 102 and 1003, then at every 1001st after.
  switch (t->m_retargetStage) {
    case 0: t->m_signaturesUntilRetarget = 9; t->m_retargetStage = 1; break;
    case 1: t->m_signaturesUntilRetarget = 90; t->m_retargetStage = 2; break;
    case 2: t->m_signaturesUntilRetarget = 900; t->m_retargetStage = 3; break;
    case 3: t->m_signaturesUntilRetarget = 1000; break;
    default: KRO_ENSURE_TEXT(false, "!\"Unexpected sigTracker.m_retargetStage\"", "Xe::PkPriv::Sign");
  }
  return t->m_targetMicroseconds;
}

// Copies the tracker under the lock, so the caller gets a consistent snapshot. When the algorithm
// has no tracker yet, copy is left unchanged.
bool Xe::GetSigTracker(SeqPtr<WCHAR> sigAlg, SigTracker& copy) {
  CsLock lock(m_lock.Get());
  for (auto& x : m_sigTrackers) {
    if (x->m_algorithm.compare(sigAlg) == 0) {
      copy = *x;
      return true;
    }
  }
  return false;
}

// Takes over the message of a failed result and frees it, so each result may be checked only once.
void Xe::CheckResult(XeResult r) {
  if (r.ok) return;
  basic_ncstring<WCHAR> text;
  // A marker and not an allocated text, so it must not reach the free call.
  if (r.message == XE_NO_MESSAGE) {
    text = u"Xe: the cryptographic provider failed without providing an error message";
  } else {
    WCHAR* msg = r.message;
    // Frees the message even if copying it into text throws.
    struct FreeMsg {
      WCHAR** slot;
      ~FreeMsg() { FreeCoTaskMemStr(slot); }
    } freeMsg{&msg};
    text = SeqPtr<WCHAR>(static_cast<const WCHAR*>(msg));
  }
  switch (r.errorKind) {
    case XeErrInvalidArgument: throw XeExceptionBase<InvalidArgument>(text.AsSeq());
    case XeErrInvalidDataFormat: throw XeExceptionBase<InvalidDataFormat>(text.AsSeq());
    case XeErrBufferTooSmall: throw XeExceptionBase<BufferTooSmall>(text.AsSeq());
    // An error kind not listed above still throws, as the general exception type.
    default: throw XeExceptionBase<WException>(text.AsSeq());
  }
}

void Xe::GenRandomBytes(void* buffer, DWORD count) const {
  CheckResult(XeGenRandomBytes(static_cast<BYTE*>(buffer), count));
}

// Draws a uniform value from 0 to max inclusive by discarding draws that are too large, since a
// remainder would favour small values. For max = 9 it takes 4 bits from one byte and redraws on 10
// to 15. More than half of all draws fit, so few rounds are needed. For max = 0 the mask is 0 and
// the result is 0.
uint64_t Xe::GenRandomUpTo(uint64_t max) const {
  unsigned bits = 0;
  for (uint64_t m = max; m; m >>= 1) ++bits;
  DWORD n = (bits + 7) / 8;
  // A shift by 64 would be undefined, so the full width has its own case.
  uint64_t mask = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
  for (;;) {
    // Only the first n bytes are filled; the rest must be zero because all eight are read. They
    // are read as little-endian, so the unfilled ones are the high bytes.
    unsigned char b[8] = {};
    GenRandomBytes(b, n);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    v &= mask;
    if (v <= max) return v;
  }
}

Xe::SymInfoData Xe::SymInfo(SeqPtr<WCHAR> cipher, SeqPtr<WCHAR> mac) const {
  SymInfoData d;
  // Fields that the module does not write read as zero.
  std::memset(&d, 0, sizeof d);
  basic_ncstring<WCHAR> c(cipher), m(mac);
  CheckResult(XeSymInfo(c.c_str(), m.c_str(), &d));
  return d;
}

// The returned string is a copy, since the module's text is freed when t goes out of scope. The
// other list getters work in the same way.
basic_ncstring<WCHAR> Xe::GetHashAlgs() const {
  ModuleText t;
  CheckResult(XeHashUnkeyedEnum(t.Slot()));
  return basic_ncstring<WCHAR>(t.View());
}

basic_ncstring<WCHAR> Xe::GetEcdhAlgs() const {
  ModuleText t;
  CheckResult(XeEcdhEnum(t.Slot()));
  return basic_ncstring<WCHAR>(t.View());
}

basic_ncstring<WCHAR> Xe::GetMacAlgs() const {
  ModuleText t;
  CheckResult(XeHashKeyedEnum(t.Slot()));
  return basic_ncstring<WCHAR>(t.View());
}

basic_ncstring<WCHAR> Xe::GetSymAlgs() const {
  ModuleText t;
  CheckResult(XeSymEnum(t.Slot()));
  return basic_ncstring<WCHAR>(t.View());
}

void Xe::GetPkAlgs(basic_ncstring<WCHAR>& keyAlgs, basic_ncstring<WCHAR>& sigAlgs) const {
  ModuleText keys, sigs;
  CheckResult(XePkEnum(keys.Slot(), sigs.Slot()));
  // Both outputs are assigned only after the call has succeeded, so a failed call leaves them as
  // they were.
  keyAlgs.assign(keys.View());
  sigAlgs.assign(sigs.View());
}

// Shared path of the create methods. free must be the entry point that W's destructor uses, as
// either of the two may end up releasing the handle.
template <class W, class FreeFn, class CreateFn, class... Args>
RefPtr<W> Xe::Wrap(FreeFn free, CreateFn create, Args&&... args) {
  XeHandle h = nullptr;
  CheckResult(create(&h));
  // Covers the time between getting the handle and having a wrapper, in which the allocation or
  // W's constructor may throw.
  HandleGuard g(free, h);
  RefPtr<W> w(new W(*this, h, std::forward<Args>(args)...));
  g.Dismiss();
  return w;
}

RefPtr<Xe::Hash> Xe::CreateHashUnkeyed(SeqPtr<WCHAR> name) {
  basic_ncstring<WCHAR> n(name);
  // Capturing locals by reference is fine here, because Wrap calls the lambda before it returns.
  return Wrap<Hash>(XeHashFree, [&](XeHandle* h) { return XeHashUnkeyedInit(h, n.c_str()); });
}

RefPtr<Xe::Hash> Xe::CreateHashKeyed(SeqPtr<WCHAR> name, SeqPtr<unsigned char> key) {
  basic_ncstring<WCHAR> n(name);
  // Converted before a handle exists, so nothing has to be released if the conversion throws.
  DWORD keyLen = NumCast<DWORD>(key.size());
  return Wrap<Hash>(XeHashFree, [&](XeHandle* h) { return XeHashKeyedInit(h, n.c_str(), key.data(), keyLen); });
}

RefPtr<Xe::PkPub> Xe::CreatePkPub(SeqPtr<unsigned char> blob, uint64_t& info) {
  DWORD len = NumCast<DWORD>(blob.size());
  ULONGLONG i = 0;
  RefPtr<PkPub> w = Wrap<PkPub>(XePkPubFree, [&](XeHandle* h) { return XePkPubInit(h, blob.data(), len, &i); });
  // Set only after the key was accepted; if creation throws, the caller's info keeps its old
  // value.
  info = i;
  return w;
}

RefPtr<Xe::PkPub> Xe::CreatePkPubFromPriv(const PkPriv& priv) {
  // The private key's handle is only lent for this call; the new object gets a handle of its own
  // to free.
  return Wrap<PkPub>(XePkPubFree, [&](XeHandle* h) { return XePkPubFromPriv(h, priv.Handle()); });
}

RefPtr<Xe::PkPriv> Xe::CreatePkPriv(SeqPtr<WCHAR> keyAlg, SeqPtr<unsigned char> stored, uint64_t& info) {
  basic_ncstring<WCHAR> n(keyAlg);
  DWORD len = NumCast<DWORD>(stored.size());
  ULONGLONG i = 0;
  RefPtr<PkPriv> w =
      Wrap<PkPriv>(XePkPrivFree, [&](XeHandle* h) { return XePkPrivInit(h, n.c_str(), stored.data(), len, &i); });
  info = i;
  return w;
}

RefPtr<Xe::Sym> Xe::CreateSym(SeqPtr<WCHAR> cipher, SeqPtr<WCHAR> mac, int32_t direction,
                              SeqPtr<unsigned char> key, SeqPtr<unsigned char> iv, SeqPtr<unsigned char> macKey) {
  basic_ncstring<WCHAR> c(cipher), m(mac);
  DWORD keyLen = NumCast<DWORD>(key.size());
  DWORD ivLen = NumCast<DWORD>(iv.size());
  DWORD macKeyLen = NumCast<DWORD>(macKey.size());
  return Wrap<Sym>(
      XeSymFree,
      [&](XeHandle* h) {
        // The module is given 1 for direction 1 and 0 for every other value, while the wrapper
        // receives the caller's value unchanged.
        return XeSymInit(h, c.c_str(), m.c_str(), direction == 1 ? 1 : 0, key.data(), keyLen, iv.data(), ivLen,
                         macKey.data(), macKeyLen);
      },
      cipher, mac, direction);
}

RefPtr<Xe::Dh> Xe::CreateDh(SeqPtr<unsigned char> p, SeqPtr<unsigned char> gen) {
  DWORD pLen = NumCast<DWORD>(p.size());
  DWORD gLen = NumCast<DWORD>(gen.size());
  return Wrap<Dh>(XeDhFree, [&](XeHandle* h) { return XeDhInit(h, p.data(), pLen, gen.data(), gLen); });
}

RefPtr<Xe::Ecdh> Xe::CreateEcdh(SeqPtr<WCHAR> kexName) {
  basic_ncstring<WCHAR> n(kexName);
  return Wrap<Ecdh>(XeEcdhFree, [&](XeHandle* h) { return XeEcdhInit(h, n.c_str()); });
}

// --- wrappers --------------------------------------------------------------

namespace {

// Sizes the vector, lets the module write into it and shrinks it to what the
// module wrote.
template <class Size, class Store>
void SizedOutput(datavect<unsigned char>& out, Size&& size, Store&& store) {
  DWORD n = 0;
  Xe::CheckResult(size(&n));
  out.resize(n);
  // len goes in as the capacity and comes back as the count written. If the size query says 72 and
  // the module writes 70, the vector ends with 70 bytes.
  DWORD len = NumCast<DWORD>(out.size());
  Xe::CheckResult(store(out.data(), &len));
  out.resize(len);
}

// Runs a key agreement: sizes the secret, lets the module write the secret and
// its additional information, and shrinks the secret to what was written (or
// to nothing when the agreement did not succeed).
template <class Size, class AgreeFn>
bool AgreeInto(SeqPtr<unsigned char> peer, datavect<unsigned char>& secret, basic_ncstring<WCHAR>& addInfo,
               Size&& size, AgreeFn&& agree) {
  DWORD peerLen = NumCast<DWORD>(peer.size());
  DWORD n = 0;
  Xe::CheckResult(size(&n));
  secret.resize(n);
  DWORD len = NumCast<DWORD>(secret.size());
  // There are two kinds of failure: a call that fails throws, while an agreement that does not
  // succeed leaves this at 0 and makes the function return false.
  BYTE success = 0;
  ModuleText info;
  Xe::CheckResult(agree(&success, info.Slot(), secret.data(), &len, peer.data(), peerLen));
  // Copied in both outcomes, so a caller that gets false can still read the additional
  // information.
  addInfo = info.View();
  bool ok = success != 0;
  secret.resize(ok ? len : 0);
  return ok;
}

}  // namespace

Xe::Hash::~Hash() { m_xe->XeHashFree(m_handle); }

void Xe::Hash::Update(SeqPtr<unsigned char> data) {
  DWORD len = NumCast<DWORD>(data.size());
  CheckResult(m_xe->XeHashUpdate(m_handle, data.data(), len));
}

// Hashes the value as four bytes, highest first, whatever the host's byte order: 0x01020304 is fed
// as 1, 2, 3, 4.
void Xe::Hash::UpdateWord32(uint32_t value) {
  unsigned char b[4] = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                        static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  CheckResult(m_xe->XeHashUpdate(m_handle, b, 4));
}

// The buffer must have room for length bytes; callers can get the right count from DigestSize.
void Xe::Hash::Digest(unsigned char* buffer, DWORD length) {
  CheckResult(m_xe->XeHashDigest(m_handle, buffer, length));
}

DWORD Xe::Hash::DigestSize() const {
  DWORD n = 0;
  CheckResult(m_xe->XeHashDigestSize(m_handle, &n));
  return n;
}

Xe::PkPub::~PkPub() { m_xe->XePkPubFree(m_handle); }

void Xe::PkPub::GetAlgs(basic_ncstring<WCHAR>& keyAlg, basic_ncstring<WCHAR>& sigAlgs) const {
  ModuleText a, b;
  CheckResult(m_xe->XePkPubAlgs(m_handle, a.Slot(), b.Slot()));
  keyAlg = a.View();
  sigAlgs = b.View();
}

void Xe::PkPub::Store(datavect<unsigned char>& blob) const {
  SizedOutput(
      blob, [&](DWORD* n) { return m_xe->XePkPubStoredSize(m_handle, n); },
      [&](BYTE* p, DWORD* n) { return m_xe->XePkPubStore(m_handle, p, n); });
}

void Xe::PkPub::KeyBits(DWORD& keyBits, DWORD& securityBits) const {
  CheckResult(m_xe->XePkPubKeyBits(m_handle, &keyBits, &securityBits));
}

// False means that the module examined the signature and did not accept it; a call that fails
// throws instead.
bool Xe::PkPub::Verify(SeqPtr<WCHAR> sigAlg, SeqPtr<unsigned char> data, SeqPtr<unsigned char> sig) const {
  basic_ncstring<WCHAR> a(sigAlg);
  DWORD dataLen = NumCast<DWORD>(data.size());
  DWORD sigLen = NumCast<DWORD>(sig.size());
  // Starts as 0, so the answer is true only if the module sets it.
  BYTE valid = 0;
  CheckResult(m_xe->XePkPubVerify(m_handle, a.c_str(), data.data(), dataLen, sig.data(), sigLen, &valid));
  return valid != 0;
}

Xe::PkPriv::~PkPriv() { m_xe->XePkPrivFree(m_handle); }

DWORD Xe::PkPriv::SigSize(SeqPtr<WCHAR> sigAlg) const {
  basic_ncstring<WCHAR> a(sigAlg);
  DWORD n = 0;
  CheckResult(m_xe->XePkPrivSigSize(m_handle, a.c_str(), &n));
  return n;
}

// Signs without any timing measure; Sign builds on it. The buffer takes the size the module names
// for this algorithm and is then cut to the signature's real length.
void Xe::PkPriv::SignRaw(SeqPtr<WCHAR> sigAlg, SeqPtr<unsigned char> data, datavect<unsigned char>& sig) const {
  basic_ncstring<WCHAR> a(sigAlg);
  DWORD dataLen = NumCast<DWORD>(data.size());
  SizedOutput(
      sig, [&](DWORD* n) { return m_xe->XePkPrivSigSize(m_handle, a.c_str(), n); },
      [&](BYTE* p, DWORD* n) { return m_xe->XePkPrivSign(m_handle, a.c_str(), data.data(), dataLen, p, n); });
}

void Xe::PkPriv::GetAlgs(basic_ncstring<WCHAR>& keyAlg, basic_ncstring<WCHAR>& sigAlgs) const {
  ModuleText a, b;
  CheckResult(m_xe->XePkPrivAlgs(m_handle, a.Slot(), b.Slot()));
  keyAlg = a.View();
  sigAlgs = b.View();
}

// Asks the module whether this key's signing time should be masked. If so, the signature is timed,
// the time is recorded for the algorithm and the return is held back until the target is reached.
void Xe::PkPriv::Sign(SeqPtr<WCHAR> sigAlg, SeqPtr<unsigned char> data, datavect<unsigned char>& sig) const {
  BYTE mitigate = 0;
  CheckResult(m_xe->XePkPrivMitigateSigTiming(m_handle, &mitigate));
  if (mitigate == 0) {
    SignRaw(sigAlg, data, sig);
    return;
  }
  PerfTimer timer;
  timer.Restart();
  SignRaw(sigAlg, data, sig);
  // Read before the bookkeeping, so only the signing counts as a measurement. The timer runs on,
  // so the wait below is measured from the start of signing.
  const uint64_t elapsed = timer.Elapsed(PerfTimer::Microseconds);
  const uint64_t target = m_xe->RecordSignatureTime(sigAlg, elapsed);
  // Gives up its time slice at least once, even when the target has already passed. A signature
  // slower than the target is not delayed further.
  do {
    SwitchToThread();
  } while (timer.Elapsed(PerfTimer::Microseconds) < target);
}

void Xe::PkPriv::Store(datavect<unsigned char>& stored) const {
  SizedOutput(
      stored, [&](DWORD* n) { return m_xe->XePkPrivStoredSize(m_handle, n); },
      [&](BYTE* p, DWORD* n) { return m_xe->XePkPrivStore(m_handle, p, n); });
}

Xe::Sym::~Sym() { m_xe->XeSymFree(m_handle); }

void Xe::Sym::Process(SeqPtr<unsigned char> in, unsigned char* out, uint64_t outCapacity) {
  // Compared at full 64-bit width before the length is narrowed. The module gets no capacity for
  // out, so this is the check that it can hold as many bytes as the input.
  if (outCapacity < in.size()) throw LitBufferTooSmall(u"Xe: Sym: Process: output buffer too small");
  DWORD len = NumCast<DWORD>(in.size());
  CheckResult(m_xe->XeSymProcess(m_handle, in.data(), len, out));
}

void Xe::Sym::ProcessInPlace(unsigned char* buffer, DWORD length) {
  CheckResult(m_xe->XeSymProcessInPlace(m_handle, buffer, length));
}

Xe::Dh::~Dh() { m_xe->XeDhFree(m_handle); }

DWORD Xe::Dh::ModulusBits() const {
  DWORD n = 0;
  CheckResult(m_xe->XeDhModulusBits(m_handle, &n));
  return n;
}

void Xe::Dh::GetPublic(datavect<unsigned char>& out) const {
  SizedOutput(
      out, [&](DWORD* n) { return m_xe->XeDhPubStoredSize(m_handle, n); },
      [&](BYTE* p, DWORD* n) { return m_xe->XeDhPubStore(m_handle, p, n); });
}

// False means that no secret was agreed, and secret is then empty; addInfo is set either way.
bool Xe::Dh::Agree(SeqPtr<unsigned char> peer, datavect<unsigned char>& secret,
                   basic_ncstring<WCHAR>& addInfo) const {
  return AgreeInto(
      peer, secret, addInfo, [&](DWORD* n) { return m_xe->XeDhAgreedSize(m_handle, n); },
      [&](BYTE* success, WCHAR** info, BYTE* p, DWORD* n, const BYTE* peerData, DWORD peerLen) {
        return m_xe->XeDhAgree(m_handle, success, info, p, n, peerData, peerLen);
      });
}

Xe::Ecdh::~Ecdh() { m_xe->XeEcdhFree(m_handle); }

void Xe::Ecdh::GetPublic(datavect<unsigned char>& out) const {
  SizedOutput(
      out, [&](DWORD* n) { return m_xe->XeEcdhPubStoredSize(m_handle, n); },
      [&](BYTE* p, DWORD* n) { return m_xe->XeEcdhPubStore(m_handle, p, n); });
}

// Same contract as the Dh version, with this family's own size and agree entry points.
bool Xe::Ecdh::Agree(SeqPtr<unsigned char> peer, datavect<unsigned char>& secret,
                     basic_ncstring<WCHAR>& addInfo) const {
  return AgreeInto(
      peer, secret, addInfo, [&](DWORD* n) { return m_xe->XeEcdhAgreedSize(m_handle, n); },
      [&](BYTE* success, WCHAR** info, BYTE* p, DWORD* n, const BYTE* peerData, DWORD peerLen) {
        return m_xe->XeEcdhAgree(m_handle, success, info, p, n, peerData, peerLen);
      });
}
