#!/usr/bin/python3
"""Fake XMBS configuration server on UDP loopback, for the station transport tests.

  xmbs_config_server.py STATION_NAME

Prints "udp PORT" (the configuration server), "other PORT" (a second sender whose
datagrams the station must drop) and "tcp PORT" (a peer the station connects to), then
waits for the station's registration and plays the exchange, checking every message
and key the station sends. Prints "ok <step>" lines, "done" at the end, exit status 0;
on a failed check "FAIL <why>" and exit status 1.
"""
import select
import socket
import struct
import sys
import time

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import xmbs_codec as x  # noqa: E402

NUMBER = 5


class Fail(Exception):
    pass


def u32(key, v):
    return {"key": key, "type": 3, "count": 1, "value": v}


def text(key, s):
    return {"key": key, "type": 13, "count": 1, "value": s.encode().hex()}


def u32s(key, vs):
    return {"key": key, "type": 9, "count": len(vs), "value": list(vs)}


def texts(key, ss):
    return {"key": key, "type": 10, "count": len(ss), "value": [s.encode().hex() for s in ss]}


def frame(msg_id, pairs, sender_obj=0, status=0, sender=0, receiver=NUMBER << 16):
    header = [239, sender, receiver, sender_obj, 0, msg_id, 0xFFFFFFFF, status, 0xFFFFFFFF, 0xFFFFFFFF]
    return x.encode({"header": header, "pairs": pairs})


def keys(msg):
    out = {}
    for p in msg["pairs"]:
        v = p["value"]
        if p["type"] == 13:
            v = bytes.fromhex(v).decode()
        elif p["type"] == 10:
            v = [bytes.fromhex(s).decode() for s in v]
        out.setdefault(p["key"], v)
    return out


def check(cond, why):
    if not cond:
        raise Fail(why)


class Server:
    def __init__(self, name):
        self.name = name
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind(("127.0.0.1", 0))
        self.tcp = socket.socket()
        self.tcp.bind(("127.0.0.1", 0))
        self.tcp.listen(4)
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        self.closed_port = closed.getsockname()[1]
        closed.close()  # nothing listens there: connecting fails
        self.station = None
        self.seen = []  # every (id, keys, header) received, in order

    def send(self, data, via=None):
        (via or self.udp).sendto(data, self.station)

    def recv(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        r, _, _ = select.select([self.udp], [], [], left)
        if not r:
            return None
        data, addr = self.udp.recvfrom(65536)
        msg, _ = x.decode(data)
        if msg["header"][5] == 0x7E7E7E7E:
            code = bytes.fromhex(msg["pairs"][0]["value"])
            msg, _ = x.decode(x.lz_decode(code))
        if self.station is None:
            self.station = addr
        check(addr == self.station, "datagram from an unexpected address %r" % (addr,))
        k = keys(msg)
        self.seen.append((msg["header"][5], k, msg["header"]))
        return msg["header"][5], k, msg["header"]

    def expect(self, msg_id, timeout=30.0, pred=None):
        deadline = time.monotonic() + timeout
        while True:
            got = self.recv(deadline)
            check(got is not None, "no 0x%08X within %.0f s" % (msg_id, timeout))
            if got[0] == msg_id and (pred is None or pred(got[1], got[2])):
                return got[1], got[2]

    def ok(self, step):
        print("ok", step, flush=True)


def page(msg_id, seq, total, entries, more, number=NUMBER):
    pairs = [u32(0x20015, number), u32(0x2002E, total), u32(0x2001A, len(entries)),
             texts(0x20014, [e[0] for e in entries]), u32s(0x20016, [e[1] for e in entries]),
             texts(0x20000, ["127.0.0.1"] * len(entries)), u32s(0x20002, [e[2] for e in entries]),
             u32s(0x20001, [7000 + e[1] for e in entries]), u32s(0x2001D, [e[3] for e in entries]),
             u32s(0x20004, [e[4] for e in entries])]
    return frame(msg_id, pairs, sender_obj=seq, status=1 if more else 0)


def read_hand(conn, timeout=30.0):
    conn.settimeout(timeout)
    buf = b""
    while len(buf) < 8 or len(buf) < struct.unpack_from("<I", buf, 4)[0]:
        chunk = conn.recv(65536)
        check(chunk, "the station closed before its hand")
        buf += chunk
    msg, _ = x.decode(buf)
    return msg["header"][5], keys(msg)


def run(s):
    reg, _ = s.expect(0x00010003)
    check(reg.get(0x20024) == 239 and reg.get(0x20014) == s.name, "register keys %r" % reg)
    check(reg.get(0x20001) == s.station[1] and reg.get(0x20000) == "127.0.0.1", "register ports %r" % reg)
    check(0x20009 in reg and 0x20002 in reg and reg.get(0x2001A) == 0, "register clients %r" % reg)
    s.ok("register")
    # A stranger's answer first: the station must not take it.
    s.send(frame(0x20010003, [u32(0x20015, 99)]), via=s.other)
    time.sleep(0.3)
    s.send(frame(0x20010003, [u32(0x20015, NUMBER)]))
    req, hdr = s.expect(0x00010001)
    check(req.get(0x20015) == NUMBER and hdr[3] == 0, "request after register %r %r" % (req, hdr))
    s.ok("registered as %d" % NUMBER)

    tcp_port = s.tcp.getsockname()[1]
    east = ("east", 7, tcp_port, 1, 10)      # connect now
    north = ("north", 8, tcp_port, 1, 0)      # connect when told
    west = ("west", 9, s.closed_port, 1, 10)  # connecting fails
    s.send(page(0x20010001, 0, 3, [east], True))
    s.expect(0x00010001, pred=lambda k, h: h[3] == 1)
    s.send(page(0x20010001, 0, 3, [east], True))   # repeated out of sequence: ignored
    s.send(page(0x20010001, 1, 4, [north], True))  # a changed total restarts at 0
    s.expect(0x00010001, pred=lambda k, h: h[3] == 0)
    s.ok("changed total restarts")
    s.send(page(0x20010001, 0, 3, [east], True))
    s.expect(0x00010001, pred=lambda k, h: h[3] == 1)
    s.send(page(0x20010001, 1, 3, [north], True))
    s.expect(0x00010001, pred=lambda k, h: h[3] == 2)
    s.send(page(0x20010001, 2, 3, [west], False))
    ok, hdr = s.expect(0x0001000E)
    check(ok.get(0x20015) == NUMBER and hdr[3] == 0, "config ok %r" % ok)
    s.ok("station table")
    s.send(page(0x2001000E, 5, 3, [east, north, west], False))  # any sequence number
    # east: the station connects and hands; the hand is never answered.
    s.tcp.settimeout(30)
    conn, _ = s.tcp.accept()
    hid, hand = read_hand(conn)
    check(hid == 0x00018001 and hand.get(0x30001) == NUMBER and hand.get(0x30009) == s.name,
          "hand %r" % hand)
    check(hand.get(0x30000) == "127.0.0.1" and 0x30005 in hand and hand.get(0x30006) == 0, "hand keys %r" % hand)
    s.ok("hand")
    alarm, _ = s.expect(0x40010015, pred=lambda k, h: k.get(0x2002A) == 1)
    check("west" in alarm.get(0x2002B, "") and alarm.get(0x20014) == s.name, "alarm %r" % alarm)
    s.ok("alarm")
    conn.settimeout(30)
    check(conn.recv(100) == b"", "the unanswered hand was not closed")
    conn.close()
    s.ok("unanswered hand closed")
    status, hdr = s.expect(0x40010005)
    check(status.get(0x2001E) == 3 and sorted(status.get(0x20016, [])) == [7, 8, 9], "status %r" % status)
    check(hdr[3] == NUMBER and hdr[1] == NUMBER << 16 and status.get(0x2001A) == 0, "status header %r" % hdr)
    s.ok("status report")

    s.send(frame(0x00010012, [u32(0x20025, 200)]))
    resp, _ = s.expect(0x20010012)
    check(resp.get(0x20014) == s.name, "start flow monitor %r" % resp)
    flow, _ = s.expect(0x40010014)
    check(flow.get(0x20015) == 3 and sorted(flow.get(0x2002C, [])) == [7, 8, 9], "flow %r" % flow)
    check(sorted(flow.get(0x20014, [])) == ["east", "north", "west"] and flow.get(0x20013) == 0, "flow %r" % flow)
    s.send(frame(0x00010013, []))
    s.expect(0x20010013)
    s.ok("flow monitor")

    s.send(frame(0x0001000B, []))
    rr, _ = s.expect(0x2001000B)
    check(rr.get(0x20024) == 239 and rr.get(0x20014) == s.name and rr.get(0x20000) == "127.0.0.1", "re %r" % rr)
    s.ok("re-register")

    s.send(frame(0x40010009, [text(0x20000, "127.0.0.1"), u32(0x20002, tcp_port)], sender_obj=8))
    conn, _ = s.tcp.accept()
    hid, hand = read_hand(conn)
    check(hid == 0x00018001 and hand.get(0x30001) == NUMBER, "tcp connect hand %r" % hand)
    conn.close()
    s.ok("tcp connect")

    # A link test towards north, which is not linked now: the station only logs it.
    s.send(frame(0x0001000D, [text(0x20020, s.name), text(0x20021, "north"), u32(0x20022, NUMBER),
                              u32(0x20023, 8)]))
    s.send(frame(0x40010008, []))  # snapshot
    s.send(frame(0x00010004, []))  # read log: logged only
    s.send(frame(0x00010010, [u32(0x20015, NUMBER), u32(0x2001A, 1), u32s(0x20016, [9])]))
    dc, hdr = s.expect(0x20010010)
    check(dc.get(0x20016) == [9] and hdr[1] == NUMBER << 16, "del connection %r" % dc)
    s.ok("del connection")
    s.send(frame(0x00010011, [u32(0x20015, NUMBER), u32(0x2001A, 0)]))
    ac, _ = s.expect(0x20010011)
    check(ac.get(0x2001A) == 0 and ac.get(0x20015) == NUMBER, "add connection %r" % ac)
    s.ok("add connection")
    print("done", flush=True)


def main(argv):
    s = Server(argv[1])
    print("udp", s.udp.getsockname()[1], flush=True)
    print("other", s.other.getsockname()[1], flush=True)
    print("tcp", s.tcp.getsockname()[1], flush=True)
    try:
        run(s)
    except (Fail, x.Bad, OSError) as e:
        print("FAIL", e, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
