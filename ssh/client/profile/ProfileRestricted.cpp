// The restricted form of a profile that came from the Internet zone.
#include <utility>

#include "base/CommaList.h"
#include "framework/TextSanitizer.h"
#include "ssh/client/profile/TskProfile.h"

namespace TskProfile {

namespace {

// The terminal type: its first 50 characters, control characters and
// everything outside ASCII replaced, and no path separators.
WStr SafeTerminalType(const WStr& in) {
  const size_t n = in.size() < 50 ? in.size() : 50;
  WStr out;
  SanitizeText(out, SeqPtr<WCHAR>(in.AsSeq().data(), n), 0x14);
  // Each separator is overwritten in place, so the length stays as it was: a/b comes out as a,
  // U+FFFD, b.
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i] == u'\\' || out[i] == u'/') out[i] = 0xFFFD;
  return out;
}

}  // namespace

// Starts from a default profile and carries over the settings named below, so whatever is not
// named keeps its default; the port forwarding rules, for one, are left behind. A field added to
// the profile later stays at its default here until a line copies it. p must not be null. Some
// parts are moved out, so another holder of the old profile can no longer rely on its contents.
void MakeRestricted(RefPtr<Profile>& p) {
  Profile& P = p.GetRef();
  RefPtr<Profile> r(new Profile());
  Profile& R = r.GetRef();

  R.m_login = std::move(P.m_login);

  // m_connectIntf and m_nCloseExeOnDisconnect are not carried over and stay at their defaults.
  R.m_options.m_nAutoReconnect = P.m_options.m_nAutoReconnect;
  R.m_options.m_nFirstReconnectTimeout = P.m_options.m_nFirstReconnectTimeout;
  R.m_options.m_bOpenSftp = P.m_options.m_bOpenSftp;
  R.m_options.m_nOpenTerminal = P.m_options.m_nOpenTerminal;
  R.m_options.m_bShowBanner = P.m_options.m_bShowBanner;
  R.m_options.m_bAutoLogout = P.m_options.m_bAutoLogout;
  R.m_options.m_bTrustedLsps = P.m_options.m_bTrustedLsps;
  R.m_options.m_bPreferIp6 = P.m_options.m_bPreferIp6;

  Terminal& rt = R.m_terminal;
  Terminal& pt = P.m_terminal;
  rt.m_wsProtocol = SafeTerminalType(pt.m_wsProtocol);
  rt.m_bUseTrtermIfAvail = pt.m_bUseTrtermIfAvail;
  rt.m_codePage = pt.m_codePage;
  rt.m_nScreenWidth = pt.m_nScreenWidth;
  rt.m_nScreenHeight = pt.m_nScreenHeight;
  rt.m_nHistoryHeight = pt.m_nHistoryHeight;
  rt.m_nDefaultColors = pt.m_nDefaultColors;
  rt.m_bEnableBeeping = pt.m_bEnableBeeping;
  rt.m_nAutoCloseWindow = pt.m_nAutoCloseWindow;
  rt.m_palette = std::move(pt.m_palette);
  rt.m_bAltBackspaceKey = pt.m_bAltBackspaceKey;
  rt.m_bAppCursorKeys = pt.m_bAppCursorKeys;
  rt.m_bAltFunctionKeys = pt.m_bAltFunctionKeys;
  rt.m_bAltShiftFunctionKeys = pt.m_bAltShiftFunctionKeys;

  // The port and the sharing of printers, clipboard and smart cards are not taken from the file;
  // they stay at their defaults.
  RemoteDesktop& rd = R.m_remoteDesktop;
  RemoteDesktop& pd = P.m_remoteDesktop;
  rd.m_bConsole = pd.m_bConsole;
  rd.m_bFullScreen = pd.m_bFullScreen;
  rd.m_nWidth = pd.m_nWidth;
  rd.m_nHeight = pd.m_nHeight;
  rd.m_bPublic = pd.m_bPublic;
  rd.m_bSpan = pd.m_bSpan;
  rd.m_nSmartSizing = pd.m_nSmartSizing;
  rd.m_bUseSshCredentials = pd.m_bUseSshCredentials;
  rd.m_wsDomain = std::move(pd.m_wsDomain);
  rd.m_wsUsername = std::move(pd.m_wsUsername);
  rd.m_password = std::move(pd.m_password);

  // Each list: its items, in its order, that the default list holds; empty
  // and repeated items dropped.
  Ssh& rs = R.m_ssh;
  const Ssh& ps = P.m_ssh;
  // Here rs still holds the default lists, which serve as the permitted set; each is read before
  // the result replaces it. With a,x,b,a in the profile and b,a as the default, the result is a,b.
  // No common item gives an empty list.
  rs.m_setKexAlgs = CommaListIntersect(ps.m_setKexAlgs.AsSeq(), rs.m_setKexAlgs.AsSeq());
  rs.m_setHostKeyAlgs = CommaListIntersect(ps.m_setHostKeyAlgs.AsSeq(), rs.m_setHostKeyAlgs.AsSeq());
  rs.m_setEncrAlgs = CommaListIntersect(ps.m_setEncrAlgs.AsSeq(), rs.m_setEncrAlgs.AsSeq());
  rs.m_setMacAlgs = CommaListIntersect(ps.m_setMacAlgs.AsSeq(), rs.m_setMacAlgs.AsSeq());
  rs.m_setComprAlgs = CommaListIntersect(ps.m_setComprAlgs.AsSeq(), rs.m_setComprAlgs.AsSeq());
  rs.m_keepAliveTimeout = ps.m_keepAliveTimeout;

  SftpSettings& rf = R.m_sftpSettings;
  SftpSettings& pf = P.m_sftpSettings;
  // Pass 0 copies the local pane, pass 1 the remote one.
  for (int half = 0; half < 2; ++half) {
    SftpPane& a = half ? rf.m_remote : rf.m_local;
    const SftpPane& b = half ? pf.m_remote : pf.m_local;
    a.m_bTreatAsHome = b.m_bTreatAsHome;
    a.m_bStartInLwd = b.m_bStartInLwd;
    a.m_bAutoRefresh = b.m_bAutoRefresh;
    a.m_bCacheFolders = b.m_bCacheFolders;
    a.m_nXferMode = b.m_nXferMode;
    a.m_bAutoResume = b.m_bAutoResume;
    a.m_bAutoOverwrite = b.m_bAutoOverwrite;
    a.m_bEnqueuePaused = b.m_bEnqueuePaused;
    a.m_bFollowXfer = b.m_bFollowXfer;
  }
  // Permissions are copied for the local pane alone; the remote one keeps its defaults.
  rf.m_local.m_bSetFilePermissions = pf.m_local.m_bSetFilePermissions;
  rf.m_local.m_nFilePermissions = pf.m_local.m_nFilePermissions;
  rf.m_local.m_bSetDirPermissions = pf.m_local.m_bSetDirPermissions;
  rf.m_local.m_nDirPermissions = pf.m_local.m_nDirPermissions;
  rf.m_nPipelineSizeKb = pf.m_nPipelineSizeKb;
  rf.m_subsystem = std::move(pf.m_subsystem);
  rf.m_sftpVersion = pf.m_sftpVersion;

  // Repointing p comes last: until here it keeps alive the old profile, to which P, pt, pd, ps and
  // pf refer.
  p = r;
}

}  // namespace TskProfile
