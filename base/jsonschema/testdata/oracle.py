# Reference verdicts from python3-jsonschema for the cases the tests feed on stdin:
# "S <schema>" answers "ok" or "invalid", "I <instance>" answers "valid" or "invalid".
import json
import sys

import jsonschema
from jsonschema import validators

resource_id = sys.argv[1]
current = None
for line in sys.stdin:
    kind, text = line[0], line[2:].rstrip("\n")
    if kind == "S":
        schema = json.loads(text)
        cls = validators.validator_for(schema, default=jsonschema.Draft202012Validator)
        try:
            cls.check_schema(schema)
            resolver = jsonschema.RefResolver(base_uri=resource_id, referrer=schema)
            current = cls(schema, resolver=resolver)
            print("ok")
        except jsonschema.SchemaError:
            current = None
            print("invalid")
    else:
        print("valid" if current.is_valid(json.loads(text)) else "invalid")
