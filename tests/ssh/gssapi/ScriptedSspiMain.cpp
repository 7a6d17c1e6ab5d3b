// The client's "gssapi-with-mic" steps where the security package, not the
// server, decides: a program of its own, because it stands in for the
// security package with one the test scripts (the system's GSS-API always
// gives a Kerberos context integrity, and its contexts end without a final
// token). The user authentication runs under a rig that plays the server's
// side packet by packet: a mechanism the client did not offer, a context
// that completes without integrity, and one that completes with a final
// token, which must go out before the MIC.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/SshRig.h"
#include "platform/Sspi.h"
#include "framework/quanta/QtConnect.h"
#include "ssh/client/SshClientSettings.h"
#include "ssh/client/logs/SshClientAuthLogs.h"
#include "ssh/connection/SshSspi.h"
#include "ssh/connection/StrellSshClientUserAuth.h"
#include "ssh/messages/QtSshInPacket.h"
#include "ssh/messages/QtSshOutKexDone.h"
#include "ssh/messages/QtSshOutPacket.h"
#include "ssh/messages/QtSshServiceAccept.h"

using namespace sshtest;
using namespace SshClient;

namespace {

// One step of the scripted context: its status, the attributes it returns
// and its output token.
struct Step {
  SECURITY_STATUS status;
  ULONG attrs;
  std::string token;
};

struct Package {
  std::vector<Step> steps;
  std::string mic = "MIC";
  // What the client did with it.
  int acquired = 0;
  std::vector<std::string> inputs;  // the input token of each step
  int signatures = 0;
} g_package;

std::string TokenOf(PSecBufferDesc d) {
  if (!d) return "<none>";
  for (ULONG i = 0; i < d->cBuffers; ++i)
    if ((d->pBuffers[i].BufferType & ~SECBUFFER_READONLY) == SECBUFFER_TOKEN)
      return std::string(static_cast<const char*>(d->pBuffers[i].pvBuffer), d->pBuffers[i].cbBuffer);
  return "<none>";
}

bool Put(PSecBufferDesc d, const std::string& bytes) {
  for (ULONG i = 0; d && i < d->cBuffers; ++i) {
    SecBuffer& b = d->pBuffers[i];
    if ((b.BufferType & ~SECBUFFER_READONLY) != SECBUFFER_TOKEN) continue;
    if (b.cbBuffer < bytes.size()) return false;
    if (!bytes.empty()) std::memcpy(b.pvBuffer, bytes.data(), bytes.size());
    b.cbBuffer = static_cast<ULONG>(bytes.size());
    return true;
  }
  return false;
}

}  // namespace

// --- the scripted security package -------------------------------------------------------

SECURITY_STATUS EnumerateSecurityPackagesA(ULONG*, PSecPkgInfoA*) { return SEC_E_UNSUPPORTED_FUNCTION; }
SECURITY_STATUS QuerySecurityPackageInfoA(LPCSTR, PSecPkgInfoA*) { return SEC_E_SECPKG_NOT_FOUND; }
SECURITY_STATUS FreeContextBuffer(void*) { return SEC_E_OK; }

SECURITY_STATUS AcquireCredentialsHandleW(LPCWSTR, LPCWSTR package, ULONG use, void*, void*, void*, void*,
                                          PCredHandle cred, PTimeStamp) {
  if (!package || std::u16string(package) != u"Kerberos" || use != SECPKG_CRED_OUTBOUND) return SEC_E_SECPKG_NOT_FOUND;
  ++g_package.acquired;
  cred->dwLower = 1;
  cred->dwUpper = 1;
  return SEC_E_OK;
}

SECURITY_STATUS InitializeSecurityContextW(PCredHandle, PCtxtHandle, LPCWSTR, ULONG, ULONG, ULONG,
                                           PSecBufferDesc input, ULONG, PCtxtHandle context, PSecBufferDesc output,
                                           ULONG* attrs, PTimeStamp) {
  const size_t n = g_package.inputs.size();
  g_package.inputs.push_back(TokenOf(input));
  if (n >= g_package.steps.size()) return SEC_E_INTERNAL_ERROR;
  const Step& s = g_package.steps[n];
  if (!Put(output, s.token)) return SEC_E_BUFFER_TOO_SMALL;
  context->dwLower = 2;
  context->dwUpper = 2;
  *attrs = s.attrs;
  return s.status;
}

SECURITY_STATUS AcquireCredentialsHandleA(LPCSTR, LPCSTR, ULONG, void*, void*, void*, void*, PCredHandle, PTimeStamp) {
  return SEC_E_UNSUPPORTED_FUNCTION;
}
SECURITY_STATUS InitializeSecurityContextA(PCredHandle, PCtxtHandle, LPCSTR, ULONG, ULONG, ULONG, PSecBufferDesc, ULONG,
                                           PCtxtHandle, PSecBufferDesc, ULONG*, PTimeStamp) {
  return SEC_E_UNSUPPORTED_FUNCTION;
}
SECURITY_STATUS AcceptSecurityContext(PCredHandle, PCtxtHandle, PSecBufferDesc, ULONG, ULONG, PCtxtHandle,
                                      PSecBufferDesc, ULONG*, PTimeStamp) {
  return SEC_E_UNSUPPORTED_FUNCTION;
}

SECURITY_STATUS MakeSignature(PCtxtHandle, ULONG, PSecBufferDesc message, ULONG) {
  ++g_package.signatures;
  return Put(message, g_package.mic) ? SEC_E_OK : SEC_E_BUFFER_TOO_SMALL;
}
SECURITY_STATUS VerifySignature(PCtxtHandle, PSecBufferDesc, ULONG, ULONG*) { return SEC_E_UNSUPPORTED_FUNCTION; }
SECURITY_STATUS DeleteSecurityContext(PCtxtHandle) { return SEC_E_OK; }
SECURITY_STATUS FreeCredentialsHandle(PCredHandle) { return SEC_E_OK; }

namespace {

std::string Be32(uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string S(const std::string& s) { return Be32(uint32_t(s.size())) + s; }

// DER object identifiers as the messages carry them.
const std::string kKerberos("\x06\x09\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 11);
const std::string kSpnego("\x06\x06\x2b\x06\x01\x05\x05\x02", 8);

constexpr uint8_t kGssResponse = 60, kGssToken = 61, kGssMic = 66;

RefPtr<QtSshInPacket> Packet(uint8_t type, const std::string& data) {
  return RefPtr<QtSshInPacket>(new QtSshInPacket(3, static_cast<SshMsg>(type), Bytes(data).Get()));
}

class Recorder : public Logger {
 public:
  void Log(const RefPtr<SshClient::Log>& e) override { events.push_back(e); }
  std::vector<std::string> Failures() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (auto* f = dynamic_cast<AuthAttemptFailedLog*>(e.Get())) {
        const auto d = f->m_error.Describe();
        out.push_back(Narrow(SeqPtr<WCHAR>(d.data(), d.size())));
      }
    return out;
  }
  std::vector<RefPtr<SshClient::Log>> events;
};

struct Outcome {
  std::vector<std::string> sent;  // "<type> <payload>" of each packet after the request
  std::vector<std::string> failures;
};

// Logs in with gssapi-with-mic alone; the server answers the request with
// `mechanism` and then sends each of `tokens`.
Outcome LogIn(const std::string& mechanism, const std::vector<std::string>& tokens) {
  SetSecurityPackageFlagsForTest(kSspiProbed | kSspiKerberos);
  RefPtr<Recorder> events(new Recorder);
  auto* auth = new StrellSshClientUserAuth(false);
  RefPtr<Settings> settings(new Settings);
  RefPtr<QtConnect> c(new QtConnect);
  c->m_host = RefPtrConst<QtStr>(Str("127.0.0.1").Get());
  settings->m_connect = c;
  settings->m_userName = Str("alice");
  settings->m_authMethods.push_back(RefPtr<Auth>(new GmicAuth(0, 0)).Get());
  auth->m_settings = settings;
  auth->m_logger = RefPtr<Logger>(events.Get());
  std::vector<InPort*> ins;
  for (InPort* in : auth->GetInPorts()) ins.push_back(in);
  Outcome o;
  RunRig(auth, [&](SshRig& r) {
    // Takes what the client sent so far (its ports hold a few packets).
    auto collect = [&] {
      r.Sleep(5);
      for (const Out& out : r.Drain())
        if (auto* p = out.As<QtSshOutPacket>()) {
          const unsigned type = unsigned(p->m_type);
          if (type >= kGssResponse) o.sent.push_back(std::to_string(type) + " " + TextOf(p->m_data.Get()));
        }
    };
    r.Feed(auth->m_inPeerVersion, Str("SSH-2.0-OpenSSH_9.2"));
    r.Feed(auth->m_inOutKexDone, new QtSshOutKexDone);
    r.Feed(auth->m_inServiceAccept, new QtSshServiceAccept);
    collect();
    r.Push(auth->m_inAuthPackets, Packet(kGssResponse, S(mechanism)));
    collect();
    for (const std::string& t : tokens) {
      r.Push(auth->m_inAuthPackets, Packet(kGssToken, S(t)));
      collect();
    }
    collect();
    for (InPort* in : ins) r.Unfeed(*in);
    collect();
  });
  o.failures = events->Failures();
  SetSecurityPackageFlagsForTest(0);
  return o;
}

TEST(GssapiWithMic, WhatTheContextDecides) {
  const ULONG integrity = ISC_RET_MUTUAL_AUTH | ISC_RET_CONFIDENTIALITY | ISC_RET_INTEGRITY;
  struct Case {
    const char* name;
    std::string mechanism;
    std::vector<Step> steps;
    std::vector<std::string> serverTokens;
    std::vector<std::string> sent;
    std::vector<std::string> inputs;  // what each step of the context was given
    std::vector<std::string> failures;
    int acquired;  // credentials taken
    int signed_;   // MICs made
  };
  const Case cases[] = {
      {"a mechanism the client did not offer", kSpnego, {}, {}, {}, {}, {"Unexpected (1,3,6,1,5,5,2) mechanism negotiated."},
       0, 0},
      {"a context without integrity", kKerberos,
       {{SEC_I_CONTINUE_NEEDED, 0, "first"}, {SEC_E_OK, ISC_RET_MUTUAL_AUTH | ISC_RET_CONFIDENTIALITY, "last"}},
       {"reply"}, {"61 " + S("first")}, {"<none>", "reply"}, {"Integrity protection not available."}, 1, 0},
      {"a final token goes before the MIC", kKerberos,
       {{SEC_I_CONTINUE_NEEDED, 0, "first"}, {SEC_E_OK, integrity, "last"}}, {"reply"},
       {"61 " + S("first"), "61 " + S("last"), "66 " + S("MIC")}, {"<none>", "reply"}, {}, 1, 1},
      {"a context that completes at once", kKerberos, {{SEC_E_OK, integrity, ""}}, {}, {"66 " + S("MIC")}, {"<none>"},
       {}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_package = Package();
    g_package.steps = c.steps;
    const Outcome o = LogIn(c.mechanism, c.serverTokens);
    EXPECT_EQ(o.sent, c.sent);
    EXPECT_EQ(g_package.inputs, c.inputs);
    EXPECT_EQ(g_package.acquired, c.acquired);
    EXPECT_EQ(g_package.signatures, c.signed_);
    ASSERT_EQ(o.failures.size(), c.failures.size());
    for (size_t i = 0; i < c.failures.size(); ++i)
      EXPECT_NE(o.failures[i].find(c.failures[i]), std::string::npos) << o.failures[i];
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
