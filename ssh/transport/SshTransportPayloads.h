// The two server messages whose payloads the transport reads in full: the
// server's KEXINIT and its EXT_INFO. Both readers bound what they accept
// (list and name lengths, the number of extensions against the payload
// size) and report a malformed payload with the transport's text for it.
#pragma once

#include <functional>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "ssh/messages/QtSshExtInfo.h"

class DecodeContext;

// An RFC 4251 string of at most max bytes, converted from UTF-8; false when
// it is missing, longer or not UTF-8.
bool ReadUtf8String(DecodeContext& ctx, uint64_t max, basic_ncstring<WCHAR>& out);
// Whether the bytes are exactly the ASCII text.
bool BytesAre(SeqPtr<unsigned char> bytes, const char* ascii);

// The lists of a received KEXINIT, each converted from UTF-8.
struct SshKexInitLists {
  basic_ncstring<WCHAR> m_kex, m_hostKey, m_cipherC2S, m_cipherS2C, m_macC2S, m_macS2C, m_comprC2S, m_comprS2C,
      m_langC2S, m_langS2C;
  bool m_firstKexPacketFollows = false;
};

// Reads a KEXINIT payload (after the message number): the cookie, the ten
// name-lists and first_kex_packet_follows; the reserved field and anything
// after it are not read. afterKexList, when given, runs as soon as the kex
// list is read (the strict-kex decision comes before any later list can
// fail) and may throw. False, with the text in error, for a malformed
// payload.
bool ParseKexInit(SeqPtr<unsigned char> payload, SshKexInitLists& out,
                  const std::function<void(const SshKexInitLists&)>& afterKexList, basic_ncstring<WCHAR>& error);

// Reads an EXT_INFO payload into out (a message with its defaults): the
// extensions the client knows are taken, others are skipped. False, with
// the text in error, for a malformed payload.
bool ParseExtInfo(SeqPtr<unsigned char> payload, QtSshExtInfo& out, basic_ncstring<WCHAR>& error);
