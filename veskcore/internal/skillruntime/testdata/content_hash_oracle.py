"""Independent content hashes for the skill runtime's tests.

Reads {"projection": {...}, "skills": [...]} on stdin and prints two lines: the content
hash of the skill list as given, and the hash over the typed execution records (fields in
record order, empty ones left out where the record says so).
"""
import hashlib
import json
import sys

IDENTITY = ["schema", "enterprise_code", "user_id", "desktop_instance_code", "session_generation",
            "authorization_epoch", "issued_at", "expires_at"]
OMIT_EMPTY_OBJECTS = ["parameters_schema", "output_schema", "runtime_requirements", "action_authorizations",
                      "lifecycle", "ui_meta"]


def dump(value):
    # Sorted keys, no blanks; the fixtures carry no characters that need HTML escapes.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def typed(skill):
    parts = []
    def put(key, text):
        parts.append(json.dumps(key) + ":" + text)
    put("skill_code", dump(skill.get("skill_code", "")))
    put("skill_name", dump(skill.get("skill_name", "")))
    if skill.get("skill_desc"):
        put("skill_desc", dump(skill["skill_desc"]))
    for key in OMIT_EMPTY_OBJECTS[:3]:
        if skill.get(key):
            put(key, dump(skill[key]))
    for key in OMIT_EMPTY_OBJECTS[3:]:
        if skill.get(key):
            put(key, dump(skill[key]))
    if skill.get("require_init"):
        put("require_init", "true")
    if skill.get("orchestration_roles"):
        put("orchestration_roles", dump(skill["orchestration_roles"]))
    for key in ["entry_file", "runtime_type", "execution_type", "execution_scope"]:
        put(key, dump(skill.get(key, "")))
    put("installed", dump(bool(skill.get("installed", False))))
    put("execute_enabled", dump(skill.get("execute_enabled")))
    put("permissions", dump(skill.get("permissions")))
    return "{" + ",".join(parts) + "}"


def main():
    data = json.load(sys.stdin)
    identity = {k: data["projection"][k] for k in IDENTITY}
    skills = data["skills"]
    plain = '{"identity":' + dump(identity) + ',"skills":' + dump(skills) + "}"
    records = '{"identity":' + dump(identity) + ',"skills":[' + ",".join(typed(s) for s in skills) + "]}"
    print("sha256:" + hashlib.sha256(plain.encode("utf-8")).hexdigest())
    print("sha256:" + hashlib.sha256(records.encode("utf-8")).hexdigest())


main()
