// Small text functions around key data: Base64 input, Base32 names of
// SHA-256 digests, ASCII lower-casing and the syntax check of DNS names.
#pragma once

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"

// Appends the bytes of Base64 text to out. Tab, line feed, carriage return
// and space are skipped; any other character outside the alphabet is an
// error and is skipped, or ends the decoding when stopAtFirstError is set.
// True when the text had no error and ended on a group boundary.
bool Base64Decode(SeqPtr<WCHAR> text, datavect<unsigned char>& out, bool stopAtFirstError);

// The Base32 text (RFC 4648 alphabet, no padding) of the SHA-256 digest of
// the bytes; the digest comes from the cryptography module.
basic_ncstring<WCHAR> Sha256ToBase32(SeqPtr<unsigned char> bytes);

// Sha256ToBase32 of the UTF-8 form of the lower-cased name.
basic_ncstring<WCHAR> NameToSha256Base32(SeqPtr<WCHAR> name);

// A copy in which only A to Z are lower-cased.
basic_ncstring<WCHAR> ToLowerAscii(SeqPtr<WCHAR> text);

// Flags of IsValidDnsName.
enum DnsNameFlags : uint32_t {
  DnsAllowLeadingWildcard = 0x01,  // "*" as the first label
  DnsAllowNonAscii = 0x02,         // units from 0x80 up (not surrogates) and "_" count as letters
  DnsAcceptAnyEnd = 0x04,          // the name may end in any state; "_" counts as a letter
  DnsAllowLeadingUnderscore = 0x08,  // "_" at the start of a label
  DnsUnderscoreIsLetter = 0x10,      // "_" counts as a letter
};

// Whether the text is a DNS name under the flags (at most 253 units).
bool IsValidDnsName(uint32_t flags, SeqPtr<WCHAR> name);
