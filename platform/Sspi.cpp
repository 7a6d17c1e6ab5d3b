/*
 * Offers SSPI authentication and message signatures on top of a GSS-API library loaded at run
 * time. A caller acquires a credential, then passes tokens back and forth through the initiating
 * or accepting call while it answers SEC_I_CONTINUE_NEEDED, and can then make or verify signatures
 * on the context. The handles callers hold are numbers into one mutex-guarded table that owns the
 * GSS objects until the matching delete or free call. The A variants convert their strings and
 * forward to the W ones. GSS failures are traced as debug output and translated to SSPI status
 * codes.
 */
#include "platform/Sspi.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "platform/CodePage.h"
#include "platform/Output.h"

namespace {

// The GSS-API library is loaded on the first call that needs it rather than
// with the process: few sessions authenticate through it, and loading its
// libraries costs every process start some sixty page faults and their
// relocations. A system without the library offers neither package.
struct GssLibrary {
  bool ok = false;
  // decltype does not evaluate its operand, so these members take their exact types from the GSS
  // headers without making the program need the symbols at link time.
  decltype(&::gss_indicate_mechs) indicate_mechs = nullptr;
  decltype(&::gss_release_oid_set) release_oid_set = nullptr;
  decltype(&::gss_display_status) display_status = nullptr;
  decltype(&::gss_release_buffer) release_buffer = nullptr;
  decltype(&::gss_acquire_cred) acquire_cred = nullptr;
  decltype(&::gss_import_name) import_name = nullptr;
  decltype(&::gss_init_sec_context) init_sec_context = nullptr;
  decltype(&::gss_delete_sec_context) delete_sec_context = nullptr;
  decltype(&::gss_release_name) release_name = nullptr;
  decltype(&::gss_accept_sec_context) accept_sec_context = nullptr;
  decltype(&::gss_verify_mic) verify_mic = nullptr;
  decltype(&::gss_get_mic) get_mic = nullptr;
  decltype(&::gss_release_cred) release_cred = nullptr;
  // Read out of the loaded library by LoadGss. They point at the library's own data, so they are
  // good only while it stays loaded.
  gss_OID mech_krb5 = GSS_C_NO_OID;
  gss_OID nt_principal = GSS_C_NO_OID;
};

// Looks up one symbol and stores it in out with the type the caller's variable has. False means
// the library lacks it, which lets LoadGss chain the lookups with && and stop at the first gap.
template <typename T>
bool Bind(void* lib, const char* name, T& out) {
  out = reinterpret_cast<T>(dlsym(lib, name));
  return out != nullptr;
}

GssLibrary LoadGss() {
  GssLibrary g;
  void* lib = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return g;
  // For a data symbol dlsym gives the address of the variable. The two OIDs are themselves
  // pointers, hence one more level here and the dereference after the lookups succeed.
  const gss_OID* mech = nullptr;
  const gss_OID* nt = nullptr;
  g.ok = Bind(lib, "gss_indicate_mechs", g.indicate_mechs) && Bind(lib, "gss_release_oid_set", g.release_oid_set) &&
         Bind(lib, "gss_display_status", g.display_status) && Bind(lib, "gss_release_buffer", g.release_buffer) &&
         Bind(lib, "gss_acquire_cred", g.acquire_cred) && Bind(lib, "gss_import_name", g.import_name) &&
         Bind(lib, "gss_init_sec_context", g.init_sec_context) &&
         Bind(lib, "gss_delete_sec_context", g.delete_sec_context) && Bind(lib, "gss_release_name", g.release_name) &&
         Bind(lib, "gss_accept_sec_context", g.accept_sec_context) && Bind(lib, "gss_verify_mic", g.verify_mic) &&
         Bind(lib, "gss_get_mic", g.get_mic) && Bind(lib, "gss_release_cred", g.release_cred) &&
         Bind(lib, "gss_mech_krb5", mech) && Bind(lib, "GSS_KRB5_NT_PRINCIPAL_NAME", nt);
  if (!g.ok) {
    dlclose(lib);
    // A new, empty record is returned because g may already hold addresses inside the library just
    // closed.
    return GssLibrary{};
  }
  g.mech_krb5 = *mech;
  g.nt_principal = *nt;
  return g;  // stays loaded for the life of the process
}

const GssLibrary& Gss() {
  // The static is initialised once, even when several threads arrive together. A failed load is
  // kept as well, so a library installed later is seen only after a restart of the process.
  static const GssLibrary lib = LoadGss();
  return lib;
}

}  // namespace

namespace {

// 1.3.6.1.4.1.311.2.2.10
const unsigned char kNtlmOidBytes[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};
// The descriptor's pointer member is not const, which is the reason for the cast; the bytes are
// only read here.
gss_OID_desc kNtlmOid = {sizeof kNtlmOidBytes, const_cast<unsigned char*>(kNtlmOidBytes)};

bool SameOid(gss_const_OID a, gss_const_OID b) {
  // The length is compared first, so memcmp never reads beyond the shorter OID.
  return a->length == b->length && std::memcmp(a->elements, b->elements, a->length) == 0;
}

// Which of the two packages the GSS-API library offers: bit 1 Kerberos,
// bit 2 NTLM.
unsigned AvailablePackages() {
  // Without the library the function pointers are null, so ok is tested before the first call
  // through them. The other entry points reach GSS only with a handle or package that passed this
  // check.
  if (!Gss().ok) return 0;
  OM_uint32 minor = 0;
  gss_OID_set mechs = GSS_C_NO_OID_SET;
  if (GSS_ERROR(Gss().indicate_mechs(&minor, &mechs))) return 0;
  unsigned found = 0;
  for (size_t i = 0; i < mechs->count; ++i) {
    if (SameOid(&mechs->elements[i], Gss().mech_krb5)) found |= 1;
    if (SameOid(&mechs->elements[i], &kNtlmOid)) found |= 2;
  }
  // The set was allocated by the library and goes back to it; only the bit mask leaves this
  // function.
  Gss().release_oid_set(&minor, &mechs);
  return found;
}

// Handles given out: credentials and contexts, by a number that is never
// reused, so that a stale or forged handle is refused.
struct Entry {
  // isContext decides which members count: cred for a credential, ctx and target for a context.
  // Copying an Entry copies the GSS pointers, not the objects, so just one copy may release them.
  bool isContext = false;
  bool inbound = false;  // credentials: accepting; a context: the accepting side's
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  // Set for initiating contexts only; an accepting context leaves it at GSS_C_NO_NAME.
  gss_name_t target = GSS_C_NO_NAME;
};
// Guards g_handles and g_next. It is not recursive: Register and TakeOut lock it themselves and
// must not be called with it held.
std::mutex g_lock;
std::map<ULONG_PTR, Entry> g_handles;
ULONG_PTR g_next = 1;
constexpr ULONG_PTR kTag = 0x5353504900000000ull;  // marks our handles' upper word

// Hands ownership of the entry's GSS objects to the table. Numbers count up from 1, so the first
// credential gets 1 and a context made next gets 2, whatever has been removed in between.
ULONG_PTR Register(const Entry& e) {
  std::lock_guard<std::mutex> g(g_lock);
  const ULONG_PTR id = g_next++;
  g_handles[id] = e;
  return id;
}

// The caller must hold g_lock and may use the returned pointer only while holding it, as another
// thread could erase the entry afterwards. Null handles, a wrong upper word, unknown numbers and a
// credential passed as a context (or the reverse) all give nullptr.
Entry* Find(const SecHandle* h, bool isContext) {
  if (!h || h->dwUpper != kTag) return nullptr;
  auto it = g_handles.find(h->dwLower);
  if (it == g_handles.end() || it->second.isContext != isContext) return nullptr;
  return &it->second;
}

// Removes a handle from the table, handing its entry over.
bool TakeOut(const SecHandle* h, bool isContext, Entry& out) {
  std::lock_guard<std::mutex> g(g_lock);
  Entry* x = Find(h, isContext);
  if (!x) return false;
  // Copy and erase happen under one lock, so of two calls with the same handle just one gets the
  // entry, and the GSS objects are released once.
  out = *x;
  g_handles.erase(h->dwLower);
  return true;
}

// Writes the call's name, both codes and the library's text for the minor code to the debug
// output. A null mech is taken as Kerberos. Only the first message is fetched, since ctx is not
// passed back for more.
void TraceGss(const char* call, OM_uint32 major, OM_uint32 minor, gss_OID mech) {
  std::string text = std::string("SSPI over GSS-API: ") + call + " failed: major 0x";
  char num[16];
  std::snprintf(num, sizeof num, "%x", major);
  text += num;
  std::snprintf(num, sizeof num, "%u", minor);
  text += ", minor " + std::string(num);
  OM_uint32 m = 0, ctx = 0;
  gss_buffer_desc msg = GSS_C_EMPTY_BUFFER;
  if (!GSS_ERROR(Gss().display_status(&m, minor, GSS_C_MECH_CODE, mech ? mech : Gss().mech_krb5, &ctx, &msg))) {
    // A GSS buffer is counted, not zero-terminated, so the length has to be given.
    text += ": " + std::string(static_cast<const char*>(msg.value), msg.length);
    Gss().release_buffer(&m, &msg);
  }
  OutputDebugStringA(text.c_str());
}

// The SSPI status of a failed GSS call.
SECURITY_STATUS StatusOf(OM_uint32 major, OM_uint32 minor) {
  // The routine error in the major code decides first. Codes not listed, such as the general
  // GSS_S_FAILURE, fall through to the minor code, which carries the mechanism's reason.
  switch (GSS_ROUTINE_ERROR(major)) {
    case GSS_S_NO_CRED: return SEC_E_NO_CREDENTIALS;
    case GSS_S_CREDENTIALS_EXPIRED:
    case GSS_S_CONTEXT_EXPIRED: return SEC_E_CONTEXT_EXPIRED;
    case GSS_S_BAD_NAME:
    case GSS_S_BAD_NAMETYPE: return SEC_E_TARGET_UNKNOWN;
    case GSS_S_BAD_MECH: return SEC_E_SECPKG_NOT_FOUND;
    case GSS_S_DEFECTIVE_TOKEN:
    case GSS_S_BAD_SIG: return SEC_E_INVALID_TOKEN;
    case GSS_S_NO_CONTEXT: return SEC_E_INVALID_HANDLE;
    default: break;
  }
  // The krb5 mechanism's own codes for the cases SSPI names apart.
  switch (static_cast<int32_t>(minor)) {
    // The krb5 codes are negative while OM_uint32 is unsigned, so the switch works on the value
    // cast to a signed 32-bit number.
    case -1765328377:  // KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN
      return SEC_E_TARGET_UNKNOWN;
    case -1765328228:  // KRB5_KDC_UNREACH
      return SEC_E_NO_AUTHENTICATING_AUTHORITY;
    case -1765328189:  // KRB5_FCC_NOFILE
    case -1765328243:  // KRB5_CC_NOTFOUND
      return SEC_E_NO_CREDENTIALS;
    default: return SEC_E_INTERNAL_ERROR;
  }
}

// Converts UTF-16 to UTF-8 for the GSS name import; a null pointer gives an empty string.
std::string Utf8(LPCWSTR w) {
  std::string out;
  if (!w) return out;
  for (const WCHAR* p = w; *p; ++p) {
    uint32_t c = *p;
    // Looking at p[1] stays inside the string: at worst it is the terminator, which is no low
    // surrogate. For D83D DE00 the sum is 0x10000 + 0xF400 + 0x200 = 0x1F600, written below as F0
    // 9F 98 80.
    if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Exact, case-sensitive comparison. A shorter name stops at its terminator, which differs from the
// expected letter, and a longer one such as "KerberosX" fails the final test for the end.
bool IsPackage(LPCWSTR name, const char* ascii) {
  if (!name) return false;
  size_t i = 0;
  for (; ascii[i]; ++i)
    if (name[i] != static_cast<WCHAR>(ascii[i])) return false;
  return name[i] == 0;
}

struct FlagPair {
  ULONG isc;
  OM_uint32 gss;
};
// Read in both directions: requested ISC bits become GSS request flags, and the flags GSS granted
// become the attributes reported back. A bit without a pair here is dropped on either way.
const FlagPair kFlags[] = {
    {ISC_REQ_DELEGATE, GSS_C_DELEG_FLAG},       {ISC_REQ_MUTUAL_AUTH, GSS_C_MUTUAL_FLAG},
    {ISC_REQ_REPLAY_DETECT, GSS_C_REPLAY_FLAG}, {ISC_REQ_SEQUENCE_DETECT, GSS_C_SEQUENCE_FLAG},
    {ISC_REQ_CONFIDENTIALITY, GSS_C_CONF_FLAG}, {ISC_REQ_INTEGRITY, GSS_C_INTEG_FLAG},
};

void SetExpiry(PTimeStamp ts, OM_uint32 seconds) {
  if (!ts) return;
  // FILETIME of now plus the lifetime (never-expiring credentials get the
  // largest value).
  int64_t v = INT64_MAX;
  if (seconds != GSS_C_INDEFINITE) {
    const int64_t unixNow = static_cast<int64_t>(std::time(nullptr));
    // Seconds since 1970 are moved to the 1601 epoch and scaled to units of 100 ns. With unixNow
    // 1000000000 and a lifetime of 36000 the sum is 12644509600 and v is 126445096000000000.
    v = (unixNow + 11644473600LL + seconds) * 10000000LL;
  }
  ts->LowPart = static_cast<DWORD>(v);
  ts->HighPart = static_cast<LONG>(v >> 32);
}

// Returns the first buffer of the wanted type, or nullptr when the descriptor is null or has none.
// The mask strips the attribute bits kept high in BufferType, so 0x80000002 still counts as type
// 2, a token.
SecBuffer* BufferOf(PSecBufferDesc d, ULONG type) {
  if (!d) return nullptr;
  for (ULONG i = 0; i < d->cBuffers; ++i)
    if ((d->pBuffers[i].BufferType & 0xFFF) == type) return &d->pBuffers[i];
  return nullptr;
}

// One block holding the package records and their names, freed whole by
// FreeContextBuffer.
PSecPkgInfoA NewPackageInfo(const char* const* names, ULONG count) {
  // Records come first, the names after them. For "Kerberos" and "NTLM" that is two records plus 9
  // + 5 bytes, with the second name 9 bytes into the text part.
  size_t size = sizeof(SecPkgInfoA) * count;
  for (ULONG i = 0; i < count; ++i) size += std::strlen(names[i]) + 1;
  // At least one byte is requested, so an empty list still gives a non-null block and nullptr
  // means only that memory ran out. calloc leaves the members not assigned below at zero.
  auto* block = static_cast<unsigned char*>(std::calloc(1, size ? size : 1));
  if (!block) return nullptr;
  auto* infos = reinterpret_cast<SecPkgInfoA*>(block);
  char* text = reinterpret_cast<char*>(block + sizeof(SecPkgInfoA) * count);
  for (ULONG i = 0; i < count; ++i) {
    const size_t n = std::strlen(names[i]) + 1;
    std::memcpy(text, names[i], n);
    infos[i].fCapabilities = 0;
    infos[i].wVersion = 1;
    infos[i].cbMaxToken = 0xFFFF;
    infos[i].Name = text;
    // Name and Comment share one string inside the block, so neither may be freed by itself.
    infos[i].Comment = text;
    text += n;
  }
  return infos;
}

}  // namespace

// Having no package is a success: the count is 0 and the block, which the caller still frees,
// holds no records. The outputs are written only once nothing can fail any more.
SECURITY_STATUS EnumerateSecurityPackagesA(ULONG* pcPackages, PSecPkgInfoA* ppPackageInfo) {
  if (!pcPackages || !ppPackageInfo) return SEC_E_INVALID_HANDLE;
  const unsigned found = AvailablePackages();
  const char* names[2];
  ULONG n = 0;
  if (found & 1) names[n++] = "Kerberos";
  if (found & 2) names[n++] = "NTLM";
  PSecPkgInfoA infos = NewPackageInfo(names, n);
  if (!infos) return SEC_E_INSUFFICIENT_MEMORY;
  *pcPackages = n;
  *ppPackageInfo = infos;
  return SEC_E_OK;
}

SECURITY_STATUS QuerySecurityPackageInfoA(LPCSTR pszPackageName, PSecPkgInfoA* ppPackageInfo) {
  if (!pszPackageName || !ppPackageInfo) return SEC_E_INVALID_HANDLE;
  const unsigned found = AvailablePackages();
  const bool krb = std::strcmp(pszPackageName, "Kerberos") == 0 && (found & 1);
  const bool ntlm = std::strcmp(pszPackageName, "NTLM") == 0 && (found & 2);
  // A name that is not known and a known package the library does not offer get the same answer.
  if (!krb && !ntlm) return SEC_E_SECPKG_NOT_FOUND;
  PSecPkgInfoA info = NewPackageInfo(&pszPackageName, 1);
  if (!info) return SEC_E_INSUFFICIENT_MEMORY;
  *ppPackageInfo = info;
  return SEC_E_OK;
}

SECURITY_STATUS FreeContextBuffer(void* pvContextBuffer) {
  // Serves the package records as well as tokens allocated for ISC_REQ_ALLOCATE_MEMORY. Both come
  // from the C heap, so new allocations meant for this call must too. Null is accepted.
  std::free(pvContextBuffer);
  return SEC_E_OK;
}

SECURITY_STATUS AcquireCredentialsHandleW(LPCWSTR pszPrincipal, LPCWSTR pszPackage, ULONG fCredentialUse,
                                          void* pvLogonId, void* pAuthData, void* pGetKeyFn, void*,
                                          PCredHandle phCredential, PTimeStamp ptsExpiry) {
  if (!phCredential) return SEC_E_INVALID_HANDLE;
  // Only the default identity of the process is supported. An explicit principal, logon, password
  // data or key callback is refused rather than ignored, and so is a use that is not exactly
  // outbound or inbound.
  if (pszPrincipal || pvLogonId || pAuthData || pGetKeyFn ||
      (fCredentialUse != SECPKG_CRED_OUTBOUND && fCredentialUse != SECPKG_CRED_INBOUND))
    return SEC_E_UNSUPPORTED_FUNCTION;
  gss_OID mech;
  if (IsPackage(pszPackage, "Kerberos") && (AvailablePackages() & 1))
    mech = Gss().mech_krb5;
  else if (IsPackage(pszPackage, "NTLM") && (AvailablePackages() & 2))
    mech = &kNtlmOid;
  else
    return SEC_E_SECPKG_NOT_FOUND;
  // A set of one mechanism, built on the stack and pointing at an OID owned elsewhere, so it is
  // not released.
  gss_OID_set_desc mechs = {1, mech};
  OM_uint32 minor = 0, lifetime = 0;
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  const gss_cred_usage_t usage = fCredentialUse == SECPKG_CRED_INBOUND ? GSS_C_ACCEPT : GSS_C_INITIATE;
  const OM_uint32 major =
      Gss().acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, usage, &cred, nullptr, &lifetime);
  if (GSS_ERROR(major)) {
    TraceGss("gss_acquire_cred", major, minor, mech);
    return StatusOf(major, minor);
  }
  Entry e;
  e.cred = cred;
  e.inbound = fCredentialUse == SECPKG_CRED_INBOUND;
  // From here the table owns the credential, until FreeCredentialsHandle takes it out.
  phCredential->dwLower = Register(e);
  phCredential->dwUpper = kTag;
  SetExpiry(ptsExpiry, lifetime);
  return SEC_E_OK;
}

// One step of the initiating side. The first call has a null phContext, imports the target name
// and registers a new context; later calls find context and name in the table by phContext and
// feed in the peer's token.
SECURITY_STATUS InitializeSecurityContextW(PCredHandle phCredential, PCtxtHandle phContext, LPCWSTR pszTargetName,
                                           ULONG fContextReq, ULONG, ULONG, PSecBufferDesc pInput, ULONG,
                                           PCtxtHandle phNewContext, PSecBufferDesc pOutput, ULONG* pfContextAttr,
                                           PTimeStamp ptsExpiry) {
  gss_cred_id_t cred;
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  gss_name_t target = GSS_C_NO_NAME;
  {
    // The lock covers the lookups only, so a slow exchange does not block other sessions. The
    // caller must therefore keep both handles alive until the call returns. Handles of the
    // accepting side are refused.
    std::lock_guard<std::mutex> g(g_lock);
    Entry* c = Find(phCredential, false);
    if (!c || c->inbound) return SEC_E_INVALID_HANDLE;
    cred = c->cred;
    if (phContext) {
      Entry* x = Find(phContext, true);
      if (!x || x->inbound) return SEC_E_INVALID_HANDLE;
      ctx = x->ctx;
      target = x->target;
    }
  }
  OM_uint32 minor = 0, major;
  // Later steps reuse the name stored with the context, so pszTargetName matters only in the first
  // one.
  if (target == GSS_C_NO_NAME) {
    const std::string name = Utf8(pszTargetName);
    gss_buffer_desc nb = {name.size(), const_cast<char*>(name.data())};
    major = Gss().import_name(&minor, &nb, Gss().nt_principal, &target);
    if (GSS_ERROR(major)) {
      TraceGss("gss_import_name", major, minor, nullptr);
      return SEC_E_TARGET_UNKNOWN;
    }
  }
  OM_uint32 req = 0;
  for (const FlagPair& f : kFlags)
    if (fContextReq & f.isc) req |= f.gss;
  // The first step usually has no token from the peer; the buffer then stays empty, which is how
  // GSS expects the exchange to begin.
  gss_buffer_desc in = GSS_C_EMPTY_BUFFER;
  if (SecBuffer* b = BufferOf(pInput, SECBUFFER_TOKEN)) {
    in.length = b->cbBuffer;
    in.value = b->pvBuffer;
  }
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  OM_uint32 retFlags = 0, lifetime = 0;
  // Must be read before the GSS call, which stores the new context in ctx. It records who owns ctx
  // and target: this call while fresh, otherwise the table.
  const bool fresh = ctx == GSS_C_NO_CONTEXT;
  major = Gss().init_sec_context(&minor, cred, &ctx, target, Gss().mech_krb5, req, 0, GSS_C_NO_CHANNEL_BINDINGS, &in,
                               nullptr, &out, &retFlags, &lifetime);
  if (GSS_ERROR(major)) {
    TraceGss("gss_init_sec_context", major, minor, Gss().mech_krb5);
    // A context and name made by this call are in no table yet and would leak. Those of a
    // continued context stay with their entry until DeleteSecurityContext.
    if (fresh) {
      OM_uint32 m = 0;
      if (ctx != GSS_C_NO_CONTEXT) Gss().delete_sec_context(&m, &ctx, GSS_C_NO_BUFFER);
      Gss().release_name(&m, &target);
    }
    return StatusOf(major, minor);
  }
  SECURITY_STATUS status = (major & GSS_S_CONTINUE_NEEDED) ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
  ULONG attrs = 0;
  for (const FlagPair& f : kFlags)
    if (retFlags & f.gss) attrs |= f.isc;
  if (SecBuffer* b = BufferOf(pOutput, SECBUFFER_TOKEN)) {
    if (fContextReq & ISC_REQ_ALLOCATE_MEMORY) {
      // The caller releases this copy with FreeContextBuffer. With no token to send the pointer is
      // null and the length 0.
      b->pvBuffer = out.length ? std::malloc(out.length) : nullptr;
      if (out.length && !b->pvBuffer) status = SEC_E_INSUFFICIENT_MEMORY;
      attrs |= ISC_RET_ALLOCATED_MEMORY;
    } else if (b->cbBuffer < out.length) {
      status = SEC_E_BUFFER_TOO_SMALL;
    }
    // Failure codes are negative, while SEC_E_OK and SEC_I_CONTINUE_NEEDED are not, so the token
    // is copied in both good cases. cbBuffer is the capacity on entry and the length on return:
    // 12000 becomes 1500 for a token of 1500 bytes.
    if (status >= 0) {
      if (out.length) std::memcpy(b->pvBuffer, out.value, out.length);
      b->cbBuffer = static_cast<ULONG>(out.length);
    }
  } else if (out.length) {
    status = SEC_E_BUFFER_TOO_SMALL;
  }
  OM_uint32 m = 0;
  if (out.value) {
    // Clears the library's copy, so that the token does not linger in freed memory.
    std::memset(out.value, 0, out.length);
    Gss().release_buffer(&m, &out);
  }
  if (fresh) {
    Entry e;
    e.isContext = true;
    e.ctx = ctx;
    e.target = target;
    // Without a place for the handle nobody could name the context later, so it is released at
    // once instead of registered.
    if (phNewContext) {
      phNewContext->dwLower = Register(e);
      phNewContext->dwUpper = kTag;
    } else {
      Gss().delete_sec_context(&m, &ctx, GSS_C_NO_BUFFER);
      Gss().release_name(&m, &target);
    }
  } else {
    std::lock_guard<std::mutex> g(g_lock);
    // The entry is looked up again because the lock was given up during the GSS call and the
    // earlier pointer may no longer be good.
    if (Entry* x = Find(phContext, true)) x->ctx = ctx;
    // Both handles now name the same entry, so the context is deleted through one of them and the
    // other becomes invalid with it.
    if (phNewContext && phNewContext != phContext) *phNewContext = *phContext;
  }
  if (pfContextAttr) *pfContextAttr = attrs;
  SetExpiry(ptsExpiry, lifetime);
  return status;
}

namespace {

// Converts from the ANSI code page. A null pointer or a failed conversion gives an empty string.
std::u16string Wide(LPCSTR a) {
  std::u16string w;
  if (!a) return w;
  // With length -1 the count includes the terminator: "NTLM" gives 5, the string is sized for 5
  // units, filled, and cut back to 4.
  const int n = MultiByteToWideChar(CP_ACP, 0, a, -1, nullptr, 0);
  if (n <= 0) return w;
  w.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_ACP, 0, a, -1, reinterpret_cast<LPWSTR>(&w[0]), n);
  w.resize(static_cast<size_t>(n - 1));
  return w;
}

}  // namespace

SECURITY_STATUS AcquireCredentialsHandleA(LPCSTR pszPrincipal, LPCSTR pszPackage, ULONG fCredentialUse,
                                          void* pvLogonId, void* pAuthData, void* pGetKeyFn, void* pvGetKeyArgument,
                                          PCredHandle phCredential, PTimeStamp ptsExpiry) {
  const std::u16string principal = Wide(pszPrincipal), package = Wide(pszPackage);
  // A null argument has to stay null: the W function refuses any non-null principal, even an empty
  // one.
  return AcquireCredentialsHandleW(pszPrincipal ? principal.c_str() : nullptr, pszPackage ? package.c_str() : nullptr,
                                   fCredentialUse, pvLogonId, pAuthData, pGetKeyFn, pvGetKeyArgument, phCredential,
                                   ptsExpiry);
}

SECURITY_STATUS InitializeSecurityContextA(PCredHandle phCredential, PCtxtHandle phContext, LPCSTR pszTargetName,
                                           ULONG fContextReq, ULONG Reserved1, ULONG TargetDataRep,
                                           PSecBufferDesc pInput, ULONG Reserved2, PCtxtHandle phNewContext,
                                           PSecBufferDesc pOutput, ULONG* pfContextAttr, PTimeStamp ptsExpiry) {
  const std::u16string target = Wide(pszTargetName);
  return InitializeSecurityContextW(phCredential, phContext, pszTargetName ? target.c_str() : nullptr, fContextReq,
                                    Reserved1, TargetDataRep, pInput, Reserved2, phNewContext, pOutput, pfContextAttr,
                                    ptsExpiry);
}

// One step of the accepting side, built like InitializeSecurityContextW but without a target name,
// and always needing a token, as the initiator speaks first. The reply goes into the caller's
// buffer; nothing is allocated for it.
SECURITY_STATUS AcceptSecurityContext(PCredHandle phCredential, PCtxtHandle phContext, PSecBufferDesc pInput,
                                      ULONG fContextReq, ULONG, PCtxtHandle phNewContext, PSecBufferDesc pOutput,
                                      ULONG* pfContextAttr, PTimeStamp ptsExpiry) {
  gss_cred_id_t cred;
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  {
    std::lock_guard<std::mutex> g(g_lock);
    Entry* c = Find(phCredential, false);
    if (!c || !c->inbound) return SEC_E_INVALID_HANDLE;
    cred = c->cred;
    if (phContext) {
      Entry* x = Find(phContext, true);
      if (!x || !x->inbound) return SEC_E_INVALID_HANDLE;
      ctx = x->ctx;
    }
  }
  (void)fContextReq;  // the mechanism grants what the initiator asked for
  SecBuffer* inBuf = BufferOf(pInput, SECBUFFER_TOKEN);
  if (!inBuf) return SEC_E_INVALID_TOKEN;
  gss_buffer_desc in = {inBuf->cbBuffer, inBuf->pvBuffer};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  OM_uint32 minor = 0, retFlags = 0, lifetime = 0;
  // Read before the call for the same reason as on the initiating side: afterwards ctx is set
  // either way.
  const bool fresh = ctx == GSS_C_NO_CONTEXT;
  const OM_uint32 major = Gss().accept_sec_context(&minor, &ctx, cred, &in, GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr,
                                                 &out, &retFlags, &lifetime, nullptr);
  if (GSS_ERROR(major)) {
    TraceGss("gss_accept_sec_context", major, minor, Gss().mech_krb5);
    OM_uint32 m = 0;
    // Only a context begun by this call is deleted; a continued one remains in the table for its
    // owner to delete.
    if (fresh && ctx != GSS_C_NO_CONTEXT) Gss().delete_sec_context(&m, &ctx, GSS_C_NO_BUFFER);
    return StatusOf(major, minor);
  }
  SECURITY_STATUS status = (major & GSS_S_CONTINUE_NEEDED) ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
  ULONG attrs = 0;
  if (retFlags & GSS_C_MUTUAL_FLAG) attrs |= ASC_RET_MUTUAL_AUTH;
  if (retFlags & GSS_C_INTEG_FLAG) attrs |= ASC_RET_INTEGRITY;
  SecBuffer* outBuf = BufferOf(pOutput, SECBUFFER_TOKEN);
  // A missing buffer matters only when there is a reply. If the exchange ends without one, a
  // buffer that was passed comes back with length 0.
  if (out.length && (!outBuf || outBuf->cbBuffer < out.length)) {
    status = SEC_E_BUFFER_TOO_SMALL;
  } else if (outBuf) {
    if (out.length) std::memcpy(outBuf->pvBuffer, out.value, out.length);
    outBuf->cbBuffer = static_cast<ULONG>(out.length);
  }
  OM_uint32 m = 0;
  if (out.value) Gss().release_buffer(&m, &out);
  if (fresh) {
    Entry e;
    e.isContext = true;
    e.inbound = true;
    e.ctx = ctx;
    if (phNewContext) {
      phNewContext->dwLower = Register(e);
      phNewContext->dwUpper = kTag;
    } else {
      Gss().delete_sec_context(&m, &ctx, GSS_C_NO_BUFFER);
    }
  } else {
    // A continued context keeps its entry and its number; only the GSS pointer is refreshed.
    std::lock_guard<std::mutex> g(g_lock);
    if (Entry* x = Find(phContext, true)) x->ctx = ctx;
    if (phNewContext && phNewContext != phContext) *phNewContext = *phContext;
  }
  if (pfContextAttr) *pfContextAttr = attrs;
  SetExpiry(ptsExpiry, lifetime);
  return status;
}

// The context and the data and token buffers of a MIC call, or the status
// that refuses the call.
static SECURITY_STATUS MicArgs(PCtxtHandle phContext, PSecBufferDesc pMessage, gss_ctx_id_t& ctx, SecBuffer*& data,
                               SecBuffer*& token) {
  {
    // Either side's context will do, since both can sign and verify. The lock ends before the
    // signature is computed, so the context must not be deleted during the call.
    std::lock_guard<std::mutex> g(g_lock);
    Entry* x = Find(phContext, true);
    if (!x) return SEC_E_INVALID_HANDLE;
    ctx = x->ctx;
  }
  data = BufferOf(pMessage, SECBUFFER_DATA);
  token = BufferOf(pMessage, SECBUFFER_TOKEN);
  // Both buffers are required; on any other status than SEC_E_OK the caller must not use ctx, data
  // or token.
  return data && token ? SEC_E_OK : SEC_E_INVALID_TOKEN;
}

SECURITY_STATUS VerifySignature(PCtxtHandle phContext, PSecBufferDesc pMessage, ULONG, ULONG* pfQOP) {
  gss_ctx_id_t ctx;
  SecBuffer* data = nullptr;
  SecBuffer* token = nullptr;
  if (const SECURITY_STATUS st = MicArgs(phContext, pMessage, ctx, data, token); st != SEC_E_OK) return st;
  gss_buffer_desc msg = {data->cbBuffer, data->pvBuffer};
  gss_buffer_desc mic = {token->cbBuffer, token->pvBuffer};
  OM_uint32 minor = 0;
  gss_qop_t qop = 0;
  const OM_uint32 major = Gss().verify_mic(&minor, ctx, &msg, &mic, &qop);
  if (GSS_ERROR(major)) {
    TraceGss("gss_verify_mic", major, minor, Gss().mech_krb5);
    // Handled apart from StatusOf, which would report a bad signature as SEC_E_INVALID_TOKEN, the
    // answer for a malformed one.
    if (GSS_ROUTINE_ERROR(major) == GSS_S_BAD_SIG) return SEC_E_MESSAGE_ALTERED;
    return StatusOf(major, minor);
  }
  if (pfQOP) *pfQOP = qop;
  return SEC_E_OK;
}

// Signs the data buffer and puts the signature in the token buffer, whose cbBuffer must hold its
// capacity on entry. The data itself is left unchanged.
SECURITY_STATUS MakeSignature(PCtxtHandle phContext, ULONG fQOP, PSecBufferDesc pMessage, ULONG) {
  gss_ctx_id_t ctx;
  SecBuffer* data = nullptr;
  SecBuffer* token = nullptr;
  if (const SECURITY_STATUS st = MicArgs(phContext, pMessage, ctx, data, token); st != SEC_E_OK) return st;
  gss_buffer_desc msg = {data->cbBuffer, data->pvBuffer};
  gss_buffer_desc mic = GSS_C_EMPTY_BUFFER;
  OM_uint32 minor = 0;
  const OM_uint32 major = Gss().get_mic(&minor, ctx, fQOP, &msg, &mic);
  if (GSS_ERROR(major)) {
    TraceGss("gss_get_mic", major, minor, Gss().mech_krb5);
    return StatusOf(major, minor);
  }
  SECURITY_STATUS status = SEC_E_OK;
  // With a capacity of 64 a signature of 28 bytes is copied and cbBuffer becomes 28; with a
  // capacity of 16 nothing is copied and cbBuffer stays 16.
  if (token->cbBuffer < mic.length) {
    status = SEC_E_BUFFER_TOO_SMALL;
  } else {
    std::memcpy(token->pvBuffer, mic.value, mic.length);
    token->cbBuffer = static_cast<ULONG>(mic.length);
  }
  // The library allocated the signature, so it is released whether or not it fitted.
  Gss().release_buffer(&minor, &mic);
  return status;
}

SECURITY_STATUS DeleteSecurityContext(PCtxtHandle phContext) {
  Entry e;
  // The handle turns invalid before the GSS objects go, so later lookups cannot find a context
  // being torn down. A second delete gets SEC_E_INVALID_HANDLE.
  if (!TakeOut(phContext, true, e)) return SEC_E_INVALID_HANDLE;
  OM_uint32 minor = 0;
  if (e.ctx != GSS_C_NO_CONTEXT) Gss().delete_sec_context(&minor, &e.ctx, GSS_C_NO_BUFFER);
  if (e.target != GSS_C_NO_NAME) Gss().release_name(&minor, &e.target);
  return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(PCredHandle phCredential) {
  Entry e;
  // A context handle is refused here because TakeOut also checks the kind of entry.
  if (!TakeOut(phCredential, false, e)) return SEC_E_INVALID_HANDLE;
  OM_uint32 minor = 0;
  if (e.cred != GSS_C_NO_CREDENTIAL) Gss().release_cred(&minor, &e.cred);
  return SEC_E_OK;
}
