# Appends numbered JSON lines to a stream in pieces that often end mid-line, flushing
# each piece, as a producing skill writing its output would.
#   append_lines.py PATH COUNT GROUPS [SECONDS]   (spread over SECONDS when given)
import json
import random
import sys
import time

path, count, groups = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pause = float(sys.argv[4]) / count if len(sys.argv) > 4 else 0
rng = random.Random(7)
pending = b""
with open(path, "ab", buffering=0) as f:
    for i in range(count):
        pending += (json.dumps({"group": "g%d" % (i % groups), "seq": i, "pad": "x" * rng.randint(0, 300)}) + "\n").encode()
        while len(pending) > 64 or (i == count - 1 and pending):
            cut = rng.randint(1, len(pending))
            f.write(pending[:cut])
            pending = pending[cut:]
        if pause:
            time.sleep(pause)
open(path + ".done", "w").close()
