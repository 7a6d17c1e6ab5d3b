// The domain that completes this system's own SFTP extension names
// ("attrs@<domain>", "max-io@<domain>", "no-buffering@<domain>", ...). One
// setting serves both sides: the front end announces its extensions under
// it, and the embedded SFTP client recognises a server's under it, so our
// client knows our own server's extensions.
//
// The front end sets it at start-up from its configuration, before any
// connection thread starts; from then on it is only read, from any thread.
#pragma once

#include "base/basic_ncstring.h"

// The default vendor domain.
inline constexpr const WCHAR* kSftpDefaultVendorDomain = u"kroserver64.net";

// The vendor domain in force (the default until set).
const ncwstring& SftpVendorDomain();
// Replaces the domain for the rest of the process (start-up and tests); an
// empty domain restores the default. Not while other threads read it.
void SetSftpVendorDomain(SeqPtr<WCHAR> domain);
// base + "@" + the vendor domain.
ncwstring SftpVendorExtensionName(SeqPtr<WCHAR> base);
// The same as UTF-8, as the client compares names from the wire.
ncstring SftpVendorExtensionNameUtf8(SeqPtr<char> base);
