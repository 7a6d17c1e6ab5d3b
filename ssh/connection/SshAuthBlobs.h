// The byte strings the client signs in user authentication: the public-key
// method's signed data and the data over which the GSSAPI methods compute
// their MIC. Both start with the session identifier as a string and
// continue with the fields of the USERAUTH_REQUEST they vouch for.
#pragma once

#include "base/SeqPtr.h"
#include "base/datavect.h"

// session id, 50, user, "ssh-connection", "publickey", TRUE, algorithm, key.
// Throws EncodeErr naming the field that failed; out is then untouched.
void ConstructAuthBlob_PublicKey(datavect<unsigned char>& out, SeqPtr<unsigned char> sessionId, SeqPtr<WCHAR> userName,
                                 SeqPtr<WCHAR> algorithm, SeqPtr<unsigned char> publicKey);

// session id, 50, user, "ssh-connection", method ("gssapi-with-mic" or
// "gssapi-keyex").
void ConstructAuthBlob_GssApi(datavect<unsigned char>& out, SeqPtr<unsigned char> sessionId, SeqPtr<WCHAR> userName,
                              SeqPtr<WCHAR> method);
