def run(say="", **kw):
    return {"status": "ok", "message": say, "data": dict(kw, said=say), "title": "Weather"}
