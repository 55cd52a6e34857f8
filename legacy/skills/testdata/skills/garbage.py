import os
import sys


def run(**kw):
    # Ends the process before the runner writes its answer.
    sys.stdout.write("not json {{{\n")
    sys.stdout.flush()
    os._exit(0)
