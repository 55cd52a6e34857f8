#!/usr/bin/python3
"""Loopback peer for the XMBS channel tests; frames come from the independent codec.

  xmbs_peer.py tcp-listen        listen, print the port, send the stream script, close
  xmbs_peer.py tcp-connect PORT  connect, send two frames, close
  xmbs_peer.py udp               bind, print the port, wait for one frame, print
                                 "got <msgId>", answer with the datagram script
"""
import socket
import struct
import sys
import time

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import xmbs_codec as x  # noqa: E402

DEFAULT = [239, 362, 365, 0, 0, 0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFF]


def frame(msg_id, text=b"payload"):
    header = list(DEFAULT)
    header[5] = msg_id
    return x.encode({"header": header, "pairs": [{"key": 1, "type": 13, "count": 0, "value": text.hex()}]})


def sized_frame(msg_id, remainder):
    """A frame whose length leaves `remainder` modulo 3."""
    text = b"p"
    while len(frame(msg_id, text)) % 3 != remainder:
        text += b"p"
    return frame(msg_id, text)


def compressed(inner_id):
    inner = frame(inner_id, b"squeezed " * 40)
    code = x.lz_encode(inner)
    header = list(DEFAULT)
    header[5] = 0x7E7E7E7E
    return x.encode({"header": header,
                     "pairs": [{"key": 0xFFFF00, "type": 7, "count": len(code), "value": code.hex()}]})


def broken_inner():
    f = bytearray(frame(99))
    struct.pack_into("<I", f, 52 + 8, 0xFFFFFF00)  # the pair's value length runs far past the frame
    return bytes(f)


def pause():
    time.sleep(0.05)


def tcp_script(conn):
    conn.sendall(frame(1))
    pause()
    b = frame(2)
    conn.sendall(b[:2])
    pause()
    conn.sendall(b[2:22])
    pause()
    conn.sendall(b[22:])
    pause()
    conn.sendall(frame(3) + frame(4))  # merged
    pause()
    conn.sendall(b"xyz" + frame(5))  # three garbage bytes: skipped
    pause()
    # two garbage bytes: the frame is lost; its length keeps the next frame aligned
    conn.sendall(b"xy" + sized_frame(66, 1))
    conn.sendall(frame(7))
    pause()
    too_long = b"FST\0" + struct.pack("<I", 30000) + b"j" * 58  # 66 bytes, never a frame
    conn.sendall(too_long + frame(8))
    pause()
    conn.sendall(compressed(9))
    pause()
    conn.sendall(frame(10) + broken_inner())  # the broken frame empties the buffer


def main(argv):
    mode = argv[1]
    if mode == "tcp-listen":
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        srv.settimeout(20)
        print(srv.getsockname()[1], flush=True)
        conn, _ = srv.accept()
        tcp_script(conn)
        time.sleep(0.3)
        conn.close()
        print("closed", flush=True)
        return 0
    if mode == "tcp-connect":
        c = socket.create_connection(("127.0.0.1", int(argv[2])), timeout=20)
        c.sendall(frame(21) + frame(22))
        time.sleep(0.3)
        c.close()
        print("closed", flush=True)
        return 0
    if mode == "udp":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(20)
        print(s.getsockname()[1], flush=True)
        data, addr = s.recvfrom(65536)
        msg, _ = x.decode(data)
        print("got 0x%08X" % msg["header"][5], flush=True)
        for d in [frame(31) + frame(32),          # only the first frame of a datagram
                  b"abc" + frame(33),             # garbage in threes is skipped
                  frame(34)[:30],                 # a cut frame is dropped
                  compressed(35),
                  frame(36)]:
            s.sendto(d, addr)
            time.sleep(0.02)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
