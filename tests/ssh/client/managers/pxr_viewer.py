#!/usr/bin/python3
"""A stand-in for the remote-desktop viewer: records its arguments, one a
line, in the file KRO_PXR_LOG names, then sends back in upper case what
arrives on its standard input, on its standard output, until the input
ends."""
import os
import sys

with open(os.environ.get("KRO_PXR_LOG", "/dev/null"), "w") as log:
    for a in sys.argv[1:]:
        log.write(a + "\n")
    log.write("cwd " + os.getcwd() + "\n")
while True:
    data = os.read(0, 65536)
    if not data:
        break
    os.write(1, data.upper())
