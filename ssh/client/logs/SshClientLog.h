// The SSH client's event logs: every step that the client reports is an
// object of its own class (a numbered SshClient::TypedLog<N>) whose plain
// fields hold the event's data and whose Describe renders its English text.
// The creator builds and fills an event on the connection thread, sets its
// jump flag, hands a reference to the connection's Logger and changes it no
// more; consumers may keep it and render it later on their own thread.
//
// This header holds the base, the numbered template, the logger interface,
// the intermediate bases that several families share and the rendering
// pieces every text is built from (SshClient::LogText).
#pragma once

#include <cstdint>

#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "framework/quanta/QtStr.h"
#include "net/NetAddress.h"
#include "ssh/client/SshClientErrorInfo.h"

namespace SshClient {

class Auth;
class GmicAuth;

struct Log : public virtual RefCountable {
  // Stamps the time; TypedLog<N> stores the type code.
  Log();
  ~Log() override = default;

  // The event's English text. Reads the fields only.
  virtual basic_ncstring<WCHAR> Describe() const = 0;

  // The text, after "Jump proxy: " when the event belongs to the connection
  // to a jump proxy.
  static basic_ncstring<WCHAR> JumpPrefixed(const Log& event, SeqPtr<WCHAR> text);

  uint8_t m_type = 0;   // the N of the event's TypedLog<N>
  uint64_t m_time = 0;  // FILETIME ticks (UTC) of construction
  bool m_jump = false;  // the event belongs to the jump-proxy connection
};

template <uint8_t N>
struct TypedLog : public virtual Log {
  static constexpr uint8_t kType = N;
  TypedLog() { m_type = N; }
};

// The receiver of a connection's events; Log is called on the connection
// thread.
class Logger : public virtual RefCountable {
 public:
  virtual void Log(const RefPtr<SshClient::Log>& event) = 0;
};

// Intermediate bases.

struct ConnectLog : public virtual Log {
  NetAddress m_serverAddress;
  bool m_viaProxy = false;
  int32_t m_proxyType = 0;  // 0 SOCKSv4, 1 SOCKSv5, 2 HTTP CONNECT, 3 SSH jump proxy
  NetAddress m_proxyAddress;
};

struct KexLog : public virtual Log {
  uint64_t m_kexNumber = 0;
  int32_t m_initiator = 0;  // 0 first exchange, 1 client, 2 server
};

// Negotiated compression; "in" is the direction in which the client
// receives.
struct NegComprAlgs : public virtual RefCountable {
  basic_ncstring<WCHAR> m_comprIn;
  basic_ncstring<WCHAR> m_comprOut;
};

// What a key exchange negotiated (wire names).
struct KexNegAlgs : public NegComprAlgs {
  bool m_strictKex = false;
  basic_ncstring<WCHAR> m_kexAlg;
  basic_ncstring<WCHAR> m_hostKeyAlg;
  basic_ncstring<WCHAR> m_cipherIn;
  basic_ncstring<WCHAR> m_cipherOut;
  basic_ncstring<WCHAR> m_macIn;
  basic_ncstring<WCHAR> m_macOut;
  basic_ncstring<WCHAR> m_dhGroupName;
  uint32_t m_dhGroupBits = 0;

  // Exact comparison of everything but the host-key algorithm.
  bool operator==(const KexNegAlgs& x) const;
  bool operator!=(const KexNegAlgs& x) const { return !(*this == x); }
};

struct ProfileLog : public virtual Log {
  RefPtrConst<QtStr> m_profile;  // null where the event has no profile
};

struct AuthLog : public virtual Log {
  basic_ncstring<WCHAR> m_userName;
  RefPtr<Auth> m_auth;
  ~AuthLog() override;
};

struct GmicLog : public virtual Log {
  RefPtr<GmicAuth> m_gmic;
  ~GmicLog() override;
};

struct PkAgentLog : public virtual Log {
  uint8_t m_agentType = 0;  // 0 OpenSSH agent, 1 PuTTY agent
};

struct GlobalHostKeysListFailedLog : public virtual Log {
  ErrorInfo m_error;
};

struct ProfileHostKeysListFailedLog : public ProfileLog {
  ErrorInfo m_error;
};

struct HostKeyDecodeFailedLog : public virtual Log {
  const WCHAR* m_format = nullptr;  // the recognised format (a static text), or null
  ErrorInfo m_error;
};

// The rendering pieces of every client event text.
namespace LogText {

using Text = basic_ncstring<WCHAR>;

// "Jump proxy: " when the event carries the jump flag (P).
Text Begin(const Log& event);
// One "." unless the text already ends with one; an empty or failed
// string fails the ensure check of basic_ncstring::back.
void Period(Text& out);
// A profile name made safe for display (N); a null name renders empty,
// or, when required, fails "m_ptr != nullptr" of RefPtrConst::GetRef.
void AppendProfile(Text& out, const RefPtrConst<QtStr>& profile, bool required);
// Peer texts: L (1000 characters, one line), U (10000, multi-line),
// K (2000, one line), B (SanitizeText 0x4841, no limit).
void AppendL(Text& out, SeqPtr<WCHAR> text);
Text U(SeqPtr<WCHAR> text);
void AppendK(Text& out, SeqPtr<WCHAR> text);
void AppendB(Text& out, SeqPtr<WCHAR> text);
// Algorithm display names: D (first matching row), R (last matching row).
Text D(SeqPtr<WCHAR> list);
Text R(SeqPtr<WCHAR> list);
// in/out pair: one text when equal, else "in (in) / out (out)".
void AppendInOut(Text& out, SeqPtr<WCHAR> in, SeqPtr<WCHAR> outText);
void AppendNumber(Text& out, uint64_t n);
// prefix and E (or T(E) when trimmed), only when the error is not empty.
void AppendError(Text& out, SeqPtr<WCHAR> prefix, const ErrorInfo& error, bool trimmed);
// The kind text of an algorithm kind: 0 "key exchange" ... 4
// "compression", else "[unrecognized algorithm]".
SeqPtr<WCHAR> AlgKindText(int32_t kind);

}  // namespace LogText

}  // namespace SshClient
