def run(**kw):
    return {"status": "ok"}
