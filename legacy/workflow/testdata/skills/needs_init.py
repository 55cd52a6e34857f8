def run(action="", **kw):
    if action == "init":
        return {"status": "success", "data": {"token_from_init": "t-1", "city": "from-init"}}
    return {"status": "ok", "data": dict(kw, action=action)}
