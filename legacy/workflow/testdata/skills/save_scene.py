def run(**kw):
    # What a UI action's re-run received: the step's values with the user's merged in.
    return {"status": "ok", "message": "scene saved", "data": kw}
