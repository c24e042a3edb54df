#!/usr/bin/env python3
"""Writes the small seed corpora in fuzz/corpus/<target>/ (run by hand after a
change of an input format; the files are kept in the repository)."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
SOH, STX, EOT, ACK, NAK, CAN = 1, 2, 4, 6, 0x15, 0x18
CHECK, REPEAT = 0x80, 0x40


def put(target, name, data):
    d = os.path.join(here, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def record(body, delay=0, flags=0):
    return bytes([delay, len(body) & 0xFF, (len(body) >> 8) | flags]) + body


def block(number, size, fill):
    head = SOH if size == 128 else STX
    return bytes([head, number, number ^ 0xFF]) + bytes([fill]) * size


# Script runner and checker: the init line, then statements.
put("script", "dial", b"1 9600 8N1\n; dial\n> 1 CONNECT\n> 2 BUSY|\n< ATDT555~1212|\nP 5\n"
                      b"Q 130\n: 1\n! up|~\n: 2\nQ 0\n")
put("script", "retry", b"2 2400 7E2\n: 0\nR 1 3\ns 1 dir\n? 1\nG 1\n: 1\nq 255\n")
put("script", "errors", b"9 300 8O1\r\n! " + b"x" * 120 + b"\r\n:5\nS 1 x\nQ 5\n")
put("script", "bad_init", b"1 19200\n")

# Receivers: first byte 0 = xrecv1k, 1 = xrecvsum.
put("xrecv", "crc_two_blocks", b"\0" + record(block(1, 128, 0x41), flags=CHECK)
    + record(block(2, 1024, 0x42), flags=CHECK) + record(bytes([EOT])))
put("xrecv", "crc_damaged_then_good", b"\0" + record(block(1, 128, 0x41) + b"\0\0")
    + record(block(1, 128, 0x41), delay=2, flags=CHECK) + record(bytes([EOT, 0x43])) + record(bytes([EOT])))
put("xrecv", "sum_repeat_and_eot", b"\1" + record(block(1, 128, 0x04), flags=CHECK)
    + record(block(1, 128, 0x04), flags=CHECK) + record(block(2, 128, 0x1A), flags=CHECK)
    + record(bytes([EOT])))
put("xrecv", "sum_stray_eot_in_block", b"\1" + record(block(1, 128, 0x55), flags=CHECK)
    + record(block(2, 128, 0x04)[1:] + b"\x04", delay=1) + record(block(2, 128, 0x04), flags=CHECK)
    + record(bytes([EOT])))
put("xrecv", "wrap", b"\0" + record(block(0, 128, 0x30), flags=CHECK | REPEAT))

# Senders: program (0 xsend1k, 1 xsendcrc, 2 xsendsum), file size index, answers.
put("xsend", "1k_acks", b"\0\x09" + record(b"C") + record(bytes([ACK])) * 3 + record(bytes([ACK])))
put("xsend", "crc_naks", b"\1\x04" + record(b"C") + record(bytes([NAK]), delay=3) + record(b"C\x06")
    + record(bytes([ACK])) + record(bytes([NAK])))
put("xsend", "sum_wrap", b"\2\x0c" + record(bytes([NAK])) + record(bytes([ACK]), flags=REPEAT))
put("xsend", "can", b"\0\x02" + record(b"C") + record(bytes([CAN])))

# Editor: a whole default image, keys, then the numbers typed.
image = bytearray(6472)
for n in range(32):
    struct.pack_into("<HH", image, 34 * n, 0x100, 0)
    struct.pack_into("<H", image, 34 * n + 32, 33)
struct.pack_into("<hB", image, 1088 + 20 * 3, 1, 0)
struct.pack_into("<h", image, 6470, 1)
keys = [ord("y"), ord("k"), 0x3B00, ord("y"), ord("n"), ord("a"), 0x5200, 0x4F00, ord("f"), ord("y"),
        ord("x"), 0x4F00, ord("g"), ord("A"), ord("y"), ord("e")]
put("emu", "edit_and_save", bytes(image) + bytes([len(keys)]) + b"".join(struct.pack("<H", k) for k in keys)
    + b"1\n0x20 1f\n-3\nff\n5\n12\n41\n")
broken = bytearray(image)
struct.pack_into("<h", broken, 1088 + 20 * 0x3B, 300)
for i in range(16):
    struct.pack_into("<H", broken, 34 * 2 + 2 * i, 0x41)
put("emu", "broken_entries", bytes(broken) + bytes([3]) + struct.pack("<HHH", ord("n"), ord("k"), 0x3B00)
    + b"n\n")
put("emu", "short", bytes(image[:100]))

# Key translation: terminal input bytes.
put("keys", "fkeys", b"\x1bOP\x1b[15~\x1b[1;5P\x1b[24;3~a\x1b")
put("keys", "nav", b"\x1b[A\x1b[2~\x1b[4~\x1bOH\x1bx\x00\x7f\r\t")
# Trace records: name and port lengths, direction, seconds, ms, pid, name, port, data.
def stamp(name, port, direction, data, seconds=3167, ms=528, pid=13051):
    return (bytes([len(name), len(port), direction]) + struct.pack("<qqq", seconds, ms, pid)
            + name + port + data)


put("trace", "sent", stamp(b"plover", b"COM1", 0, b"ATDT1\r"))
put("trace", "long_name", stamp(b"p" * 130, b"COM4", 1, bytes(range(40))))
put("trace", "widest", stamp(b"p" * 130, b"COM1-long-port", 1, bytes(range(16)), -2**63, -2**63, -2**63))
put("trace", "huge_numbers", stamp(b"x\ny z", b"-", 1, b"", -2**63, -2**63, -2**63))

put("keys", "long_csi", b"\x1b[" + b"1;" * 20 + b"~\x1b[M abc")

# The RFC 2217 link: read size - 1, purge point, then what a server sends.
IAC, SB, SE, WILL, DO = 255, 250, 240, 251, 253
put("telnet", "opening", bytes([15, 1]) + bytes([IAC, WILL, 0, IAC, DO, 0, IAC, DO, 44])
    + bytes([IAC, SB, 44, 101, 0, 0, 0x25, 0x80, IAC, SE]) + b"data" + bytes([IAC, IAC, 1]))
put("telnet", "purge_in_segment", bytes([255, 0]) + b"stale" + bytes([IAC, SB, 44, 112, 1, IAC, SE]) + b"hello")
put("telnet", "storm", bytes([0, 255]) + bytes([IAC, DO, 1, IAC, WILL, 24]) * 200)
put("telnet", "sredird_speed", bytes([2, 255]) + bytes([IAC, SB, 44, 101, 0, 0, 0x96, 0, 0, 0, 0, 0, IAC, SE]))
