# The peer of the benchmark: python3-jsonschema validating the same instance against the
# same schema. Prints the seconds one validation takes (reading the files excluded).
import json
import sys
import time

import jsonschema
from jsonschema import validators

schema = json.load(open(sys.argv[1]))
instance = json.load(open(sys.argv[2]))
cls = validators.validator_for(schema, default=jsonschema.Draft202012Validator)
validator = cls(schema)
start = time.perf_counter()
valid = validator.is_valid(instance)
elapsed = time.perf_counter() - start
if not valid:
    sys.exit("instance does not validate")
print(elapsed)
