def run(**kw):
    raise RuntimeError("boom")
