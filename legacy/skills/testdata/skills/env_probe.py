import os


def run(**kw):
    return {"status": "ok", "env": {k: v for k, v in os.environ.items()
                                    if k.startswith("TESSI") or k.startswith("VESK")}}
