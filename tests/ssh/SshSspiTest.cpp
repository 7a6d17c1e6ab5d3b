// The security packages over MIT krb5 in a realm of the test's own (a KDC on
// loopback, a keytab and a ticket cache in a temporary folder): the package
// probe, the Kerberos check for a server, and a full context whose MIC the
// accepting side verifies.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/WException.h"
#include "platform/ErrorMessages.h"
#include "ssh/connection/SshSspi.h"
#include "tests/ssh/Krb5Realm.h"

namespace {

// One realm serves the whole suite. The result of Start() stays in g_ready, so that SetUp() can
// hand the reason from Why() to KRO_PEER_MISSING before each test when the realm did not come up.
krb5realm::Realm g_realm;
bool g_ready = false;

// A plain cast of each UTF-16 unit, which suits the ASCII names compared here; a unit above 0xFF
// would lose its high byte.
std::string Narrow(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.size(); ++i) s.push_back(static_cast<char>(w[i]));
  return s;
}

class SshSspi : public testing::Test {
 protected:
  static void SetUpTestSuite() { g_ready = g_realm.Start(); }
  static void TearDownTestSuite() { g_realm.Stop(); }
  void SetUp() override {
    if (!g_ready) KRO_PEER_MISSING(g_realm.Why());
  }
};

TEST_F(SshSspi, PackageProbe) {
  // Starts from zero flags, so the two bits expected below must come from the call and not from an
  // earlier test.
  SetSecurityPackageFlagsForTest(0);
  const uint32_t flags = SecurityPackageFlags();
  EXPECT_EQ(flags & (kSspiProbed | kSspiKerberos), kSspiProbed | kSspiKerberos);
  PSecPkgInfoA info = nullptr;
  EXPECT_EQ(QuerySecurityPackageInfoA("Kerberos", &info), SEC_E_OK);
  EXPECT_STREQ(info->Name, "Kerberos");
  // The query allocated this block, so it goes back through FreeContextBuffer(), after the last
  // look at info->Name.
  FreeContextBuffer(info);
  // Package names are compared exactly.
  EXPECT_EQ(QuerySecurityPackageInfoA("kerberos", &info), SEC_E_SECPKG_NOT_FOUND);
  CredHandle cred;
  EXPECT_EQ(AcquireCredentialsHandleW(nullptr, u"kerberos", SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr, nullptr,
                                      &cred, nullptr),
            SEC_E_SECPKG_NOT_FOUND);
}

TEST_F(SshSspi, KerberosAvailableForAServer) {
  // Held as a copy, because the setenv() calls below may invalidate the pointer that getenv()
  // returned.
  const std::string cache = std::getenv("KRB5CCNAME");
  struct Case {
    const char16_t* target;
    bool withTicket;
    const char* operation;  // null: available
    DWORD status;
  } cases[] = {
      {u"host/localhost@KRO.TEST", true, nullptr, 0},
      {u"host/localhost", true, nullptr, 0},
      {u"host/nowhere@KRO.TEST", true, "InitializeSecurityContext()", 0x80090303},
      {u"host/localhost@KRO.TEST", false, "AcquireCredentialsHandle()", 0x8009030E},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.target));
    // The temporary path lives until the end of the full expression, and setenv() copies the
    // value, so no dangling pointer stays in the environment.
    setenv("KRB5CCNAME", c.withTicket ? cache.c_str() : ("FILE:" + g_realm.Dir() + "/no-such-cache").c_str(), 1);
    try {
      SspiKerberosAvailable(c.target);
      EXPECT_EQ(c.operation, nullptr);
    } catch (const WinApiError& e) {
      // Must be an ASSERT: for a row that expects success, operation is null, and the comparison
      // below would build a string from a null pointer.
      ASSERT_NE(c.operation, nullptr) << Narrow(e.GetOperation()) << " " << std::hex << e.GetCode();
      EXPECT_EQ(Narrow(e.GetOperation()), c.operation);
      EXPECT_EQ(e.GetCode(), c.status);
      EXPECT_NE(SystemMessageText(static_cast<DWORD>(e.GetCode())), nullptr);
    }
  }
  // The variable belongs to the process, and the context test needs the real ticket cache again.
  setenv("KRB5CCNAME", cache.c_str(), 1);
}

TEST_F(SshSspi, ContextAndMicVerifiedByTheAcceptor) {
  CredHandle cred;
  TimeStamp expiry;
  ASSERT_EQ(AcquireCredentialsHandleW(nullptr, u"Kerberos", SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr, nullptr,
                                      &cred, &expiry),
            SEC_E_OK);
  unsigned char buf[0x10000];
  SecBuffer out = {sizeof buf, SECBUFFER_TOKEN, buf};
  SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
  SspiContextRecord rec;
  // Mutual authentication makes the exchange two-legged, integrity allows the MICs below, and
  // delegation forwards a ticket, which the acceptor confirms in accFlags.
  const ULONG req = ISC_REQ_MUTUAL_AUTH | ISC_REQ_INTEGRITY | ISC_REQ_DELEGATE;
  SECURITY_STATUS st = InitializeSecurityContextW(&cred, nullptr, u"host/localhost@KRO.TEST", req, 0,
                                                  SECURITY_NATIVE_DREP, nullptr, 0, &rec.m_ctx, &outDesc,
                                                  &rec.m_ctxAttrs, &rec.m_expiry);
  // Not complete yet: with mutual authentication the client must still check the acceptor's reply.
  ASSERT_EQ(st, SEC_I_CONTINUE_NEEDED);
  ASSERT_GT(out.cbBuffer, 0u);

  // The accepting side, with the service's key.
  OM_uint32 minor = 0;
  gss_ctx_id_t acc = GSS_C_NO_CONTEXT;
  gss_buffer_desc in = {out.cbBuffer, buf};
  gss_buffer_desc reply = GSS_C_EMPTY_BUFFER;
  OM_uint32 accFlags = 0;
  // With GSS_C_NO_CREDENTIAL the library takes its default acceptor credential, which for Kerberos
  // is the service key in the keytab.
  ASSERT_EQ(gss_accept_sec_context(&minor, &acc, GSS_C_NO_CREDENTIAL, &in, GSS_C_NO_CHANNEL_BINDINGS, nullptr,
                                   nullptr, &reply, &accFlags, nullptr, nullptr),
            GSS_S_COMPLETE);
  EXPECT_TRUE(accFlags & GSS_C_MUTUAL_FLAG);
  EXPECT_TRUE(accFlags & GSS_C_DELEG_FLAG);

  SecBuffer back = {static_cast<ULONG>(reply.length), SECBUFFER_TOKEN, reply.value};
  SecBufferDesc inDesc = {SECBUFFER_VERSION, 1, &back};
  // cbBuffer is the capacity on the way in and the token length on the way out. The first call
  // shrank it, so it is set back before the buffer is used again.
  out.cbBuffer = sizeof buf;
  st = InitializeSecurityContextW(&cred, &rec.m_ctx, u"host/localhost@KRO.TEST", req, 0, SECURITY_NATIVE_DREP,
                                  &inDesc, 0, &rec.m_ctx, &outDesc, &rec.m_ctxAttrs, &rec.m_expiry);
  // Only now, since inDesc pointed into the reply's memory during the call above.
  gss_release_buffer(&minor, &reply);
  ASSERT_EQ(st, SEC_E_OK);
  // Set by hand, so that the check after ResetContext() sees a true flag go back to false.
  rec.m_ctxComplete = true;
  EXPECT_EQ(rec.m_ctxAttrs & (ISC_RET_MUTUAL_AUTH | ISC_RET_INTEGRITY), ISC_RET_MUTUAL_AUTH | ISC_RET_INTEGRITY);

  // The MIC over the data, and the acceptor's check of it.
  std::string data = "session id, user, ssh-connection, gssapi-with-mic";
  unsigned char mic[256];
  // MakeSignature() reads the data part and writes the MIC into the token part, then lowers its
  // cbBuffer from 256 to the MIC's real length, which the acceptor's check uses.
  SecBuffer parts[2] = {{static_cast<ULONG>(data.size()), SECBUFFER_DATA, data.data()}, {sizeof mic, SECBUFFER_TOKEN, mic}};
  SecBufferDesc msg = {SECBUFFER_VERSION, 2, parts};
  ASSERT_EQ(MakeSignature(&rec.m_ctx, 0, &msg, 0), SEC_E_OK);
  gss_buffer_desc m = {data.size(), data.data()}, t = {parts[1].cbBuffer, mic};
  EXPECT_EQ(gss_verify_mic(&minor, acc, &m, &t, nullptr), GSS_S_COMPLETE);
  // Flips one bit in place. The descriptors point into this string and its length is unchanged, so
  // the acceptor sees the altered byte without any rebuilding.
  data[0] ^= 1;
  EXPECT_EQ(GSS_ROUTINE_ERROR(gss_verify_mic(&minor, acc, &m, &t, nullptr)), GSS_S_BAD_SIG);
  // Four bytes cannot hold a MIC, so the call must refuse and not write past the stated capacity.
  parts[1].cbBuffer = 4;
  EXPECT_EQ(MakeSignature(&rec.m_ctx, 0, &msg, 0), SEC_E_BUFFER_TOO_SMALL);

  // The acceptor's MIC, checked on our side: altered data and an altered
  // MIC are both refused as altered.
  gss_buffer_desc accMic = GSS_C_EMPTY_BUFFER;
  // The same flip again restores the first byte, so the acceptor signs the original text.
  data[0] ^= 1;
  ASSERT_EQ(gss_get_mic(&minor, acc, 0, &m, &accMic), GSS_S_COMPLETE);
  // Copied out before the library's buffer is released; the copy is also what gets altered further
  // down.
  std::string micBytes(static_cast<const char*>(accMic.value), accMic.length);
  gss_release_buffer(&minor, &accMic);
  SecBuffer check[2] = {{static_cast<ULONG>(data.size()), SECBUFFER_DATA, data.data()},
                        {static_cast<ULONG>(micBytes.size()), SECBUFFER_TOKEN | SECBUFFER_READONLY, micBytes.data()}};
  SecBufferDesc checkDesc = {SECBUFFER_VERSION, 2, check};
  EXPECT_EQ(VerifySignature(&rec.m_ctx, &checkDesc, 0, nullptr), SEC_E_OK);
  data[1] ^= 1;
  EXPECT_EQ(VerifySignature(&rec.m_ctx, &checkDesc, 0, nullptr), SEC_E_MESSAGE_ALTERED);
  // Data restored, so the last refusal can come only from the altered MIC.
  data[1] ^= 1;
  micBytes.back() ^= 1;
  EXPECT_EQ(VerifySignature(&rec.m_ctx, &checkDesc, 0, nullptr), SEC_E_MESSAGE_ALTERED);

  // Resetting the record deletes its context once.
  const CtxtHandle old = rec.m_ctx;
  // A copy of the handle value was kept just above, because the reset clears the one in the
  // record.
  ResetContext(rec);
  EXPECT_FALSE(rec.HasContext());
  EXPECT_FALSE(rec.m_ctxComplete);
  // Deleting through the kept value must fail, which shows that the reset really deleted the
  // context and did not merely forget it.
  CtxtHandle stale = old;
  EXPECT_EQ(DeleteSecurityContext(&stale), SEC_E_INVALID_HANDLE);
  // A second reset finds no context and must do no harm.
  ResetContext(rec);
  EXPECT_EQ(FreeCredentialsHandle(&cred), SEC_E_OK);
  EXPECT_EQ(FreeCredentialsHandle(&cred), SEC_E_INVALID_HANDLE);
  gss_delete_sec_context(&minor, &acc, GSS_C_NO_BUFFER);
}

}  // namespace
