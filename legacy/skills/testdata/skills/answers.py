def run(city="", **kw):
    print("chatter before the answer")
    return {"status": "ok", "city": city}
