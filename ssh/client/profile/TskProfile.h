// The client profile record: one block per area of the client (login,
// options, terminal, remote desktop, SSH algorithms, port forwarding, proxy
// forwarding, FTP bridge, drive mapping, SFTP panes) and a note; the
// last-used SFTP store and the console settings that stand beside it in a
// profile file.
//
// Every layout written since the oldest profile version is read; the newest
// is always written. A field is read only from the version that brought it
// in; a field that a file lacks keeps its default. This process acts on the
// login, SSH and proxy settings; the other blocks are carried unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/CallStack.h"
#include "base/RefCountable.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "base/ncvector.h"
#include "crypto/PersistableSecret.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"
#include "ssh/client/profile/ProfileSecret.h"

namespace SshClient {
class Algs;
}

namespace TskProfile {

using WStr = basic_ncstring<WCHAR>;
using Bytes = datavect<unsigned char>;
using Secrets = PersistableSecret::Context;

// Version texts ("8.43") compared code unit by code unit; a text that is a
// prefix of the other sorts first.
int CompareVersion(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b);
inline bool VersionAtLeast(SeqPtr<WCHAR> v, SeqPtr<WCHAR> lit) { return CompareVersion(v, lit) >= 0; }

// The catalogue lists that the SSH block's defaults and its merge come from:
// per class (key exchange, host key, encryption, MAC, compression) the
// default selection and the full list.
struct AlgCatalogue {
  WStr def[5];
  WStr all[5];
  // The client's literal lists, not cut to what a cryptography module
  // supports (for readers that run without the module).
  static AlgCatalogue Literals();
  // The client's catalogue: defaults and supported lists.
  static AlgCatalogue From(const SshClient::Algs& algs);
};
// The catalogue in use: the client's process-wide one (built on first use
// from the cryptography module), unless SetAlgCatalogue gave another.
const AlgCatalogue& CurrentAlgCatalogue();
void SetAlgCatalogue(const AlgCatalogue& c);

struct PasswordRecord {
  ProfileSecret m_password{ProfileSecret::Key::Password};
  bool m_bSavePassword = false;
  bool m_bKbdiFallback = true;
};

class Login {
 public:
  Login();
  void Decode(DecodeContext& ctx, Secrets& secrets, SeqPtr<WCHAR> version, const CallStack* cs);
  void Encode(EncodeContext& ctx, Secrets& secrets, const CallStack* cs);

  WStr m_wsHost;
  uint32_t m_nPort = 0;
  bool m_bObfuscation = false;
  ProfileSecret m_obfsKeyword{ProfileSecret::Key::Keyword};
  WStr m_wsServicePrincipalName;
  bool m_bEnableGssKex = false;
  bool m_bDelegation = false;
  WStr m_wsUsername;
  unsigned char m_nInitAuthMethod = 0;
  PasswordRecord m_password;
  struct {
    unsigned char m_type = 0;
    uint32_t m_id = 0;
  } m_publickey;
  struct {
    WStr m_submethods;
  } m_keyboardInteractive;
  struct {
    bool m_bKerberos5 = false;
    bool m_bNtlmSsp = false;
    bool m_bDelegation = false;
  } m_gssapiWithMic;
  bool m_bTryGssapiKeyexIfAvailable = true;
  unsigned char m_nElevation = 1;
};

class Options {
 public:
  void DecodePart1(DecodeContext& ctx, Secrets& secrets, SeqPtr<WCHAR> version, const CallStack* cs);
  void DecodePart2(DecodeContext& ctx, Secrets& secrets, SeqPtr<WCHAR> version, const CallStack* cs);
  void DecodePart3(DecodeContext& ctx, Secrets& secrets, SeqPtr<WCHAR> version, const CallStack* cs);
  void EncodePart1(EncodeContext& ctx, const CallStack* cs);
  void EncodePart2(EncodeContext& ctx, const CallStack* cs);
  void EncodePart3(EncodeContext& ctx, const CallStack* cs);

  unsigned char m_nAutoReconnect = 2;
  uint32_t m_nFirstReconnectTimeout = 2;
  bool m_bOpenSftp = false;
  unsigned char m_nOpenTerminal = 0;
  unsigned char m_nOpenRd = 0;
  WStr m_wsExecute;
  bool m_bAutoReExecute = false;
  unsigned char m_nCloseExeOnDisconnect = 0;
  bool m_bShowBanner = true;
  bool m_bAutoLogout = false;
  bool m_bTrustedLsps = true;
  bool m_bPreferIp6 = false;
  WStr m_connectIntf;
};

struct TerminalRecording {
  unsigned char m_type = 0;
  WStr m_dir;
  WStr m_prefix;
};

class Terminal {
 public:
  Terminal();
  void Decode(DecodeContext& ctx, Secrets& secrets, SeqPtr<WCHAR> version, const CallStack* cs);
  void Encode(EncodeContext& ctx, Secrets& secrets, const CallStack* cs);

  WStr m_wsProtocol = WStr(u"xterm");
  bool m_bUseTrtermIfAvail = true;
  uint32_t m_codePage = 65001;
  uint32_t m_nScreenWidth = 100;
  uint32_t m_nScreenHeight = 35;
  uint32_t m_nHistoryHeight = 1000;
  unsigned char m_nDefaultColors = 7;
  bool m_bEnableBeeping = true;
  unsigned char m_nAutoCloseWindow = 2;
  datavect<uint32_t> m_palette;
  bool m_bEnableExec = false;
  WStr m_wsExec;
  bool m_bEnableX11Forwarding = false;
  WStr m_wsX11Display = WStr(u"127.0.0.1:0.0");
  Bytes m_bvX11MitMagicCookie1;
  WStr m_wsX11ConnectIntf;
  bool m_bAltBackspaceKey = false;
  bool m_bAppCursorKeys = false;
  bool m_bAltFunctionKeys = false;
  bool m_bAltShiftFunctionKeys = false;
  bool m_bEnableAuthAgentForwarding = false;
  TerminalRecording m_recording;
  WStr m_titleWithProfile = WStr(u"%ProfileName% - %Username%@%Host% - Tarvane %Protocol%");
  WStr m_titleWithoutProfile = WStr(u"%Username%@%Host% - Tarvane %Protocol%");
};

class RemoteDesktop {
 public:
  void Decode(DecodeContext& ctx, Secrets& secrets, SeqPtr<WCHAR> version, const CallStack* cs);
  void Encode(EncodeContext& ctx, Secrets& secrets, const CallStack* cs);

  WStr m_wsServer = WStr(u"127.0.0.1");
  uint32_t m_nPort = 3389;
  WStr m_wsProfile;
  bool m_bConsole = false;
  bool m_bFullScreen = false;
  uint32_t m_nWidth = 0;
  uint32_t m_nHeight = 0;
  bool m_bPublic = false;
  bool m_bSpan = false;
  WStr m_wsCustomCmdParam;
  unsigned char m_nSharePrinters = 0;
  unsigned char m_nShareClipboard = 1;
  unsigned char m_nShareSmartCards = 0;
  unsigned char m_nSmartSizing = 2;
  bool m_bUseSshCredentials = true;
  WStr m_wsDomain;
  WStr m_wsUsername;
  PasswordRecord m_password;
  WStr m_wsCustomRdpSettings;

  // The parameter text of old profiles: options and an RDP profile name.
  void ParseLegacyParam(SeqPtr<WCHAR> text);
};

class Ssh {
 public:
  Ssh();
  void Decode(DecodeContext& ctx, Secrets& secrets, SeqPtr<WCHAR> version, const CallStack* cs);
  void Encode(EncodeContext& ctx, const CallStack* cs);

  WStr m_setKexAlgs, m_allKexAlgs;
  WStr m_setHostKeyAlgs, m_allHostKeyAlgs;
  WStr m_setEncrAlgs, m_allEncrAlgs;
  WStr m_setMacAlgs, m_allMacAlgs;
  WStr m_setComprAlgs, m_allComprAlgs;
  unsigned char m_sendExtInfo = 1;
  uint32_t m_keepAliveTimeout = 300;
  bool m_enableStartReexchange = true;
  uint32_t m_dhGexMinBits = 2047;
};

struct PortFwding1 {
  virtual ~PortFwding1() = default;
  bool m_acceptSrvSideFwding = false;
};

struct C2SFwding {
  virtual ~C2SFwding() = default;
  bool m_enabled = false;
  WStr m_listenInterface = WStr(u"127.0.0.1");
  WStr m_listenPort;
  WStr m_destHost;
  WStr m_destPort;
  WStr m_comment;
};

struct S2CFwding : C2SFwding {
  WStr m_connectIntf;
};

struct C2SPortFwding : PortFwding1 {
  ncvector<C2SFwding> m_cltSideFwdings;
};

struct S2CPortFwding : PortFwding1 {
  ncvector<S2CFwding> m_cltSideFwdings;
};

class ProxyFwding {
 public:
  void Decode(DecodeContext& ctx, Secrets& secrets, SeqPtr<WCHAR> version, const CallStack* cs);
  void Encode(EncodeContext& ctx, Secrets& secrets, const CallStack* cs);

  bool m_enabled = false;
  WStr m_listenInterface = WStr(u"127.0.0.1");
  WStr m_listenPort = WStr(u"1080");
  WStr m_bindIp4Interface = WStr(u"0.0.0.0");
  WStr m_bindIp6Interface = WStr(u"::");
  bool m_specifyServerPublicIp4 = false;
  WStr m_serverPublicIp4 = WStr(u"0.0.0.0");
  bool m_specifyServerPublicIp6 = false;
  WStr m_serverPublicIp6 = WStr(u"::");
};

class FtpBridge {
 public:
  void Decode(DecodeContext& ctx, Secrets& secrets, SeqPtr<WCHAR> version, const CallStack* cs);
  void Encode(EncodeContext& ctx, Secrets& secrets, const CallStack* cs);

  bool m_enabled = false;
  WStr m_listenInterface = WStr(u"127.0.0.1");
  WStr m_listenPort = WStr(u"21");
  Bytes m_ftpPasswordDigest;
  WStr m_ftpPasvStartPort = WStr(u"0");
  WStr m_ftpPasvEndPort = WStr(u"0");
  WStr m_ftpPortInterface;
  WStr m_sftpNewline;
  WStr m_sftpStartDir;
};

class MapSftp {
 public:
  void Decode(DecodeContext& ctx, Secrets& secrets, SeqPtr<WCHAR> version, const CallStack* cs);
  void Encode(EncodeContext& ctx, Secrets& secrets, const CallStack* cs);

  bool m_enabled = false;
  uint16_t m_drive = 0;
  bool m_multiThread = false;
};

struct SftpPane {
  WStr m_wsInitDir;
  bool m_bTreatAsHome = false;
  bool m_bStartInLwd = true;
  bool m_bAutoRefresh = true;
  bool m_bCacheFolders = true;
  unsigned char m_nXferMode = 0;
  bool m_bAutoResume = false;
  bool m_bAutoOverwrite = false;
  bool m_bEnqueuePaused = false;
  bool m_bFollowXfer = true;
  bool m_bSetFilePermissions = false;
  uint32_t m_nFilePermissions = 0660;
  bool m_bSetDirPermissions = false;
  uint32_t m_nDirPermissions = 0770;
};

struct SftpSettings {
  SftpPane m_local;
  SftpPane m_remote;
  uint32_t m_nPipelineSizeKb = 512;
  WStr m_subsystem;
  unsigned char m_sftpVersion = 0;
};

struct LastSftpWorkDir {
  WStr m_ref;
  WStr m_localWorkDir;
  WStr m_remoteWorkDir;
  ncvector<WStr> m_localDirHistory;
  ncvector<WStr> m_remoteDirHistory;
};

struct LastSftpXferMode {
  WStr m_ref;
  unsigned char m_uploadXferMode = 0;
  unsigned char m_downloadXferMode = 0;
};

class LastSftpStore : public virtual RefCountable {
 public:
  ~LastSftpStore() override = default;
  void Decode(DecodeContext& ctx, SeqPtr<WCHAR> version, const CallStack* cs);
  void Encode(EncodeContext& ctx, const CallStack* cs) const;

  ncvector<LastSftpWorkDir> m_lastWorkDirs;
  ncvector<LastSftpXferMode> m_lastXferModes;
};

class ConsoleSettings : public virtual RefCountable {
 public:
  struct Result {
    bool m_readOldSettings = false;
  };
  ~ConsoleSettings() override = default;
  Result Decode(DecodeContext& ctx, SeqPtr<WCHAR> version, const CallStack* cs);
  void Encode(EncodeContext& ctx, const CallStack* cs) const;

  WStr m_fontFaceName;
  uint32_t m_fontPointSize = 0;
  struct {
    bool m_multilineSelect = true;
    bool m_copyTextOnSelect = true;
    bool m_trimWhitespaceOnCopy = true;
    bool m_showClipboardActions = true;
    bool m_rightClickPaste = true;
    bool m_oldStyleCopyPaste = true;
    bool m_altCopyPaste = false;
    bool m_winStyleCopyPaste = false;
    unsigned char m_pasteNormalization = 3;
    unsigned char m_boundaryCharacters = 1;
  } m_clipboard;
  struct {
    unsigned char m_size = 2;
    unsigned char m_blinking = 0;
  } m_cursor;
};

class Profile : public virtual RefCountable {
 public:
  struct DecodeResult {
    RefPtr<LastSftpStore> lastSftpStore;
    RefPtr<ConsoleSettings> consoleSettings;
  };

  Profile() = default;
  ~Profile() override = default;

  DecodeResult Decode(DecodeContext& ctx, Secrets& secrets, SeqPtr<WCHAR> version, const CallStack* cs);
  void Encode(EncodeContext& ctx, Secrets& secrets, const CallStack* cs);
  // Throws on the first setting that cannot be used (WStrException or
  // WLitException with the check's message).
  void Validate() const;

  Login m_login;
  Options m_options;
  RemoteDesktop m_remoteDesktop;
  Terminal m_terminal;
  Ssh m_ssh;
  C2SPortFwding m_c2sPortFwding;
  S2CPortFwding m_s2cPortFwding;
  ProxyFwding m_proxyFwding;
  FtpBridge m_ftpBridge;
  MapSftp m_mapSftp;
  SftpSettings m_sftpSettings;
  WStr m_notes;

 private:
  void Reset();
};

// The restricted form of a profile from a file of the Internet zone: a
// default profile that takes over only the login block and the harmless
// settings (no command to run, no forwarding, algorithm lists cut to the
// defaults); p is replaced by it.
void MakeRestricted(RefPtr<Profile>& p);

// A port text: a decimal number up to 65535, or a TCP service name of the
// system's services database. Throws WinApiError "getservbyname()" when it
// is neither.
uint16_t PortFromText(SeqPtr<WCHAR> text);

// A text form of every field that the newest layout writes, one line each;
// secrets appear as their plain length only. For comparing records.
std::string Dump(const Profile& p);
std::string Dump(const LastSftpStore& s);
std::string Dump(const ConsoleSettings& c);

}  // namespace TskProfile
