#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A client of our own that speaks the supply's protocol with pyserial, not the engine:
opens the port at 19200 and sends a sync byte there, switches to 9600, then runs one
bus-timered word read of command 0x3E with checksums, byte by byte, and prints what it
sent and what came back.

Usage: serial_client.py PORT
Output: "sent 13 3E 02 03 FF" and "answers 00 05 01 D6"."""

import sys

import serial


def main():
    port = serial.Serial(sys.argv[1], baudrate=19200, timeout=0.5)
    port.write(b"\xf0")
    port.read(1)
    port.baudrate = 9600
    sent, answers = [], []
    for b in (0x13, 0x3E, 0x02, 0x03):
        port.write(bytes([b]))
        sent.append(b)
        got = port.read(1)
        if not got:
            break
        answers.append(got[0])
    if len(answers) == 4:
        port.write(b"\xff")
        sent.append(0xFF)
    port.read(10)  # trailing bytes, as the engine reads them
    port.close()
    print("sent " + " ".join("%02X" % b for b in sent))
    print("answers " + " ".join("%02X" % b for b in answers))


if __name__ == "__main__":
    main()
