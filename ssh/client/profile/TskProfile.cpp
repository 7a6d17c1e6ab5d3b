/*
 * Turns the binary form of a profile into objects and back, and prints those objects as text.
 * Tables of rows give each field's name, version range, kind and member; DecodeRows and EncodeRows
 * walk them in stream order, and steps between the tables handle secrets, lists and values of
 * older versions. Profile::Decode resets the object and reads its parts in a fixed order that
 * Profile::Encode repeats, so the two must change together. Reading follows the version string,
 * while writing knows only the current layout. Algorithm lists are completed from a process-wide
 * catalogue, which SetAlgCatalogue can replace.
 */
#include "ssh/client/profile/TskProfile.h"

#include <cstring>
#include <map>
#include <memory>

#include "base/CommaList.h"
#include "base/DcHolder.h"
#include "base/WException.h"
#include "framework/CodecPrimitives.h"
#include "platform/Gdi.h"
#include "ssh/client/SshClientAlgs.h"
#include "ssh/client/profile/ProfileFields.h"
#include "ssh/connection/SshSspi.h"

namespace TskProfile {

using namespace Fields;

namespace {

// --- secrets --------------------------------------------------------------------------

void DecodeSecret(DecodeContext& ctx, ProfileSecret& s, Secrets& secrets, const CallStack& frame) {
  // Not looked at afterwards: only the ok result decides whether decoding goes on.
  bool imported = false;
  // A secret that does not open here (sealed for another user, or under
  // other built-in keys) is counted in the context and left empty.
  if (!s.Get().DecodeAndImport(ctx, secrets, imported).ok) throw DecodeErr(ctx, &frame);
}

// ExportAndEncode can fail in two ways, by a WException and by a result that is not ok. Both leave
// here as an EncodeErr carrying the same frame, so callers have one kind of failure to deal with.
void EncodeSecret(EncodeContext& ctx, ProfileSecret& s, Secrets& secrets, const CallStack& frame) {
  CodecResult r;
  try {
    r = s.Get().ExportAndEncode(ctx, secrets);
  } catch (const WException& e) {
    // A secret that cannot be sealed is an error, never an empty secret.
    AddCodecMsg(ctx, {e.GetDescription()});
    throw EncodeErr(ctx, &frame);
  }
  if (!r.ok) throw EncodeErr(ctx, &frame);
}

// Fills the place of the password in the stream. Login::Decode and RemoteDesktop::Decode read a
// secret there before they know m_bSavePassword, which is stored behind it, so an unsaved password
// still needs something in its place: a zero word. namedAsSecret changes nothing but the frame
// text of an error.
void EncodePassword(EncodeContext& ctx, PasswordRecord& pw, Secrets& secrets, const Prefix& prefix,
                    bool namedAsSecret, const CallStack* cs) {
  if (pw.m_bSavePassword) {
    ProfileFrame f(prefix.encode, namedAsSecret ? u"at m_password" : u"at m_password.m_bvEncryptedPassword", cs);
    EncodeSecret(ctx, pw.m_password, secrets, f);
  } else {
    ProfileFrame f(prefix.encode, u"at m_password.m_bvEncryptedPassword", cs);
    EncodeWord32T(ctx, 0, &f);
  }
}

bool IsTrimmed(WCHAR c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; }

// Cuts blanks off both ends by moving two indexes inwards. Two spaces, "host" and a tab give b = 2
// and e = 6, so substr(2, 4) remains. In text made of blanks alone b reaches e and the result is
// empty.
void Trim(WStr& s) {
  uint64_t b = 0, e = s.size();
  while (b < e && IsTrimmed(s[b])) ++b;
  while (e > b && IsTrimmed(s[e - 1])) --e;
  // Text without outer blanks is left alone, which saves building a new string.
  if (b != 0 || e != s.size()) s = s.substr(b, e - b);
}

bool EqualsLit(const WStr& s, SeqPtr<WCHAR> lit) { return s.compare(lit) == 0; }

// --- login ----------------------------------------------------------------------------

const Prefix kLoginPrefix{u"TskProfile::Login::Decode: ", u"TskProfile::Login::Encode: "};

// The login is split into three tables because its two secrets stand between them: m_obfsKeyword
// after the head, the password after the middle. The order of the rows is the order of the data,
// so a new row has to stand where the format puts the field and carry the version that brought it
// in.
const Row<Login> kLoginHead[] = {
    F<Login>(u"at m_wsHost", nullptr, nullptr, Kind::Utf8, KRO_FIELD(Login, m_wsHost)),
    F<Login>(u"at m_nPort", nullptr, nullptr, Kind::U32, KRO_FIELD(Login, m_nPort)),
    F<Login>(u"at m_bObfuscation", u"6.22", nullptr, Kind::Bool, KRO_FIELD(Login, m_bObfuscation)),
};
// Profiles below 3.30 hold only the user name from this table. For them Login::Decode sets
// m_nInitAuthMethod itself.
const Row<Login> kLoginMiddle[] = {
    F<Login>(u"at m_wsServicePrincipalName", u"4.11", nullptr, Kind::Utf8, KRO_FIELD(Login, m_wsServicePrincipalName)),
    F<Login>(u"at m_bEnableGssKex", u"3.30", nullptr, Kind::Bool, KRO_FIELD(Login, m_bEnableGssKex)),
    F<Login>(u"at m_bDelegation", u"3.30", nullptr, Kind::Bool, KRO_FIELD(Login, m_bDelegation)),
    F<Login>(u"at m_wsUsername", nullptr, nullptr, Kind::Utf8, KRO_FIELD(Login, m_wsUsername)),
    F<Login>(u"at m_nInitAuthMethod", u"3.30", nullptr, Kind::U8, KRO_FIELD(Login, m_nInitAuthMethod)),
};
// The first row tells whether the password just read is to be kept, so Login::Decode can act on it
// only after this table.
const Row<Login> kLoginTail[] = {
    F<Login>(u"at m_password.m_bSavePassword", nullptr, nullptr, Kind::Bool,
             KRO_FIELD(Login, m_password.m_bSavePassword)),
    F<Login>(u"at m_password.m_bKbdiFallback", u"7.16", nullptr, Kind::Bool,
             KRO_FIELD(Login, m_password.m_bKbdiFallback)),
    F<Login>(u"at m_publickey.m_type", u"6.10", nullptr, Kind::U8, KRO_FIELD(Login, m_publickey.m_type)),
    F<Login>(u"at m_publickey.m_id", u"3.30", nullptr, Kind::U32, KRO_FIELD(Login, m_publickey.m_id)),
    F<Login>(u"at m_keyboardInteractive.m_submethods", u"3.30", nullptr, Kind::Utf8,
             KRO_FIELD(Login, m_keyboardInteractive.m_submethods)),
    F<Login>(u"at m_gssapiWithMic.m_bKerberos5", u"3.63", nullptr, Kind::Bool,
             KRO_FIELD(Login, m_gssapiWithMic.m_bKerberos5)),
    F<Login>(u"at m_gssapiWithMic.m_bNtlmSsp", u"3.63", nullptr, Kind::Bool,
             KRO_FIELD(Login, m_gssapiWithMic.m_bNtlmSsp)),
    F<Login>(u"at m_gssapiWithMic.m_bDelegation", u"3.63", nullptr, Kind::Bool,
             KRO_FIELD(Login, m_gssapiWithMic.m_bDelegation)),
    F<Login>(u"at m_bTryGssapiKeyexIfAvailable", u"3.63", nullptr, Kind::Bool,
             KRO_FIELD(Login, m_bTryGssapiKeyexIfAvailable)),
    F<Login>(u"at m_nElevation", u"8.11", nullptr, Kind::U8, KRO_FIELD(Login, m_nElevation)),
};

// --- options --------------------------------------------------------------------------

const Prefix kOptions1{u"TskProfile::Options::DecodePart1: ", u"TskProfile::Options::EncodePart1: "};
// The options lie in three separate stretches of a profile, so each has its own table and frame
// texts. The terminal settings, and in some versions a console block, come between parts 1 and 2,
// and the remote desktop settings between parts 2 and 3.
const Prefix kOptions2{u"TskProfile::Options::DecodePart2: ", u"TskProfile::Options::EncodePart2: "};
const Prefix kOptions3{u"TskProfile::Options::DecodePart3: ", u"TskProfile::Options::EncodePart3: "};

// A setting that changed from a flag to a number has two rows whose bounds meet, both leading to
// the same member. An 8.44 profile is read through m_bOpenTerminal and m_bOpenRd, a 9.00 profile
// through m_nOpenTerminal and m_nOpenRd. If the bounds of a pair overlapped or left a gap, the
// rows behind it would be read from the wrong place.
const Row<Options> kOptionsPart1[] = {
    F<Options>(u"at bAutoReconnect", nullptr, u"3.07", Kind::BoolU8, KRO_FIELD(Options, m_nAutoReconnect), 2),
    F<Options>(u"at m_nAutoReconnect", u"3.07", nullptr, Kind::U8, KRO_FIELD(Options, m_nAutoReconnect)),
    F<Options>(u"at m_nFirstReconnectTimeout", u"3.07", nullptr, Kind::U32,
               KRO_FIELD(Options, m_nFirstReconnectTimeout)),
    F<Options>(u"at m_bOpenSftp", u"3.07", nullptr, Kind::Bool, KRO_FIELD(Options, m_bOpenSftp)),
    F<Options>(u"at m_bOpenTerminal", nullptr, u"9.00", Kind::BoolU8, KRO_FIELD(Options, m_nOpenTerminal), 1),
    F<Options>(u"at m_nOpenTerminal", u"9.00", nullptr, Kind::U8, KRO_FIELD(Options, m_nOpenTerminal)),
    F<Options>(u"at m_bOpenRd", nullptr, u"9.00", Kind::BoolU8, KRO_FIELD(Options, m_nOpenRd), 1),
    F<Options>(u"at m_nOpenRd", u"9.00", nullptr, Kind::U8, KRO_FIELD(Options, m_nOpenRd)),
};
const Row<Options> kOptionsPart2[] = {
    F<Options>(u"at m_wsExecute", nullptr, nullptr, Kind::Utf8, KRO_FIELD(Options, m_wsExecute)),
    F<Options>(u"at m_bAutoReExecute", nullptr, nullptr, Kind::Bool, KRO_FIELD(Options, m_bAutoReExecute)),
    F<Options>(u"at m_nCloseExeOnDisconnect", u"6.17", nullptr, Kind::U8,
               KRO_FIELD(Options, m_nCloseExeOnDisconnect)),
};
// Part 3 comes after the remote desktop settings. All its rows have a lower bound, the earliest
// being 3.30, so an older profile holds nothing here.
const Row<Options> kOptionsPart3[] = {
    F<Options>(u"at m_bShowBanner", u"4.11", nullptr, Kind::Bool, KRO_FIELD(Options, m_bShowBanner)),
    F<Options>(u"at m_bAutoLogout", u"3.30", nullptr, Kind::Bool, KRO_FIELD(Options, m_bAutoLogout)),
    F<Options>(u"at m_bTrustedLsps", u"4.29", nullptr, Kind::Bool, KRO_FIELD(Options, m_bTrustedLsps)),
    F<Options>(u"at m_bPreferIp6", u"8.11", nullptr, Kind::Bool, KRO_FIELD(Options, m_bPreferIp6)),
    F<Options>(u"at m_connectIntf", u"9.00", nullptr, Kind::Utf8, KRO_FIELD(Options, m_connectIntf)),
};

// --- terminal -------------------------------------------------------------------------

const Prefix kTerminalPrefix{u"TskProfile::Terminal::Decode: ", u"TskProfile::Terminal::Encode: "};
const Prefix kRecordingPrefix{u"TskProfile::TerminalRecording::Decode: ", u"TskProfile::TerminalRecording::Encode: "};

// The Terminal constructor installs these, and they stay for profiles below 6.14, which store no
// palette. Terminal::Encode demands exactly 16 entries.
const uint32_t kDefaultPalette[16] = {0x0C0C0C, 0x1F0FC5, 0x0EA113, 0x009CC1, 0xDA3700, 0x981788,
                                      0xDD963A, 0xCCCCCC, 0x767676, 0x5648E7, 0x0CC616, 0xA5F1F9,
                                      0xFF783B, 0x9E00B4, 0xD6D661, 0xF2F2F2};

// Rows 1 and 2; then rows 3 to 18 (up to the cursor keys); then the rest
// up to the palette; the agent row; the title rows.
const Row<Terminal> kTerminalProtocol[] = {
    F<Terminal>(u"at m_wsProtocol", u"3.21", nullptr, Kind::Utf8, KRO_FIELD(Terminal, m_wsProtocol)),
    F<Terminal>(u"at m_bUseTrtermIfAvail", u"3.21", nullptr, Kind::Bool, KRO_FIELD(Terminal, m_bUseTrtermIfAvail)),
};
// bDiscardOldAltBackspace has no member: its flag is read from profiles from 4.41 up to 4.52 and
// dropped, so that the rows behind it stay in step. The table ends with m_bAppCursorKeys, because
// Terminal::Decode may turn that flag round before it reads on.
const Row<Terminal> kTerminalScreen[] = {
    F<Terminal>(u"at m_codePage", u"4.38", nullptr, Kind::U32, KRO_FIELD(Terminal, m_codePage)),
    F<Terminal>(u"at m_nScreenWidth", u"4.52", nullptr, Kind::U32, KRO_FIELD(Terminal, m_nScreenWidth)),
    F<Terminal>(u"at m_nScreenHeight", u"4.52", nullptr, Kind::U32, KRO_FIELD(Terminal, m_nScreenHeight)),
    F<Terminal>(u"at m_nHistoryHeight", u"4.52", nullptr, Kind::U32, KRO_FIELD(Terminal, m_nHistoryHeight)),
    F<Terminal>(u"at m_nDefaultColors", u"4.52", nullptr, Kind::U8, KRO_FIELD(Terminal, m_nDefaultColors)),
    F<Terminal>(u"at m_bEnableBeeping", u"4.37", nullptr, Kind::Bool, KRO_FIELD(Terminal, m_bEnableBeeping)),
    F<Terminal>(u"at m_nAutoCloseWindow", u"6.13", nullptr, Kind::U8, KRO_FIELD(Terminal, m_nAutoCloseWindow)),
    F<Terminal>(u"at bDiscardOldAltBackspace", u"4.41", u"4.52", Kind::Bool, nullptr),
    F<Terminal>(u"at m_bEnableExec", u"4.52", nullptr, Kind::Bool, KRO_FIELD(Terminal, m_bEnableExec)),
    F<Terminal>(u"at m_wsExec", u"4.52", nullptr, Kind::Utf8, KRO_FIELD(Terminal, m_wsExec)),
    F<Terminal>(u"at m_bEnableX11Forwarding", u"4.28", nullptr, Kind::Bool,
                KRO_FIELD(Terminal, m_bEnableX11Forwarding)),
    F<Terminal>(u"at m_wsX11Display", u"4.28", nullptr, Kind::Utf8, KRO_FIELD(Terminal, m_wsX11Display)),
    F<Terminal>(u"at m_bvX11MitMagicCookie1", u"4.28", nullptr, Kind::Bytes,
                KRO_FIELD(Terminal, m_bvX11MitMagicCookie1)),
    F<Terminal>(u"at m_wsX11ConnectIntf", u"9.00", nullptr, Kind::Utf8, KRO_FIELD(Terminal, m_wsX11ConnectIntf)),
    F<Terminal>(u"at m_bAltBackspaceKey", u"4.52", nullptr, Kind::Bool, KRO_FIELD(Terminal, m_bAltBackspaceKey)),
    F<Terminal>(u"at m_bAppCursorKeys", u"4.52", nullptr, Kind::Bool, KRO_FIELD(Terminal, m_bAppCursorKeys)),
};
const Row<Terminal> kTerminalKeys[] = {
    F<Terminal>(u"at m_bAltFunctionKeys", u"4.52", nullptr, Kind::Bool, KRO_FIELD(Terminal, m_bAltFunctionKeys)),
    F<Terminal>(u"at m_bAltShiftFunctionKeys", u"6.46", nullptr, Kind::Bool,
                KRO_FIELD(Terminal, m_bAltShiftFunctionKeys)),
};
// Stands alone, since the palette lies in front of it and the recording settings behind it.
const Row<Terminal> kTerminalAgent[] = {
    F<Terminal>(u"at m_bEnableAuthAgentForwarding", u"6.15", nullptr, Kind::Bool,
                KRO_FIELD(Terminal, m_bEnableAuthAgentForwarding)),
};
// These rows start at 9.00, so an older profile holds no recording data and m_recording keeps its
// defaults.
const Row<TerminalRecording> kRecording[] = {
    F<TerminalRecording>(u"at m_type", u"9.00", nullptr, Kind::U8, KRO_FIELD(TerminalRecording, m_type)),
    F<TerminalRecording>(u"at m_dir", u"9.00", nullptr, Kind::Utf8, KRO_FIELD(TerminalRecording, m_dir)),
    F<TerminalRecording>(u"at m_prefix", u"9.00", nullptr, Kind::Utf8, KRO_FIELD(TerminalRecording, m_prefix)),
};
const Row<Terminal> kTerminalTitles[] = {
    F<Terminal>(u"at m_titleWithProfile", u"9.00", nullptr, Kind::Utf8, KRO_FIELD(Terminal, m_titleWithProfile)),
    F<Terminal>(u"at m_titleWithoutProfile", u"9.00", nullptr, Kind::Utf8,
                KRO_FIELD(Terminal, m_titleWithoutProfile)),
};

// Only s is folded, by adding 32 to the letters A to Z, so lit has to be lower-case ASCII already.
// "ANSI" and "Ansi" both equal "ansi"; letters outside ASCII are compared as they are.
bool EqualsIgnoringAsciiCase(const WStr& s, const char* lit) {
  const uint64_t n = std::strlen(lit);
  if (s.size() != n) return false;
  for (uint64_t i = 0; i < n; ++i) {
    WCHAR c = s[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c + 32);
    if (c != static_cast<WCHAR>(lit[i])) return false;
  }
  return true;
}

// --- remote desktop ---------------------------------------------------------------------

const Prefix kRdPrefix{u"TskProfile::RemoteDesktop::Decode: ", u"TskProfile::RemoteDesktop::Encode: "};

// Kept apart from the display rows because profiles from 3.29 up to 4.22 hold these two and then a
// single parameter text where the display rows would be.
const Row<RemoteDesktop> kRdServer[] = {
    F<RemoteDesktop>(u"at m_wsServer", u"3.29", nullptr, Kind::Utf8, KRO_FIELD(RemoteDesktop, m_wsServer)),
    F<RemoteDesktop>(u"at m_nPort", u"3.29", nullptr, Kind::U32, KRO_FIELD(RemoteDesktop, m_nPort)),
};
// The rows follow the stream and not the version numbers: fields from 9.00 stand in front of
// others from 4.22. The bounds of each row leave it out for profiles that are too old, so a new
// row may go into the middle without harm to old data.
const Row<RemoteDesktop> kRdDisplay[] = {
    F<RemoteDesktop>(u"at m_wsProfile", u"4.22", nullptr, Kind::Utf8, KRO_FIELD(RemoteDesktop, m_wsProfile)),
    F<RemoteDesktop>(u"at m_bConsole", u"4.22", nullptr, Kind::Bool, KRO_FIELD(RemoteDesktop, m_bConsole)),
    F<RemoteDesktop>(u"at m_bFullScreen", u"4.22", nullptr, Kind::Bool, KRO_FIELD(RemoteDesktop, m_bFullScreen)),
    F<RemoteDesktop>(u"at m_nWidth", u"4.22", nullptr, Kind::U32, KRO_FIELD(RemoteDesktop, m_nWidth)),
    F<RemoteDesktop>(u"at m_nHeight", u"4.22", nullptr, Kind::U32, KRO_FIELD(RemoteDesktop, m_nHeight)),
    F<RemoteDesktop>(u"at m_bPublic", u"4.22", nullptr, Kind::Bool, KRO_FIELD(RemoteDesktop, m_bPublic)),
    F<RemoteDesktop>(u"at m_bSpan", u"4.22", nullptr, Kind::Bool, KRO_FIELD(RemoteDesktop, m_bSpan)),
    F<RemoteDesktop>(u"at m_wsCustomCmdParam", u"9.00", nullptr, Kind::Utf8,
                     KRO_FIELD(RemoteDesktop, m_wsCustomCmdParam)),
    F<RemoteDesktop>(u"at m_nSharePrinters", u"9.00", nullptr, Kind::U8, KRO_FIELD(RemoteDesktop, m_nSharePrinters)),
    F<RemoteDesktop>(u"at m_nShareClipboard", u"9.00", nullptr, Kind::U8,
                     KRO_FIELD(RemoteDesktop, m_nShareClipboard)),
    F<RemoteDesktop>(u"at m_nShareSmartCards", u"9.00", nullptr, Kind::U8,
                     KRO_FIELD(RemoteDesktop, m_nShareSmartCards)),
    F<RemoteDesktop>(u"at m_nSmartSizing", u"6.23", nullptr, Kind::U8, KRO_FIELD(RemoteDesktop, m_nSmartSizing)),
    F<RemoteDesktop>(u"at m_bUseSshCredentials", u"4.22", nullptr, Kind::Bool,
                     KRO_FIELD(RemoteDesktop, m_bUseSshCredentials)),
    F<RemoteDesktop>(u"at m_wsDomain", u"6.23", nullptr, Kind::Utf8, KRO_FIELD(RemoteDesktop, m_wsDomain)),
    F<RemoteDesktop>(u"at m_wsUsername", u"6.16", nullptr, Kind::Utf8, KRO_FIELD(RemoteDesktop, m_wsUsername)),
};
// Follows the password secret, and its first row decides whether RemoteDesktop::Decode keeps that
// secret.
const Row<RemoteDesktop> kRdTail[] = {
    F<RemoteDesktop>(u"at m_password.m_bSavePassword", u"6.16", nullptr, Kind::Bool,
                     KRO_FIELD(RemoteDesktop, m_password.m_bSavePassword)),
    F<RemoteDesktop>(u"at m_wsCustomRdpSettings", u"9.00", nullptr, Kind::Utf8,
                     KRO_FIELD(RemoteDesktop, m_wsCustomRdpSettings)),
};

// --- SSH --------------------------------------------------------------------------------

const Prefix kSshPrefix{u"TskProfile::Ssh::Decode: ", u"TskProfile::Ssh::Encode: "};

// Each pair holds the names that are switched on and the names the profile knows. The second list
// lets Ssh::Decode tell a name that was removed from one that is new to the profile.
const Row<Ssh> kSshLists[] = {
    F<Ssh>(u"at m_setKexAlgs", u"4.99", nullptr, Kind::Utf8, KRO_FIELD(Ssh, m_setKexAlgs)),
    F<Ssh>(u"at m_allKexAlgs", u"4.99", nullptr, Kind::Utf8, KRO_FIELD(Ssh, m_allKexAlgs)),
    F<Ssh>(u"at m_setHostKeyAlgs", u"4.99", nullptr, Kind::Utf8, KRO_FIELD(Ssh, m_setHostKeyAlgs)),
    F<Ssh>(u"at m_allHostKeyAlgs", u"4.99", nullptr, Kind::Utf8, KRO_FIELD(Ssh, m_allHostKeyAlgs)),
    F<Ssh>(u"at m_setEncrAlgs", u"4.99", nullptr, Kind::Utf8, KRO_FIELD(Ssh, m_setEncrAlgs)),
    F<Ssh>(u"at m_allEncrAlgs", u"4.99", nullptr, Kind::Utf8, KRO_FIELD(Ssh, m_allEncrAlgs)),
    F<Ssh>(u"at m_setMacAlgs", u"4.99", nullptr, Kind::Utf8, KRO_FIELD(Ssh, m_setMacAlgs)),
    F<Ssh>(u"at m_allMacAlgs", u"4.99", nullptr, Kind::Utf8, KRO_FIELD(Ssh, m_allMacAlgs)),
    F<Ssh>(u"at m_setComprAlgs", u"4.99", nullptr, Kind::Utf8, KRO_FIELD(Ssh, m_setComprAlgs)),
    F<Ssh>(u"at m_allComprAlgs", u"4.99", nullptr, Kind::Utf8, KRO_FIELD(Ssh, m_allComprAlgs)),
};
// Read after the algorithm lists in both layouts, the one with lists and the one with flags, so
// Ssh::Decode has a single call for it.
const Row<Ssh> kSshTail[] = {
    F<Ssh>(u"at m_sendExtInfo", u"8.43", nullptr, Kind::U8, KRO_FIELD(Ssh, m_sendExtInfo)),
    F<Ssh>(u"at m_keepAliveTimeout", nullptr, nullptr, Kind::U32, KRO_FIELD(Ssh, m_keepAliveTimeout)),
    F<Ssh>(u"at m_enableStartReexchange", u"3.09", nullptr, Kind::Bool, KRO_FIELD(Ssh, m_enableStartReexchange)),
    F<Ssh>(u"at m_dhGexMinBits", u"9.00", nullptr, Kind::U32, KRO_FIELD(Ssh, m_dhGexMinBits)),
};

// The per-algorithm flags of profiles older than 4.99.
struct LegacyAlgFlags {
  // These defaults stand wherever an old profile lacks the row. The ones that matter are
  // nEncrMode, missing below 4.27 and then 1, and nHostKeyAlgorithms, missing below 3.07 and then
  // 0.
  bool bAes256 = false, bAes128 = false, b3Des = false;
  unsigned char nEncrMode = 1;
  bool bHmacSha1 = false, bZlib = false, bNone = false;
  bool bDhG14Sha1 = false, bDhG1Sha1 = false;
  unsigned char nHostKeyAlgorithms = 0;
};

// Rows without a member are flags that Ssh::Decode makes no use of. They are still read, because
// leaving one out would shift all the flags behind it.
const Row<LegacyAlgFlags> kLegacyAlgFlags[] = {
    F<LegacyAlgFlags>(u"at bAes256", nullptr, nullptr, Kind::Bool, KRO_FIELD(LegacyAlgFlags, bAes256)),
    F<LegacyAlgFlags>(u"bTwofish256", nullptr, nullptr, Kind::Bool, nullptr),
    F<LegacyAlgFlags>(u"at bAes128", u"3.07", nullptr, Kind::Bool, KRO_FIELD(LegacyAlgFlags, bAes128)),
    F<LegacyAlgFlags>(u"bTwofish128", u"3.07", nullptr, Kind::Bool, nullptr),
    F<LegacyAlgFlags>(u"at bBlowfish", nullptr, nullptr, Kind::Bool, nullptr),
    F<LegacyAlgFlags>(u"at b3Des", nullptr, nullptr, Kind::Bool, KRO_FIELD(LegacyAlgFlags, b3Des)),
    F<LegacyAlgFlags>(u"at bArcfour", nullptr, nullptr, Kind::Bool, nullptr),
    F<LegacyAlgFlags>(u"at bCast128", nullptr, nullptr, Kind::Bool, nullptr),
    F<LegacyAlgFlags>(u"at m_encryption.m_bNone", nullptr, nullptr, Kind::Bool, nullptr),
    F<LegacyAlgFlags>(u"nEncrMode", u"4.27", nullptr, Kind::U8, KRO_FIELD(LegacyAlgFlags, nEncrMode)),
    F<LegacyAlgFlags>(u"at m_mac.m_bHmacSha1", nullptr, nullptr, Kind::Bool, KRO_FIELD(LegacyAlgFlags, bHmacSha1)),
    F<LegacyAlgFlags>(u"at m_mac.m_bHmacMd5", nullptr, nullptr, Kind::Bool, nullptr),
    F<LegacyAlgFlags>(u"at m_mac.m_bHmacSha1_96", nullptr, nullptr, Kind::Bool, nullptr),
    F<LegacyAlgFlags>(u"at m_mac.m_bHmacMd5_96", nullptr, nullptr, Kind::Bool, nullptr),
    F<LegacyAlgFlags>(u"at m_mac.m_bNone", nullptr, nullptr, Kind::Bool, nullptr),
    F<LegacyAlgFlags>(u"at m_compression.m_bZlib", nullptr, nullptr, Kind::Bool, KRO_FIELD(LegacyAlgFlags, bZlib)),
    F<LegacyAlgFlags>(u"at m_compression.m_bNone", nullptr, nullptr, Kind::Bool, KRO_FIELD(LegacyAlgFlags, bNone)),
    F<LegacyAlgFlags>(u"at m_dhGroup.m_bDhG14Sha1", u"3.30", nullptr, Kind::Bool,
                      KRO_FIELD(LegacyAlgFlags, bDhG14Sha1)),
    F<LegacyAlgFlags>(u"at m_dhGroup.m_bDhG1Sha1", u"3.30", nullptr, Kind::Bool,
                      KRO_FIELD(LegacyAlgFlags, bDhG1Sha1)),
    F<LegacyAlgFlags>(u"at m_dhGroup.m_bDhGexSha1", u"3.30", nullptr, Kind::Bool, nullptr),
    F<LegacyAlgFlags>(u"at m_nHostKeyAlgorithms", u"3.07", nullptr, Kind::U8,
                      KRO_FIELD(LegacyAlgFlags, nHostKeyAlgorithms)),
};

// Appends name (one name, not empty) unless the list holds it already.
void AppendName(WStr& list, const WStr& name) { CommaListAppend(list, name.AsSeq(), 0); }

// Builds the cipher list in the order of the calls. Mode 1 gives the CTR names, mode 2 the CBC
// names, and another value gives both with CTR in front. With bAes256 and b3Des set and mode 0 the
// result is aes256-ctr,3des-ctr,aes256-cbc,3des-cbc. The 192-bit names have no flag of their own
// and follow bAes128.
WStr LegacyEncrList(const LegacyAlgFlags& f) {
  WStr r;
  const auto add = [&](bool cond, const char16_t* name) {
    if (cond) AppendName(r, WStr(name));
  };
  const auto ctr = [&] {
    add(f.bAes256, u"aes256-ctr");
    add(f.bAes128, u"aes192-ctr");
    add(f.bAes128, u"aes128-ctr");
    add(f.b3Des, u"3des-ctr");
  };
  const auto cbc = [&] {
    add(f.bAes256, u"aes256-cbc");
    add(f.bAes128, u"aes192-cbc");
    add(f.bAes128, u"aes128-cbc");
    add(f.b3Des, u"3des-cbc");
  };
  if (f.nEncrMode != 2) ctr();
  if (f.nEncrMode != 1) cbc();
  return r;
}

// Below 3.07 the choice is not stored and nHostKeyAlgorithms is still 0, which would put the RSA
// names first. The version test gives those profiles the order with ssh-dss first, the same as
// value 1. A value above 3 gives an empty list.
WStr LegacyHostKeyList(const LegacyAlgFlags& f, SeqPtr<WCHAR> version) {
  if (!VersionAtLeast(version, u"3.07")) return WStr(u"ssh-dss,rsa-sha2-512,rsa-sha2-256,ssh-rsa");
  switch (f.nHostKeyAlgorithms) {
    case 0: return WStr(u"rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-dss");
    case 1: return WStr(u"ssh-dss,rsa-sha2-512,rsa-sha2-256,ssh-rsa");
    case 2: return WStr(u"ssh-rsa,rsa-sha2-512,rsa-sha2-256");
    case 3: return WStr(u"ssh-dss");
    default: return WStr();
  }
}

// --- forwarding, proxy forwarding, FTP bridge, drive mapping ---------------------------

const Prefix kProfilePrefix{u"TskProfile::Profile::Decode: ", u"TskProfile::Profile::Encode: "};

// An entry's rows: names after the list's name; a legacy IPv4 row's frame
// says so in front of the list's name.
const Row<C2SFwding> kC2SEntry[] = {
    F<C2SFwding>(u"m_enabled", nullptr, nullptr, Kind::Bool, KRO_FIELD(C2SFwding, m_enabled)),
    F<C2SFwding>(u"m_listenInterface", nullptr, u"4.99", Kind::Ipv4, KRO_FIELD(C2SFwding, m_listenInterface)),
    F<C2SFwding>(u"m_listenInterface", u"4.99", nullptr, Kind::Utf8, KRO_FIELD(C2SFwding, m_listenInterface)),
    F<C2SFwding>(u"m_listenPort", nullptr, nullptr, Kind::Port, KRO_FIELD(C2SFwding, m_listenPort)),
    F<C2SFwding>(u"m_destHost", nullptr, nullptr, Kind::Utf8, KRO_FIELD(C2SFwding, m_destHost)),
    F<C2SFwding>(u"m_destPort", nullptr, nullptr, Kind::Port, KRO_FIELD(C2SFwding, m_destPort)),
};
// Entries of the m_s2cPortFwding list store this field between the shared rows and the comment,
// which is why the three are separate tables.
const Row<S2CFwding> kS2CConnectIntf[] = {
    F<S2CFwding>(u"m_connectIntf", u"9.00", nullptr, Kind::Utf8, KRO_FIELD(S2CFwding, m_connectIntf)),
};
// Comments start at 3.62; an older entry ends in front of this row.
const Row<C2SFwding> kEntryComment[] = {
    F<C2SFwding>(u"m_comment", u"3.62", nullptr, Kind::Utf8, KRO_FIELD(C2SFwding, m_comment)),
};

struct ListNames {
  const char16_t* plain;   // "m_c2sPortFwding."
  const char16_t* legacy;  // "legacy IPv4 m_c2sPortFwding."
};
const ListNames kC2SNames{u"at m_c2sPortFwding.", u"at legacy IPv4 m_c2sPortFwding."};
const ListNames kS2CNames{u"at m_s2cPortFwding.", u"at legacy IPv4 m_s2cPortFwding."};

// Reads those rows of one list entry that the version has. nr is the index of the entry and goes
// into the frame, so that an error can point at it. R may be a base of the entry's own type: an
// S2CFwding is read through the C2SFwding tables for the members the two share.
template <class R, size_t N>
void DecodeEntryRows(DecodeContext& ctx, R& r, const Row<R> (&rows)[N], SeqPtr<WCHAR> version, const ListNames& names,
                     const CallStack* cs, uint64_t nr) {
  for (const Row<R>& row : rows) {
    if (!Present(row, version)) continue;
    ProfileFrame f(kProfilePrefix.decode, row.name, cs, nr, row.kind == Kind::Ipv4 ? names.legacy : names.plain);
    DecodeOne(ctx, row, row.at(r), version, f);
  }
}

template <class R, size_t N>
void EncodeEntryRows(EncodeContext& ctx, R& r, const Row<R> (&rows)[N], const ListNames& names, const CallStack* cs,
                     uint64_t nr) {
  for (const Row<R>& row : rows) {
    // A row with an upper bound belongs to an older layout. Writing it as well would put
    // m_listenInterface into the stream twice and shift what follows.
    if (row.below) continue;
    ProfileFrame f(kProfilePrefix.encode, row.name, cs, nr, names.plain);
    EncodeOne(ctx, row, row.at(r), f);
  }
}

const Prefix kProxyFwdingPrefix{u"TskProfile::ProxyFwding::Decode: ", u"TskProfile::ProxyFwding::Encode: "};
// Three addresses have an IPv4 row up to 4.99 and a text row from then on, both leading to the
// same member; the IPv6 fields start at 4.99 and have no older form. Ports are text here, unlike
// the Kind::Port fields of a forwarding entry.
const Row<ProxyFwding> kProxyFwding[] = {
    F<ProxyFwding>(u"at m_enabled", u"3.31", nullptr, Kind::Bool, KRO_FIELD(ProxyFwding, m_enabled)),
    F<ProxyFwding>(u"at legacy IPv4 m_listenInterface", u"3.31", u"4.99", Kind::Ipv4,
                   KRO_FIELD(ProxyFwding, m_listenInterface)),
    F<ProxyFwding>(u"at m_listenInterface", u"4.99", nullptr, Kind::Utf8, KRO_FIELD(ProxyFwding, m_listenInterface)),
    F<ProxyFwding>(u"at m_listenPort", u"3.31", nullptr, Kind::Utf8, KRO_FIELD(ProxyFwding, m_listenPort)),
    F<ProxyFwding>(u"at legacy IPv4 m_bindIp4Interface", u"3.31", u"4.99", Kind::Ipv4,
                   KRO_FIELD(ProxyFwding, m_bindIp4Interface)),
    F<ProxyFwding>(u"at m_bindIp4Interface", u"4.99", nullptr, Kind::Utf8, KRO_FIELD(ProxyFwding, m_bindIp4Interface)),
    F<ProxyFwding>(u"at m_bindIp6Interface", u"4.99", nullptr, Kind::Utf8, KRO_FIELD(ProxyFwding, m_bindIp6Interface)),
    F<ProxyFwding>(u"at m_specifyServerPublicIp4", u"3.32", nullptr, Kind::Bool,
                   KRO_FIELD(ProxyFwding, m_specifyServerPublicIp4)),
    F<ProxyFwding>(u"at legacy IPv4 m_serverPublicIp4", u"3.32", u"4.99", Kind::Ipv4,
                   KRO_FIELD(ProxyFwding, m_serverPublicIp4)),
    F<ProxyFwding>(u"at m_serverPublicIp4", u"4.99", nullptr, Kind::Utf8, KRO_FIELD(ProxyFwding, m_serverPublicIp4)),
    F<ProxyFwding>(u"at m_specifyServerPublicIp6", u"4.99", nullptr, Kind::Bool,
                   KRO_FIELD(ProxyFwding, m_specifyServerPublicIp6)),
    F<ProxyFwding>(u"at m_serverPublicIp6", u"4.99", nullptr, Kind::Utf8, KRO_FIELD(ProxyFwding, m_serverPublicIp6)),
};

const Prefix kFtpBridgePrefix{u"TskProfile::FtpBridge::Decode: ", u"TskProfile::FtpBridge::Encode: "};
const Row<FtpBridge> kFtpBridge[] = {
    F<FtpBridge>(u"at m_enabled", u"3.21", nullptr, Kind::Bool, KRO_FIELD(FtpBridge, m_enabled)),
    F<FtpBridge>(u"at legacy IPv4 m_listenInterface", u"3.21", u"4.99", Kind::Ipv4,
                 KRO_FIELD(FtpBridge, m_listenInterface)),
    F<FtpBridge>(u"at m_listenInterface", u"4.99", nullptr, Kind::Utf8, KRO_FIELD(FtpBridge, m_listenInterface)),
    F<FtpBridge>(u"at m_listenPort", u"3.21", nullptr, Kind::Utf8, KRO_FIELD(FtpBridge, m_listenPort)),
    F<FtpBridge>(u"at m_ftpPasswordDigest", u"4.99", nullptr, Kind::Bytes, KRO_FIELD(FtpBridge, m_ftpPasswordDigest)),
    F<FtpBridge>(u"at m_ftpPasvStartPort", u"4.99", nullptr, Kind::Utf8, KRO_FIELD(FtpBridge, m_ftpPasvStartPort)),
    F<FtpBridge>(u"at m_ftpPasvEndPort", u"4.99", nullptr, Kind::Utf8, KRO_FIELD(FtpBridge, m_ftpPasvEndPort)),
    F<FtpBridge>(u"at m_ftpPortInterface", u"9.00", nullptr, Kind::Utf8, KRO_FIELD(FtpBridge, m_ftpPortInterface)),
    F<FtpBridge>(u"at m_sftpNewline", u"3.21", nullptr, Kind::Utf8, KRO_FIELD(FtpBridge, m_sftpNewline)),
    F<FtpBridge>(u"at m_sftpStartDir", u"4.99", nullptr, Kind::Utf8, KRO_FIELD(FtpBridge, m_sftpStartDir)),
};

const Prefix kMapSftpPrefix{u"TskProfile::MapSftp::Decode: ", u"TskProfile::MapSftp::Encode: "};
// All rows start at 9.00, so MapSftp::Decode reads nothing from an older profile.
const Row<MapSftp> kMapSftp[] = {
    F<MapSftp>(u"at m_enabled", u"9.00", nullptr, Kind::Bool, KRO_FIELD(MapSftp, m_enabled)),
    F<MapSftp>(u"at m_drive", u"9.00", nullptr, Kind::U16, KRO_FIELD(MapSftp, m_drive)),
    F<MapSftp>(u"at m_multiThread", u"9.00", nullptr, Kind::Bool, KRO_FIELD(MapSftp, m_multiThread)),
};

// --- SFTP panes -------------------------------------------------------------------------

#define KRO_SFTP(member) KRO_FIELD(Profile, m_sftpSettings.member)
const Row<Profile> kSftpPanes[] = {
    F<Profile>(u"at m_sftpSettings.m_local.m_bAutoRefresh", u"3.23", nullptr, Kind::Bool,
               KRO_SFTP(m_local.m_bAutoRefresh)),
    F<Profile>(u"at m_sftpSettings.m_remote.m_bAutoRefresh", u"3.25", nullptr, Kind::Bool,
               KRO_SFTP(m_remote.m_bAutoRefresh)),
    F<Profile>(u"at m_sftpSettings.m_remote.m_bCacheFolders", u"3.23", nullptr, Kind::Bool,
               KRO_SFTP(m_remote.m_bCacheFolders)),
    F<Profile>(u"at m_sftpSettings.m_local.m_wsInitDir", u"3.23", nullptr, Kind::Utf16, KRO_SFTP(m_local.m_wsInitDir)),
    F<Profile>(u"at m_sftpSettings.m_local.m_bTreatAsHome", u"3.23", nullptr, Kind::Bool,
               KRO_SFTP(m_local.m_bTreatAsHome)),
    F<Profile>(u"at m_sftpSettings.m_local.m_bStartInLwd", u"3.23", nullptr, Kind::Bool,
               KRO_SFTP(m_local.m_bStartInLwd)),
    F<Profile>(u"at m_sftpSettings.m_remote.m_wsInitDir", u"3.23", nullptr, Kind::Utf16,
               KRO_SFTP(m_remote.m_wsInitDir)),
    F<Profile>(u"at m_sftpSettings.m_remote.m_bTreatAsHome", u"3.23", nullptr, Kind::Bool,
               KRO_SFTP(m_remote.m_bTreatAsHome)),
    F<Profile>(u"at m_sftpSettings.m_remote.m_bStartInLwd", u"3.23", nullptr, Kind::Bool,
               KRO_SFTP(m_remote.m_bStartInLwd)),
    F<Profile>(u"at m_sftpSettings.m_local.m_nXferMode", u"3.64", nullptr, Kind::U8, KRO_SFTP(m_local.m_nXferMode)),
    F<Profile>(u"at m_sftpSettings.m_local.m_bAutoResume", u"3.64", nullptr, Kind::Bool,
               KRO_SFTP(m_local.m_bAutoResume)),
    F<Profile>(u"at m_sftpSettings.m_local.m_bAutoOverwrite", u"3.64", nullptr, Kind::Bool,
               KRO_SFTP(m_local.m_bAutoOverwrite)),
    F<Profile>(u"at m_sftpSettings.m_local.m_bEnqueuePaused", u"3.64", nullptr, Kind::Bool,
               KRO_SFTP(m_local.m_bEnqueuePaused)),
    F<Profile>(u"at m_sftpSettings.m_local.m_bFollowXfer", u"3.64", nullptr, Kind::Bool,
               KRO_SFTP(m_local.m_bFollowXfer)),
    F<Profile>(u"at m_sftpSettings.m_remote.m_nXferMode", u"3.64", nullptr, Kind::U8, KRO_SFTP(m_remote.m_nXferMode)),
    F<Profile>(u"at m_sftpSettings.m_remote.m_bAutoResume", u"3.64", nullptr, Kind::Bool,
               KRO_SFTP(m_remote.m_bAutoResume)),
    F<Profile>(u"at m_sftpSettings.m_remote.m_bAutoOverwrite", u"3.64", nullptr, Kind::Bool,
               KRO_SFTP(m_remote.m_bAutoOverwrite)),
    F<Profile>(u"at m_sftpSettings.m_remote.m_bEnqueuePaused", u"3.64", nullptr, Kind::Bool,
               KRO_SFTP(m_remote.m_bEnqueuePaused)),
    F<Profile>(u"at m_sftpSettings.m_remote.m_bFollowXfer", u"3.64", nullptr, Kind::Bool,
               KRO_SFTP(m_remote.m_bFollowXfer)),
};
// Separate from kSftpPanes because profiles from 3.64 up to 6.10 hold four lists between the two
// tables. m_notes is no SFTP setting, but it is stored here, at the very end of the profile.
const Row<Profile> kSftpTail[] = {
    F<Profile>(u"at m_sftpSettings.m_local.m_bSetFilePermissions", u"7.12", nullptr, Kind::Bool,
               KRO_SFTP(m_local.m_bSetFilePermissions)),
    F<Profile>(u"at m_sftpSettings.m_local.m_nFilePermissions", u"7.12", nullptr, Kind::U32,
               KRO_SFTP(m_local.m_nFilePermissions)),
    F<Profile>(u"at m_sftpSettings.m_local.m_bSetDirPermissions", u"7.12", nullptr, Kind::Bool,
               KRO_SFTP(m_local.m_bSetDirPermissions)),
    F<Profile>(u"at m_sftpSettings.m_local.m_nDirPermissions", u"7.12", nullptr, Kind::U32,
               KRO_SFTP(m_local.m_nDirPermissions)),
    F<Profile>(u"at m_sftpSettings.m_nPipelineSizeKb", u"4.50", nullptr, Kind::U32, KRO_SFTP(m_nPipelineSizeKb)),
    F<Profile>(u"at m_sftpSettings.m_subsystem", u"9.00", nullptr, Kind::Utf8, KRO_SFTP(m_subsystem)),
    F<Profile>(u"at m_sftpSettings.m_sftpVersion", u"9.00", nullptr, Kind::U8, KRO_SFTP(m_sftpVersion)),
    F<Profile>(u"at m_notes", u"8.24", nullptr, Kind::Utf8, KRO_FIELD(Profile, m_notes)),
};
#undef KRO_SFTP

// --- last-used SFTP store -----------------------------------------------------------------

const Prefix kStorePrefix{u"TskProfile::LastSftpStore::Decode: ", u"TskProfile::LastSftpStore::Encode: "};

// Room for at most this many entries is reserved from a stored count.
constexpr uint32_t kReserveAhead = 100;

// Reads a 32-bit count under a frame of its own. nr is given when the count belongs to an entry of
// an outer list, as with the directory histories, and is left out for a list at the top level.
uint32_t ReadCount(DecodeContext& ctx, const Prefix& prefix, const char16_t* name, const CallStack* cs,
                   uint64_t nr = ProfileFrame::kNoNr) {
  ProfileFrame f(prefix.decode, name, cs, nr);
  uint32_t n = 0;
  DecodeWord32T(ctx, n, &f);
  return n;
}

void WriteCount(EncodeContext& ctx, uint64_t n, const Prefix& prefix, const char16_t* name, const CallStack* cs,
                uint64_t nr = ProfileFrame::kNoNr) {
  ProfileFrame f(prefix.encode, name, cs, nr);
  // The stream holds 32-bit counts. Without this check the cast would cut a larger size down, and
  // the count would no longer agree with the entries written after it.
  KRO_ENSURE_TEXT(n <= 0xFFFFFFFFull, "value <= std::numeric_limits<OutType>::max()", "TskProfile::WriteCount");
  EncodeWord32T(ctx, static_cast<uint32_t>(n), &f);
}

template <class T>
void ReserveFor(ncvector<T>& v, uint32_t count) {
  // A count comes from the file and may be far larger than what follows it. For a stored
  // 4000000000 room for 100 entries is made, and the vector grows beyond that only as entries are
  // really read.
  v.reserve(count < kReserveAhead ? count : kReserveAhead);
}

// The two histories of an entry are lists and so cannot be rows; LastSftpStore handles them right
// after this table.
const Row<LastSftpWorkDir> kWorkDir[] = {
    F<LastSftpWorkDir>(u"at m_lastWorkDirs.m_ref", nullptr, nullptr, Kind::Utf8, KRO_FIELD(LastSftpWorkDir, m_ref)),
    F<LastSftpWorkDir>(u"at m_lastWorkDirs.m_localWorkDir", nullptr, nullptr, Kind::Utf8,
                       KRO_FIELD(LastSftpWorkDir, m_localWorkDir)),
    F<LastSftpWorkDir>(u"at m_lastWorkDirs.m_remoteWorkDir", nullptr, nullptr, Kind::Utf8,
                       KRO_FIELD(LastSftpWorkDir, m_remoteWorkDir)),
};
const Row<LastSftpXferMode> kXferMode[] = {
    F<LastSftpXferMode>(u"at m_lastXferModes.m_ref", nullptr, nullptr, Kind::Utf8,
                        KRO_FIELD(LastSftpXferMode, m_ref)),
    F<LastSftpXferMode>(u"at m_lastXferModes.m_uploadXferMode", nullptr, nullptr, Kind::U8,
                        KRO_FIELD(LastSftpXferMode, m_uploadXferMode)),
    F<LastSftpXferMode>(u"at m_lastXferModes.m_downloadXferMode", nullptr, nullptr, Kind::U8,
                        KRO_FIELD(LastSftpXferMode, m_downloadXferMode)),
};

// Reads a count and then that many texts, adding them to h without clearing it first.
// LastSftpStore::Decode passes the histories of an entry it has just created.
void DecodeHistory(DecodeContext& ctx, ncvector<WStr>& h, const char16_t* countName, const char16_t* textName,
                   const CallStack* cs, uint64_t nr) {
  const uint32_t n = ReadCount(ctx, kStorePrefix, countName, cs, nr);
  ReserveFor(h, n);
  for (uint32_t i = 0; i < n; ++i) {
    ProfileFrame f(kStorePrefix.decode, textName, cs, nr);
    // The empty string goes in first and is filled in place, so the decoded text does not have to
    // be copied into the vector.
    h.push_back(WStr());
    DecodeWStrAsUtf8T(ctx, h.back(), &f);
  }
}

// Counterpart of DecodeHistory. The count has to come first, since the reader has no other sign of
// where the list ends.
void EncodeHistory(EncodeContext& ctx, const ncvector<WStr>& h, const char16_t* countName, const char16_t* textName,
                   const CallStack* cs, uint64_t nr) {
  WriteCount(ctx, h.size(), kStorePrefix, countName, cs, nr);
  for (const WStr& s : h) {
    ProfileFrame f(kStorePrefix.encode, textName, cs, nr);
    EncodeWStrAsUtf8T(ctx, s.AsSeq(), &f);
  }
}

// Keys compared as their UTF-16 code units lie in memory, low byte first.
struct LegacyKeyLess {
  // This is not the order of the code unit values: U+0100 lies in memory as 00 01 and comes before
  // U+0001, which lies as 01 00. Where one key is the beginning of the other, the shorter comes
  // first. DecodeLegacyLists fills its store in this order, so another comparison would change the
  // order of converted entries.
  bool operator()(const WStr& a, const WStr& b) const {
    const uint64_t n = (a.size() < b.size() ? a.size() : b.size()) * 2;
    // With an empty key there is nothing to compare, and memcmp is left out so that it does not
    // matter what data() returns then.
    const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    return c != 0 ? c < 0 : a.size() < b.size();
  }
};
using LegacyLwd = std::map<WStr, WStr, LegacyKeyLess>;
using LegacyLxm = std::map<WStr, unsigned char, LegacyKeyLess>;

// The frames of one legacy list reader.
struct LegacyListFrames {
  const char16_t* count;
  const char16_t* reference;
  const char16_t* accessTime;
  const char16_t* value;
};
const LegacyListFrames kLwdFrames{u"DecodeLegacyLwd(): at count", u"DecodeLegacyLwd(): at reference",
                                  u"DecodeLegacyLwd(): at accessTime", u"DecodeLegacyLwd(): at workDir"};
const LegacyListFrames kLxmFrames{u"DecodeLegacyLxm(): at count", u"DecodeLegacyLxm(): at reference",
                                  u"DecodeLegacyLxm(): at accessTime", u"DecodeLegacyLxm(): at xferMode"};

// A count, then per entry a reference, an access time (dropped) and a
// value; a reference that stands twice keeps its later value.
template <class Map, class ReadValue>
void DecodeLegacyList(DecodeContext& ctx, Map& out, const LegacyListFrames& frames, ReadValue readValue,
                      const CallStack* cs) {
  // The count gets a frame without an index; the frames inside the loop carry the index i of the
  // entry.
  uint32_t n = 0;
  {
    CallStack f(frames.count, cs);
    DecodeWord32T(ctx, n, &f);
  }
  for (uint32_t i = 0; i < n; ++i) {
    WStr ref;
    uint32_t accessTime = 0;
    {
      CallStackWithNr f(frames.reference, cs, i);
      DecodeWStrAsUtf8T(ctx, ref, &f);
    }
    {
      CallStackWithNr f(frames.accessTime, cs, i);
      DecodeWord32T(ctx, accessTime, &f);
    }
    CallStackWithNr f(frames.value, cs, i);
    // Starts empty or zero for each entry. readValue fills in the one part in which the two kinds
    // of list differ: a directory text or a mode byte.
    typename Map::mapped_type value{};
    readValue(value, f);
    // The cast lets a directory text be moved into the map and not copied. value is not used after
    // this.
    out[ref] = static_cast<typename Map::mapped_type&&>(value);
  }
}

// The store keeps its directories as UTF-8, which cannot carry a UTF-16
// surrogate without its pair: such a unit becomes U+FFFD as it is read, so
// that the store holds what a rewritten file will hold.
void ReplaceUnpairedSurrogates(WStr& s) {
  for (uint64_t i = 0; i < s.size(); ++i) {
    const WCHAR c = s[i];
    // A high surrogate followed by a low one is a valid pair. The extra step passes over the
    // second unit, which would otherwise be judged alone and replaced. D83D DE00 stays as it is,
    // while DE00 D83D becomes FFFD FFFD. The length of the text does not change.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      s[i] = 0xFFFD;
    }
  }
}

// The directories are stored as UTF-16, unlike the references in front of them, and are repaired
// as soon as they have been read, before they go into the map.
void DecodeLegacyLwd(DecodeContext& ctx, LegacyLwd& out, const CallStack* cs) {
  DecodeLegacyList(ctx, out, kLwdFrames,
                   [&](WStr& dir, const CallStack& f) {
                     DecodeWStrAsUcs2T(ctx, dir, &f);
                     ReplaceUnpairedSurrogates(dir);
                   },
                   cs);
}

// Same layout as the directory lists, with a single byte as the value of an entry.
void DecodeLegacyLxm(DecodeContext& ctx, LegacyLxm& out, const CallStack* cs) {
  DecodeLegacyList(ctx, out, kLxmFrames, [&](unsigned char& mode, const CallStack& f) { DecodeByteT(ctx, mode, &f); },
                   cs);
}

// The four legacy lists of profiles from 3.64 up to 6.10, as a store:
// references known on both sides only, in key order.
RefPtr<LastSftpStore> DecodeLegacyLists(DecodeContext& ctx, const CallStack* cs) {
  // All four lists are read before any is used. The stream holds local directories, local modes,
  // remote directories and remote modes, whereas an entry of the store joins a local list with its
  // remote counterpart. Changing the order of the four blocks below would mix up directories and
  // modes.
  LegacyLwd localLwd, remoteLwd;
  LegacyLxm localLxm, remoteLxm;
  {
    CallStack f(u"TskProfile::Profile::Decode: at localLwd", cs);
    DecodeLegacyLwd(ctx, localLwd, &f);
  }
  {
    CallStack f(u"TskProfile::Profile::Decode: at localLxm", cs);
    DecodeLegacyLxm(ctx, localLxm, &f);
  }
  {
    CallStack f(u"TskProfile::Profile::Decode: at remoteLwd", cs);
    DecodeLegacyLwd(ctx, remoteLwd, &f);
  }
  {
    CallStack f(u"TskProfile::Profile::Decode: at remoteLxm", cs);
    DecodeLegacyLxm(ctx, remoteLxm, &f);
  }
  RefPtr<LastSftpStore> store(new LastSftpStore());
  // Walks one map and looks each reference up in the other. With local references a and b and
  // remote references b and c, the store gets an entry for b alone, since an entry needs both
  // directories.
  for (const auto& [ref, local] : localLwd) {
    auto remote = remoteLwd.find(ref);
    if (remote == remoteLwd.end()) continue;
    LastSftpWorkDir* d = new LastSftpWorkDir();
    d->m_ref = ref;
    d->m_localWorkDir = local;
    d->m_remoteWorkDir = remote->second;
    store->m_lastWorkDirs.attach_back(d);
  }
  // The mode of the local side becomes the upload mode and that of the remote side the download
  // mode.
  for (const auto& [ref, up] : localLxm) {
    auto down = remoteLxm.find(ref);
    if (down == remoteLxm.end()) continue;
    LastSftpXferMode* m = new LastSftpXferMode();
    m->m_ref = ref;
    m->m_uploadXferMode = up;
    m->m_downloadXferMode = down->second;
    store->m_lastXferModes.attach_back(m);
  }
  return store;
}

// --- console settings -------------------------------------------------------------------

const Prefix kConsolePrefix{u"TskProfile::ConsoleSettings::Decode: ", u"TskProfile::ConsoleSettings::Encode: "};

#define KRO_CLIP(member) KRO_FIELD(ConsoleSettings, m_clipboard.member)
// These rows have no bounds of their own, but ConsoleSettings::Decode uses them from 9.00 on only.
// Below that a flag and a font record stand in their place.
const Row<ConsoleSettings> kConsoleFont[] = {
    F<ConsoleSettings>(u"at m_fontFaceName", nullptr, nullptr, Kind::Utf8, KRO_FIELD(ConsoleSettings, m_fontFaceName)),
    F<ConsoleSettings>(u"at m_fontPointSize", nullptr, nullptr, Kind::U32, KRO_FIELD(ConsoleSettings, m_fontPointSize)),
};
// Without version bounds: these values follow the font in both layouts of the console settings.
const Row<ConsoleSettings> kConsoleClipboard[] = {
    F<ConsoleSettings>(u"at m_clipboard.m_copyTextOnSelect", nullptr, nullptr, Kind::Bool, KRO_CLIP(m_copyTextOnSelect)),
    F<ConsoleSettings>(u"at m_clipboard.m_showClipboardActions", nullptr, nullptr, Kind::Bool,
                       KRO_CLIP(m_showClipboardActions)),
    F<ConsoleSettings>(u"at m_clipboard.m_rightClickPaste", nullptr, nullptr, Kind::Bool, KRO_CLIP(m_rightClickPaste)),
    F<ConsoleSettings>(u"at m_clipboard.m_oldStyleCopyPaste", nullptr, nullptr, Kind::Bool,
                       KRO_CLIP(m_oldStyleCopyPaste)),
    F<ConsoleSettings>(u"at m_clipboard.m_altCopyPaste", nullptr, nullptr, Kind::Bool, KRO_CLIP(m_altCopyPaste)),
    F<ConsoleSettings>(u"at m_clipboard.m_winStyleCopyPaste", nullptr, nullptr, Kind::Bool,
                       KRO_CLIP(m_winStyleCopyPaste)),
    F<ConsoleSettings>(u"at m_clipboard.m_pasteNormalization", nullptr, nullptr, Kind::U8,
                       KRO_CLIP(m_pasteNormalization)),
};
const Row<ConsoleSettings> kConsoleCursor[] = {
    F<ConsoleSettings>(u"at m_cursor.m_size", u"9.00", nullptr, Kind::U8, KRO_FIELD(ConsoleSettings, m_cursor.m_size)),
    F<ConsoleSettings>(u"at m_cursor.m_blinking", u"9.00", nullptr, Kind::U8,
                       KRO_FIELD(ConsoleSettings, m_cursor.m_blinking)),
};
// These are clipboard settings too, but 9.17 puts them behind the cursor rows, so they cannot join
// kConsoleClipboard without breaking the reading of older data.
const Row<ConsoleSettings> kConsoleSelection[] = {
    F<ConsoleSettings>(u"at m_clipboard.m_multilineSelect", u"9.17", nullptr, Kind::Bool, KRO_CLIP(m_multilineSelect)),
    F<ConsoleSettings>(u"at m_clipboard.m_trimWhitespaceOnCopy", u"9.17", nullptr, Kind::Bool,
                       KRO_CLIP(m_trimWhitespaceOnCopy)),
    F<ConsoleSettings>(u"at m_clipboard.m_boundaryCharacters", u"9.17", nullptr, Kind::U8,
                       KRO_CLIP(m_boundaryCharacters)),
};
#undef KRO_CLIP

// A legacy font record (LOGFONTW) is 92 bytes: the height first, the face
// name's 32 code units from byte 28.
constexpr uint64_t kLogFontSize = 92;

}  // namespace

// --- the catalogue ------------------------------------------------------------------------

AlgCatalogue AlgCatalogue::Literals() {
  using SshClient::Algs;
  // In def and all the index 0 to 4 stands for key exchange, host key, encryption, MAC and
  // compression. AlgCatalogue::From and the arrays in the Ssh constructor and in Ssh::Decode use
  // the same order, so a change has to be made in all of them.
  AlgCatalogue c;
  const WCHAR* const def[5] = {Algs::kDefaultKexAlgList, Algs::kDefaultHostKeyAlgList, Algs::kDefaultEncrAlgList,
                               Algs::kDefaultMacAlgList, Algs::kDefaultComprAlgList};
  const WCHAR* const all[5] = {Algs::m_allKexAlgList, Algs::m_hostKeyAlgList, Algs::m_encrAlgList,
                               Algs::m_macAlgList, Algs::m_comprAlgList};
  for (int i = 0; i < 5; ++i) {
    c.def[i] = def[i];
    c.all[i] = all[i];
  }
  return c;
}

// Takes the default selection of an Algs object as def and its supported names as all. The result
// therefore follows what that object supports, where Literals gives the fixed lists of the class.
AlgCatalogue AlgCatalogue::From(const SshClient::Algs& a) {
  AlgCatalogue c;
  c.def[0] = a.m_defaultKexAlgs;
  c.def[1] = a.m_defaultHostKeyAlgs;
  c.def[2] = a.m_defaultEncrAlgs;
  c.def[3] = a.m_defaultMacAlgs;
  c.def[4] = a.m_defaultComprAlgs;
  c.all[0] = a.m_supportedKexAlgs;
  c.all[1] = a.m_supportedHostKeyAlgs;
  c.all[2] = a.m_supportedEncrAlgs;
  c.all[3] = a.m_supportedMacAlgs;
  c.all[4] = a.m_supportedComprAlgs;
  return c;
}

namespace {
// Empty until SetAlgCatalogue is called. From then on it takes precedence over the lists of the
// SSH client.
std::unique_ptr<AlgCatalogue> g_catalogueOverride;
}  // namespace

// Gives the override if there is one, otherwise a catalogue built from SshClient::Algs on the
// first call that needs it and kept from then on. While an override is set, SshClient::Algs is not
// asked here.
const AlgCatalogue& CurrentAlgCatalogue() {
  // This reference points into the override and holds only until the next SetAlgCatalogue, so
  // callers should copy what they want to keep.
  if (g_catalogueOverride) return *g_catalogueOverride;
  static const AlgCatalogue fromClient = AlgCatalogue::From(SshClient::Algs::Get());
  return fromClient;
}

// Stores a copy of c and drops the former override. Ssh objects that exist already keep their
// lists, because their constructor copied the names; the new catalogue shows in objects made or
// decoded later.
void SetAlgCatalogue(const AlgCatalogue& c) { g_catalogueOverride.reset(new AlgCatalogue(c)); }

// --- login --------------------------------------------------------------------------------

Login::Login() {
  // The defaults depend on the machine: each mechanism is on only if its SSPI package is
  // available. Profiles from 3.63 on store both flags, and the tail rows then overwrite what is
  // set here.
  m_gssapiWithMic.m_bKerberos5 = SspiKerberosPackageAvailable();
  m_gssapiWithMic.m_bNtlmSsp = SspiNtlmPackageAvailable();
}

// Reads head, keyword, middle, password and tail as they follow each other in the stream. The
// steps in between adjust what has been read and supply values that older versions do not store.
void Login::Decode(DecodeContext& ctx, Secrets& secrets, SeqPtr<WCHAR> version, const CallStack* cs) {
  DecodeRows(ctx, *this, kLoginHead, 0, kAll, version, kLoginPrefix, cs);
  if (VersionAtLeast(version, u"6.22")) {
    ProfileFrame f(kLoginPrefix.decode, u"at m_obfsKeyword", cs);
    DecodeSecret(ctx, m_obfsKeyword, secrets, f);
  }
  // Applies to a host name that comes from a file; Login::Encode writes m_wsHost as it stands.
  Trim(m_wsHost);
  DecodeRows(ctx, *this, kLoginMiddle, 0, kAll, version, kLoginPrefix, cs);
  // The middle rows read this field from 3.30 on, so the assignment replaces the constructor's
  // default for older profiles alone.
  if (!VersionAtLeast(version, u"3.30")) m_nInitAuthMethod = 1;
  {
    ProfileFrame f(kLoginPrefix.decode, u"at m_password.m_bvEncryptedPassword", cs);
    DecodeSecret(ctx, m_password.m_password, secrets, f);
  }
  DecodeRows(ctx, *this, kLoginTail, 0, kAll, version, kLoginPrefix, cs);
  // A profile that does not save its password never holds one.
  if (!m_password.m_bSavePassword) m_password.m_password.Wipe();
  // Profiles from 3.30 up to 6.10 store m_publickey.m_id without a type, so the type is filled in
  // here. Below 3.30 there is neither, and the default stays. The step has to follow the tail
  // rows, which read the id.
  if (VersionAtLeast(version, u"3.30") && !VersionAtLeast(version, u"6.10")) m_publickey.m_type = 2;
  // Applies to 8.11 exactly, the first version that stores this field: a 0 read from an 8.11
  // profile becomes 1, while a 0 from a later version stays 0. Older profiles have no value to
  // correct.
  if (m_nElevation == 0 && CompareVersion(version, u"8.11") == 0) m_nElevation = 1;
}

// Writes the same five pieces in the same order as Decode. There is no version test for the
// keyword, because the layout written is the one that has it.
void Login::Encode(EncodeContext& ctx, Secrets& secrets, const CallStack* cs) {
  EncodeRows(ctx, *this, kLoginHead, 0, kAll, kLoginPrefix, cs);
  {
    ProfileFrame f(kLoginPrefix.encode, u"at m_obfsKeyword", cs);
    EncodeSecret(ctx, m_obfsKeyword, secrets, f);
  }
  EncodeRows(ctx, *this, kLoginMiddle, 0, kAll, kLoginPrefix, cs);
  EncodePassword(ctx, m_password, secrets, kLoginPrefix, true, cs);
  EncodeRows(ctx, *this, kLoginTail, 0, kAll, kLoginPrefix, cs);
}

// --- options ------------------------------------------------------------------------------

void Options::DecodePart1(DecodeContext& ctx, Secrets&, SeqPtr<WCHAR> version, const CallStack* cs) {
  DecodeRows(ctx, *this, kOptionsPart1, 0, kAll, version, kOptions1, cs);
}
void Options::DecodePart2(DecodeContext& ctx, Secrets&, SeqPtr<WCHAR> version, const CallStack* cs) {
  DecodeRows(ctx, *this, kOptionsPart2, 0, kAll, version, kOptions2, cs);
}
void Options::DecodePart3(DecodeContext& ctx, Secrets&, SeqPtr<WCHAR> version, const CallStack* cs) {
  DecodeRows(ctx, *this, kOptionsPart3, 0, kAll, version, kOptions3, cs);
}
void Options::EncodePart1(EncodeContext& ctx, const CallStack* cs) {
  EncodeRows(ctx, *this, kOptionsPart1, 0, kAll, kOptions1, cs);
}
void Options::EncodePart2(EncodeContext& ctx, const CallStack* cs) {
  EncodeRows(ctx, *this, kOptionsPart2, 0, kAll, kOptions2, cs);
}
void Options::EncodePart3(EncodeContext& ctx, const CallStack* cs) {
  EncodeRows(ctx, *this, kOptionsPart3, 0, kAll, kOptions3, cs);
}

// --- terminal -----------------------------------------------------------------------------

Terminal::Terminal() { m_palette.assign(kDefaultPalette, 16); }

// Works through the tables with corrections placed between them. A default for a missing field is
// set before the table that may overwrite it, and a stored value is converted after the table that
// reads it, so these steps cannot be moved freely.
void Terminal::Decode(DecodeContext& ctx, Secrets&, SeqPtr<WCHAR> version, const CallStack* cs) {
  DecodeRows(ctx, *this, kTerminalProtocol, 0, kAll, version, kTerminalPrefix, cs);
  // The protocol name xterm-alt is turned into xterm plus three key flags. These hold for profiles
  // that do not store the flags: from 4.52 on the later rows overwrite m_bAppCursorKeys and
  // m_bAltFunctionKeys, and from 6.46 on m_bAltShiftFunctionKeys too.
  if (EqualsLit(m_wsProtocol, u"xterm-alt")) {
    m_wsProtocol = u"xterm";
    m_bAppCursorKeys = false;
    m_bAltFunctionKeys = true;
    m_bAltShiftFunctionKeys = false;
  }
  // The row for this field starts at 6.13, so in an older profile the 1 survives the table that is
  // read next.
  if (!VersionAtLeast(version, u"6.13")) m_nAutoCloseWindow = 1;
  DecodeRows(ctx, *this, kTerminalScreen, 0, kAll, version, kTerminalPrefix, cs);
  // From 4.52 up to 8.44 the stored flag is turned round unless the protocol is ansi. A 5.00
  // profile with xterm and a stored true ends with false; with ansi it keeps true. This has to
  // come after the screen rows, which read the flag, and after the protocol is known.
  if (VersionAtLeast(version, u"4.52") && !VersionAtLeast(version, u"8.44") &&
      !EqualsIgnoringAsciiCase(m_wsProtocol, "ansi"))
    m_bAppCursorKeys = !m_bAppCursorKeys;
  DecodeRows(ctx, *this, kTerminalKeys, 0, kAll, version, kTerminalPrefix, cs);
  // Without this block, below 6.14, the palette of the constructor stays.
  if (VersionAtLeast(version, u"6.14")) {
    ProfileFrame f(kTerminalPrefix.decode, u"at m_palette", cs);
    unsigned char raw[64];
    DecodeBytesT(ctx, raw, 64, &f);
    m_palette.resize(16);
    // Four bytes make one colour, the lowest first: C5 0F 1F 00 gives 0x001F0FC5. The bytes are
    // widened to uint32_t before the shift, since a shift by 24 in a plain int could run into the
    // sign bit.
    for (int i = 0; i < 16; ++i)
      m_palette[i] = uint32_t{raw[4 * i]} | (uint32_t{raw[4 * i + 1]} << 8) | (uint32_t{raw[4 * i + 2]} << 16) |
                     (uint32_t{raw[4 * i + 3]} << 24);
  }
  DecodeRows(ctx, *this, kTerminalAgent, 0, kAll, version, kTerminalPrefix, cs);
  {
    // Passed on as the calling frame of the recording rows, so an error names m_recording as well
    // as the field inside it.
    ProfileFrame f(kTerminalPrefix.decode, u"at m_recording", cs);
    DecodeRows(ctx, m_recording, kRecording, 0, kAll, version, kRecordingPrefix, &f);
  }
  DecodeRows(ctx, *this, kTerminalTitles, 0, kAll, version, kTerminalPrefix, cs);
}

void Terminal::Encode(EncodeContext& ctx, Secrets&, const CallStack* cs) {
  EncodeRows(ctx, *this, kTerminalProtocol, 0, kAll, kTerminalPrefix, cs);
  EncodeRows(ctx, *this, kTerminalScreen, 0, kAll, kTerminalPrefix, cs);
  EncodeRows(ctx, *this, kTerminalKeys, 0, kAll, kTerminalPrefix, cs);
  {
    ProfileFrame f(kTerminalPrefix.encode, u"at m_palette", cs);
    // The loop below reads 16 colours whatever the size of the vector. A shorter palette would be
    // read past its end, and a longer one would lose entries without a word, so both are refused.
    if (m_palette.size() != 16) {
      AddCodecMsg(ctx, {u"TskProfile::Terminal::Encode: the palette does not hold 16 colours"});
      throw EncodeErr(ctx, &f);
    }
    unsigned char raw[64];
    // Undoes the packing of Decode: byte b of a colour takes the bits from 8 * b to 8 * b + 7, so
    // the lowest byte is written first.
    for (int i = 0; i < 16; ++i)
      for (int b = 0; b < 4; ++b) raw[4 * i + b] = static_cast<unsigned char>(m_palette[i] >> (8 * b));
    EncodeBytesT(ctx, raw, 64, &f);
  }
  EncodeRows(ctx, *this, kTerminalAgent, 0, kAll, kTerminalPrefix, cs);
  {
    // Frame for the nested rows, the same arrangement as in Decode.
    ProfileFrame f(kTerminalPrefix.encode, u"at m_recording", cs);
    EncodeRows(ctx, m_recording, kRecording, 0, kAll, kRecordingPrefix, &f);
  }
  EncodeRows(ctx, *this, kTerminalTitles, 0, kAll, kTerminalPrefix, cs);
}

// --- remote desktop -------------------------------------------------------------------------

void RemoteDesktop::ParseLegacyParam(SeqPtr<WCHAR> text) {
  // Splits the text at blanks into options, which begin with a slash, and a profile name, which
  // may stand in quotes. Options are matched without regard to ASCII case, and unknown ones are
  // passed over. "/f /w:1024 /h:768 office.rdp" gives full screen, 1024 by 768 and the profile
  // office.rdp. Values the text does not mention keep what the object had, and of several profile
  // names the last one counts.
  const auto space = [](WCHAR c) { return c == u' ' || c == u'\r' || c == u'\n' || c == u'\t'; };
  const auto lower = [](WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c + 32) : c; };
  const uint64_t n = text.size();
  uint64_t i = 0;
  while (i < n) {
    if (space(text[i])) {
      ++i;
      continue;
    }
    if (text[i] == u'/') {
      // start marks the first character behind the slash, and i will stop at the next blank or at
      // the end of the text.
      const uint64_t start = ++i;
      while (i < n && !space(text[i])) ++i;
      WStr opt;
      for (uint64_t k = start; k < i; ++k) opt.push_back(lower(text[k]));
      // A slash standing alone. i is already behind it, so the loop makes progress.
      if (opt.empty()) continue;
      if (EqualsLit(opt, u"console")) {
        m_bConsole = true;
      } else if (EqualsLit(opt, u"f")) {
        m_bFullScreen = true;
      } else if (EqualsLit(opt, u"public")) {
        m_bPublic = true;
      } else if (EqualsLit(opt, u"span")) {
        m_bSpan = true;
      } else if (opt[0] == u'w' || opt[0] == u'h') {
        // The size may follow the letter, a ":" and blanks, even past the
        // option's own end.
        uint64_t k = start + 1;
        // k starts behind the letter, in the original text and not in opt, so that it can go past
        // the end of the option. In "/w: 800" the option ends with the colon; k skips the blank
        // and reads 800.
        if (k < n && text[k] == u':') ++k;
        while (k < n && space(text[k])) ++k;
        // Only blanks were left, so there is nothing more to parse.
        if (k >= n) return;
        uint64_t value = 0;
        while (k < n && text[k] >= u'0' && text[k] <= u'9') {
          // Once the limit is reached the digits are still consumed but no longer added. The value
          // therefore stays below 10 times 2^32 and cannot overflow 64 bits, however long the
          // number is; the next step cuts it down to 32 bits.
          if (value < 0xFFFFFFFFull) value = value * 10 + (text[k] - u'0');
          ++k;
        }
        if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
        // A size of 0 leaves the former value. So does an option without digits, such as "/help",
        // which comes here because of its first letter.
        if (value != 0) (opt[0] == u'w' ? m_nWidth : m_nHeight) = static_cast<uint32_t>(value);
        // Goes on behind the digits if they lay past the option; otherwise the 800 of "/w: 800"
        // would be taken for a profile name next. For "/help" k lies before i, hence the larger of
        // the two.
        i = k > i ? k : i;
      }
      continue;
    }
    WStr name;
    if (text[i] == u'"') {
      // Blanks between the quotes belong to the name. If the closing quote is missing, the name
      // runs to the end of the text.
      const uint64_t start = ++i;
      while (i < n && text[i] != u'"') ++i;
      name.assign(text.data() + start, i - start);
      if (i < n) ++i;
    } else {
      const uint64_t start = i;
      while (i < n && !space(text[i])) ++i;
      name.assign(text.data() + start, i - start);
    }
    // A profile name also switches off the use of the SSH credentials, whatever
    // RemoteDesktop::Decode decided before the call.
    m_wsProfile = static_cast<WStr&&>(name);
    m_bUseSshCredentials = false;
  }
}

// Handles several layouts. Below 3.26 nothing is stored. Up to 4.22 there is one parameter text,
// from 3.29 on with the server rows in front of it. From 4.22 on the display rows take its place,
// and from 6.16 on the password and the tail rows follow.
void RemoteDesktop::Decode(DecodeContext& ctx, Secrets& secrets, SeqPtr<WCHAR> version, const CallStack* cs) {
  DecodeRows(ctx, *this, kRdServer, 0, kAll, version, kRdPrefix, cs);
  if (VersionAtLeast(version, u"3.29") && m_wsServer.empty()) m_wsServer = u"127.0.0.1";
  if (!VersionAtLeast(version, u"4.22")) {
    if (!VersionAtLeast(version, u"3.26")) return;
    // In these versions the choice is not stored but derived: the SSH credentials stay in use only
    // for the loopback address with port 3389. ParseLegacyParam runs afterwards and can switch
    // them off but not on.
    if (!(EqualsLit(m_wsServer, u"127.0.0.1") && m_nPort == 3389)) m_bUseSshCredentials = false;
    ProfileFrame f(kRdPrefix.decode, u"at remoteDesktopParam", cs);
    WStr param;
    DecodeWStrAsUtf8T(ctx, param, &f);
    ParseLegacyParam(param.AsSeq());
    return;
  }
  DecodeRows(ctx, *this, kRdDisplay, 0, kAll, version, kRdPrefix, cs);
  // The rows of these three start at 9.00, so the assignment touches no stored value.
  if (!VersionAtLeast(version, u"9.00")) m_nSharePrinters = m_nShareClipboard = m_nShareSmartCards = 2;
  if (VersionAtLeast(version, u"6.16")) {
    {
      ProfileFrame f(kRdPrefix.decode, u"at m_password.m_bvEncryptedPassword", cs);
      DecodeSecret(ctx, m_password.m_password, secrets, f);
    }
    DecodeRows(ctx, *this, kRdTail, 0, kAll, version, kRdPrefix, cs);
    if (!m_password.m_bSavePassword) m_password.m_password.Wipe();
    // Profiles from 6.16 up to 6.23 store a user name but no domain. A plain name such as "admin"
    // gets the domain ".", which Windows takes as the local machine. A name with a backslash or an
    // @ carries its own domain and is left alone.
    if (!VersionAtLeast(version, u"6.23") && !m_wsUsername.empty() && m_wsUsername.find(u'\\') == WStr::npos &&
        m_wsUsername.find(u'@') == WStr::npos)
      m_wsDomain = u".";
  }
}

void RemoteDesktop::Encode(EncodeContext& ctx, Secrets& secrets, const CallStack* cs) {
  EncodeRows(ctx, *this, kRdServer, 0, kAll, kRdPrefix, cs);
  EncodeRows(ctx, *this, kRdDisplay, 0, kAll, kRdPrefix, cs);
  // The false gives an error the same frame text as Decode uses for this field.
  EncodePassword(ctx, m_password, secrets, kRdPrefix, false, cs);
  EncodeRows(ctx, *this, kRdTail, 0, kAll, kRdPrefix, cs);
}

// --- SSH ----------------------------------------------------------------------------------

Ssh::Ssh() {
  // A new object has the default selection of the catalogue switched on and knows all of its
  // names. The two arrays tie each member to its index in the catalogue, so their order must not
  // differ from that in AlgCatalogue.
  const AlgCatalogue& c = CurrentAlgCatalogue();
  WStr* set[5] = {&m_setKexAlgs, &m_setHostKeyAlgs, &m_setEncrAlgs, &m_setMacAlgs, &m_setComprAlgs};
  WStr* all[5] = {&m_allKexAlgs, &m_allHostKeyAlgs, &m_allEncrAlgs, &m_allMacAlgs, &m_allComprAlgs};
  for (int i = 0; i < 5; ++i) {
    *set[i] = c.def[i];
    *all[i] = c.all[i];
  }
}

void Ssh::Decode(DecodeContext& ctx, Secrets&, SeqPtr<WCHAR> version, const CallStack* cs) {
  WStr* set[5] = {&m_setKexAlgs, &m_setHostKeyAlgs, &m_setEncrAlgs, &m_setMacAlgs, &m_setComprAlgs};
  WStr* all[5] = {&m_allKexAlgs, &m_allHostKeyAlgs, &m_allEncrAlgs, &m_allMacAlgs, &m_allComprAlgs};
  // From 4.99 on the lists themselves are stored. Older profiles hold single flags, from which the
  // five selections are built. Their lists of known names are not stored and stay as they were,
  // which after Profile::Reset means the full lists of the catalogue.
  if (VersionAtLeast(version, u"4.99")) {
    DecodeRows(ctx, *this, kSshLists, 0, kAll, version, kSshPrefix, cs);
  } else {
    LegacyAlgFlags flags;
    DecodeRows(ctx, flags, kLegacyAlgFlags, 0, kAll, version, kSshPrefix, cs);
    WStr mac, compr, kex;
    const auto add = [](WStr& list, bool cond, const char16_t* name) {
      if (cond) AppendName(list, WStr(name));
    };
    // The SHA-2 names have no flag and are added for each profile of this age, while bHmacSha1
    // decides on the two SHA-1 names. The order of the calls becomes the order of the list, and in
    // SSH a client's list is in order of preference, so moving a line changes which algorithm is
    // chosen.
    add(mac, true, u"hmac-sha2-256-etm@openssh.com");
    add(mac, true, u"hmac-sha2-512-etm@openssh.com");
    add(mac, flags.bHmacSha1, u"hmac-sha1-etm@openssh.com");
    add(mac, true, u"hmac-sha2-256");
    add(mac, true, u"hmac-sha2-512");
    add(mac, flags.bHmacSha1, u"hmac-sha1");
    add(compr, flags.bZlib, u"zlib");
    add(compr, flags.bNone, u"none");
    add(kex, flags.bDhG14Sha1, u"diffie-hellman-group14-sha1");
    add(kex, flags.bDhG1Sha1, u"diffie-hellman-group1-sha1");
    m_setKexAlgs = kex;
    m_setHostKeyAlgs = LegacyHostKeyList(flags, version);
    m_setEncrAlgs = LegacyEncrList(flags);
    m_setMacAlgs = mac;
    m_setComprAlgs = compr;
  }
  // Names of the catalogue's default selection that the profile has never
  // seen are added to both lists; a name the user removed stays removed.
  const AlgCatalogue& c = CurrentAlgCatalogue();
  // Example: the default selection is a,b,c, the profile knows a,b and has a switched on. Then c
  // is missing, the selection becomes a,c and the known names a,b,c, while b stays off. A second
  // pass would add nothing.
  for (int k = 0; k < 5; ++k) {
    WStr missing;
    // The comparison is with the known names and not with the selection. Otherwise each load would
    // bring back a default name that had been switched off.
    CommaListExcept(missing, c.def[k].AsSeq(), all[k]->AsSeq());
    CommaListAppend(*set[k], missing.AsSeq(), 0);
    CommaListAppend(*all[k], missing.AsSeq(), 0);
  }
  DecodeRows(ctx, *this, kSshTail, 0, kAll, version, kSshPrefix, cs);
  // The row for this field starts at 9.00, so older profiles get a fixed 1023 here in place of the
  // constructor's default.
  if (!VersionAtLeast(version, u"9.00")) m_dhGexMinBits = 1023;
}

// Writes the lists as they stand, with the names Decode added. On the next load these count as
// known, so one that is switched off in the meantime stays off.
void Ssh::Encode(EncodeContext& ctx, const CallStack* cs) {
  EncodeRows(ctx, *this, kSshLists, 0, kAll, kSshPrefix, cs);
  EncodeRows(ctx, *this, kSshTail, 0, kAll, kSshPrefix, cs);
}

// --- proxy forwarding, FTP bridge, drive mapping --------------------------------------------

void ProxyFwding::Decode(DecodeContext& ctx, Secrets&, SeqPtr<WCHAR> version, const CallStack* cs) {
  // One table covers the block in all versions. Below 3.31 no row applies, and the call reads
  // nothing from the stream.
  DecodeRows(ctx, *this, kProxyFwding, 0, kAll, version, kProxyFwdingPrefix, cs);
}
void ProxyFwding::Encode(EncodeContext& ctx, Secrets&, const CallStack* cs) {
  EncodeRows(ctx, *this, kProxyFwding, 0, kAll, kProxyFwdingPrefix, cs);
}
void FtpBridge::Decode(DecodeContext& ctx, Secrets&, SeqPtr<WCHAR> version, const CallStack* cs) {
  // Below 3.21 no row applies either, so the members keep the values Profile::Reset gave them.
  DecodeRows(ctx, *this, kFtpBridge, 0, kAll, version, kFtpBridgePrefix, cs);
}
void FtpBridge::Encode(EncodeContext& ctx, Secrets&, const CallStack* cs) {
  EncodeRows(ctx, *this, kFtpBridge, 0, kAll, kFtpBridgePrefix, cs);
}
void MapSftp::Decode(DecodeContext& ctx, Secrets&, SeqPtr<WCHAR> version, const CallStack* cs) {
  DecodeRows(ctx, *this, kMapSftp, 0, kAll, version, kMapSftpPrefix, cs);
}
void MapSftp::Encode(EncodeContext& ctx, Secrets&, const CallStack* cs) {
  EncodeRows(ctx, *this, kMapSftp, 0, kAll, kMapSftpPrefix, cs);
}

// --- last-used SFTP store ---------------------------------------------------------------------

void LastSftpStore::Decode(DecodeContext& ctx, SeqPtr<WCHAR> version, const CallStack* cs) {
  // Both lists are emptied first, so that decoding into a store already in use does not add to its
  // old entries.
  m_lastWorkDirs.clear();
  m_lastXferModes.clear();
  const uint32_t dirs = ReadCount(ctx, kStorePrefix, u"at m_lastWorkDirs size", cs);
  ReserveFor(m_lastWorkDirs, dirs);
  for (uint32_t i = 0; i < dirs; ++i) {
    // The entry joins the list before it is read, so it has an owner if decoding throws halfway.
    m_lastWorkDirs.attach_back(new LastSftpWorkDir());
    LastSftpWorkDir& d = m_lastWorkDirs.back();
    DecodeRows(ctx, d, kWorkDir, 0, kAll, version, kStorePrefix, cs, i);
    // Histories came with 6.24. In older data the next entry follows directly after the three
    // texts, so reading a count here would take part of that entry.
    if (VersionAtLeast(version, u"6.24")) {
      DecodeHistory(ctx, d.m_localDirHistory, u"at m_lastWorkDirs.m_localDirHistory size",
                    u"at m_lastWorkDirs.m_localDirHistory", cs, i);
      DecodeHistory(ctx, d.m_remoteDirHistory, u"at m_lastWorkDirs.m_remoteDirHistory size",
                    u"at m_lastWorkDirs.m_remoteDirHistory", cs, i);
    }
  }
  const uint32_t modes = ReadCount(ctx, kStorePrefix, u"at m_lastXferModes size", cs);
  ReserveFor(m_lastXferModes, modes);
  for (uint32_t i = 0; i < modes; ++i) {
    // Entries of this list are complete with their three rows; there are no histories to follow.
    m_lastXferModes.attach_back(new LastSftpXferMode());
    DecodeRows(ctx, m_lastXferModes.back(), kXferMode, 0, kAll, version, kStorePrefix, cs, i);
  }
}

// Writes the histories in any case, so the data has the layout of 6.24 and later even if the store
// came from an older file. The version under which it is saved has to agree with that.
void LastSftpStore::Encode(EncodeContext& ctx, const CallStack* cs) const {
  WriteCount(ctx, m_lastWorkDirs.size(), kStorePrefix, u"at m_lastWorkDirs size", cs);
  for (uint64_t i = 0; i < m_lastWorkDirs.size(); ++i) {
    // The row functions take an object that is not const, hence the cast inside a const method.
    LastSftpWorkDir& d = const_cast<LastSftpWorkDir&>(m_lastWorkDirs[i]);
    EncodeRows(ctx, d, kWorkDir, 0, kAll, kStorePrefix, cs, i);
    EncodeHistory(ctx, d.m_localDirHistory, u"at m_lastWorkDirs.m_localDirHistory size",
                  u"at m_lastWorkDirs.m_localDirHistory", cs, i);
    EncodeHistory(ctx, d.m_remoteDirHistory, u"at m_lastWorkDirs.m_remoteDirHistory size",
                  u"at m_lastWorkDirs.m_remoteDirHistory", cs, i);
  }
  WriteCount(ctx, m_lastXferModes.size(), kStorePrefix, u"at m_lastXferModes size", cs);
  for (uint64_t i = 0; i < m_lastXferModes.size(); ++i)
    EncodeRows(ctx, const_cast<LastSftpXferMode&>(m_lastXferModes[i]), kXferMode, 0, kAll, kStorePrefix, cs, i);
}

// --- console settings ---------------------------------------------------------------------------

ConsoleSettings::Result ConsoleSettings::Decode(DecodeContext& ctx, SeqPtr<WCHAR> version, const CallStack* cs) {
  // m_readOldSettings is read from the stream only below 9.00. For newer data the caller gets the
  // value a fresh Result has.
  Result result;
  m_fontFaceName.clear();
  m_fontPointSize = 0;
  if (VersionAtLeast(version, u"9.00")) {
    DecodeRows(ctx, *this, kConsoleFont, 0, kAll, version, kConsolePrefix, cs);
  } else {
    {
      ProfileFrame f(kConsolePrefix.decode, u"at result.m_readOldSettings", cs);
      DecodeBooleanT(ctx, result.m_readOldSettings, &f);
    }
    ProfileFrame f(kConsolePrefix.decode, u"at fontData", cs);
    Bytes font;
    DecodeStringT(ctx, font, &f);
    // A record of another size is no error: it has been read past already, the face name stays
    // empty and the point size stays 0.
    if (font.size() == kLogFontSize) {
      // The lowest byte comes first and the result is taken as signed, so F0 FF FF FF gives -16.
      // In a LOGFONT a negative height stands for the height of the characters, and the conversion
      // below needs its absolute value.
      const int32_t height = static_cast<int32_t>(uint32_t{font[0]} | (uint32_t{font[1]} << 8) |
                                                  (uint32_t{font[2]} << 16) | (uint32_t{font[3]} << 24));
      // The height comes from the file: one that has no absolute value is
      // bad data, not a broken precondition.
      if (height == INT32_MIN) {
        AddCodecMsg(ctx, {u"TskProfile::ConsoleSettings::Decode: invalid font height"});
        throw DecodeErr(ctx, &f);
      }
      // A name that fills all 32 code units has no closing zero, so the bound ends the loop. The
      // last byte touched is 29 + 2 * 31 = 91, the final byte of the 92-byte record.
      for (int k = 0; k < 32; ++k) {
        const WCHAR c = static_cast<WCHAR>(font[28 + 2 * k] | (font[29 + 2 * k] << 8));
        if (c == 0) break;
        m_fontFaceName.push_back(c);
      }
      int dpi;
      {
        // The block limits the life of the holder to the one query of the screen's vertical
        // resolution.
        const DcHolder screen(nullptr, GetDC(nullptr), true, false);
        dpi = GetDeviceCaps(screen.Get(), LOGPIXELSY);
      }
      // Converts pixels to points, 72 to the inch. A height of -16 at 96 dpi gives MulDiv(16, 72,
      // 96) = 12. MulDiv returns -1 on overflow or for a divisor of 0, and the next step turns
      // that into a size of 0.
      const int points = MulDiv(height < 0 ? -height : height, 72, dpi);
      m_fontPointSize = points < 0 ? 0 : static_cast<uint32_t>(points);
    }
  }
  DecodeRows(ctx, *this, kConsoleClipboard, 0, kAll, version, kConsolePrefix, cs);
  // A value out of range is replaced and not reported: 0 to 4 pass, and from 5 on the result is 3.
  // The checks below treat the cursor and the boundary characters in the same way.
  if (m_clipboard.m_pasteNormalization > 4) m_clipboard.m_pasteNormalization = 3;
  // Set before the rows are read, so that data below 9.00, which has no cursor rows, ends with
  // these values and not with those of an earlier decode. The three assignments further down do
  // the same for the rows from 9.17.
  m_cursor.m_size = 2;
  m_cursor.m_blinking = 0;
  DecodeRows(ctx, *this, kConsoleCursor, 0, kAll, version, kConsolePrefix, cs);
  if (m_cursor.m_size > 2) m_cursor.m_size = 2;
  if (m_cursor.m_blinking > 1) m_cursor.m_blinking = 0;
  m_clipboard.m_multilineSelect = false;
  m_clipboard.m_trimWhitespaceOnCopy = true;
  m_clipboard.m_boundaryCharacters = 1;
  DecodeRows(ctx, *this, kConsoleSelection, 0, kAll, version, kConsolePrefix, cs);
  if (m_clipboard.m_boundaryCharacters > 2) m_clipboard.m_boundaryCharacters = 1;
  return result;
}

// Writes the newest layout, with the font as name and point size and without the flag for old
// settings, even if the object was read from a font record.
void ConsoleSettings::Encode(EncodeContext& ctx, const CallStack* cs) const {
  ConsoleSettings& self = const_cast<ConsoleSettings&>(*this);
  EncodeRows(ctx, self, kConsoleFont, 0, kAll, kConsolePrefix, cs);
  EncodeRows(ctx, self, kConsoleClipboard, 0, kAll, kConsolePrefix, cs);
  EncodeRows(ctx, self, kConsoleCursor, 0, kAll, kConsolePrefix, cs);
  EncodeRows(ctx, self, kConsoleSelection, 0, kAll, kConsolePrefix, cs);
}

// --- the profile ----------------------------------------------------------------------------------

void Profile::Reset() {
  // Assigns newly built parts, so that no value of an earlier decode survives where the version at
  // hand has no row for it. The constructors run again: Login asks for the SSPI packages, and Ssh
  // takes its lists from the current catalogue.
  m_login = Login();
  m_options = Options();
  m_remoteDesktop = RemoteDesktop();
  m_terminal = Terminal();
  m_ssh = Ssh();
  m_c2sPortFwding = C2SPortFwding();
  m_s2cPortFwding = S2CPortFwding();
  m_proxyFwding = ProxyFwding();
  m_ftpBridge = FtpBridge();
  m_mapSftp = MapSftp();
  m_sftpSettings = SftpSettings();
  m_notes.clear();
}

// Calls the parts in the order of the stream. Each one starts where the one before stopped, so
// none may be moved or left out. The result carries what some old versions stored inside the
// profile although Profile has no member for it: console settings and the last-used SFTP store.
Profile::DecodeResult Profile::Decode(DecodeContext& ctx, Secrets& secrets, SeqPtr<WCHAR> version,
                                      const CallStack* cs) {
  DecodeResult result;
  // Happens before anything is read, so if a later step throws, the object is left partly filled
  // and its former contents are gone.
  Reset();
  m_login.Decode(ctx, secrets, version, cs);
  m_options.DecodePart1(ctx, secrets, version, cs);
  m_terminal.Decode(ctx, secrets, version, cs);
  // Profiles from 8.11 up to 9.00 hold a console block at this place. It is decoded even if its
  // own flag then rules it out, because the stream has to be moved past it. The caller gets the
  // settings only when that flag is false.
  if (VersionAtLeast(version, u"8.11") && !VersionAtLeast(version, u"9.00")) {
    RefPtr<ConsoleSettings> console(new ConsoleSettings());
    if (!console->Decode(ctx, version, cs).m_readOldSettings) result.consoleSettings = console;
  }
  m_options.DecodePart2(ctx, secrets, version, cs);
  m_remoteDesktop.Decode(ctx, secrets, version, cs);
  m_options.DecodePart3(ctx, secrets, version, cs);
  m_ssh.Decode(ctx, secrets, version, cs);

  // Both flags for m_acceptSrvSideFwding came with 4.14, each stored in front of its own list, so
  // one test serves the two places.
  const bool accept = VersionAtLeast(version, u"4.14");
  if (accept) {
    ProfileFrame f(kProfilePrefix.decode, u"at m_c2sPortFwding.m_acceptSrvSideFwding", cs);
    DecodeBooleanT(ctx, m_c2sPortFwding.m_acceptSrvSideFwding, &f);
  }
  m_c2sPortFwding.m_cltSideFwdings.clear();
  const uint32_t c2s = ReadCount(ctx, kProfilePrefix, u"at m_c2sPortFwding size", cs);
  for (uint32_t i = 0; i < c2s; ++i) {
    // Handed to the list before it is decoded, so the entry has an owner if a row throws. No room
    // is reserved from the stored count; the list grows with the entries read.
    C2SFwding* e = new C2SFwding();
    m_c2sPortFwding.m_cltSideFwdings.attach_back(e);
    DecodeEntryRows(ctx, *e, kC2SEntry, version, kC2SNames, cs, i);
    DecodeEntryRows(ctx, *e, kEntryComment, version, kC2SNames, cs, i);
  }
  if (accept) {
    ProfileFrame f(kProfilePrefix.decode, u"at m_s2cPortFwding.m_acceptSrvSideFwding", cs);
    DecodeBooleanT(ctx, m_s2cPortFwding.m_acceptSrvSideFwding, &f);
  }
  m_s2cPortFwding.m_cltSideFwdings.clear();
  const uint32_t s2c = ReadCount(ctx, kProfilePrefix, u"at m_s2cPortFwding size", cs);
  for (uint32_t i = 0; i < s2c; ++i) {
    S2CFwding* e = new S2CFwding();
    m_s2cPortFwding.m_cltSideFwdings.attach_back(e);
    // The cast names the base class for which the shared tables are made. Without it the template
    // could not settle on one type for both the entry and the rows. The connect interface is read
    // through the entry's own type.
    DecodeEntryRows(ctx, static_cast<C2SFwding&>(*e), kC2SEntry, version, kS2CNames, cs, i);
    DecodeEntryRows(ctx, *e, kS2CConnectIntf, version, kS2CNames, cs, i);
    DecodeEntryRows(ctx, static_cast<C2SFwding&>(*e), kEntryComment, version, kS2CNames, cs, i);
  }

  m_proxyFwding.Decode(ctx, secrets, version, cs);
  m_ftpBridge.Decode(ctx, secrets, version, cs);
  m_mapSftp.Decode(ctx, secrets, version, cs);

  DecodeRows(ctx, *this, kSftpPanes, 0, kAll, version, kProfilePrefix, cs);
  // Up to 9.00 the two flags are stored with the opposite sense, so a stored true becomes false.
  // The lower bound matters just as much: below 3.64 nothing was read, and the turn would reverse
  // the defaults.
  if (VersionAtLeast(version, u"3.64") && !VersionAtLeast(version, u"9.00")) {
    m_sftpSettings.m_local.m_bEnqueuePaused = !m_sftpSettings.m_local.m_bEnqueuePaused;
    m_sftpSettings.m_remote.m_bEnqueuePaused = !m_sftpSettings.m_remote.m_bEnqueuePaused;
  }
  // The lists stand between the two SFTP tables and end with 6.10; later profiles go straight on
  // to the tail rows.
  if (VersionAtLeast(version, u"3.64") && !VersionAtLeast(version, u"6.10"))
    result.lastSftpStore = DecodeLegacyLists(ctx, cs);
  DecodeRows(ctx, *this, kSftpTail, 0, kAll, version, kProfilePrefix, cs);
  return result;
}

// Repeats the order of Decode for the current layout, without the console block and the legacy
// lists. Values converted while reading an old profile are written in their new form. Whatever
// Decode returned in its result is not written here, so a caller who wants to keep it has to store
// it elsewhere.
void Profile::Encode(EncodeContext& ctx, Secrets& secrets, const CallStack* cs) {
  m_login.Encode(ctx, secrets, cs);
  m_options.EncodePart1(ctx, cs);
  m_terminal.Encode(ctx, secrets, cs);
  m_options.EncodePart2(ctx, cs);
  m_remoteDesktop.Encode(ctx, secrets, cs);
  m_options.EncodePart3(ctx, cs);
  m_ssh.Encode(ctx, cs);
  {
    ProfileFrame f(kProfilePrefix.encode, u"at m_c2sPortFwding.m_acceptSrvSideFwding", cs);
    EncodeBooleanT(ctx, m_c2sPortFwding.m_acceptSrvSideFwding, &f);
  }
  // The count comes before the entries, and a size beyond 32 bits fails here before any entry has
  // been written.
  WriteCount(ctx, m_c2sPortFwding.m_cltSideFwdings.size(), kProfilePrefix,
             u"at m_c2sPortFwding.m_cltSideFwdings size", cs);
  for (uint64_t i = 0; i < m_c2sPortFwding.m_cltSideFwdings.size(); ++i) {
    C2SFwding& e = m_c2sPortFwding.m_cltSideFwdings[i];
    EncodeEntryRows(ctx, e, kC2SEntry, kC2SNames, cs, i);
    EncodeEntryRows(ctx, e, kEntryComment, kC2SNames, cs, i);
  }
  {
    ProfileFrame f(kProfilePrefix.encode, u"at m_s2cPortFwding.m_acceptSrvSideFwding", cs);
    EncodeBooleanT(ctx, m_s2cPortFwding.m_acceptSrvSideFwding, &f);
  }
  WriteCount(ctx, m_s2cPortFwding.m_cltSideFwdings.size(), kProfilePrefix,
             u"at m_s2cPortFwding.m_cltSideFwdings size", cs);
  for (uint64_t i = 0; i < m_s2cPortFwding.m_cltSideFwdings.size(); ++i) {
    S2CFwding& e = m_s2cPortFwding.m_cltSideFwdings[i];
    EncodeEntryRows(ctx, static_cast<C2SFwding&>(e), kC2SEntry, kS2CNames, cs, i);
    // Has to stay between the shared rows and the comment. Both this and the comment are UTF-8
    // texts, so with the order changed Decode would take one for the other without noticing.
    EncodeEntryRows(ctx, e, kS2CConnectIntf, kS2CNames, cs, i);
    EncodeEntryRows(ctx, static_cast<C2SFwding&>(e), kEntryComment, kS2CNames, cs, i);
  }
  m_proxyFwding.Encode(ctx, secrets, cs);
  m_ftpBridge.Encode(ctx, secrets, cs);
  m_mapSftp.Encode(ctx, secrets, cs);
  // Nothing goes between these two tables, since the lists that Decode looks for there end at
  // 6.10.
  EncodeRows(ctx, *this, kSftpPanes, 0, kAll, kProfilePrefix, cs);
  EncodeRows(ctx, *this, kSftpTail, 0, kAll, kProfilePrefix, cs);
}

// --- text forms -------------------------------------------------------------------------------------

namespace {

// Prints the length of a secret and not its contents. The plain copy needed to measure it is
// overwritten before the vector gives its memory back; an empty vector has nothing to overwrite.
void DumpSecret(std::string& out, const char* name, const ProfileSecret& s) {
  datavect<unsigned char> plain;
  s.GetPlain(plain);
  out += name;
  out += " = secret of " + std::to_string(plain.size()) + " bytes\n";
  if (!plain.empty()) WipeMemory(plain.data(), plain.size());
}

}  // namespace

// Follows the order of Encode, so the text can be compared with the stored data step by step.
// Secrets, the palette and the entries of the forwarding lists are not rows of one table and get
// their own lines between the DumpRows calls.
std::string Dump(const Profile& p) {
  std::string out;
  DumpRows(out, p.m_login, kLoginHead);
  DumpSecret(out, "m_obfsKeyword", p.m_login.m_obfsKeyword);
  DumpRows(out, p.m_login, kLoginMiddle);
  DumpSecret(out, "m_password", p.m_login.m_password.m_password);
  DumpRows(out, p.m_login, kLoginTail);
  DumpRows(out, p.m_options, kOptionsPart1);
  DumpRows(out, p.m_options, kOptionsPart2);
  DumpRows(out, p.m_options, kOptionsPart3);
  DumpRows(out, p.m_terminal, kTerminalProtocol);
  DumpRows(out, p.m_terminal, kTerminalScreen);
  DumpRows(out, p.m_terminal, kTerminalKeys);
  out += "m_palette =";
  // Goes by the actual size, so a palette that Encode would refuse can still be printed. The
  // colours appear as decimal numbers: 0x0C0C0C is shown as 789516.
  for (uint64_t i = 0; i < p.m_terminal.m_palette.size(); ++i) {
    out += ' ';
    out += std::to_string(p.m_terminal.m_palette[i]);
  }
  out += '\n';
  DumpRows(out, p.m_terminal, kTerminalAgent);
  DumpRows(out, p.m_terminal.m_recording, kRecording);
  DumpRows(out, p.m_terminal, kTerminalTitles);
  DumpRows(out, p.m_remoteDesktop, kRdServer);
  DumpRows(out, p.m_remoteDesktop, kRdDisplay);
  DumpSecret(out, "m_password", p.m_remoteDesktop.m_password.m_password);
  DumpRows(out, p.m_remoteDesktop, kRdTail);
  DumpRows(out, p.m_ssh, kSshLists);
  DumpRows(out, p.m_ssh, kSshTail);
  out += "m_c2sPortFwding.m_acceptSrvSideFwding = " + std::to_string(p.m_c2sPortFwding.m_acceptSrvSideFwding) + "\n";
  for (const C2SFwding& e : p.m_c2sPortFwding.m_cltSideFwdings) {
    // A heading for each entry, since the rows of all entries carry the same names and could not
    // be told apart otherwise.
    out += "c2s entry\n";
    DumpRows(out, e, kC2SEntry);
    DumpRows(out, e, kEntryComment);
  }
  out += "m_s2cPortFwding.m_acceptSrvSideFwding = " + std::to_string(p.m_s2cPortFwding.m_acceptSrvSideFwding) + "\n";
  for (const S2CFwding& e : p.m_s2cPortFwding.m_cltSideFwdings) {
    out += "s2c entry\n";
    DumpRows(out, static_cast<const C2SFwding&>(e), kC2SEntry);
    DumpRows(out, e, kS2CConnectIntf);
    DumpRows(out, static_cast<const C2SFwding&>(e), kEntryComment);
  }
  DumpRows(out, p.m_proxyFwding, kProxyFwding);
  DumpRows(out, p.m_ftpBridge, kFtpBridge);
  DumpRows(out, p.m_mapSftp, kMapSftp);
  DumpRows(out, p, kSftpPanes);
  DumpRows(out, p, kSftpTail);
  return out;
}

// Prints the directory entries first and the transfer modes after them, as Encode does. The
// histories are lists and not rows, so their lines are put together here, each with a label for
// its side.
std::string Dump(const LastSftpStore& s) {
  std::string out;
  for (const LastSftpWorkDir& d : s.m_lastWorkDirs) {
    DumpRows(out, d, kWorkDir);
    for (const WStr& h : d.m_localDirHistory) {
      out += "local history: ";
      DumpText(out, h.AsSeq());
      out += '\n';
    }
    for (const WStr& h : d.m_remoteDirHistory) {
      out += "remote history: ";
      DumpText(out, h.AsSeq());
      out += '\n';
    }
  }
  for (const LastSftpXferMode& m : s.m_lastXferModes) DumpRows(out, m, kXferMode);
  return out;
}

// Takes the four tables in the order in which Encode writes them.
std::string Dump(const ConsoleSettings& c) {
  std::string out;
  DumpRows(out, c, kConsoleFont);
  DumpRows(out, c, kConsoleClipboard);
  DumpRows(out, c, kConsoleCursor);
  DumpRows(out, c, kConsoleSelection);
  return out;
}

}  // namespace TskProfile
