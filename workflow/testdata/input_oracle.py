# Reference verdicts from python3-jsonschema for workflow inputs. Each stdin line is a JSON
# array [schema, input]; the answer is "schema_invalid", "valid" or "invalid".
import json
import sys

import jsonschema
from jsonschema import validators

resource_id = sys.argv[1]
for line in sys.stdin:
    schema, instance = json.loads(line)
    cls = validators.validator_for(schema, default=jsonschema.Draft202012Validator)
    try:
        cls.check_schema(schema)
    except jsonschema.SchemaError:
        print("schema_invalid")
        continue
    resolver = jsonschema.RefResolver(base_uri=resource_id, referrer=schema)
    print("valid" if cls(schema, resolver=resolver).is_valid(instance) else "invalid")
