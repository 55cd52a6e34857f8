"""Runs one local skill for the desktop runtime.

Reads one JSON request line on standard input, loads the skill's entry file from this
script's directory, calls its run() with the parameters as keyword arguments and prints
one ASCII-only JSON line: {"status": ..., "execution_result": {...}}.
"""
import os
import sys

# This folder holds every installed skill's entry file: while the runner imports its own
# modules it is off the search path, so that a skill named "json" does not run (and
# break) every other skill's invocation. The skill gets the path back.
_HERE = os.path.dirname(os.path.realpath(__file__))
_SEARCH_PATH = list(sys.path)
sys.path[:] = [p for p in sys.path if os.path.realpath(p or os.curdir) != _HERE]

import importlib.util  # noqa: E402
import json  # noqa: E402
import traceback  # noqa: E402


def _decode_line(raw):
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        pass
    # A shell on a legacy code page may hand us its own encoding.
    try:
        return raw.decode("mbcs")
    except LookupError:
        import locale
        return raw.decode(locale.getpreferredencoding(False))


def _absolute(path):
    return os.path.abspath(path)


def _text(value):
    return value if isinstance(value, str) else ""


def _set_env(name, value):
    os.environ.pop(name, None)
    if value:
        os.environ[name] = value


def _load_skill(skill_name, entry_file):
    file_name = entry_file or (skill_name + ".py")
    file_name = os.path.basename(file_name.replace("\\", "/"))
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, file_name)
    if not file_name or not os.path.isfile(path):
        raise FileNotFoundError("skill module not found: " + skill_name)
    spec = importlib.util.spec_from_file_location("vesk_local_skill_" + skill_name, path)
    if spec is None or spec.loader is None:
        raise FileNotFoundError("skill module not found: " + skill_name)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _run():
    raw = sys.stdin.buffer.readline()
    request = json.loads(_decode_line(raw))
    if not isinstance(request, dict):
        raise ValueError("request is not a JSON object")

    skill_context = request.get("skill_context") or {}
    skill_name = _text(skill_context.get("skill_name"))
    entry_file = _text(skill_context.get("entry_file"))
    workspace_dir = _text(skill_context.get("workspace_dir"))
    workspace_dir = _absolute(workspace_dir) if workspace_dir else os.getcwd()
    temp_dir = _text(skill_context.get("temp_dir"))
    temp_dir = _absolute(temp_dir) if temp_dir else workspace_dir
    manifest = _text(skill_context.get("artifact_origins_manifest"))
    manifest = _absolute(manifest) if manifest else ""

    os.makedirs(workspace_dir, exist_ok=True)
    os.makedirs(temp_dir, exist_ok=True)

    os.environ["TESSI_SKILL_NAME"] = skill_name
    os.environ["TESSI_SKILL_WORKSPACE_DIR"] = workspace_dir
    os.environ["TESSI_SKILL_TEMP_DIR"] = temp_dir
    checkpoint_dir = _text(skill_context.get("checkpoint_dir"))
    recovery_dir = _text(skill_context.get("recovery_checkpoint_dir"))
    _set_env("TESSI_SKILL_CHECKPOINT_DIR", _absolute(checkpoint_dir) if checkpoint_dir else "")
    _set_env("TESSI_SKILL_RECOVERY_CHECKPOINT_DIR", _absolute(recovery_dir) if recovery_dir else "")
    purpose = skill_context.get("checkpoint_source_purpose")
    _set_env("TESSI_SKILL_CHECKPOINT_SOURCE_PURPOSE",
             "successful_reexecution" if purpose == "successful_reexecution" else "")
    _set_env("TESSI_SKILL_ARTIFACT_ORIGINS_MANIFEST", manifest)

    parameters = request.get("parameters") or {}

    sys.path[:] = _SEARCH_PATH
    module = _load_skill(skill_name, entry_file)
    run = getattr(module, "run", None)
    if run is None:
        raise AttributeError("skill has no run()")
    result = run(**parameters)

    if result is None:
        result = {}
    elif not isinstance(result, dict):
        result = {"result": result}
    business = str(result.get("status", "")).strip().lower()
    status = business if business in ("failed", "error", "cancelled") else "success"
    return {"status": status, "execution_result": result}


def main():
    try:
        response = _run()
    except Exception as exc:  # an exit request (SystemExit) is left alone on purpose
        response = {
            "status": "failed",
            "execution_result": {
                "error_message": str(exc),
                "traceback": traceback.format_exc(),
            },
        }
    sys.stdout.write(json.dumps(response, ensure_ascii=True) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
