// The words a remote-SFTP mount's settings take (the Connect, Ssh and Sftp
// groups), each list once: the provider's settings reader and the
// launcher's check before the start use these. Words are compared ignoring
// ASCII case; the yes/no words are SettingWords::kTrue and kFalse.
#pragma once

#include "vfs/SettingWords.h"

namespace SftpSettingWords {

// Connect
inline constexpr const WCHAR* kSocketProvider[] = {u"Any", u"Trusted"};
inline constexpr const WCHAR* kPreferredIpVersion[] = {u"Ip4", u"Ip6"};
// Connect\Proxy: a SOCKS or HTTP proxy (in the order of their types), or
// another SSH server whose keys read as the Ssh group's.
inline constexpr const WCHAR* kProxy[] = {u"SOCKS4", u"SOCKS5", u"HTTP"};
inline constexpr const WCHAR* kSshProxy = u"SSH";

// Ssh: GssKex takes these or a false word; Elevation and SendExtInfo
// kDefault or a yes/no word; NoFlowControl a false word or one of the two
// lists; GlobalRequests kAutoDetect or a yes/no word.
inline constexpr const WCHAR* kGssKex[] = {u"Keep", u"Prefer"};
inline constexpr const WCHAR* kDefault = u"Default";
inline constexpr const WCHAR* kNoFlowControlSupported[] = {u"Support", u"Supported"};
inline constexpr const WCHAR* kNoFlowControlPreferred[] = {u"Prefer", u"Preferred"};
inline constexpr const WCHAR* kAutoDetect = u"AutoDetect";

// Ssh\AuthMethod: the methods, and their keys' words.
inline constexpr const WCHAR* kNone = u"None";
inline constexpr const WCHAR* kPassword = u"Password";
inline constexpr const WCHAR* kPwdOverKbdi = u"PwdOverKbdi";
inline constexpr const WCHAR* kPublicKey = u"PublicKey";
inline constexpr const WCHAR* kGssApiKeyEx = u"GssApiKeyEx";
inline constexpr const WCHAR* kGssApiWithMic = u"GssApiWithMic";
inline constexpr const WCHAR* kAuthMethods[] = {kNone, kPassword, kPwdOverKbdi, kPublicKey, kGssApiKeyEx, kGssApiWithMic};
inline constexpr const WCHAR* kSendUserName[] = {u"Auto", u"Never", u"Always"};
// Mechanisms: names that stand for an object identifier (or a dotted one).
inline constexpr const WCHAR* kKerberos[] = {u"Kerberos", u"Kerberos5"};
inline constexpr const WCHAR* kNtlm[] = {u"NTLM", u"NTLMSSP"};

// Sftp
inline constexpr const WCHAR* kEmulateCheckFile[] = {u"Always", u"AsFallback", u"Never"};
inline constexpr const WCHAR* kEmulateTextMode[] = {u"Always", u"IfNeeded"};
// EmulateTextNewline: this word or hexadecimal bytes.
inline constexpr const WCHAR* kAutoNewline = u"Auto";
inline constexpr const WCHAR* kDirHandleMisuse[] = {u"FailImmediately", u"ForwardAsIs", u"ReplaceWithPathOp"};

}  // namespace SftpSettingWords
