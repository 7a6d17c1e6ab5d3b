#!/usr/bin/python3
"""paramiko's Packetizer as the peer of the packet codec tests.

Reads a client's stream on stdin (version line, NEWKEYS in plain, then
packets under fixed keys), checks every packet as paramiko does, and writes
its own stream on stdout: a version line, NEWKEYS in plain, then every
message it read, echoed back under the same keys (IV bytes 7, cipher key 8,
MAC key 9, in both directions). Exits 1 with the reason on stderr when a
packet does not check.

  packetizer_peer.py CIPHER MAC COMPRESSION
  packetizer_peer.py zlib-partial HEX...   -> each message deflated with
      Z_PARTIAL_FLUSH on one stream, hex per line
  packetizer_peer.py zlib-inflate HEX...   -> each payload inflated in turn
      on one stream, hex per line
"""
import hashlib
import sys
import zlib

CIPHERS = {
    # name: (key bytes, block, mode)
    "aes128-ctr": (16, 16, "ctr"),
    "aes192-ctr": (24, 16, "ctr"),
    "aes256-ctr": (32, 16, "ctr"),
    "aes128-cbc": (16, 16, "cbc"),
    "aes192-cbc": (24, 16, "cbc"),
    "aes256-cbc": (32, 16, "cbc"),
}
MACS = {
    "hmac-sha1": (hashlib.sha1, 20, False),
    "hmac-sha2-256": (hashlib.sha256, 32, False),
    "hmac-sha2-512": (hashlib.sha512, 64, False),
    "hmac-sha1-etm@openssh.com": (hashlib.sha1, 20, True),
    "hmac-sha2-256-etm@openssh.com": (hashlib.sha256, 32, True),
    "hmac-sha2-512-etm@openssh.com": (hashlib.sha512, 64, True),
}


class Pipe:
    """The socket a Packetizer reads from and writes to."""

    def __init__(self, data):
        self.data = data
        self.out = bytearray()

    def recv(self, n):
        chunk, self.data = self.data[:n], self.data[n:]
        return chunk

    def send(self, b):
        self.out += b
        return len(b)

    def settimeout(self, t):
        pass

    def close(self):
        pass


def engines(cipher, encrypt):
    from cryptography.hazmat.backends import default_backend
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    keylen, _, mode = CIPHERS[cipher]
    m = modes.CTR(bytes([7]) * 16) if mode == "ctr" else modes.CBC(bytes([7]) * 16)
    c = Cipher(algorithms.AES(bytes([8]) * keylen), m, backend=default_backend())
    return c.encryptor() if encrypt else c.decryptor()


def peer(cipher, mac, compression):
    from paramiko.compress import ZlibCompressor, ZlibDecompressor
    from paramiko.packet import Packetizer

    stream = sys.stdin.buffer.read()
    line_end = stream.index(b"\r\n")
    pipe = Pipe(stream[line_end + 2 :])
    pk = Packetizer(pipe)
    cmd, msg = pk.read_message()
    if cmd != 21:
        sys.exit("expected NEWKEYS first, got %d" % cmd)
    _, block, mode = CIPHERS[cipher]
    digest, macsize, etm = MACS[mac]
    pk.set_inbound_cipher(engines(cipher, False), block, digest, macsize, bytes([9]) * macsize, etm=etm)
    if compression != "none":
        pk.set_inbound_compressor(ZlibDecompressor())
    messages = []
    while True:
        try:
            cmd, msg = pk.read_message()
        except EOFError:
            break
        messages.append(bytes([cmd]) + msg.asbytes())
        if cmd == 1:
            break
    pipe.out += b"SSH-2.0-paramiko_peer\r\n"
    pk.send_message(b"\x15")
    pk.set_outbound_cipher(
        engines(cipher, True), block, digest, macsize, bytes([9]) * macsize, sdctr=(mode == "ctr"), etm=etm
    )
    if compression != "none":
        pk.set_outbound_compressor(ZlibCompressor())
    for m in messages:
        pk.send_message(m)
    sys.stdout.buffer.write(bytes(pipe.out))


def main(argv):
    if argv[1] == "zlib-partial":
        z = zlib.compressobj()
        for h in argv[2:]:
            print((z.compress(bytes.fromhex(h)) + z.flush(zlib.Z_PARTIAL_FLUSH)).hex())
    elif argv[1] == "zlib-inflate":
        z = zlib.decompressobj()
        for h in argv[2:]:
            print(z.decompress(bytes.fromhex(h)).hex())
    else:
        peer(argv[1], argv[2], argv[3])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
