// libFuzzer target: a stream of SFTP packets of protocol version 2 through
// the decoder and the encoder (fuzz/SftpDecoderFuzz.h).
#include "fuzz/SftpDecoderFuzz.h"

KRO_SFTP_DECODER_FUZZ_TARGET(2)
