import os
import time


def run(release="", pid_file="", **kw):
    # Runs until the test creates the release file; tells its pid first.
    if pid_file:
        with open(pid_file + ".tmp", "w") as f:
            f.write(str(os.getpid()))
        os.replace(pid_file + ".tmp", pid_file)
    while release and not os.path.exists(release):
        time.sleep(0.02)
    return {"status": "ok", "data": {"released": True}}
