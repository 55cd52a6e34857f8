def run(x):
    # Takes exactly its parameter: any member the engine added would fail the call.
    return {"status": "ok", "data": {"x": x}}
