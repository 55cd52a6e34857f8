# An independent cron matcher for the tests, written from the rule language: five
# fields, comma lists of "*", numbers and ranges with an optional step counted from the
# low bound; weekday Monday 1 ... Sunday 7; day of month AND day of week. A timezone is
# a fixed offset ("UTC+8", "+08:00", "-0330", ...) or the local zone, here named on the
# command line and read with zoneinfo.
#   cron_matcher.py CASES.json LOCAL_ZONE   (exit 0 when every case agrees)
# CASES: {"start": epoch seconds, "minutes": N, "cases": [{"rule", "tz", "matches": [i]}]}
import datetime
import json
import re
import sys
import zoneinfo

BOUNDS = [(0, 59), (0, 23), (1, 31), (1, 12), (1, 7)]


def leading_int(text):
    m = re.match(r"\s*([+-]?)(\d*)", text)
    if not m.group(2):
        return 0
    v = int(m.group(2))
    return -v if m.group(1) == "-" else v


def item_values(item, low, high):
    """The set of values in [low, high] that one item selects."""
    if item == "":
        return set()
    if item == "*":
        return set(range(low, high + 1))
    base, step = item, 1
    if "/" in item:
        base, rest = item.split("/", 1)
        step = leading_int(rest)
        if step <= 0:
            return set()
    if base in ("", "*"):
        first, last = low, high
    elif "-" in base:
        a, b = base.split("-", 1)
        first, last = max(leading_int(a), low), min(leading_int(b), high)
    else:
        first = last = leading_int(base)
        first, last = max(first, low), min(last, high)
    return set(v for v in range(first, last + 1) if (v - first) % step == 0)


def rule_sets(rule):
    fields = rule.split()
    if len(fields) != 5:
        return None
    sets = []
    for field, (low, high) in zip(fields, BOUNDS):
        s = set()
        for item in field.split(","):
            s |= item_values(item, low, high)
        sets.append(s)
    return sets


def fixed_offset(tz):
    t = tz.strip().upper()
    if t in ("", "LOCAL", "SYSTEM"):
        return None
    if t in ("UTC", "GMT", "ETC/UTC", "ETC/GMT"):
        return 0
    if t in ("ASIA/SHANGHAI", "PRC"):
        return 480
    if t.startswith("UTC") or t.startswith("GMT"):
        t = t[3:].strip()
        if not t:
            return 0
    m = re.fullmatch(r"([+-])([0-9]{1,2})(?::?([0-9]{2}))?", t)
    if not m:
        return None
    h, mi = int(m.group(2)), int(m.group(3) or 0)
    if h > 23 or mi >= 60:
        return None
    return (h * 60 + mi) * (-1 if m.group(1) == "-" else 1)


def main():
    with open(sys.argv[1]) as f:
        plan = json.load(f)
    local = zoneinfo.ZoneInfo(sys.argv[2])
    start, minutes = plan["start"], plan["minutes"]
    tuples = {}
    bad = 0
    for case in plan["cases"]:
        off = fixed_offset(case["tz"])
        key = "local" if off is None else off
        if key not in tuples:
            rows = []
            for i in range(minutes):
                t = start + 60 * i
                if off is None:
                    d = datetime.datetime.fromtimestamp(t, local)
                else:
                    d = datetime.datetime.fromtimestamp(t + off * 60, datetime.timezone.utc)
                rows.append((d.minute, d.hour, d.day, d.month, d.isoweekday()))
            tuples[key] = rows
        sets = rule_sets(case["rule"])
        mine = [] if sets is None else [
            i for i, row in enumerate(tuples[key]) if all(v in s for v, s in zip(row, sets))]
        if mine != case["matches"]:
            bad += 1
            a, b = set(mine), set(case["matches"])
            print("MISMATCH rule=%r tz=%r python=%d engine=%d only_python=%s only_engine=%s" % (
                case["rule"], case["tz"], len(mine), len(b), sorted(a - b)[:5], sorted(b - a)[:5]))
        else:
            print("OK rule=%r tz=%r matches=%d" % (case["rule"], case["tz"], len(mine)))
    sys.exit(1 if bad else 0)


main()
