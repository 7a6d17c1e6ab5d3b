// Fails chosen libcrypto calls of the cryptography module on request.
//
// The test executable exports its own definitions of a few libcrypto entry
// points; the module, loaded later, binds to them before libcrypto (the
// executable comes first in the global lookup scope). Each definition
// forwards to libcrypto's own unless a failure was armed for it.
#pragma once

enum class LibcryptoCall { MacFinal, CipherCtxCtrl };

// The next call of that kind fails (returns 0); later ones pass again.
void FailNextLibcryptoCall(LibcryptoCall call);
// True once an armed failure was used (and clears the arming).
bool ArmedFailureWasUsed(LibcryptoCall call);
