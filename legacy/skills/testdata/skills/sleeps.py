import os
import subprocess
import sys
import time


def run(pid_file="", **kw):
    # A grandchild that would outlive us unless the whole group is killed.
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(pid_file + ".tmp", "w") as f:
        f.write(str(child.pid))
    os.replace(pid_file + ".tmp", pid_file)
    time.sleep(600)
    return {}
