// The texts of the manager event families (public-key subsystem, FTP
// bridge, terminal, remote desktop) and the FTP bridge's settings password.
#include "ssh/client/logs/SshClientManagerLogs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fstream>

#include "tests/ssh/SshKeygenKeys.h"
#include "tests/ssh/client/ClientLogTestUtil.h"

using namespace SshClient;
using logtest::Narrow;
using logtest::TextError;

namespace {

// Takes two digits per byte, so "0aff" gives 0x0a and 0xff; an odd last digit is dropped and an
// empty string gives no bytes. Text that is not hex makes std::stoi throw, which fails the test
// that called it.
std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

NetAddress Addr(const char16_t* text, uint32_t port) {
  NetAddress a;
  a.FromText(text, port);
  return a;
}

// Holds a function that returns the finished text, not an event, because the families differ in
// how they are described: some take the argument that omits the channel number and some do not.
struct Row {
  std::string name;
  std::function<std::string()> render;
  std::string text;
};

// Failures all point at this one line, so the row's name goes into the message. The loop carries
// on after a mismatch.
void Check(const std::vector<Row>& rows) {
  for (const Row& r : rows) EXPECT_EQ(r.render(), r.text) << r.name;
}

// For events whose Describe() takes no argument. T must be named by the caller; without a fill
// function the event is rendered just as constructed. The local pointer keeps the event alive
// until the text has been converted.
template <class T>
std::string R(std::function<void(T&)> fill = [](T&) {}) {
  RefPtr<T> e(new T);
  fill(e.GetRef());
  return Narrow(e->Describe().AsSeq());
}

// For events tied to a channel. With omit set, the number is left out: "Terminal channel 3
// opened." becomes "Terminal channel opened.". The events for a failed opening show no number even
// with omit false.
template <class T>
std::string Ch(bool omit, std::function<void(T&)> fill = [](T&) {}) {
  RefPtr<T> e(new T);
  // Set before fill runs, so a row could still choose another number; the expected texts below
  // count on 3.
  e->m_channel = 3;
  fill(e.GetRef());
  return Narrow(e->Describe(omit).AsSeq());
}

// Adds to R the control connection that the bridge events describe themselves by. The inner lambda
// captures fill by reference, which is fine because R calls it before this function returns.
template <class T>
std::string Ftp(std::function<void(T&)> fill = [](T&) {}) {
  return R<T>([&](T& e) {
    // Must be in place before fill and before rendering: each bridge text names the client and
    // listening address kept in this object.
    e.m_ctrl = new FtpBridge::Log::Ctrl;
    e.m_ctrl->m_clientAddress = Addr(u"10.0.0.2", 50000);
    e.m_ctrl->m_listenAddress = Addr(u"127.0.0.1", 21);
    fill(e);
  });
}

}  // namespace

// Close reasons 3 and 4 change the sentence itself ("closed by server"), whereas 2 and the unknown
// 6 add a part after "closed.". An error follows a colon and ends in exactly one period: "refused"
// gains one and "bad." keeps its own.
TEST(SshClientManagerLog, SpksTexts) {
  Check({
      {"0", [] { return R<Spks::ChannelOpenFailedLog>([](auto& e) { e.m_errorInfo = TextError("refused"); }); },
       "Failed to open SPKS channel: refused."},
      {"0 no error", [] { return R<Spks::ChannelOpenFailedLog>(); }, "Failed to open SPKS channel."},
      {"1", [] { return R<Spks::ChannelOpenedLog>(); }, "SPKS channel opened."},
      {"2", [] { return R<Spks::PkRequestSucceededLog>(); }, "SPKS channel: PublicKey request accepted."},
      {"3", [] { return R<Spks::VersionReceivedLog>([](auto& e) { e.m_version = 2; }); },
       "SPKS channel: Received protocol version 2."},
      {"4 protocol error", [] { return R<Spks::ChannelClosedLog>([](auto& e) { e.m_closeReason = 2; e.m_errorInfo = TextError("bad."); }); },
       "SPKS channel closed. Protocol error: bad."},
      {"4 by server", [] { return R<Spks::ChannelClosedLog>([](auto& e) { e.m_closeReason = 4; }); },
       "SPKS channel closed by server."},
      {"4 prematurely", [] { return R<Spks::ChannelClosedLog>([](auto& e) { e.m_closeReason = 3; }); },
       "SPKS channel closed by server prematurely."},
      {"4 unknown", [] { return R<Spks::ChannelClosedLog>([](auto& e) { e.m_closeReason = 6; }); },
       "SPKS channel closed. [Unrecognized close reason]."},
  });
}

TEST(SshClientManagerLog, FtpBridgeTexts) {
  // The part shared by the bridge texts, built from the two addresses that Ftp() sets; change them
  // together.
  const std::string ctrl = "FTP-to-SFTP bridge from 10.0.0.2:50000 on 127.0.0.1:21";
  // The rows capture these by reference, so they must stay in scope until Check has run the rows.
  // The different ports show whether a text mixes up the passive and the remote address.
  const NetAddress pasv = Addr(u"127.0.0.1", 40000), remote = Addr(u"10.0.0.2", 40001);
  // Here an error is a sentence of its own after the period, not a part behind a colon, and it
  // follows the close reason if there is one. For a closed data connection (11) the passive
  // address decides the wording: if set, the text reads "from ... on ...", otherwise "to ...".
  Check({
      {"0", [] { return Ftp<FtpBridge::FtpCtrlAcceptedLog>(); }, "Accepted new FTP control connection for " + ctrl + "."},
      {"1", [] { return Ftp<FtpBridge::SftpChnlOpenedLog>(); }, "Opened SFTP channel for " + ctrl + "."},
      {"2", [] { return Ftp<FtpBridge::SftpChnlReqSucceededLog>(); },
       "Successfully completed SFTP channel request for " + ctrl + "."},
      {"3 two blanks", [] { return Ftp<FtpBridge::SftpVerNegotiatedLog>([](auto& e) { e.m_version = 3; }); },
       "Negotiated SFTP version 3 for  " + ctrl + "."},
      {"4", [&] { return Ftp<FtpBridge::FtpPasvEnteredLog>([&](auto& e) { e.m_pasvAddress = pasv; }); },
       "Entered FTP passive mode on 127.0.0.1:40000 for " + ctrl + "."},
      {"5", [&] { return Ftp<FtpBridge::FtpPasvEnterFailedLog>([&](auto& e) { e.m_pasvAddress = pasv; e.m_errorInfo = TextError("in use"); }); },
       "Failed to enter FTP passive mode on 127.0.0.1:40000 for " + ctrl + ". in use."},
      {"6", [&] { return Ftp<FtpBridge::FtpPasvExitedLog>([&](auto& e) { e.m_pasvAddress = pasv; e.m_exitReason = 2; }); },
       "Exited FTP passive mode on 127.0.0.1:40000 for " + ctrl + ". Accepted FTP data connection."},
      {"6 unknown", [&] { return Ftp<FtpBridge::FtpPasvExitedLog>([&](auto& e) { e.m_pasvAddress = pasv; e.m_exitReason = 4; }); },
       "Exited FTP passive mode on 127.0.0.1:40000 for " + ctrl + ". [Unrecognized exit reason]."},
      {"7", [&] { return Ftp<FtpBridge::FtpDataAcceptedLog>([&](auto& e) { e.m_pasvAddress = pasv; e.m_remoteAddress = remote; }); },
       "Accepted FTP data connection from 10.0.0.2:40001 on 127.0.0.1:40000 for " + ctrl + "."},
      {"8", [&] { return Ftp<FtpBridge::FtpDataAcceptFailedLog>([&](auto& e) { e.m_pasvAddress = pasv; }); },
       "Failed to FTP accept data connection on 127.0.0.1:40000 for " + ctrl + "."},
      {"9", [&] { return Ftp<FtpBridge::FtpDataConnectedLog>([&](auto& e) { e.m_remoteAddress = remote; }); },
       "Connected FTP data connection to 10.0.0.2:40001 for " + ctrl + "."},
      {"10", [&] { return Ftp<FtpBridge::FtpDataConnectFailedLog>([&](auto& e) { e.m_remoteAddress = remote; e.m_errorInfo = TextError("timed out."); }); },
       "Failed to connect FTP data connection to 10.0.0.2:40001 for " + ctrl + ". timed out."},
      {"11 passive", [&] { return Ftp<FtpBridge::FtpDataClosedLog>([&](auto& e) { e.m_pasvAddress = pasv; e.m_remoteAddress = remote; e.m_closeReason = 3; }); },
       "Closed FTP data connection from 10.0.0.2:40001 on 127.0.0.1:40000 for " + ctrl + ". FTP data transfer completed."},
      {"11 active", [&] { return Ftp<FtpBridge::FtpDataClosedLog>([&](auto& e) { e.m_remoteAddress = remote; e.m_closeReason = 1; e.m_errorInfo = TextError("reset"); }); },
       "Closed FTP data connection to 10.0.0.2:40001 for " + ctrl + ". FTP data connection failed. reset."},
      {"12", [] { return Ftp<FtpBridge::FtpCtrlClosedLog>([](auto& e) { e.m_closeReason = 5; }); },
       "Closed FTP control connection for " + ctrl + ". Received FTP quit command."},
      {"12 unknown", [] { return Ftp<FtpBridge::FtpCtrlClosedLog>([](auto& e) { e.m_closeReason = 6; }); },
       "Closed FTP control connection for " + ctrl + ". [Unrecognized close reason]."},
  });
}

// The pxr rows restart the type codes at 0, as the remote desktop events are a family of their
// own; the prefix in their names keeps them apart from the terminal rows.
TEST(SshClientManagerLog, TerminalAndPxrTexts) {
  // Ends in the 3 that Ch() stores. Rows that pass true for omit spell out their text instead,
  // because the number is missing there.
  const std::string tc = "Terminal channel 3";
  // A few rules are easy to break here. The line break in "LANG\n" does not reach the text. The
  // messages of 14 to 16 get no closing period. The exit signal adds its core dump and message
  // parts just when they are set. Close reason 8, and 4 for pxr, go into the sentence itself,
  // while an unknown reason gives a bracketed placeholder, followed by a colon and the error if
  // there is one.
  Check({
      {"0", [] { return Ch<Terminal::ChannelOpenFailedLog>(false); }, "Failed to open terminal channel."},
      {"1", [] { return Ch<Terminal::ChannelOpenedLog>(false); }, tc + " opened."},
      {"1 omitted", [] { return Ch<Terminal::ChannelOpenedLog>(true); }, "Terminal channel opened."},
      {"2", [] { return Ch<Terminal::TrtermRequestSucceededLog>(false); }, tc + ": Trterm request accepted."},
      {"3", [] { return Ch<Terminal::TrtermRequestFailedLog>(false); }, tc + ": Trterm request rejected."},
      {"4", [] { return Ch<Terminal::PtyRequestSucceededLog>(false); }, tc + ": PTY request accepted."},
      {"5", [] { return Ch<Terminal::AuthAgentRequestSucceededLog>(false); }, tc + ": Authentication agent forwarding accepted."},
      {"6", [] { return Ch<Terminal::AuthAgentRequestFailedLog>(false); }, tc + ": Authentication agent forwarding rejected."},
      {"7", [] { return Ch<Terminal::X11RequestSucceededLog>(false); }, tc + ": X11 forwarding accepted."},
      {"8", [] { return Ch<Terminal::X11RequestFailedLog>(false); }, tc + ": X11 forwarding rejected."},
      {"9", [] { return Ch<Terminal::EnvRequestSucceededLog>(false, [](auto& e) { e.m_name = u"LANG\n"; }); },
       tc + ": Environment request for variable \"LANG\" accepted."},
      {"10", [] { return Ch<Terminal::EnvRequestFailedLog>(true, [](auto& e) { e.m_name = u"TERM"; }); },
       "Terminal channel: Environment request for variable \"TERM\" rejected."},
      {"11", [] { return Ch<Terminal::ShellRequestSucceededLog>(false); }, tc + ": Terminal shell opened."},
      {"12", [] { return Ch<Terminal::ExecRequestSucceededLog>(false); }, tc + ": Execute request succeeded."},
      {"13", [] { return Ch<Terminal::TerminalLaunchedLog>(false); }, tc + ": Terminal process launched."},
      {"14", [] { return Ch<Terminal::TerminalErrorLog>(false, [](auto& e) { e.m_message = u"boom"; }); }, tc + ": boom"},
      {"15", [] { return Ch<Terminal::TerminalWarningLog>(false, [](auto& e) { e.m_message = u"hm"; }); }, tc + ": hm"},
      {"16", [] { return Ch<Terminal::TerminalInfoLog>(true, [](auto& e) { e.m_message = u"ok"; }); }, "Terminal channel: ok"},
      {"17", [] { return Ch<Terminal::ChannelEofReceivedLog>(false); }, tc + ": EOF received."},
      {"18", [] { return Ch<Terminal::ExitStatusReceivedLog>(false, [](auto& e) { e.m_exitCode = 127; }); },
       tc + ": Received exit code 127."},
      {"18 omitted", [] { return Ch<Terminal::ExitStatusReceivedLog>(true, [](auto& e) { e.m_exitCode = 0; }); },
       "Terminal channel: Received exit code 0."},
      {"19", [] { return Ch<Terminal::ExitSignalReceivedLog>(false, [](auto& e) { e.m_signal = u"SEGV"; e.m_coreDumped = true; e.m_errorMessage = u"crashed"; }); },
       tc + ": Received exit signal 'SEGV' with core dump: crashed."},
      {"19 plain", [] { return Ch<Terminal::ExitSignalReceivedLog>(false, [](auto& e) { e.m_signal = u"TERM"; }); },
       tc + ": Received exit signal 'TERM'."},
      {"20 by server", [] { return Ch<Terminal::ChannelClosedLog>(false, [](auto& e) { e.m_reason = 8; }); },
       tc + " closed by server."},
      {"20 pty", [] { return Ch<Terminal::ChannelClosedLog>(false, [](auto& e) { e.m_reason = 1; }); },
       tc + " closed. PTY request failed."},
      {"20 unknown", [] { return Ch<Terminal::ChannelClosedLog>(false, [](auto& e) { e.m_reason = 10; e.m_error = TextError("x"); }); },
       tc + " closed. [Unrecognized close reason]: x."},
      {"pxr 0", [] { return Ch<Pxr::ChannelOpenFailedLog>(false, [](auto& e) { e.m_error = TextError("no"); }); },
       "Failed to open PXR channel: no."},
      {"pxr 1", [] { return Ch<Pxr::ChannelOpenedLog>(false); }, "PXR channel 3 opened."},
      {"pxr 2", [] { return Ch<Pxr::ClientVersionReceivedLog>(true, [](auto& e) { e.m_version = u"1.2"; }); },
       "PXR channel: Client version 1.2 received."},
      {"pxr 3", [] { return Ch<Pxr::ClientLaunchedLog>(false); }, "PXR channel 3: Client process launched."},
      {"pxr 4 by client", [] { return Ch<Pxr::ChannelClosedLog>(false, [](auto& e) { e.m_reason = 4; }); },
       "PXR channel 3 closed by client."},
      {"pxr 4 not installed", [] { return Ch<Pxr::ChannelClosedLog>(false, [](auto& e) { e.m_reason = 2; }); },
       "PXR channel 3 closed. Client is not installed."},
      {"pxr 4 unknown", [] { return Ch<Pxr::ChannelClosedLog>(false, [](auto& e) { e.m_reason = 5; }); },
       "PXR channel 3 closed. [Unrecognized close reason]."},
  });
}

// Builds a digest of each accepted form without the class's own code for making one, then checks
// which candidates Verify accepts. The length tells the forms apart: 16 salt bytes and a 20-byte
// HMAC-SHA1 make 36, and 8 leading bytes and 32 derived ones make 40.
TEST(SshClientManagerLog, SettingsPasswordVerify) {
  // Needed just to reach the pepper; Verify is static and is called without it.
  FtpBridge::SettingsPassword p;
  const std::vector<unsigned char> pepper(p.GetPepper(), p.GetPepper() + 16);
  // The 36-byte form, made by python3's hmac: salt, then HMAC-SHA1 under
  // the pepper of HMAC-SHA1 under the salt of the password.
  std::string pepperHex;
  // Writes each byte as two digits, high half first, so 0xa7 becomes "a7". The fixed width
  // matters, since bytes.fromhex reads the digits in pairs.
  for (unsigned char b : pepper) {
    static const char* d = "0123456789abcdef";
    pepperHex += {d[b >> 4], d[b & 15]};
  }
  // A writable array, because mkdtemp replaces the XXXXXX in place.
  char dir[] = "/tmp/kro-pwd-XXXXXX";
  const std::string script = std::string(mkdtemp(dir)) + "/digest.py";
  {
    // The inner block closes the stream, and so writes the script out to disk, before python3 is
    // started on it.
    std::ofstream f(script);
    // The salt is the bytes 0 to 15 and is printed ahead of the digest, as the 36-byte form stores
    // it. The doubled backslash leaves the escape for Python to resolve, so the password is hashed
    // as UTF-8 whatever the encoding of this source.
    f << "import hmac, hashlib, sys\n"
         "salt = bytes(range(16)); pepper = bytes.fromhex(sys.argv[1])\n"
         "t1 = hmac.new(salt, '123 pass\\u00e9'.encode(), hashlib.sha1).digest()\n"
         "print((salt + hmac.new(pepper, t1, hashlib.sha1).digest()).hex())\n";
  }
  // 36 bytes make 72 hex digits; cutting there drops the line break that print adds. If the script
  // fails, the output is likely to be shorter and the size check below reports it.
  const std::string hex36 = keygen::Run("python3 " + script + " " + pepperHex).substr(0, 72);
  // Cuts "/digest.py" off the path to remove the whole temporary directory. It is done ahead of
  // the ASSERT, which would leave the function and the directory behind.
  std::system(("rm -rf " + script.substr(0, script.rfind('/'))).c_str());
  const std::vector<unsigned char> d36 = FromHex(hex36);
  // Has to end the test on failure, since the code below takes the first 20 bytes of d36 and
  // passes it on with a fixed length of 36.
  ASSERT_EQ(d36.size(), 36u) << hex36;
  // The 40-byte form: cost byte 0, seven more salt bytes, then the memory-
  // hard derivation of the password under salt and pepper.
  std::vector<unsigned char> d40 = {0, 7, 6, 5, 4, 3, 2, 1};
  {
    // A copy, so that d40 keeps just the 8 bytes that are stored. Adding the 16 pepper bytes gives
    // the 24 that Run is told to read; the pepper does not become part of the digest.
    std::vector<unsigned char> salt(d40);
    salt.insert(salt.end(), pepper.begin(), pepper.end());
    // The same password as in the script, with the accented letter written as its two UTF-8 bytes.
    const std::string pw = "123 pass\xC3\xA9";
    unsigned char out[64];
    // The cost of 0 must agree with the first byte of d40, as Verify is given nothing but the
    // digest to learn it from.
    BusyBeaver(0).Run(salt.data(), 24, reinterpret_cast<const unsigned char*>(pw.data()), static_cast<uint32_t>(pw.size()),
                      out, {});
    // Just the first 32 of the 64 bytes in out are stored, which brings the digest to 8 + 32 = 40.
    d40.insert(d40.end(), out, out + 32);
  }
  // The wrong candidates stay close to the right one: the capital accented letter shows that case
  // counts, and the bare "123 pass" that the last letter does. An empty digest must not match even
  // an empty password, and a digest of 20 bytes, cut from a good one, has neither accepted length.
  struct {
    std::string name;
    std::vector<unsigned char> digest;
    std::u16string candidate;
    bool match;
  } cases[] = {
      {"36", d36, u"123 pass\u00e9", true},
      {"36 wrong", d36, u"123 pass\u00c9", false},
      // Full-width and Arabic-Indic digits fold to 0-9, a combining accent
      // to the precomposed letter.
      {"36 folded", d36, u"\uff11\u0662\u0663 passe\u0301", true},
      {"40", d40, u"123 pass\u00e9", true},
      {"40 folded", d40, u"1\uff12\u0663 pass\u00e9", true},
      {"40 wrong", d40, u"123 pass", false},
      {"empty digest", {}, u"", false},
      {"20 bytes", std::vector<unsigned char>(d36.begin(), d36.begin() + 20), u"123 pass\u00e9", false},
  };
  for (auto& c : cases) {
    // Pointer and size go in together, so the row with the empty digest arrives as a length of
    // zero.
    EXPECT_EQ(FtpBridge::SettingsPassword::Verify(SeqPtr<unsigned char>(c.digest.data(), c.digest.size()),
                                                  SeqPtr<WCHAR>(c.candidate.data(), c.candidate.size())),
              c.match)
        << c.name;
  }
  // Unpaired surrogates are converted too (as U+FFFD): no match, no throw.
  const std::u16string lone = u"a\xD800";
  // The length of 2 covers the letter and the lone surrogate. An exception here would fail the
  // test as well, so the line checks both halves of the rule.
  EXPECT_FALSE(FtpBridge::SettingsPassword::Verify(SeqPtr<unsigned char>(d36.data(), 36), SeqPtr<WCHAR>(lone.data(), 2)));
}
