#!/usr/bin/python3
"""A paramiko SSH server for one connection, scripted to misbehave in the
key exchange.

  paramiko_kex_server.py MODE DIR

Writes its RSA host key's public blob to DIR/host_rsa.pub (OpenSSH form),
listens on a free loopback port and prints it on stdout, serves one
connection and exits. MODE:
  small-group   the group exchange answers with the 1024-bit group of RFC 2409
                whatever range the client asked for
"""
import sys
import threading

import paramiko
from one_connection import accept_one
from paramiko.primes import ModulusPack

OAKLEY_GROUP_2 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF", 16)


class AnyGroupPack(ModulusPack):
    def get_modulus(self, min, prefer, max):
        return 2, OAKLEY_GROUP_2


def main():
    mode, folder = sys.argv[1], sys.argv[2]
    key = paramiko.RSAKey.generate(2048)
    with open(folder + "/host_rsa.pub", "w") as f:
        f.write("ssh-rsa " + key.get_base64() + "\n")
    conn = accept_one()
    t = paramiko.Transport(conn)
    if mode == "small-group":
        t.get_security_options().kex = ("diffie-hellman-group-exchange-sha256",)
        paramiko.Transport._modulus_pack = AnyGroupPack()
    t.add_server_key(key)
    done = threading.Event()
    try:
        t.start_server(event=done, server=paramiko.ServerInterface())
        done.wait(30)
    except Exception as e:  # the client's refusal ends the exchange
        print("server: %s" % e, file=sys.stderr)
    t.close()


if __name__ == "__main__":
    main()
