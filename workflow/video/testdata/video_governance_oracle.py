#!/usr/bin/env python3
"""Independent model of the governance runtime records: their seals and identity texts.

Builds on the record form model of video_contract_oracle.py (imported, not changed) and
prints one JSON line per case: the loose JSON input and what this model computes for it.

- governance_runtime_binding: texts trimmed, pins by capability code (ties on their own
  bytes), the standard seal with the emptied hash left out.
- policy_hash: the six-policy hash: top-level members sorted by name, nested records in
  field order, content_hash "".
- policy_bundle: the bundle's standard seal over its six policies.
- parent_state: stages by phase rank, then code; the standard seal.
- output_validation: the standard seal.
- harness_identity: coordination id, idempotency key and commit id over NUL-joined parts.
- governance_receipt: the record form a receipt reads back to (all four versions).

Standard library only.  usage: video_governance_oracle.py SEED COUNT
"""
import hashlib
import json
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import video_contract_oracle as vc  # noqa: E402

L, O, trim = vc.L, vc.O, vc.trim

# --- raw JSON members: spelled loosely, written compact with the record escapes ---
RAW = ('raw',)
RAW_SAMPLES = [('{ "b" : 1 ,"a":[ true , null ] }', '{"b":1,"a":[true,null]}'),
               ('[1.50, "x<y"]', '[1.50,"x\\u003cy"]'),
               ('"text"', '"text"'),
               ('{"n": 1e3}', '{"n":1e3}')]

_write, _spell, _is_empty = vc.write, vc.spell, vc.is_empty


def write(kind, v):
    if kind == RAW:
        return 'null' if v is None else v[1]
    return _write(kind, v)


def spell(r, kind, v):
    if kind == RAW:
        return 'null' if v is None else v[0]
    if kind == EXACT_CONTEXT:
        # A record whose keys match exactly only.
        return '{' + ','.join(json.dumps(k) + ':' + spell(r, f, v.get(k, vc.default(f)))
                              for k, f, *rules in CONTEXT_REF) + '}'
    return _spell(r, kind, v)


def is_empty(kind, v):
    if kind == RAW:
        return v is None
    return _is_empty(kind, v)


vc.write, vc.spell, vc.is_empty = write, spell, is_empty

# --- record models ---

PACKAGE = [('package_id', 'str'), ('version', 'int'), ('content_hash', 'str', 'omit')]
CAP_PIN = [('binding_id', 'str'), ('binding_version', 'int'), ('binding_content_hash', 'str', 'omit'),
           ('capability_code', 'str'), ('capability_contract_ref', 'str'), ('contract_version', 'int'),
           ('contract_content_hash', 'str', 'omit')]
BINDING = [('schema', 'str'), ('authority_scope', 'str'), ('application_id', 'str'), ('workflow_id', 'str'),
           ('workflow_version', 'int'), ('workflow_content_hash', 'str', 'omit'), ('governance_package', PACKAGE),
           ('capability_pins', L(CAP_PIN), 'omit'), ('content_hash', 'str', 'omit')]

HEAD = [('schema', 'str'), ('policy_id', 'str'), ('version', 'int'), ('status', 'str')]
TAIL = [('content_hash', 'str'), ('created_at', 'time')]
STORYBOARD = HEAD + [('min_target_duration_seconds', 'float'), ('max_target_duration_seconds', 'float'),
                     ('min_editorial_shot_seconds', 'float'), ('max_editorial_shot_seconds', 'float'),
                     ('max_editorial_shot_count', 'int'), ('duration_quantum_milliseconds', 'int')] + TAIL
MINIMUM = [('level', 'str'), ('minimum_intensity', 'str', 'omit'), ('required_observable_classes', L('str'), 'omit'),
           ('forbidden_substitutions', L('str'), 'omit')]
PERF_RULE = [('rule_id', 'str'), ('temporal_mappings', L('str')), ('minimum', MINIMUM)]
PERFORMANCE = HEAD + [('rules', L(PERF_RULE))] + TAIL
BUDGET = HEAD + [('default_candidate_count', 'int'), ('maximum_candidate_count', 'int'),
                 ('automatic_retry_count', 'int'), ('allow_harness_budget_escalation', 'bool'),
                 ('escalation_authorities', L('str'))] + TAIL
PARENT = HEAD + [('max_run_duration_seconds', 'int'), ('stop_candidate_loop_after_pass', 'bool'),
                 ('require_assembly', 'bool'), ('require_final_review', 'bool'),
                 ('require_delivery_artifact', 'bool')] + TAIL
DELIVERY = [('schema', 'str'), ('profile_id', 'str'), ('version', 'int'), ('status', 'str'),
            ('delivery_kind', 'str'), ('audio_mode', 'str'), ('audio_required', 'bool'),
            ('require_rights_evidence', 'bool'), ('require_loudness_validation', 'bool'),
            ('target_loudness_lufs', 'float', 'omit'), ('true_peak_max_dbtp', 'float', 'omit'),
            ('max_duration_delta_ms', 'int')] + TAIL
PRESERVATION = [('level', 'str'), ('basis_refs', L('str')), ('rule_ref', 'str'), ('reason_code', 'str')]
PERMISSION = [('permission', 'str'), ('basis_refs', L('str')), ('rule_ref', 'str')]
PROFILE = [('schema', 'str'), ('profile_id', 'str'), ('version', 'int'), ('status', 'str'),
           ('operation_family', 'str'), ('experience_mode', 'str'), ('primary_subject_kind', 'str'),
           ('preservation_defaults', ('map', PRESERVATION)), ('transformation_defaults', ('map', PERMISSION)),
           ('invention_defaults', ('map', 'str')), ('content_hash', 'str'), ('created_at', 'time')]
BASELINE_RULE = [('rule_id', 'str'), ('version', 'int'), ('status', 'str'), ('applies_to', L('str')),
                 ('conflict_code', 'str'), ('evidence_class', 'str')]
RULE_CATALOG = [('schema', 'str'), ('catalog_id', 'str'), ('version', 'int'), ('status', 'str'),
                ('rules', L(BASELINE_RULE)), ('content_hash', 'str'), ('created_at', 'time')]
PROFILE_BINDING = [('selection_id', 'str'), ('profile', PROFILE)]
BASELINE = HEAD + [('profiles', L(PROFILE_BINDING)), ('rule_catalog', RULE_CATALOG)] + TAIL
BUNDLE = [('schema', 'str'), ('bundle_id', 'str'), ('version', 'int'), ('status', 'str'),
          ('application_id', 'str'), ('operation_family', 'str'), ('experience_mode', 'str'),
          ('baseline', BASELINE), ('storyboard', STORYBOARD), ('performance', PERFORMANCE),
          ('candidate_budget', BUDGET), ('parent_execution', PARENT), ('delivery', DELIVERY)] + TAIL

ARTIFACT_PIN = [('schema', 'str'), ('artifact_ref', 'str'), ('content_hash', 'str')]
STAGE = [('stage_code', 'str'), ('parent_phase', 'str'), ('stage_revision', 'int'), ('status', 'str'),
         ('attempt', 'int'), ('coordination_id', 'str', 'omit'), ('idempotency_key', 'str', 'omit'),
         ('input_content_hash', 'str', 'omit'), ('committed_output', O(ARTIFACT_PIN), 'omit'),
         ('last_disposition', 'str', 'omit'), ('last_error_code', 'str', 'omit'),
         ('execution_receipt_ref', 'str', 'omit'), ('usage_receipt_ref', 'str', 'omit'), ('updated_at', 'time')]
STATE = [('schema', 'str'), ('production_run_id', 'str'), ('parent_workflow_instance_id', 'str'),
         ('coordinator_owner', 'str'), ('coordinator_epoch', 'int'), ('workflow_id', 'str'),
         ('workflow_version', 'int'), ('workflow_content_hash', 'str'), ('provider_policy_hash', 'str'),
         ('governance_package', PACKAGE), ('stage_plan_id', 'str'), ('stage_plan_content_hash', 'str'),
         ('phase', 'str'), ('status', 'str'), ('revision', 'int'), ('stages', L(STAGE)), ('content_hash', 'str'),
         ('updated_at', 'time')]
VALIDATION_RECORD = [('schema', 'str'), ('coordination_id', 'str'), ('output_content_hash', 'str'),
                     ('response_schema_hash', 'str'), ('validator_code', 'str'), ('validator_version', 'int'),
                     ('passed', 'bool'), ('finding_codes', L('str'), 'omit'), ('receipt_ref', 'str'),
                     ('validated_at', 'time'), ('content_hash', 'str')]

CONTEXT_REF = [('schema', 'str'), ('artifact_ref', 'str'), ('content_hash', 'str'), ('instance_id', 'str'),
               ('node_id', 'str'), ('attempt', 'int'), ('application_id', 'str'), ('application_version', 'str')]
EXACT_CONTEXT = ('exact', 'context_ref')
RECEIPT_BINDING = [('binding_id', 'str'), ('version', 'int'), ('content_hash', 'str')]
ASSET = [('asset_id', 'str'), ('version', 'int'), ('content_hash', 'str')]
VALIDATION = [('schema_passed', 'bool'), ('deterministic_validators_passed', 'bool'), ('critic_required', 'bool'),
              ('critic_passed', 'bool'), ('critic_topology', 'str', 'omit'), ('critic_executed_by_harness', 'bool')]
MODEL = [('provider', 'str'), ('model', 'str'), ('provider_request_id', 'str'), ('status', 'str'),
         ('usage_status', 'str'), ('input_tokens', 'int'), ('cached_input_tokens', 'int'),
         ('non_cached_input_tokens', 'int'), ('output_tokens', 'int'), ('reasoning_tokens', 'int'),
         ('total_tokens', 'int'), ('request_count', 'int')]
TERMINAL = [('terminal_id', 'str'), ('source_node_id', 'str'), ('source_result_content_hash', 'str'),
            ('outcome_value_hash', 'str')]
CONSTANT = [('path', 'str'), ('id', 'str'), ('version', 'str'), ('content_hash', 'str')]
CONSUMED = [('kind', 'str'), ('tool_code', 'str', 'omit'), ('id', 'str'), ('version', 'int', 'omit'),
            ('content_hash', 'str')]
RELEASE = [('release_id', 'str'), ('release_version', 'int'), ('manifest_hash', 'str'),
           ('stage_capability_code', 'str'), ('constants_content_hash', 'str'), ('control_content_hash', 'str'),
           ('selected_constants', L(CONSTANT)), ('consumed_assets', L(CONSUMED))]
RECEIPT = [('schema', 'str'), ('receipt_id', 'str'), ('execution_stage', 'str'), ('tenant_id', 'int'),
           ('enterprise_code', 'str'), ('actor_id', 'str'), ('attempt', 'int'), ('authority_scope', 'str'),
           ('application_id', 'str'), ('workflow_instance_id', 'str'), ('workflow_id', 'str'),
           ('workflow_node_id', 'str'), ('capability_code', 'str'), ('invocation_id', 'str', 'omit'),
           ('invocation_content_hash', 'str', 'omit'), ('workflow_version', 'int', 'omit'),
           ('workflow_content_hash', 'str', 'omit'), ('provider_policy_hash', 'str', 'omit'),
           ('source_input_content_hash', 'str', 'omit'), ('input_content_hash', 'str', 'omit'),
           ('output_contract_ref', 'str', 'omit'), ('response_schema_hash', 'str', 'omit'), ('package', PACKAGE),
           ('capability_binding', RECEIPT_BINDING), ('loaded_asset_refs', L(ASSET)), ('evidence_refs', L('str')),
           ('tool_receipt_refs', L('str')), ('validation', VALIDATION), ('model_invocations', L(MODEL)),
           ('required_receipt_schemas', L('str')), ('ai_invocation_receipt', 'obj', 'omit'),
           ('capability_execution_receipt', 'obj', 'omit'), ('video_harness_governance_receipt', 'obj', 'omit'),
           ('task_contract', RAW, 'omit'), ('terminal_result_selection', O(TERMINAL), 'omit'),
           ('execution_release', O(RELEASE), 'omit'), ('context_ref', O(EXACT_CONTEXT), 'omit'),
           ('pixel_evidence_receipt', RAW, 'omit'), ('result_content_hash', 'str'), ('created_at', 'time')]
RECEIPT_SCHEMAS = ['orvanta.video_governance_execution_receipt.v1', 'orvanta.video_governance_execution_receipt.v2',
                   'orvanta.governance_execution_receipt.v3', 'orvanta.governance_execution_receipt.v4']

_orig_write_record = vc.write_record


def write_record(fields, rec):
    if fields == EXACT_CONTEXT:
        return _orig_write_record(CONTEXT_REF, rec)
    return _orig_write_record(fields, rec)


vc.write_record = write_record

_rand_value = vc.rand_value


def rand_value(r, kind):
    if kind == RAW:
        return r.choice(RAW_SAMPLES)
    if kind == EXACT_CONTEXT:
        return _rand_value(r, CONTEXT_REF)
    return _rand_value(r, kind)


vc.rand_value = rand_value

# --- the rules this model checks ---

PHASE_RANK = {'created': 0, 'input_governance': 10, 'directing': 20, 'storyboarding': 30,
              'shot_responsibility': 40, 'shot_planning': 50, 'generating': 60, 'reviewing': 70, 'repairing': 80,
              'delivery': 90, 'completed': 100, 'failed': 110, 'canceled': 120}


def sha(text):
    return 'sha256:' + hashlib.sha256(text.encode('utf-8')).hexdigest()


def canonical_binding(rec):
    b = json.loads(json.dumps(rec))
    for k in ('schema', 'authority_scope', 'application_id', 'workflow_id', 'workflow_content_hash'):
        if b.get(k) is not None:
            b[k] = trim(b[k])
    pkg = b.get('governance_package') or {}
    for k in ('package_id', 'content_hash'):
        if pkg.get(k) is not None:
            pkg[k] = trim(pkg[k])
    pins = []
    for p in b.get('capability_pins') or []:
        for k in ('binding_id', 'binding_content_hash', 'capability_code', 'capability_contract_ref',
                  'contract_content_hash'):
            if p.get(k) is not None:
                p[k] = trim(p[k])
        pins.append(p)
    b['capability_pins'] = sorted(pins, key=lambda p: (vc.byte_key(p.get('capability_code', '')),
                                                       vc.byte_key(vc.write_record(CAP_PIN, p))))
    b['governance_package'] = pkg
    return b


def policy_hash(fields, rec):
    members = []
    for name, kind, *rules in fields:
        v = rec.get(name, vc.default(kind))
        real = kind[1] if isinstance(kind, tuple) and kind[0] == 'opt' else kind
        if 'omit' in rules and (v is None or vc.is_empty(real, v)):
            continue
        members.append((name, '""' if name == 'content_hash' else vc.write(kind, v)))
    members.sort(key=lambda m: m[0].encode('utf-8'))
    pre = '{' + ','.join(vc.write_string(n) + ':' + v for n, v in members) + '}'
    return pre, sha(pre)


def nonzero_time(r):
    t = vc.rand_time(r)
    return t if t[0] > 1 or t[1] > 1 else (2026,) + t[1:]


IDS = ['run.1', ' run.2 ', 'inst-9', 'A', 'x_y.z', 'stage.gen', 'gen.a', 'deliver', 'z9']
PHASES = list(PHASE_RANK) + [' directing', 'generating ']
STATUSES = ['not_started', 'submitted', 'reasoning', 'result_received', 'validating', 'committed',
            'needs_interaction', 'timed_out', 'failed', 'stale', 'contract_rejected', ' failed ']


def rand_hash(r):
    return r.choice(['', ' ']) + 'sha256:' + ''.join(r.choice('0123456789abcdef') for _ in range(64)) + \
        r.choice(['', '\n'])


def rand_state(r):
    """A parent state that validates, with its stages in any order and phases sharing a rank."""
    s = vc.rand_value(r, STATE)
    s['schema'] = 'tessiva.video_production_parent_state.v1'
    s['production_run_id'], s['parent_workflow_instance_id'] = r.choice(IDS), r.choice(IDS)
    s['coordinator_owner'] = 'veskcore'
    s['coordinator_epoch'], s['workflow_version'], s['revision'] = r.randint(1, 9), r.randint(1, 9), r.randint(1, 99)
    s['workflow_id'], s['stage_plan_id'] = r.choice(IDS), r.choice(IDS)
    s['workflow_content_hash'], s['provider_policy_hash'] = rand_hash(r), rand_hash(r)
    s['stage_plan_content_hash'], s['content_hash'] = rand_hash(r), rand_hash(r)
    s['governance_package'] = {'package_id': r.choice(IDS), 'version': r.randint(1, 5),
                               'content_hash': r.choice(['', rand_hash(r)])}
    s['phase'] = r.choice(PHASES)
    s['updated_at'] = nonzero_time(r)
    codes = r.sample(['a', 'b', 'c', 'gen.a', 'gen.b', 'Z', 'x.y', 'shot-1', 'shot_2', '9'], r.randint(0, 8))
    stages = []
    for code in codes:
        st = vc.rand_value(r, STAGE)
        st['stage_code'] = code if r.random() < 0.8 else ' ' + code
        st['parent_phase'] = r.choice(PHASES)
        st['stage_revision'] = r.randint(1, 4)
        st['status'] = r.choice(STATUSES)
        st['updated_at'] = nonzero_time(r)
        stages.append(st)
    s['stages'] = stages if stages or r.random() < 0.5 else None
    return s


def canonical_state(s):
    s = dict(s)
    if s.get('stages') is not None:
        s['stages'] = sorted(s['stages'], key=lambda st: (PHASE_RANK.get(st['parent_phase'], 0),
                                                          vc.byte_key(st['stage_code']),
                                                          vc.byte_key(vc.write_record(STAGE, st))))
    return s


def identity_case(r):
    parts = [r.choice(vc.TEXTS + IDS) for _ in range(9)]
    revision = r.choice([1, 2, 17, 2 ** 40, -3])
    coord = 'coord.' + hashlib.sha256('\0'.join([parts[0], parts[1], str(revision), parts[2], parts[3],
                                                 parts[4]]).encode('utf-8')).hexdigest()[:32]
    key = 'hstage.' + hashlib.sha256('\0'.join([parts[0], parts[5], parts[1], str(revision), parts[2], parts[3],
                                                parts[4], parts[6], parts[7]]).encode('utf-8')).hexdigest()
    commit = 'commit.' + hashlib.sha256((coord + '\0' + parts[8]).encode('utf-8')).hexdigest()
    return {'kind': 'harness_identity', 'parts': parts, 'revision': revision, 'coordination_id': coord,
            'idempotency_key': key, 'commit_id': commit}


def rand_receipt(r):
    rec = vc.rand_value(r, RECEIPT)
    rec['schema'] = r.choice(RECEIPT_SCHEMAS + [' ' + RECEIPT_SCHEMAS[3]])
    for k in ('task_contract', 'pixel_evidence_receipt'):
        if r.random() < 0.5:
            del rec[k]  # absent; a JSON null would read back as the raw text null
    for k in ('ai_invocation_receipt', 'capability_execution_receipt', 'video_harness_governance_receipt'):
        if not rec.get(k):
            rec[k] = None if r.random() < 0.5 else {'schema': r.choice(vc.TEXTS)}
    return rec


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    r = random.Random(seed)
    for i in range(count):
        rec = vc.rand_value(r, BINDING)
        pre, h = vc.seal(BINDING, canonical_binding(rec))
        print(json.dumps({'kind': 'governance_runtime_binding', 'input': spell(r, BINDING, rec), 'preimage': pre,
                          'hash': h}))

        fields = r.choice([STORYBOARD, PERFORMANCE, BUDGET, PARENT, DELIVERY, BASELINE])
        name = {id(STORYBOARD): 'storyboard', id(PERFORMANCE): 'performance', id(BUDGET): 'candidate_budget',
                id(PARENT): 'parent_execution', id(DELIVERY): 'delivery', id(BASELINE): 'baseline'}[id(fields)]
        rec = vc.rand_value(r, fields)
        pre, h = policy_hash(fields, rec)
        print(json.dumps({'kind': 'policy_hash', 'policy': name, 'input': spell(r, fields, rec), 'preimage': pre,
                          'hash': h}))

        if i % 4 == 0:
            rec = vc.rand_value(r, BUNDLE)
            pre, h = vc.seal(BUNDLE, rec)
            print(json.dumps({'kind': 'policy_bundle', 'input': spell(r, BUNDLE, rec), 'preimage': pre, 'hash': h}))

        rec = rand_state(r)
        pre, h = vc.seal(STATE, canonical_state(rec))
        print(json.dumps({'kind': 'parent_state', 'input': spell(r, STATE, rec), 'preimage': pre, 'hash': h}))

        rec = vc.rand_value(r, VALIDATION_RECORD)
        pre, h = vc.seal(VALIDATION_RECORD, rec)
        print(json.dumps({'kind': 'output_validation', 'input': spell(r, VALIDATION_RECORD, rec), 'preimage': pre,
                          'hash': h}))

        print(json.dumps(identity_case(r)))

        rec = rand_receipt(r)
        print(json.dumps({'kind': 'governance_receipt', 'input': spell(r, RECEIPT, rec),
                          'preimage': vc.write_record(RECEIPT, rec), 'hash': ''}))


if __name__ == '__main__':
    main()
