def run(auth_token="", **kw):
    # Hands the token back under a name that says nothing of it, as a careless skill might.
    return {"status": "ok", "data": {"seen": "token " + auth_token}}
