#!/usr/bin/env python3
"""The register writes a user would script with pyserial, for comparison.

    py_roundtrip.py PORT COUNT

Speaks the same link frames as the device library: one write per frame, a
read per byte, 100 ms time-out. Prints the median round trip in ms and the
CPU time the script spent per request in microseconds.
"""
import statistics
import sys
import time

import serial


def crc8(data, crc=0xDE):
    for byte in data:
        for _ in range(8):
            lsb = (crc ^ byte) & 1
            crc >>= 1
            if lsb:
                crc ^= 0x8C
            byte >>= 1
    return crc


def escape(values):
    out = bytearray()
    for v in values:
        if v == 0xC0:
            out += b"\xdb\xdc"
        elif v == 0xDB:
            out += b"\xdb\xdd"
        else:
            out.append(v)
    return out


def encode(command, data):
    body = bytes([command, len(data)]) + bytes(data)
    return b"\xc0" + escape(body + bytes([crc8(b"\xc0" + body)]))


def read_frame(port):
    while True:
        b = port.read(1)
        if not b:
            return None
        if b[0] == 0xC0:
            break
    values = []

    def value():
        b = port.read(1)
        if not b:
            return None
        if b[0] == 0xDB:
            b2 = port.read(1)
            return {0xDC: 0xC0, 0xDD: 0xDB}.get(b2[0]) if b2 else None
        return b[0]

    command, length = value(), value()
    if command is None or length is None:
        return None
    for _ in range(length + 1):
        v = value()
        if v is None:
            return None
        values.append(v)
    if crc8(bytes([0xC0, command, length] + values)) != 0:
        return None
    return command, values[:-1]


def main():
    path, count = sys.argv[1], int(sys.argv[2])
    port = serial.Serial(path, 115200, timeout=0.1, xonxoff=False, rtscts=False, exclusive=True)
    times = []
    cpu0 = time.process_time()
    for i in range(count):
        value = 1000 + (i & 0x3FF)
        frame = encode(6, [4, value & 0xFF, (value >> 8) & 0xFF, 0, 0])
        t0 = time.perf_counter()
        port.write(frame)
        reply = read_frame(port)
        times.append((time.perf_counter() - t0) * 1000)
        if reply is None or reply[0] != 2:
            sys.exit("no reply to write %d" % i)
    cpu_us = (time.process_time() - cpu0) * 1e6 / count
    print("%.4f %.1f" % (statistics.median(times), cpu_us))


if __name__ == "__main__":
    main()
