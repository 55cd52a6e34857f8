# Independent oracle for the base tests: reads one case per line and prints the expected
# answer per line, using only Python's standard library.
#   time <unix_seconds> <nanos> <offset_seconds>  -> RFC 3339 with trimmed fraction
#   bytes <hex>                                    -> sha256 hmac(key="k") b64std b64url
import base64, datetime, hashlib, hmac, sys

for line in sys.stdin:
    f = line.split()
    if f[0] == "time":
        secs, nanos, off = int(f[1]), int(f[2]), int(f[3])
        tz = datetime.timezone(datetime.timedelta(seconds=off))
        d = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=secs)
        d = d.astimezone(tz)
        out = d.strftime("%Y-%m-%dT%H:%M:%S")
        out = "%04d%s" % (d.year, out[out.index("-"):])
        if nanos:
            out += "." + ("%09d" % nanos).rstrip("0")
        if off == 0:
            out += "Z"
        else:
            a = abs(off)
            out += "%s%02d:%02d" % ("-" if off < 0 else "+", a // 3600, a // 60 % 60)
        print(out)
    else:
        b = bytes.fromhex(f[1]) if len(f) > 1 else b""
        print(hashlib.sha256(b).hexdigest(), hmac.new(b"k", b, hashlib.sha256).hexdigest(),
              base64.b64encode(b).decode() or "-", base64.urlsafe_b64encode(b).decode() or "-")
