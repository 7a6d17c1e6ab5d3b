/*
 * Makes a keypair and checks who may read a file that holds secrets. A new key is generated, its
 * private half encrypted, and both halves are encoded into one record that goes to a new file as
 * base64; only after that write succeeds is the public line handed back. The access check is
 * separate: it searches the settings tree for a secret and looks at the file's mode only when it
 * finds one.
 */
#include "tools/kro-host/HostKeypair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/CryptBlock.h"
#include "base/TextConv.h"
#include "crypto/FingerprintEncoders.h"
#include "crypto/Keypair.h"
#include "crypto/Xe.h"
#include "framework/EncodeContext.h"
#include "platform/ModuleText.h"
#include "tools/kro-host/HostLog.h"
#include "tools/kro-host/HostTrustedPath.h"

namespace kro_host {

namespace {

std::string Narrow(const basic_ncstring<WCHAR>& w) { return plat::Utf16ToUtf8(std::u16string(w.data(), w.size())); }

// Writes all of text to a new file of mode 0600.
bool WriteNewPrivateFile(const std::string& file, const std::string& text, std::string& error) {
  // With O_EXCL a name that exists already fails with EEXIST, even when it is a symbolic link, so
  // no present file is touched.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = file + ": " + strerror(errno) + (errno == EEXIST ? "; a keypair is never written over a file" : "");
    return false;
  }
  // The mode asked for may have been narrowed by the umask, never widened;
  // make sure it is exactly 0600.
  fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = file + ": " + strerror(errno);
      close(fd);
      // A partly written file is removed: it would hold no usable key, and its name would make the
      // next attempt fail with EEXIST.
      unlink(file.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    error = file + ": " + strerror(errno);
    unlink(file.c_str());
    return false;
  }
  return true;
}

// Searches depth first and returns the first match, a pointer into the tree that lasts only as
// long as the tree is unchanged. A secret name with an empty value does not count, but its
// children are still searched.
const SettingNode* FindSecret(const SettingNode& node) {
  for (const SettingNode& c : node.children) {
    if (IsSecretName(c.name) && c.hasValue && !c.value.empty()) return &c;
    if (const SettingNode* s = FindSecret(c)) return s;
  }
  return nullptr;
}

// Null means an unknown type, which is how CheckKeypairType tells; a type added here is accepted
// there at once, though its error text lists the names separately.
const char16_t* KeypairAlgorithm(const std::string& type) {
  return type == "ed25519" ? u"ssh-ed25519"
         : type == "ecdsa" ? u"ecdsa-sha2-nistp256"
         : type == "rsa"   ? u"ssh-rsa"
                           : nullptr;
}

}  // namespace

bool CheckKeypairType(const std::string& type, std::string& error) {
  if (KeypairAlgorithm(type)) return true;
  error = "--new-keypair " + Printable(type) + ": expected ed25519, ecdsa or rsa";
  return false;
}

bool NewKeypair(const std::string& type, const std::string& file, std::string& authorizedKeysLine,
                std::string& error) {
  if (!CheckKeypairType(type, error)) return false;
  const char16_t* alg = KeypairAlgorithm(type);
  // A WException from any step below becomes the error text, so callers see only false.
  try {
    Xe& xe = Xe::InstanceRef();
    XeHandle raw = nullptr;
    Xe::CheckResult(xe.XePkPrivGenerate(&raw, alg, type == "rsa" ? 3072 : 0));
    RefPtr<Xe::PkPriv> priv(new Xe::PkPriv(xe, raw));
    datavect<unsigned char> stored, blob;
    priv->Store(stored);
    xe.CreatePkPubFromPriv(priv.GetRef())->Store(blob);

    const basic_ncstring<char> keyBytes = SshKeys::ReadBuiltinKeypairKeySetting();
    CryptLiteralB builtinKey(keyBytes.data(), keyBytes.size());
    SshKeys::KeypairData d;
    d.m_comment = SeqPtr<WCHAR>(u"kro-host");
    d.m_publicKey = blob;
    d.m_privateKey = SshKeys::EncryptDecrypt::Encrypt(SeqPtr<unsigned char>(stored.data(), stored.size()),
                                                      builtinKey, false);
    // The plain private key is needed no more once its encrypted form is in the record.
    WipeMemory(stored.data(), stored.size());
    datavect<unsigned char> record;
    BvectEncodeContext ctx(&record);
    d.EncodeT(ctx, nullptr);
    basic_ncstring<WCHAR> text;
    Base64Encode(SeqPtr<unsigned char>(record.data(), record.size()), text);
    std::string out = Narrow(text);
    out.push_back('\n');
    // The result is kept rather than returned at once, so that both text buffers are wiped whether
    // or not the write succeeded.
    const bool written = WriteNewPrivateFile(file, out, error);
    WipeMemory(out.data(), out.size());
    WipeMemory(text.buffer(), text.size() * sizeof(WCHAR));
    if (!written) return false;

    basic_ncstring<WCHAR> pub;
    Base64Encode(SeqPtr<unsigned char>(blob.data(), blob.size()), pub);
    // This uses the same public blob as the record, so the line matches the key in the file.
    authorizedKeysLine = Narrow(basic_ncstring<WCHAR>(alg)) + " " + Narrow(pub) + " kro-host";
    return true;
  } catch (const WException& e) {
    error = "--new-keypair: " + Narrow(basic_ncstring<WCHAR>(e.GetDescription()));
    return false;
  }
}

bool CheckSecretFileAccess(const std::string& file, const SettingNode& root, std::string& error, int fd) {
  const SettingNode* secret = FindSecret(root);
  if (!secret) return true;
  struct stat st;
  // The descriptor gives the mode of the very file that was read; the path may name another one by
  // now.
  if (fd >= 0 ? fstat(fd, &st) != 0 : stat(file.c_str(), &st) != 0) {
    error = Printable(file) + ": " + strerror(errno);
    return false;
  }
  // Read permission for group or others is what counts: 0640 leaves the group bit set and is
  // refused, while 0600 leaves zero and passes.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return true;
  error = Printable(file) + ": holds a secret (" + secret->shown.Name() + ") and others may read it (mode " +
          ModeText(st.st_mode) + "); make it private to its owner: chmod 600 " + Printable(file);
  return false;
}

}  // namespace kro_host
