#!/usr/bin/python3
# A stand-in for the router's tools (iwpriv, uci, the network restart) in the tests: it
# appends its arguments as one JSON line to the file named by TESSI_TEST_ROUTER_LOG and,
# for a site survey listing, prints two entries for "HomeNet" (channel 6 at signal 40,
# channel 11 at signal 80).
#   TESSI_TEST_ROUTER_LOG=calls.jsonl router_tool.py ARGS...
import json
import os
import sys

log, args = os.environ["TESSI_TEST_ROUTER_LOG"], sys.argv[1:]
with open(log, "a") as f:
    f.write(json.dumps(args) + "\n")
if args[-1:] == ["get_site_survey"]:
    print("Ch  SSID     BSSID              Security  Siganl(%)")
    print("6   HomeNet  11:22:33:44:55:66  WPA2PSK   40")
    print("11  HomeNet  aa:bb:cc:dd:ee:ff  WPA2PSK   80")
    print("1   Other    00:11:22:33:44:55  NONE      99")
