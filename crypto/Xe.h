// The cryptography module object: loading the module once per process,
// its entry points, result checking, random numbers, and the counted
// wrappers of the handles the module hands out.
//
// Every call into the module returns an XeResult that goes to CheckResult at
// once. Texts the module returns are freed with FreeCoTaskMemStr, also on
// the way out of an exception. Lengths handed to the module are narrowed to
// 32 bits with NumCast.
#pragma once

#include "base/CritSec.h"
#include "base/DllLoader.h"
#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "base/WException.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "crypto/MeasurementTracker.h"
#include "modules/xe/XeApi.h"
#include "platform/WinTypes.h"

#include <atomic>
#include <memory>
#include <vector>

// Frees a module text held in the slot with CoTaskMemFree (nothing for
// null) and nulls the slot.
void FreeCoTaskMemStr(WCHAR** slot);

// Where the process finds the name of its cryptography module: the string
// value "CryptoProvider" under the software key below in HKEY_LOCAL_MACHINE,
// read in the 32-bit registry view, a REG_EXPAND_SZ value expanded. Returns
// false when the key or the value is absent or cannot be read.
inline constexpr const WCHAR* kCryptoProviderKey = u"SOFTWARE\\Tarvane";
inline constexpr const WCHAR* kCryptoProviderValue = u"CryptoProvider";
bool ReadCryptoProviderSetting(basic_ncstring<WCHAR>& value);

// Description of the module's buffer check on Xe::Sym::Process.
class LitBufferTooSmall : public virtual BufferTooSmall, public virtual WLitException {
 public:
  explicit LitBufferTooSmall(SeqPtr<WCHAR> lit) : WLitException(lit) {}
  LitBufferTooSmall(const LitBufferTooSmall& x) : WException(x), BufferTooSmall(x), WLitException(x) {}
  SeqPtr<WCHAR> GetDescription() const override { return m_lit; }
};

class Xe : public virtual RefCountable {
 public:
  // A failed module call, recognised by this base or by its family.
  class XeException : public virtual WException {};

  // One failure of the module, of the family T (InvalidArgument,
  // InvalidDataFormat, BufferTooSmall or WException itself). The
  // description is the module's text unchanged.
  template <class T>
  class XeExceptionBase : public virtual XeException, public virtual T {
   public:
    explicit XeExceptionBase(SeqPtr<WCHAR> text) : m_text(text) {}
    XeExceptionBase(const XeExceptionBase&) = default;
    SeqPtr<WCHAR> GetDescription() const override { return m_text.AsSeq(); }

   private:
    basic_ncstring<WCHAR> m_text;
  };

  using SymInfoData = XeSymInfoData;

  class XeObj;
  class Hash;
  class PkPub;
  class PkPriv;
  class Sym;
  class Dh;
  class Ecdh;

  // Signing durations of one signature algorithm and the duration every
  // mitigated signature with it is padded to. Process-wide per name.
  struct SigTracker {
    basic_ncstring<WCHAR> m_algorithm;
    MeasurementTracker m_timing;
    int32_t m_retargetStage = 0;
    int32_t m_signaturesUntilRetarget = 0;
    uint64_t m_targetMicroseconds = 0;
  };

  // The module object, loaded on first use.
  static RefPtr<Xe> Instance();
  static Xe& InstanceRef();
  // Loads the module unless it is loaded; true when this call loaded it.
  // Other threads wait while one loads; a failed load leaves the state
  // unloaded so that the next call tries again.
  static bool EnsureLoaded(SeqPtr<WCHAR> selector, bool alteredSearchPath);
  // Chooses the module file (selector, setting, default) and loads it.
  static Xe* LoadModule(SeqPtr<WCHAR> selector, bool alteredSearchPath);
  // Without loading it: throws what loading would throw when the module
  // file that LoadModule would choose is missing or is no module at all.
  // Nothing of the module runs, so a module that would fail later (an
  // entry point or a library of its own missing, its set-up failing) passes
  // here and fails on its first use.
  static void CheckModuleFile(SeqPtr<WCHAR> selector, bool alteredSearchPath);
  // Nonzero when the selector equals the word by the selector rule: exactly
  // eight characters, ASCII letters compared without case.
  static bool SelectorIs(SeqPtr<WCHAR> selector, SeqPtr<WCHAR> word);

  // Loads the file, resolves the entry points and initialises the module.
  Xe(SeqPtr<WCHAR> fileName, bool alteredSearchPath);
  ~Xe() override;
  Xe(const Xe&) = delete;
  Xe& operator=(const Xe&) = delete;

  // Returns when the call succeeded; throws the exception of its error kind
  // otherwise (and frees the module's text).
  static void CheckResult(XeResult r);

  void GenRandomBytes(void* buffer, DWORD count) const;
  // Uniform in [0, max].
  uint64_t GenRandomUpTo(uint64_t max) const;
  SymInfoData SymInfo(SeqPtr<WCHAR> cipher, SeqPtr<WCHAR> mac) const;
  // The module's hash names, comma-separated, in its order.
  basic_ncstring<WCHAR> GetHashAlgs() const;
  // The module's ECDH curves, MACs and ciphers, and its public-key lists
  // (key algorithms, signature algorithms), comma-separated, in its order.
  basic_ncstring<WCHAR> GetEcdhAlgs() const;
  basic_ncstring<WCHAR> GetMacAlgs() const;
  basic_ncstring<WCHAR> GetSymAlgs() const;
  void GetPkAlgs(basic_ncstring<WCHAR>& keyAlgs, basic_ncstring<WCHAR>& sigAlgs) const;

  // The algorithm name at the start of an SSH public-key blob, read without
  // the module: at most 100 characters, bytes outside 32..126 as "?"; empty
  // for a blob of 3 bytes or fewer.
  static basic_ncstring<WCHAR> PkAlgFromPub(SeqPtr<unsigned char> blob);

  // What XeInit reported: the module runs restricted to FIPS-approved
  // implementations; the text that names the module's implementation.
  bool InitFlag() const { return (m_initValue & XE_INIT_FIPS) != 0; }
  SeqPtr<WCHAR> ProviderText() const { return SeqPtr<WCHAR>(static_cast<const WCHAR*>(m_initBlock)); }

  // Factories of the wrappers.
  RefPtr<Hash> CreateHashUnkeyed(SeqPtr<WCHAR> name);
  RefPtr<Hash> CreateHashKeyed(SeqPtr<WCHAR> name, SeqPtr<unsigned char> key);
  RefPtr<PkPub> CreatePkPub(SeqPtr<unsigned char> blob, uint64_t& info);
  RefPtr<PkPub> CreatePkPubFromPriv(const PkPriv& priv);
  RefPtr<PkPriv> CreatePkPriv(SeqPtr<WCHAR> keyAlg, SeqPtr<unsigned char> stored, uint64_t& info);
  // direction 1 decrypts; every other value encrypts.
  RefPtr<Sym> CreateSym(SeqPtr<WCHAR> cipher, SeqPtr<WCHAR> mac, int32_t direction, SeqPtr<unsigned char> key,
                        SeqPtr<unsigned char> iv, SeqPtr<unsigned char> macKey);
  // A key pair for the group p, g (SSH mpint bodies).
  RefPtr<Dh> CreateDh(SeqPtr<unsigned char> p, SeqPtr<unsigned char> g);
  // A key pair for the curve of an SSH key-exchange name.
  RefPtr<Ecdh> CreateEcdh(SeqPtr<WCHAR> kexName);

  // Records one mitigated signature of the algorithm that took the given
  // time, recomputes the target on the thinning schedule and returns the
  // target in microseconds. The tracker is made on the algorithm's first
  // signature; names are compared exactly.
  uint64_t RecordSignatureTime(SeqPtr<WCHAR> sigAlg, uint64_t elapsedMicroseconds);
  // A copy of the algorithm's tracker; false when it has none.
  bool GetSigTracker(SeqPtr<WCHAR> sigAlg, SigTracker& copy);

  // The entry points, resolved by name; the optional ones may be null.
#define XE_MEMBER(name, required) name##_t name = nullptr;
  XE_ENTRY_POINTS(XE_MEMBER)
#undef XE_MEMBER

 private:
  // Creates a module handle with create (which receives the handle's slot)
  // and wraps it at once in a W made with the extra arguments; the handle
  // is freed with free when the wrapper cannot be made.
  template <class W, class FreeFn, class CreateFn, class... Args>
  RefPtr<W> Wrap(FreeFn free, CreateFn create, Args&&... args);

  CritSec m_lock;  // guards m_sigTrackers only; module calls are not serialised
  std::vector<std::unique_ptr<SigTracker>> m_sigTrackers;
  DllLoader m_module;
  void* m_initBlock = nullptr;
  ULONGLONG m_initValue = 0;
};

// The base of every wrapper: the module reference and the module's handle.
// Each subclass frees the handle through its family's free entry point; the
// module reference goes after that, so the module outlives its handles.
class Xe::XeObj : public virtual RefCountable {
 public:
  XeObj(Xe& xe, XeHandle handle) : m_xe(&xe), m_handle(handle) {}
  XeObj(const XeObj&) = delete;
  XeObj& operator=(const XeObj&) = delete;

  XeHandle Handle() const { return m_handle; }

 protected:
  RefPtr<Xe> m_xe;
  XeHandle m_handle;
};

class Xe::Hash : public Xe::XeObj {
 public:
  using XeObj::XeObj;
  ~Hash() override;
  void Update(SeqPtr<unsigned char> data);
  // Feeds the value's four bytes, most significant first.
  void UpdateWord32(uint32_t value);
  void Digest(unsigned char* buffer, DWORD length);
  DWORD DigestSize() const;
};

class Xe::PkPub : public Xe::XeObj {
 public:
  using XeObj::XeObj;
  ~PkPub() override;
  void GetAlgs(basic_ncstring<WCHAR>& keyAlg, basic_ncstring<WCHAR>& sigAlgs) const;
  void Store(datavect<unsigned char>& blob) const;
  // The key size and the effective security, in bits.
  void KeyBits(DWORD& keyBits, DWORD& securityBits) const;
  // Whether the SSH signature blob is a valid signature over data.
  bool Verify(SeqPtr<WCHAR> sigAlg, SeqPtr<unsigned char> data, SeqPtr<unsigned char> sig) const;
};

class Xe::PkPriv : public Xe::XeObj {
 public:
  using XeObj::XeObj;
  ~PkPriv() override;
  // The key's algorithm name and its signature algorithms, comma-separated.
  void GetAlgs(basic_ncstring<WCHAR>& keyAlg, basic_ncstring<WCHAR>& sigAlgs) const;
  DWORD SigSize(SeqPtr<WCHAR> sigAlg) const;
  void SignRaw(SeqPtr<WCHAR> sigAlg, SeqPtr<unsigned char> data, datavect<unsigned char>& sig) const;
  // SignRaw, and for keys whose signing time can leak through its duration
  // (the module says which), the call then waits, yielding the processor,
  // until it has lasted the algorithm's target time.
  void Sign(SeqPtr<WCHAR> sigAlg, SeqPtr<unsigned char> data, datavect<unsigned char>& sig) const;
  void Store(datavect<unsigned char>& stored) const;
};

class Xe::Sym : public Xe::XeObj {
 public:
  Sym(Xe& xe, XeHandle handle, SeqPtr<WCHAR> cipher, SeqPtr<WCHAR> mac, int32_t direction)
      : XeObj(xe, handle), m_cipherName(cipher), m_macName(mac), m_direction(direction) {}
  ~Sym() override;
  // Throws LitBufferTooSmall, without calling the module, when the output
  // cannot take the input's length.
  void Process(SeqPtr<unsigned char> in, unsigned char* out, uint64_t outCapacity);
  void ProcessInPlace(unsigned char* buffer, DWORD length);

  SeqPtr<WCHAR> CipherName() const { return m_cipherName.AsSeq(); }
  SeqPtr<WCHAR> MacName() const { return m_macName.AsSeq(); }
  int32_t Direction() const { return m_direction; }

 private:
  basic_ncstring<WCHAR> m_cipherName;
  basic_ncstring<WCHAR> m_macName;
  int32_t m_direction;
};

class Xe::Dh : public Xe::XeObj {
 public:
  using XeObj::XeObj;
  ~Dh() override;
  DWORD ModulusBits() const;
  // The own public value.
  void GetPublic(datavect<unsigned char>& out) const;
  // The shared secret with the peer's public value; false when the module
  // refuses the agreement. addInfo receives the module's additional
  // information (empty when there is none).
  bool Agree(SeqPtr<unsigned char> peer, datavect<unsigned char>& secret, basic_ncstring<WCHAR>& addInfo) const;
};

class Xe::Ecdh : public Xe::XeObj {
 public:
  using XeObj::XeObj;
  ~Ecdh() override;
  void GetPublic(datavect<unsigned char>& out) const;
  bool Agree(SeqPtr<unsigned char> peer, datavect<unsigned char>& secret, basic_ncstring<WCHAR>& addInfo) const;
};
