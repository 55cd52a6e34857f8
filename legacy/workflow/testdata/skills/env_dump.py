import os


def run(**kw):
    # The whole environment the skill was given.
    return {"status": "ok", "data": {"env": dict(os.environ)}}
