#include "sftp/SftpVendorDomain.h"

#include "base/TextConv.h"

namespace {

// Built with the default on first use (a thread-safe static).
ncwstring& VendorDomainStore() {
  static ncwstring domain{SeqPtr<WCHAR>(kSftpDefaultVendorDomain)};
  return domain;
}

}  // namespace

const ncwstring& SftpVendorDomain() { return VendorDomainStore(); }

void SetSftpVendorDomain(SeqPtr<WCHAR> domain) {
  VendorDomainStore() = domain.empty() ? ncwstring(SeqPtr<WCHAR>(kSftpDefaultVendorDomain)) : ncwstring(domain);
}

ncwstring SftpVendorExtensionName(SeqPtr<WCHAR> base) {
  ncwstring name(base);
  name += u'@';
  name += SftpVendorDomain();
  return name;
}

ncstring SftpVendorExtensionNameUtf8(SeqPtr<char> base) {
  ncstring name(base);
  name += "@";
  ncstring domain;
  // The setting is checked as a domain name where it is read, so it is
  // ASCII; a text that cannot convert leaves the name without a domain.
  if (Utf16ToUtf8(SftpVendorDomain().AsSeq(), domain)) name += domain;
  return name;
}
