def run(**kw):
    # The parameters the step received, so a test can read what was merged in.
    return {"status": "ok", "data": kw}
