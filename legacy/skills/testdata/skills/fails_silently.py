def run(**kw):
    return {"status": "failed"}
