#!/usr/bin/env python3
"""Expected bus commands of the manager's legacy command builders.

Reads a JSON list of cases (argv[1]); each names the request, the device record and the
request's keys. Prints, per case, "<name>" and then one line per message the manager must
post to a bus station: "<station> <msg id hex> <pairs>", a pair being KEY=u<decimal>,
KEY=s<hex of the text> or KEY=b<hex of the bytes>, in the order they are added.
"""
import base64
import json
import re
import sys


def u(key, v):
    return "%06X=u%d" % (key, v & 0xFFFFFFFF)


def s(key, text):
    return "%06X=s%s" % (key, text.encode().hex())


def b(key, data):
    return "%06X=b%s" % (key, bytes(data).hex())


def addr_bytes(text):
    out = []
    for part in text.split(":")[:5]:
        try:
            out.append(int(part, 16) & 0xFF)
        except ValueError:
            out.append(0)
    return out + [0] * (5 - len(out))


def in_ranges(p, singles, ranges):
    return p in singles or any(lo <= p <= hi for lo, hi in ranges)


def form_a(p):
    return in_ranges(p, {2002, 2010, 3001, 3011, 3012, 3025, 3044, 3047, 4006, 4007, 4008, 4010, 4011, 4012,
                         4030, 4032, 4036, 4045, 4049}, [(3100, 3104), (4024, 4027), (4039, 4043)])


def plc_posts(p):
    return in_ranges(p, {2002, 2010, 3001, 3012, 3025, 3043, 3044, 3047, 4001, 4006, 4007, 4008, 4010, 4011,
                         4012, 4030, 4032, 4036, 4045, 4048, 4049}, [(3100, 3104), (4024, 4028), (4039, 4043)])


def b64(text):
    # RFC 4648 up to the first character outside the alphabet.
    full = re.match(r"[A-Za-z0-9+/]*", text).group(0)
    q = len(full) - len(full) % 4
    data = base64.b64decode(full[:q]) if q else b""
    tail = full[q:]
    if len(tail) >= 2:
        data += base64.b64decode(tail + "=" * (4 - len(tail)))
    return list(data)


def ir_payload(freq, code):
    return [(freq >> 8) & 0xFF, freq & 0xFF] + code


def library_frame(kind, send_number, code):
    d = len(code)
    frame = [0] * (d + 6)
    if d:
        code = [send_number & 0xFF if send_number else 1] + code[1:]
    length = (d - 11) & 0xFF if d > 11 else 0
    lead = {1: 4, 2: 2, 4: 6, 9: 13}.get(kind)
    if lead is not None:
        frame[0] = lead
        frame[5] = length
        frame[6:6 + d] = code
    else:
        frame[4] = length
        frame[5:5 + d] = code
    return frame


def expected(case):
    dev = case.get("device", {})
    keys = case.get("keys", {})
    h = case["handler"]
    p = dev.get("product_code", 0)
    t = dev.get("b_transit", 0)
    cmd = keys.get("command", "")
    topic = keys.get("topic", "")
    out = []

    def qmd17():
        pairs = [u(0x5A0051, p)]
        if form_a(p):
            pairs += [s(0x5A004C, cmd), s(0x5A0019, dev["dev_addr"]), u(0x5A0016, dev["dev_id"]),
                      u(0x5A0053, dev.get("channel_state", 0)), u(0x5A0054, dev.get("channel_mask", 0)),
                      s(0x5A004D, topic)]
        else:
            pairs += [b(0x5A0019, addr_bytes(dev["dev_addr"])), s(0x5A004C, cmd), u(0x5A0016, dev["dev_id"]),
                      s(0x5A005A, case.get("status_text", "")), s(0x5A004D, topic)]
        out.append((361, 0x002D0012, pairs))

    def plc():
        if plc_posts(p):
            out.append((370, 0x002D0012, [u(0x5A0051, p), s(0x5A0019, dev.get("chip_id", "")), s(0x5A004C, cmd),
                                          u(0x5A0016, dev["dev_id"]), u(0x5A007A, t),
                                          u(0x5A0053, dev.get("channel_state", 0)),
                                          u(0x5A0054, dev.get("channel_mask", 0)), s(0x5A004D, topic)]))

    def modbus_relay():
        out.append((368, 0x002D0012, [u(0x5A0051, p), u(0x5A0091, dev.get("b_scripting", 0)), s(0x5A004C, cmd),
                                      u(0x5A0016, dev["dev_id"]), u(0x5A0018, dev.get("sub_addr", 0)),
                                      s(0x5A004D, topic), s(0x5A007B, "SwitchRelayControl")]))

    if h == "dumb":
        relay_products = {3035, 4001, 4007, 4008, 4010, 4011, 4012}
        if p in relay_products:
            if t == 0:
                qmd17()
            elif t == 4:
                modbus_relay()
            elif t in (20, 21):
                plc()
        elif p == 3043:
            if t == 0:
                qmd17()
            elif t in (20, 21):
                plc()
        elif p == 4014:
            if t != 4:
                qmd17()
        elif p == 4028:
            if t in (20, 21):
                plc()
            elif t not in (1, 2, 4):
                qmd17()
        elif p == 4036:
            if t == 0:
                qmd17()
            elif t in (20, 21):
                plc()
        elif p == 4048:
            if t in (20, 21):
                plc()
            else:
                qmd17()
        elif p in (6020, 6024, 6025, 6026, 6027, 6030, 3007):
            pass
        else:
            qmd17()
    elif h == "curtain":
        if t in (20, 21):
            plc()
        else:
            out.append((361, 0x002D0012, [u(0x5A0051, p), b(0x5A0019, addr_bytes(dev["dev_addr"])),
                                          s(0x5A004C, cmd), u(0x5A0016, dev["dev_id"]), s(0x5A004D, topic)]))
    elif h == "open":
        out.append((361, 0x002D0012, [u(0x5A0051, p), s(0x5A0019, dev["dev_addr"]), u(0x5A0016, dev["dev_id"]),
                                      s(0x5A004C, case.get("sent_command", cmd)),
                                      s(0x5A005A, case.get("status_text", "")), s(0x5A004D, topic)]))
    elif h in ("ir_send", "ir_test", "ir_learn", "ir_mushroom"):
        code = case.get("code", {})
        if h == "ir_send":
            payload = ir_payload(code["frequency"], b64(code["value"]))
            out.append((361, 0x402D0044, [u(0x5A0051, p), b(0x5A0019, addr_bytes(dev["dev_addr"])),
                                          b(0x5A004C, payload), u(0x5A0053, 0), u(0x5A0062, keys.get("timed", 0))]))
        elif h == "ir_test":
            payload = ir_payload(keys["frequency"], b64(cmd))
            out.append((361, 0x402D0043, [u(0x5A0051, p), b(0x5A0019, addr_bytes(dev["dev_addr"])),
                                          b(0x5A004C, payload), u(0x5A0053, 2)]))
        elif h == "ir_mushroom":
            payload = ir_payload(keys["frequency"], b64(cmd))
            out.append((361, 0x402D0043, [u(0x5A0051, 64009), b(0x5A0019, [0] * 5), b(0x5A004C, payload),
                                          u(0x5A0053, 1)]))
        else:
            frame = library_frame(code["type"], code["send_number"], b64(code["value"]))
            out.append((361, 0x402D0043, [u(0x5A0051, p), b(0x5A0019, addr_bytes(dev["dev_addr"])),
                                          b(0x5A004C, frame), u(0x5A0053, 1)]))
    elif h == "relay":
        if p in (3044, 3047):
            pairs = [s(0x5A004C, cmd), s(0x5A0019, dev["dev_addr"]), u(0x5A0016, dev["dev_id"]), u(0x5A0055, p)]
            mode = keys.get("mode", 0)
            if mode in (2, 10):
                pairs.append(u(0x5A0020, 1 if mode == 2 else 2))
            out.append((361, 0x402D0068, pairs))
        elif p in (4007, 4008, 4010, 4011, 4012) and t in (20, 21):
            out.append((370, 0x402D0036, [s(0x5A004C, cmd), s(0x5A0019, dev.get("chip_id", ""))]))
        elif p in (4007, 4008, 4010, 4011, 4012) and t != 0:
            pass
        else:
            out.append((361, 0x402D0036, [s(0x5A004C, cmd), s(0x5A0019, dev["dev_addr"]),
                                          u(0x5A0016, dev["dev_id"]), u(0x5A0055, p)]))
    elif h == "bind":
        target = case["target"]
        out.append((361, 0x402D0068, [s(0x5A004C, cmd), s(0x5A0019, dev["dev_addr"]), u(0x5A0016, dev["dev_id"]),
                                      u(0x5A0055, p), u(0x5A0044, keys["source_key"]),
                                      u(0x5A0040, case.get("key_number", 0) + 1),
                                      s(0x5A0018, target["dev_addr"]), u(0x5A0075, target["product_code"]),
                                      u(0x5A0053, keys.get("pass_53", 0)), u(0x5A005B, keys.get("pass_5b", 0)),
                                      u(0x5A0020, 5)]))
    elif h == "uart_sys":
        sub = json.loads(keys["sub_command"])
        relay = {"0": "no_1:0", "1": "no_1:1"}.get(sub["cmd"], sub["cmd"])
        out.append((370, 0x002D0012, [u(0x5A0051, p), s(0x5A0019, dev.get("chip_id", "")), s(0x5A004C, relay),
                                      u(0x5A0016, dev["dev_id"]), u(0x5A0053, dev.get("channel_state", 0)),
                                      u(0x5A0054, dev.get("channel_mask", 0)), s(0x5A004D, "NULL")]))
    elif h == "plc_scene":
        for a in case["actions"]:
            if a["cmd_type"] in ("general", "protocol_version"):
                out.append((370, 0x402D00A5, [u(0x5A0035, case["scene_id"]), u(0x5A0016, a["dev_id"]),
                                              s(0x5A0034, a["product_code"]), s(0x5A0020, a["command"])]))
    else:
        raise SystemExit("unknown handler " + h)
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    for case in cases:
        print(case["name"])
        for station, msg_id, pairs in expected(case):
            print("%d %08X %s" % (station, msg_id, " ".join(pairs)))


if __name__ == "__main__":
    main()
