def run(**kw):
    return {"status": "failed", "error_message": "boom"}
