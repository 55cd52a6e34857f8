#!/usr/bin/env python3
"""Independent model of the video contract JSON form and the standard seal.

Generates seeded random records in loose JSON (keys in any order and letter case,
escapes, number spellings, nulls and missing members), and prints one JSON line per case:
the input text, the bytes the seal hashes (the record with its hash member emptied) and
the hash. It also recomputes the seals of the two built-in catalogues from the data text
in workflow/video/video_catalog_data.cpp. Standard library only.

usage: video_contract_oracle.py SEED COUNT CATALOG_DATA_CPP
"""
import decimal
import hashlib
import json
import random
import sys

# Unicode White_Space: what the contracts trim.
WHITE = set(map(chr, [0x9, 0xA, 0xB, 0xC, 0xD, 0x20, 0x85, 0xA0, 0x1680] + list(range(0x2000, 0x200B)) +
                [0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))


def trim(s):
    i, j = 0, len(s)
    while i < j and s[i] in WHITE:
        i += 1
    while j > i and s[j - 1] in WHITE:
        j -= 1
    return s[i:j]


def unique_sorted(values):
    out = sorted({trim(v) for v in (values or []) if trim(v)}, key=lambda s: s.encode('utf-8'))
    return out


# --- the contract JSON form ---

def write_string(s):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == '\\':
            out.append('\\\\')
        elif ch in '\b\f\n\r\t':
            out.append({'\b': '\\b', '\f': '\\f', '\n': '\\n', '\r': '\\r', '\t': '\\t'}[ch])
        elif o < 0x20:
            out.append('\\u%04x' % o)
        elif ch in '<>&' or o in (0x2028, 0x2029):
            out.append('\\u%04x' % o)
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def write_double(x):
    if x != x or x in (float('inf'), float('-inf')):
        raise ValueError('not finite')
    if x == 0:
        return '-0' if str(x).startswith('-') else '0'
    d = decimal.Decimal(repr(x))
    sign, digits, exp = d.as_tuple()
    digits = list(digits)
    while len(digits) > 1 and digits[-1] == 0:
        digits.pop()
        exp += 1
    ds = ''.join(map(str, digits))
    sci = len(ds) - 1 + exp  # exponent of the first digit
    neg = '-' if sign else ''
    if 1e-6 <= abs(x) < 1e21:
        if exp >= 0:
            return neg + ds + '0' * exp
        point = len(ds) + exp
        if point > 0:
            return neg + ds[:point] + '.' + ds[point:]
        return neg + '0.' + '0' * (-point) + ds
    mant = ds[0] + ('.' + ds[1:] if len(ds) > 1 else '')
    return neg + mant + 'e' + ('+' if sci >= 0 else '-') + str(abs(sci))


def write_time(t):
    year, month, day, hh, mm, ss, nanos, offset = t
    s = '%04d-%02d-%02dT%02d:%02d:%02d' % (year, month, day, hh, mm, ss)
    if nanos:
        s += '.' + ('%09d' % nanos).rstrip('0')
    if offset == 0:
        return s + 'Z'
    sign = '+' if offset > 0 else '-'
    return s + '%s%02d:%02d' % (sign, abs(offset) // 60, abs(offset) % 60)


def write_free(v):
    if v is None:
        return 'null'
    if v is True:
        return 'true'
    if v is False:
        return 'false'
    if isinstance(v, (int, float)):
        return write_double(float(v))  # every number of a free-form section is a double
    if isinstance(v, str):
        return write_string(v)
    if isinstance(v, list):
        return '[' + ','.join(write_free(x) for x in v) + ']'
    items = sorted(v.items(), key=lambda kv: kv[0].encode('utf-8'))
    return '{' + ','.join(write_string(k) + ':' + write_free(x) for k, x in items) + '}'


ZERO_TIME = (1, 1, 1, 0, 0, 0, 0, 0)


def default(kind):
    if kind == 'str':
        return ''
    if kind in ('int', 'float'):
        return 0
    if kind == 'bool':
        return False
    if kind == 'time':
        return ZERO_TIME
    if isinstance(kind, list):  # a record held by value
        return {name: default_field(f) for name, *f in kind}
    return None  # lists, maps, free-form objects, optional records: absent


def default_field(f):
    kind = f[0]
    return default(kind)


def is_empty(kind, v):
    if v is None:
        return True
    if kind == 'str':
        return v == ''
    if kind in ('int', 'float'):
        return v == 0
    if kind == 'bool':
        return v is False
    if isinstance(kind, tuple) and kind[0] in ('list', 'map'):
        return len(v) == 0
    if kind == 'obj':
        return len(v) == 0
    return False  # records by value and times are always written


def write(kind, v):
    if isinstance(kind, tuple) and kind[0] == 'opt':
        return 'null' if v is None else write(kind[1], v)
    if v is None:
        return 'null'
    if kind == 'str':
        return write_string(v)
    if kind == 'int':
        return str(int(v))
    if kind == 'float':
        return write_double(float(v))
    if kind == 'bool':
        return 'true' if v else 'false'
    if kind == 'time':
        return '"' + write_time(v) + '"'
    if kind == 'obj':
        return write_free(v)
    if isinstance(kind, tuple) and kind[0] == 'list':
        return '[' + ','.join(write(kind[1], x) for x in v) + ']'
    if isinstance(kind, tuple) and kind[0] == 'map':
        items = sorted(v.items(), key=lambda kv: kv[0].encode('utf-8'))
        return '{' + ','.join(write_string(k) + ':' + write(kind[1], x) for k, x in items) + '}'
    return write_record(kind, v)


def write_record(fields, rec):
    parts = []
    for name, kind, *rules in fields:
        v = rec.get(name, default(kind))
        real = kind[1] if isinstance(kind, tuple) and kind[0] == 'opt' else kind
        if 'omit' in rules and (v is None or is_empty(real, v)):
            continue
        if 'plain' in rules and v is None:
            v = {} if real[0] == 'map' else []  # a plain member: null reads as empty and is written so
        parts.append('"' + name + '":' + write(kind, v))
    return '{' + ','.join(parts) + '}'


def seal(fields, rec, hash_field='content_hash'):
    rec = dict(rec)
    rec[hash_field] = ''
    pre = write_record(fields, rec)
    return pre, 'sha256:' + hashlib.sha256(pre.encode('utf-8')).hexdigest()


# --- record models (field order and rules) ---

L = lambda k: ('list', k)
O = lambda r: ('opt', r)
DELIVERY = [('target_duration_seconds', 'float'), ('aspect_ratio', 'str')]
RANGE = [('start_seconds', 'float'), ('end_seconds', 'float')]
SOURCE = [('artifact_ref', 'str'), ('content_hash', 'str'), ('media_type', 'str'), ('role', 'str'),
          ('subject_refs', L('str'), 'omit'), ('authority_scope', L('str'), 'omit'), ('time_range', O(RANGE), 'omit'),
          ('storage_scope', 'str'), ('cloud_model_policy', 'str'), ('authorization_ref', 'str')]
ASSIGNMENT = [('artifact_ref', 'str'), ('source_content_hash', 'str'), ('media_type', 'str'), ('role_mode', 'str'),
              ('subject_group_id', 'str', 'omit')]
PREF = [('schema', 'str'), ('catalog_id', 'str'), ('catalog_version', 'int'), ('catalog_content_hash', 'str'),
        ('source_family', 'str'), ('mode_code', 'str'), ('preference_source', 'str'), ('assignments', L(ASSIGNMENT))]
FPREF = [('schema', 'str'), ('catalog_id', 'str'), ('catalog_version', 'int'), ('catalog_content_hash', 'str'),
         ('focus_type', 'str'), ('preference_source', 'str')]
ENTITY = [('entity_ref', 'str'), ('kind', 'str'), ('label', 'str'), ('use_role', 'str')]
FACET = [('facet_code', 'str'), ('influence', 'str'), ('entity_refs', L('str'), 'omit')]
RSOURCE = [('material_id', 'str'), ('artifact_ref', 'str'), ('source_content_hash', 'str'),
           ('observation_content_hash', 'str'), ('entity_selections', L(ENTITY), 'omit'),
           ('facet_selections', L(FACET), 'omit')]
RECIPE = [('schema', 'str'), ('sources', L(RSOURCE)), ('content_hash', 'str')]
RIGHTS = [('derivative_work_allowed', 'bool'), ('commercial_use_allowed', 'bool'),
          ('identity_generation_allowed', 'bool'), ('voice_generation_allowed', 'bool'),
          ('subject_consent_status', 'str'), ('sensitivity', 'str'), ('storage_scope', 'str'),
          ('cloud_model_policy', 'str'), ('retention_policy', 'str'), ('disclosure_required', 'bool'),
          ('authorization_record_refs', L('str'))]
REQUEST = [('schema', 'str'), ('request_id', 'str'), ('enterprise_code', 'str'), ('owner_user_id', 'str'),
           ('application_id', 'str'), ('operation_family', 'str'), ('user_instruction', 'str'),
           ('requested_outputs', L('str')), ('experience_mode', 'str'), ('locale', 'str'),
           ('quality_priority', 'str'), ('requested_delivery', O(DELIVERY), 'omit'), ('sources', L(SOURCE)),
           ('source_mode_preference', O(PREF), 'omit'), ('production_focus_preference', O(FPREF), 'omit'),
           ('material_use_recipe', O(RECIPE), 'omit'), ('rights_and_sensitivity', RIGHTS), ('status', 'str'),
           ('content_hash', 'str'), ('created_at', 'time')]
# The free-form probe record of video_contract_oracle_test.cpp; its seal sorts refs.
PROBE = [('schema', 'str'), ('count', 'int'), ('amount', 'float'), ('tags', L('str'), 'omit'), ('refs', L('str')),
         ('section', 'obj', 'omit'), ('content_hash', 'str'), ('at', 'time')]

MEDIA_FACTS = [('duration_ms', 'int'), ('width', 'int'), ('height', 'int'), ('average_fps', 'float'),
               ('frame_count', 'int'), ('has_audio', 'bool'), ('video_codec', 'str'), ('audio_codec', 'str', 'omit')]
SAMPLE = [('sample_id', 'str'), ('timestamp_ms', 'int'), ('artifact_ref', 'str'), ('content_hash', 'str'),
          ('frame_width', 'int'), ('frame_height', 'int')]
SAMPLE_SET = [('schema', 'str'), ('source_artifact_ref', 'str'), ('source_content_hash', 'str'),
              ('sampling_policy', 'str'), ('media_facts', MEDIA_FACTS), ('samples', L(SAMPLE)),
              ('contact_sheet_artifact_ref', 'str'), ('contact_sheet_content_hash', 'str'),
              ('contact_sheet_width', 'int'), ('contact_sheet_height', 'int'), ('analyzer_receipt_ref', 'str'),
              ('analyzer_receipt_content_hash', 'str'), ('content_hash', 'str')]

BOX = [('x', 'float'), ('y', 'float'), ('width', 'float'), ('height', 'float')]
REGION = [('region_id', 'str'), ('role', 'str'), ('label', 'str'), ('bounding_box', BOX),
          ('mask_artifact_ref', 'str'), ('mask_content_hash', 'str'), ('area_ratio', 'float'), ('occluded', 'bool'),
          ('confidence', 'float'), ('analyzer_receipt_ref', 'str'), ('source_observation_ref', 'str', 'omit')]
GEOMETRY = [('schema', 'str'), ('source_artifact_ref', 'str'), ('source_content_hash', 'str'),
            ('analysis_surface_artifact_ref', 'str', 'omit'), ('analysis_surface_content_hash', 'str', 'omit'),
            ('temporal_sample_set_content_hash', 'str', 'omit'), ('image_width', 'int'), ('image_height', 'int'),
            ('regions', L(REGION)), ('content_hash', 'str')]
PCONTROL = [('attribute_code', 'str'), ('value', 'str'), ('confidence', 'float'), ('region_refs', L('str'), 'omit'),
            ('evidence_refs', L('str')), ('extractor_receipt_ref', 'str')]
TEXTURE = [('region_ref', 'str'), ('descriptors', L('str')), ('feature_ref', 'str'), ('feature_hash', 'str'),
           ('extractor_receipt_ref', 'str')]
FEATURES = [('schema', 'str'), ('source_artifact_ref', 'str'), ('source_content_hash', 'str'),
            ('primary_region_ref', 'str'), ('semantic_category', 'str'), ('semantic_subtype', 'str'),
            ('semantic_category_confidence', 'float'), ('control_attributes', L(PCONTROL)),
            ('embedding_artifact_ref', 'str'), ('embedding_content_hash', 'str'), ('texture_features', L(TEXTURE)),
            ('evidence_refs', L('str')), ('extractor_receipt_ref', 'str'), ('content_hash', 'str')]

CONSTRAINT = [('constraint_code', 'str'), ('target', 'str'), ('mode', 'str'), ('region_refs', L('str'), 'omit'),
              ('parameters', 'obj', 'omit'), ('source_refs', L('str')), ('rule_ref', 'str'), ('reason_code', 'str')]
POLICY = [('schema', 'str'), ('policy_id', 'str'), ('semantic_category', 'str'), ('source_artifact_ref', 'str'),
          ('source_content_hash', 'str'), ('geometry_evidence_hash', 'str'), ('product_feature_evidence_hash', 'str'),
          ('catalog_id', 'str'), ('catalog_version', 'int'), ('catalog_content_hash', 'str'), ('status', 'str'),
          ('constraints', L(CONSTRAINT)), ('required_interactions', L('str'), 'omit'), ('content_hash', 'str'),
          ('created_at', 'time')]

ROLE_DEF = [('role_mode', 'str'), ('display_name', 'str'), ('description', 'str'),
            ('compatible_media_types', L('str')), ('extraction_capabilities', L('str')),
            ('control_channels', L('str'))]
REQUIREMENT = [('role_mode', 'str'), ('min_count', 'int'), ('max_count', 'int', 'omit')]
SHAPE = [('source_anchor_policy', 'str'), ('temporal_mapping', 'str'), ('subject_fidelity', 'str'),
         ('camera_policy', 'str'), ('scene_policy', 'str'), ('occluded_geometry_policy', 'str')]
MODE_DEF = [('mode_code', 'str'), ('supported_families', L('str')), ('display_name', 'str'), ('short_label', 'str'),
            ('description', 'str'), ('requirement_hint', 'str'), ('required_roles', L(REQUIREMENT)),
            ('optional_roles', L('str'), 'omit'), ('mode_capabilities_by_role', ('map', L('str')), 'omit'),
            ('generation_shape', SHAPE), ('validation_assertions', L('str'))]
MODE_CATALOG = [('schema', 'str'), ('catalog_id', 'str'), ('version', 'int'), ('status', 'str'),
                ('roles', L(ROLE_DEF)), ('modes', L(MODE_DEF)), ('content_hash', 'str'), ('created_at', 'time')]
FOCUS_DEF = [('focus_type', 'str'), ('display_name', 'str'), ('short_label', 'str'), ('description', 'str'),
             ('eligible_primary_kinds', L('str')), ('default_protection_areas', L('str'))]
FOCUS_CATALOG = [('schema', 'str'), ('catalog_id', 'str'), ('version', 'int'), ('status', 'str'),
                 ('definitions', L(FOCUS_DEF)), ('content_hash', 'str'), ('created_at', 'time')]

APPLICABILITY = [('domain', 'str'), ('status', 'str'), ('reason_code', 'str')]
PSTATE = [('state_code', 'str'), ('value_code', 'str'), ('description', 'str', 'omit')]
TIMELINE = [('start_seconds', 'float'), ('end_seconds', 'float'), ('rhythm', 'str'), ('sync_refs', L('str'), 'omit')]
CHANGE = [('amplitude', 'str'), ('tempo', 'str'), ('effort', 'str'), ('shape', 'str'), ('space', 'str'),
          ('flow', 'str')]
OBSERVABLE = [('assertion_id', 'str'), ('observable_class', 'str'), ('target_ref', 'str'), ('expectation', 'str'),
              ('metric_code', 'str'), ('threshold_profile_ref', 'str'), ('verification_capability', 'str'),
              ('evidence_class', 'str')]
REALIZATION = [('requirement_id', 'str'), ('capability_code', 'str'), ('control_class', 'str'),
               ('minimum_assurance', 'str'), ('candidate_policy_code', 'str', 'omit')]
PROMISE = [('promise_id', 'str'), ('domain', 'str'), ('intent', 'str'), ('target_refs', L('str')),
           ('authority_refs', L('str')), ('initial_state', L(PSTATE)), ('target_state', L(PSTATE)),
           ('timeline', TIMELINE), ('performance_or_change_quality', CHANGE), ('spatial_relation', L('str')),
           ('visual_or_audio_treatment', L('str')), ('continuity', L('str')), ('preserve', L('str')),
           ('forbidden', L('str')), ('observable_assertions', L(OBSERVABLE)), ('tolerance_profile_ref', 'str'),
           ('required_capabilities', L('str')), ('realization_requirements', L(REALIZATION)),
           ('verification_requirements', L('str')), ('uncertainties', L('str')), ('importance', 'str')]
PROMISE_SET = [('schema', 'str'), ('promise_set_id', 'str'), ('director_decision_id', 'str'),
               ('director_decision_content_hash', 'str'), ('production_focus_content_hash', 'str'),
               ('source_mode_selection_content_hash', 'str'), ('target_duration_seconds', 'float'),
               ('domain_applicability', L(APPLICABILITY)), ('promises', L(PROMISE)), ('status', 'str'),
               ('content_hash', 'str'), ('created_at', 'time')]

OPERATION = [('operation', 'str'), ('intent_atoms', L('str')), ('intensity', 'str'), ('target_scope', 'str'),
             ('design_brief', 'str', 'omit'), ('duration_seconds', 'float', 'omit')]
DIRECTION = [('selected_candidate_id', 'str'), ('title', 'str'), ('treatment_family', 'str'),
             ('creative_thesis', 'str'), ('semantic_goals', ('map', 'str')), ('subject', ('map', OPERATION)),
             ('scene', ('map', OPERATION)), ('camera', OPERATION), ('requested_change_actions', L('str')),
             ('review_plan', L('str'))]
SHOT = [('shot_id', 'str'), ('order', 'int'), ('start_seconds', 'float'), ('duration_seconds', 'float'),
        ('narrative_function', 'str'), ('visual_intent', 'str'), ('subject_action', 'str'), ('scene_action', 'str'),
        ('primary_target_refs', L('str')), ('supporting_target_refs', L('str'), 'omit'),
        ('context_target_refs', L('str'), 'omit'), ('evidence_refs', L('str')), ('shot_scale', 'str'),
        ('camera_angle', 'str'), ('camera_movement', 'str'), ('transition_out', 'str'), ('continuity_cue', 'str'),
        ('quality_intents', L('str')), ('preserve_constraints', L('str')), ('forbidden_drift', L('str'))]
TRANSITION = [('transition_id', 'str'), ('order', 'int'), ('from_shot_id', 'str'), ('to_shot_id', 'str'),
              ('method', 'str'), ('duration_seconds', 'float'), ('timeline_budget_mode', 'str'),
              ('required_quality_gates', L('str')), ('candidate_count', 'int'), ('selection_required', 'bool'),
              ('rationale', 'str')]
PLAN = [('schema', 'str'), ('plan_id', 'str'), ('proposal_id', 'str'), ('planning_context_id', 'str'),
        ('planning_context_content_hash', 'str'), ('request_id', 'str'), ('request_content_hash', 'str'),
        ('baseline_content_hash', 'str'), ('production_focus_content_hash', 'str'),
        ('director_decision_content_hash', 'str'), ('critic_review_content_hash', 'str'),
        ('target_duration_seconds', 'float'), ('aspect_ratio', 'str'), ('continuity_strategy', 'str'),
        ('shots', L(SHOT)), ('transitions', L(TRANSITION), 'omit'), ('creative_direction', DIRECTION),
        ('rationale', 'str'), ('confidence', 'float'), ('status', 'str'), ('content_hash', 'str'),
        ('created_at', 'time')]
ISSUE = [('code', 'str'), ('shot_orders', L('int'), 'omit'), ('paths', L('str'), 'omit')]
REPORT = [('schema', 'str'), ('plan_id', 'str'), ('proposal_id', 'str'), ('planning_context_content_hash', 'str'),
          ('passed', 'bool'), ('issues', L(ISSUE), 'omit'), ('content_hash', 'str'), ('created_at', 'time')]

APPROVAL = [('approved', 'bool'), ('actor_id', 'str'), ('approved_at', 'time'), ('confirmation_ref', 'str')]
ARTIFACT = [('artifact_ref', 'str'), ('content_hash', 'str', 'omit'), ('stage', 'str'), ('manifest_revision', 'int'),
            ('approved_by', 'str'), ('approved_at', 'time')]
DECISION = [('decision_id', 'str'), ('topic', 'str'), ('status', 'str'), ('prompt', 'str', 'omit')]
CHANGE_SUMMARY = [('reason', 'str', 'omit'), ('changed_paths', L('str'), 'omit'), ('preserved_paths', L('str'), 'omit'),
                  ('change_request_id', 'str', 'omit')]
MANIFEST = [('schema', 'str'), ('manifest_id', 'str'), ('enterprise_code', 'str'), ('owner_user_id', 'str'),
            ('application_id', 'str'), ('revision', 'int'), ('parent_revision', 'int', 'omit'),
            ('content_hash', 'str', 'omit'), ('status', 'str'), ('creative_intent', 'obj'),
            ('audience_and_goal', 'obj'), ('truth_and_evidence', 'obj', 'omit'), ('brand_constraints', 'obj', 'omit'),
            ('character_bible', 'obj', 'omit'), ('product_bible', 'obj', 'omit'), ('scene_bible', 'obj', 'omit'),
            ('visual_language', 'obj'), ('story_and_shots', 'obj', 'omit'), ('voice_and_audio', 'obj', 'omit'),
            ('delivery_constraints', 'obj'), ('forbidden_drift', L('str'), 'omit'),
            ('approved_artifacts', ('map', ARTIFACT), 'omit'), ('open_decisions', L(DECISION), 'omit'),
            ('change_summary', CHANGE_SUMMARY), ('approval_evidence', O(APPROVAL), 'omit'), ('created_at', 'time')]
GATE = [('gate_code', 'str'), ('gate_level', 'str'), ('executor_class', 'str'), ('capability_code', 'str'),
        ('metric_code', 'str', 'omit'), ('threshold_profile_ref', 'str', 'omit'), ('evidence_schema_ref', 'str'),
        ('blocking_policy', 'str'), ('not_applicable_policy', 'str'), ('required_upstream_evidence', L('str'), 'omit'),
        ('execution_parameters', 'obj', 'omit')]
METHOD = [('schema', 'str'), ('method_snapshot_id', 'str'), ('content_hash', 'str', 'omit'), ('status', 'str'),
          ('resolved_method_id', 'str'), ('resolved_method_version', 'int'), ('resolved_module_refs', L('str')),
          ('authority_assignment', ('map', 'str'), 'omit'), ('stage_blueprint', L('str')),
          ('strategy_decisions', L('str'), 'omit'), ('hard_gates', L('str'), 'omit'), ('review_gates', L(GATE), 'omit'),
          ('soft_review', L('str'), 'omit'), ('known_limitations', L('str'), 'omit'), ('created_at', 'time')]

QUESTION = [('question_code', 'str'), ('gate_level', 'str'), ('executor_class', 'str'), ('capability_code', 'str'),
            ('metric_code', 'str', 'omit'), ('threshold_profile_ref', 'str', 'omit'), ('evidence_schema_ref', 'str'),
            ('blocking_policy', 'str'), ('not_applicable_policy', 'str'), ('allowed_outcomes', L('str')),
            ('evidence_required', 'bool'), ('artifact_required', 'bool'), ('required_constraints', L('str'), 'omit'),
            ('execution_parameters', 'obj', 'omit')]
REVIEW_CONTRACT = [('schema', 'str'), ('contract_id', 'str'), ('stage', 'str'), ('request_content_hash', 'str'),
                   ('treatment_content_hash', 'str'), ('manifest_content_hash', 'str'), ('method_content_hash', 'str'),
                   ('questions', L(QUESTION)), ('content_hash', 'str'), ('created_at', 'time')]

PIN = [('profile_id', 'str'), ('version', 'int'), ('content_hash', 'str'), ('execution_config_hash', 'str'),
       ('capability_code', 'str'), ('analyzer_version', 'str'), ('status', 'str'), ('enforcement', 'str'),
       ('calibration_ref', 'str', 'omit'), ('known_limitations', L('str'), 'omit'),
       ('execution_thresholds', ('map', 'float'))]
POLICY_GATE = [('gate', GATE), ('thresholds', PIN)]
QUALITY_PACKAGE = [('schema', 'str'), ('package_id', 'str'), ('version', 'int'), ('status', 'str'),
                   ('gates', L(POLICY_GATE)), ('content_hash', 'str')]

CAP_REQ = [('capability_role', 'str'), ('requirement', 'str'), ('feature_constraints', L('str'), 'omit'),
           ('source_rule_refs', L('str'))]
GATE_REQ = [('gate_code', 'str'), ('source_rule_refs', L('str'))]
CHECKPOINT_REQ = [('checkpoint_code', 'str'), ('source_rule_refs', L('str'))]
REPAIR_REQ = [('policy_code', 'str'), ('repairable_issue_codes', L('str')), ('allowed_repair_capability_roles', L('str')),
              ('allowed_change_actions', L('str')), ('preserve_constraints', L('str'), 'omit'),
              ('required_recheck_gates', L('str')), ('regression_gate_refs', L('str'), 'omit'), ('max_attempts', 'int'),
              ('requires_confirmation_when', L('str'), 'omit'), ('source_rule_refs', L('str'))]
REQ_PLAN = [('schema', 'str'), ('enterprise_code', 'str'), ('owner_user_id', 'str'), ('application_id', 'str'),
            ('request_id', 'str'), ('request_hash', 'str'), ('operation_family', 'str'), ('treatment_id', 'str'),
            ('treatment_hash', 'str'), ('transformation_mode', 'str'), ('manifest_id', 'str'),
            ('manifest_revision', 'int'), ('manifest_hash', 'str'), ('parameter_catalog_id', 'str'),
            ('parameter_catalog_version', 'int'), ('parameter_catalog_hash', 'str'), ('rule_catalog_id', 'str'),
            ('rule_catalog_version', 'int'), ('rule_catalog_hash', 'str'), ('resolver_version', 'str'),
            ('requirements', L(CAP_REQ)), ('required_method_stages', L('str'), 'omit'),
            ('quality_gate_requirements', L(GATE_REQ)), ('human_checkpoint_requirements', L(CHECKPOINT_REQ), 'omit'),
            ('workflow_feature_requirements', L('str'), 'omit'), ('repair_policy_requirements', L(REPAIR_REQ), 'omit'),
            ('forbidden_capabilities', L('str'), 'omit'), ('matched_rule_refs', L('str')),
            ('rule_evidence_refs', L('str')), ('content_hash', 'str')]

REGION_REF = [('frame_timestamp_seconds', 'float'), ('coordinate_space', 'str'), ('box', L('float'))]
BUDGET = [('max_attempts', 'int'), ('max_affected_nodes', 'int')]
QUALITY_ISSUE = [('schema', 'str'), ('issue_id', 'str'), ('issue_code', 'str'), ('failed_gate', 'str'),
                 ('review_report_hash', 'str'), ('artifact_ref', 'str'), ('time_ranges', L(RANGE), 'omit'),
                 ('region_refs', L(REGION_REF), 'omit'), ('observed_evidence', 'obj'), ('evidence_refs', L('str')),
                 ('expected_constraints', L('str')), ('policy_code', 'str'), ('allowed_change_actions', L('str')),
                 ('preserve_constraints', L('str')), ('candidate_affected_node_ids', L('str')),
                 ('confirmation_reason_codes', L('str'), 'omit'), ('requires_treatment_expansion', 'bool', 'omit'),
                 ('repair_budget', BUDGET), ('content_hash', 'str'), ('created_at', 'time')]
ACCEPTANCE = [('schema', 'str'), ('gate_code', 'str'), ('review_report_hash', 'str'), ('artifact_content_hash', 'str'),
              ('artifact_refs', L('str')), ('approval', APPROVAL), ('content_hash', 'str'), ('created_at', 'time')]
CAP_BIND = [('capability_role', 'str'), ('node_ids', L('str'))]
GATE_BIND = [('gate_code', 'str'), ('node_id', 'str')]
ISSUE_BIND = [('gate_code', 'str'), ('finding_code', 'str'), ('issue_code', 'str'), ('policy_code', 'str'),
              ('candidate_node_ids', L('str'))]
CHECK_BIND = [('checkpoint_code', 'str'), ('node_id', 'str')]
STAGE_BIND = [('method_stage_code', 'str'), ('node_ids', L('str'))]
FEATURE_BIND = [('feature_code', 'str'), ('capability_role', 'str'), ('node_id', 'str')]
REPAIR_BIND = [('policy_code', 'str'), ('boundary_node_id', 'str'), ('repair_capability_roles', L('str')),
               ('supported_change_actions', L('str')), ('recheck_gate_codes', L('str')),
               ('regression_gate_codes', L('str'), 'omit'), ('confirmation_checkpoint_code', 'str', 'omit'),
               ('max_attempts', 'int')]
COMPAT_PROFILE = [('schema', 'str'), ('profile_id', 'str'), ('version', 'int'), ('status', 'str'),
                  ('application_id', 'str'), ('workflow_id', 'str'), ('workflow_version', 'int'),
                  ('workflow_content_hash', 'str'), ('supported_operation_families', L('str')),
                  ('supported_transformation_modes', L('str')), ('capability_bindings', L(CAP_BIND)),
                  ('quality_gate_bindings', L(GATE_BIND)), ('quality_issue_bindings', L(ISSUE_BIND), 'omit'),
                  ('human_checkpoint_bindings', L(CHECK_BIND), 'omit'),
                  ('method_stage_bindings', L(STAGE_BIND), 'omit'), ('feature_bindings', L(FEATURE_BIND), 'omit'),
                  ('repair_policy_bindings', L(REPAIR_BIND), 'omit'), ('content_hash', 'str'), ('created_at', 'time')]
COMPAT_RECEIPT = [('schema', 'str'), ('requirement_plan_hash', 'str'), ('compatibility_profile_id', 'str'),
                  ('compatibility_profile_hash', 'str'), ('application_id', 'str'), ('workflow_id', 'str'),
                  ('workflow_version', 'int'), ('workflow_content_hash', 'str'), ('decision', 'str'),
                  ('covered_capabilities', L('str'), 'plain'), ('covered_quality_gates', L('str'), 'plain'),
                  ('covered_checkpoints', L('str'), 'omit'), ('covered_method_stages', L('str'), 'omit'),
                  ('covered_features', L('str'), 'omit'), ('covered_repair_policies', L('str'), 'omit'),
                  ('content_hash', 'str')]
REPAIR_PLAN = [('schema', 'str'), ('plan_id', 'str'), ('workflow_id', 'str'), ('workflow_content_hash', 'str'),
               ('base_artifact_hash', 'str'), ('issue_hash', 'str'), ('policy_code', 'str'),
               ('boundary_node_id', 'str'), ('anchor_node_ids', L('str')), ('affected_node_ids', L('str')),
               ('preserved_artifact_hashes', ('map', 'str')), ('selected_repair_capabilities', L('str')),
               ('selected_change_actions', L('str')), ('preserve_constraints', L('str')),
               ('required_confirmation', 'bool'), ('confirmation_checkpoint_code', 'str', 'omit'),
               ('required_recheck_gates', L('str')), ('regression_gate_refs', L('str'), 'omit'), ('attempt', 'int'),
               ('attempt_limit', 'int'), ('content_hash', 'str'), ('created_at', 'time')]

# --- random loose input ---

TEXTS = ['', ' ', 'a', 'req.1', ' padded ', 'é', '商品短片', '<b>&amp;</b>', 'line\nbreak\ttab', 'quote"back\\slash',
         '\u2028\u2029', '\x01\x1f\x7f', '😀 emoji', 'sha256:' + 'a' * 64, '\u00a0nbsp\u3000', 'ümlaut ß', '\u0085x']
DOUBLES = [0.0, -0.0, 1.0, 1.5, 0.5, 100.0, 1e-6, 9.99e-7, 1e-7, 1.5e-7, 1e21, 9.999999999999999e20, 1e20, 0.1,
           1 / 3, 123456789.125, 5e-324, 1.7976931348623157e308, -2.5e-9, 12345678901234567890.0, 30.0, 0.000001]


def spell_double(r, x):
    if x == 0:
        return r.choice(['0', '0.0', '0e0', '-0.0' if str(x).startswith('-') else '0.000']) \
            if not str(x).startswith('-') else r.choice(['-0', '-0.0', '-0e0'])
    if x == int(x) and abs(x) < 1e15:
        return r.choice([str(int(x)), str(int(x)) + '.0', repr(x), '%dE0' % int(x)])
    return r.choice([repr(x), '%.17g' % x, ('%.17e' % x).replace('e', 'E')])


def rand_time(r):
    offset = r.choice([0, 0, 480, -300, 330, -720, 840])
    nanos = r.choice([0, 0, 500000000, 123456789, 1000, 100000000])
    return (r.randint(1, 9999), r.randint(1, 12), r.randint(1, 28), r.randint(0, 23), r.randint(0, 59),
            r.randint(0, 59), nanos, offset)


def spell_time(r, t):
    year, month, day, hh, mm, ss, nanos, offset = t
    s = '%04d-%02d-%02dT%02d:%02d:%02d' % (year, month, day, hh, mm, ss)
    if nanos or r.random() < 0.2:
        frac = '%09d' % nanos
        s += '.' + (frac if r.random() < 0.5 else frac.rstrip('0') or '0')
    if offset == 0:
        return s + r.choice(['Z', '+00:00'])
    return s + '%s%02d:%02d' % ('+' if offset > 0 else '-', abs(offset) // 60, abs(offset) % 60)


def rand_free(r, depth=0):
    c = r.random()
    if depth > 3 or c < 0.3:
        return r.choice([None, True, False, r.choice(TEXTS), r.choice(DOUBLES), r.randint(-10 ** 6, 10 ** 6)])
    if c < 0.6:
        return [rand_free(r, depth + 1) for _ in range(r.randint(0, 3))]
    return {r.choice(TEXTS) + str(i): rand_free(r, depth + 1) for i in range(r.randint(0, 4))}


def rand_value(r, kind):
    if isinstance(kind, tuple) and kind[0] == 'opt':
        return None if r.random() < 0.3 else rand_value(r, kind[1])
    if kind == 'str':
        return r.choice(TEXTS)
    if kind == 'int':
        return r.choice([0, 1, -1, 7, 2 ** 40, -(2 ** 63), 2 ** 63 - 1])
    if kind == 'float':
        return r.choice(DOUBLES)
    if kind == 'bool':
        return r.random() < 0.5
    if kind == 'time':
        return rand_time(r)
    if kind == 'obj':
        c = r.random()
        if c < 0.15:
            return None  # absent: written null where unmarked
        return {r.choice(TEXTS) + str(i): rand_free(r) for i in range(0 if c < 0.3 else r.randint(1, 4))}
    if isinstance(kind, tuple) and kind[0] == 'list':
        c = r.random()
        if c < 0.15:
            return None
        return [rand_value(r, kind[1]) for _ in range(0 if c < 0.3 else r.randint(1, 3))]
    if isinstance(kind, tuple) and kind[0] == 'map':
        c = r.random()
        if c < 0.15:
            return None  # absent: written null where unmarked, {} only when empty
        return {r.choice(['a', 'B', ' b', 'é']) + str(i): rand_value(r, kind[1])
                for i in range(0 if c < 0.3 else r.randint(1, 3))}
    return {name: rand_value(r, k) for name, k, *rules in kind}


def spell(r, kind, v):
    """Loose JSON text of a value."""
    if isinstance(kind, tuple) and kind[0] == 'opt':
        return 'null' if v is None else spell(r, kind[1], v)
    if v is None:
        return 'null'
    if kind == 'str':
        return json.dumps(v, ensure_ascii=r.random() < 0.5)
    if kind == 'int':
        return str(v)
    if kind == 'float':
        return spell_double(r, v)
    if kind == 'bool':
        return 'true' if v else 'false'
    if kind == 'time':
        return '"' + spell_time(r, v) + '"'
    if kind == 'obj':
        return spell_free(r, v)
    if isinstance(kind, tuple) and kind[0] == 'list':
        return '[ ' + ' , '.join(spell(r, kind[1], x) for x in v) + ']'
    if isinstance(kind, tuple) and kind[0] == 'map':
        items = list(v.items())
        r.shuffle(items)
        return '{' + ','.join(json.dumps(k, ensure_ascii=r.random() < 0.5) + ':' + spell(r, kind[1], x)
                              for k, x in items) + '}'
    items = list(v.items())
    r.shuffle(items)
    parts = []
    fields = {name: k for name, k, *rules in kind}
    for name, x in items:
        if repr(x) == repr(default(fields[name])) and r.random() < 0.3:
            continue  # a member left out reads as its default
        key = name.upper() if r.random() < 0.1 else name
        parts.append(json.dumps(key) + ':' + spell(r, fields[name], x))
    return '{' + ',\n '.join(parts) + '}'


def spell_free(r, v):
    if isinstance(v, bool) or v is None:
        return json.dumps(v)
    if isinstance(v, float):
        return spell_double(r, v)
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=r.random() < 0.5)
    if isinstance(v, list):
        return '[' + ','.join(spell_free(r, x) for x in v) + ']'
    items = list(v.items())
    r.shuffle(items)
    return '{' + ','.join(json.dumps(k, ensure_ascii=r.random() < 0.5) + ': ' + spell_free(r, x) for k, x in items) + '}'


def parse_time(text):
    date, rest = text.split('T')
    y, mo, d = map(int, date.split('-'))
    if rest.endswith('Z'):
        clock, offset = rest[:-1], 0
    else:
        clock, off = rest[:-6], rest[-6:]
        offset = (1 if off[0] == '+' else -1) * (int(off[1:3]) * 60 + int(off[4:6]))
    hms, _, frac = clock.partition('.')
    h, mi, s = map(int, hms.split(':'))
    return (y, mo, d, h, mi, s, int((frac + '000000000')[:9]) if frac else 0, offset)


def from_json(kind, v):
    """A record model value from decoded JSON (the catalogue data)."""
    if v is None:
        return None
    if isinstance(kind, tuple) and kind[0] == 'opt':
        return from_json(kind[1], v)
    if kind == 'time':
        return parse_time(v)
    if isinstance(kind, tuple) and kind[0] == 'list':
        return [from_json(kind[1], x) for x in v]
    if isinstance(kind, tuple) and kind[0] == 'map':
        return {k: from_json(kind[1], x) for k, x in v.items()}
    if isinstance(kind, list):
        fields = {name: k for name, k, *rules in kind}
        return {name: from_json(fields[name], x) for name, x in v.items()}
    return v


def byte_key(s):
    return s.encode('utf-8')


def canonical_mode_catalog(c):
    c = json.loads(json.dumps(c))
    for role in c['roles'] or []:
        for k in ('compatible_media_types', 'extraction_capabilities', 'control_channels'):
            role[k] = unique_sorted(role.get(k))
    c['roles'] = sorted(c['roles'], key=lambda x: byte_key(x['role_mode']))
    for m in c['modes'] or []:
        for k in ('supported_families', 'optional_roles', 'validation_assertions'):
            m[k] = unique_sorted(m.get(k))
        m['required_roles'] = sorted(m['required_roles'], key=lambda x: byte_key(x['role_mode']))
        m['mode_capabilities_by_role'] = {k: unique_sorted(v) for k, v in m.get('mode_capabilities_by_role', {}).items()}
    c['modes'] = sorted(c['modes'], key=lambda x: byte_key(x['mode_code']))
    return c


def canonical_focus_catalog(c):
    c = json.loads(json.dumps(c))
    for d in c['definitions']:
        for k in ('eligible_primary_kinds', 'default_protection_areas'):
            d[k] = unique_sorted(d.get(k))
    c['definitions'] = sorted(c['definitions'], key=lambda x: byte_key(x['focus_type']))
    return c


def canonical_sample_set(rec):
    """Samples by timestamp, then sample id, then the sample's own bytes."""
    rec = dict(rec)
    if rec.get('samples') is not None:
        rec['samples'] = sorted(rec['samples'], key=lambda x: (x.get('timestamp_ms', 0),
                                                               byte_key(x.get('sample_id', '')),
                                                               byte_key(write_record(SAMPLE, x))))
    return rec


def sort_records(items, fields, key):
    """By key, ties on the element's own record bytes."""
    if items is None:
        return None
    return sorted(items, key=lambda x: (key(x), byte_key(write_record(fields, x))))


def sorted_strings(values):
    return None if values is None else sorted(values, key=byte_key)


def canonical_geometry(rec):
    rec = dict(rec)
    rec['regions'] = sort_records(rec.get('regions'), REGION, lambda x: byte_key(x.get('region_id', '')))
    return rec


def canonical_features(rec):
    rec = dict(rec)
    rec['evidence_refs'] = sorted_strings(rec.get('evidence_refs'))
    attrs = [dict(a, region_refs=sorted_strings(a.get('region_refs')), evidence_refs=sorted_strings(a.get('evidence_refs')))
             for a in rec.get('control_attributes') or []] if rec.get('control_attributes') is not None else None
    rec['control_attributes'] = sort_records(attrs, PCONTROL, lambda x: byte_key(x.get('attribute_code', '')))
    tex = [dict(t, descriptors=sorted_strings(t.get('descriptors'))) for t in rec['texture_features']] \
        if rec.get('texture_features') is not None else None
    rec['texture_features'] = sort_records(tex, TEXTURE, lambda x: byte_key(x.get('region_ref', '')))
    return rec


def with_ties(r, items, make, key, choices):
    """Extra elements sharing a few key texts, so that ties on the key occur."""
    if not items:
        return
    for x in items + [make() for _ in range(r.randint(0, 4))]:
        x[key] = r.choice(choices)
        if x not in items:
            items.append(x)


def rand_geometry(r):
    rec = rand_value(r, GEOMETRY)
    with_ties(r, rec['regions'], lambda: rand_value(r, REGION), 'region_id', ['r1', 'r2', 'R1', ' r1'])
    return rec


def rand_features(r):
    rec = rand_value(r, FEATURES)
    with_ties(r, rec['control_attributes'], lambda: rand_value(r, PCONTROL), 'attribute_code',
              ['brand.logo', 'risk.human_face', 'brand.logo '])
    with_ties(r, rec['texture_features'], lambda: rand_value(r, TEXTURE), 'region_ref', ['r1', 'r2'])
    return rec


def canonical_policy(rec):
    rec = dict(rec)
    if rec.get('constraints') is not None:
        cons = [dict(c, region_refs=sorted_strings(c.get('region_refs')), source_refs=sorted_strings(c.get('source_refs')))
                for c in rec['constraints']]
        rec['constraints'] = sort_records(cons, CONSTRAINT, lambda x: byte_key(x.get('constraint_code', '')))
    rec['required_interactions'] = sorted_strings(rec.get('required_interactions'))
    return rec


def rand_policy(r):
    rec = rand_value(r, POLICY)
    with_ties(r, rec['constraints'], lambda: rand_value(r, CONSTRAINT), 'constraint_code', ['keep', 'lock', 'keep'])
    return rec


def rand_sample_set(r):
    rec = rand_value(r, SAMPLE_SET)
    if rec['samples']:
        # Few timestamps and ids, so that ties on both keys occur.
        for x in rec['samples'] + [rand_value(r, SAMPLE) for _ in range(r.randint(0, 9))]:
            x['timestamp_ms'] = r.choice([0, 1000, 1000, 2 ** 40, -1])
            x['sample_id'] = r.choice(['s1', 's2', 's1', 'S1', ' s1'])
            if x not in rec['samples']:
                rec['samples'].append(x)
    return rec


def canonical_promise_set(rec):
    """Applicability by domain; in each promise the text lists, states, observables and
    realizations; then the promises by id. Ties on the element's own bytes."""
    rec = dict(rec)
    rec['domain_applicability'] = sort_records(rec.get('domain_applicability'), APPLICABILITY,
                                               lambda x: byte_key(x.get('domain', '')))
    if rec.get('promises') is not None:
        promises = []
        for p in rec['promises']:
            p = dict(p)
            for k in ('target_refs', 'authority_refs', 'spatial_relation', 'visual_or_audio_treatment', 'continuity',
                      'preserve', 'forbidden', 'required_capabilities', 'verification_requirements', 'uncertainties'):
                p[k] = sorted_strings(p.get(k))
            tl = dict(p.get('timeline') or default(TIMELINE))
            tl['sync_refs'] = sorted_strings(tl.get('sync_refs'))
            p['timeline'] = tl
            for k in ('initial_state', 'target_state'):
                p[k] = sort_records(p.get(k), PSTATE, lambda x: byte_key(x.get('state_code', '')))
            p['observable_assertions'] = sort_records(p.get('observable_assertions'), OBSERVABLE,
                                                      lambda x: byte_key(x.get('assertion_id', '')))
            p['realization_requirements'] = sort_records(p.get('realization_requirements'), REALIZATION,
                                                         lambda x: byte_key(x.get('requirement_id', '')))
            promises.append(p)
        rec['promises'] = sort_records(promises, PROMISE, lambda x: byte_key(x.get('promise_id', '')))
    return rec


def rand_promise_set(r):
    rec = rand_value(r, PROMISE_SET)
    with_ties(r, rec['domain_applicability'], lambda: rand_value(r, APPLICABILITY), 'domain',
              ['timeline_editing', 'intent_narrative', 'timeline_editing '])
    with_ties(r, rec['promises'], lambda: rand_value(r, PROMISE), 'promise_id', ['p.1', 'p.2', 'P.1'])
    for p in rec['promises'] or []:
        with_ties(r, p['target_state'], lambda: rand_value(r, PSTATE), 'state_code', ['s', 't'])
        with_ties(r, p['observable_assertions'], lambda: rand_value(r, OBSERVABLE), 'assertion_id', ['o.1', 'o.2'])
    return rec


def canonical_plan(rec):
    """In every shot its text lists, in every transition its gates; shots, transitions and
    the direction keep their order."""
    rec = dict(rec)
    if rec.get('shots') is not None:
        rec['shots'] = [dict(x, **{k: sorted_strings(x.get(k)) for k in (
            'primary_target_refs', 'supporting_target_refs', 'context_target_refs', 'evidence_refs',
            'quality_intents', 'preserve_constraints', 'forbidden_drift')}) for x in rec['shots']]
    if rec.get('transitions') is not None:
        rec['transitions'] = [dict(t, required_quality_gates=sorted_strings(t.get('required_quality_gates')))
                              for t in rec['transitions']]
    return rec


def canonical_report(rec):
    rec = dict(rec)
    rec['issues'] = sort_records(rec.get('issues'), ISSUE, lambda x: byte_key(x.get('code', '')))
    return rec


def rand_report(r):
    rec = rand_value(r, REPORT)
    with_ties(r, rec['issues'], lambda: rand_value(r, ISSUE), 'code', ['shot', 'duration', 'shot'])
    return rec


def canonical_method(rec):
    rec = dict(rec)
    rec['review_gates'] = sort_records(rec.get('review_gates'), GATE, lambda x: byte_key(x.get('gate_code', '')))
    return rec


def rand_method(r):
    rec = rand_value(r, METHOD)
    with_ties(r, rec['review_gates'], lambda: rand_value(r, GATE), 'gate_code', ['identity', 'text', 'identity '])
    return rec


def canonical_review_contract(rec):
    rec = dict(rec)
    if rec.get('questions') is not None:
        qs = [dict(q, allowed_outcomes=sorted_strings(q.get('allowed_outcomes')),
                   required_constraints=sorted_strings(q.get('required_constraints'))) for q in rec['questions']]
        rec['questions'] = sort_records(qs, QUESTION, lambda x: byte_key(x.get('question_code', '')))
    return rec


def rand_review_contract(r):
    rec = rand_value(r, REVIEW_CONTRACT)
    with_ties(r, rec['questions'], lambda: rand_value(r, QUESTION), 'question_code', ['q.a', 'q.b', 'q.a'])
    return rec


def canonical_quality_package(rec):
    rec = dict(rec)
    rec['gates'] = sort_records(rec.get('gates'), POLICY_GATE, lambda x: byte_key(x['gate'].get('gate_code', '')))
    return rec


def rand_quality_package(r):
    rec = rand_value(r, QUALITY_PACKAGE)
    for g in rec['gates'] or []:
        g['gate']['gate_code'] = r.choice(['identity', 'text', 'identity'])
    return rec


def canonical_requirement_plan(rec):
    rec = dict(rec)

    def lists(x, keys):
        return dict(x, **{k: sorted_strings(x.get(k)) for k in keys})

    def records(key, fields, code, keys):
        if rec.get(key) is not None:
            rec[key] = sort_records([lists(x, keys) for x in rec[key]], fields, lambda x: byte_key(x.get(code, '')))

    records('requirements', CAP_REQ, 'capability_role', ('feature_constraints', 'source_rule_refs'))
    records('quality_gate_requirements', GATE_REQ, 'gate_code', ('source_rule_refs',))
    records('human_checkpoint_requirements', CHECKPOINT_REQ, 'checkpoint_code', ('source_rule_refs',))
    records('repair_policy_requirements', REPAIR_REQ, 'policy_code',
            ('repairable_issue_codes', 'allowed_repair_capability_roles', 'allowed_change_actions',
             'preserve_constraints', 'required_recheck_gates', 'regression_gate_refs', 'requires_confirmation_when',
             'source_rule_refs'))
    for k in ('required_method_stages', 'workflow_feature_requirements', 'forbidden_capabilities', 'matched_rule_refs',
              'rule_evidence_refs'):
        rec[k] = sorted_strings(rec.get(k))
    return rec


def rand_requirement_plan(r):
    rec = rand_value(r, REQ_PLAN)
    with_ties(r, rec['requirements'], lambda: rand_value(r, CAP_REQ), 'capability_role', ['a.b', 'a.c', 'a.b'])
    with_ties(r, rec['repair_policy_requirements'], lambda: rand_value(r, REPAIR_REQ), 'policy_code', ['p', 'p'])
    return rec


def canonical_quality_issue(rec):
    rec = dict(rec)
    rec['time_ranges'] = sort_records(rec.get('time_ranges'), RANGE,
                                      lambda x: (x.get('start_seconds', 0), x.get('end_seconds', 0)))
    rec['region_refs'] = sort_records(rec.get('region_refs'), REGION_REF, lambda x: x.get('frame_timestamp_seconds', 0))
    for k in ('evidence_refs', 'expected_constraints', 'allowed_change_actions', 'preserve_constraints',
              'candidate_affected_node_ids', 'confirmation_reason_codes'):
        rec[k] = sorted_strings(rec.get(k))
    return rec


def rand_quality_issue(r):
    rec = rand_value(r, QUALITY_ISSUE)
    for x in rec['region_refs'] or []:
        x['box'] = [r.choice(DOUBLES) for _ in range(4)]  # always four numbers
    with_ties(r, rec['time_ranges'], lambda: rand_value(r, RANGE), 'start_seconds', [0.0, 1.5, 0.0])
    regions = rec['region_refs']
    if regions:
        for _ in range(r.randint(0, 3)):
            x = rand_value(r, REGION_REF)
            x['box'] = [r.choice(DOUBLES) for _ in range(4)]
            regions.append(x)
        for x in regions:
            x['frame_timestamp_seconds'] = r.choice([0.0, 2.5, 0.0])
    return rec


def canonical_acceptance(rec):
    return dict(rec, artifact_refs=sorted_strings(rec.get('artifact_refs')))


def canonical_compat_profile(rec):
    rec = dict(rec)

    def lists(items, keys):
        return None if items is None else [dict(x, **{k: sorted_strings(x.get(k)) for k in keys}) for x in items]

    for k in ('supported_operation_families', 'supported_transformation_modes'):
        rec[k] = sorted_strings(rec.get(k))
    rec['capability_bindings'] = sort_records(lists(rec.get('capability_bindings'), ('node_ids',)), CAP_BIND,
                                              lambda x: byte_key(x.get('capability_role', '')))
    rec['quality_gate_bindings'] = sort_records(rec.get('quality_gate_bindings'), GATE_BIND,
                                                lambda x: byte_key(x.get('gate_code', '')))
    rec['quality_issue_bindings'] = sort_records(
        lists(rec.get('quality_issue_bindings'), ('candidate_node_ids',)), ISSUE_BIND,
        lambda x: (byte_key(x.get('gate_code', '')), byte_key(x.get('finding_code', ''))))
    rec['human_checkpoint_bindings'] = sort_records(rec.get('human_checkpoint_bindings'), CHECK_BIND,
                                                    lambda x: byte_key(x.get('checkpoint_code', '')))
    rec['method_stage_bindings'] = sort_records(lists(rec.get('method_stage_bindings'), ('node_ids',)), STAGE_BIND,
                                                lambda x: byte_key(x.get('method_stage_code', '')))
    rec['feature_bindings'] = sort_records(
        rec.get('feature_bindings'), FEATURE_BIND,
        lambda x: (byte_key(x.get('capability_role', '')), byte_key(x.get('feature_code', ''))))
    rec['repair_policy_bindings'] = sort_records(
        lists(rec.get('repair_policy_bindings'),
              ('repair_capability_roles', 'supported_change_actions', 'recheck_gate_codes', 'regression_gate_codes')),
        REPAIR_BIND, lambda x: byte_key(x.get('policy_code', '')))
    return rec


def rand_compat_profile(r):
    rec = rand_value(r, COMPAT_PROFILE)
    with_ties(r, rec['capability_bindings'], lambda: rand_value(r, CAP_BIND), 'capability_role', ['a', 'b', 'a'])
    with_ties(r, rec['quality_issue_bindings'], lambda: rand_value(r, ISSUE_BIND), 'gate_code', ['g', 'g'])
    with_ties(r, rec['feature_bindings'], lambda: rand_value(r, FEATURE_BIND), 'capability_role', ['a', 'a'])
    with_ties(r, rec['repair_policy_bindings'], lambda: rand_value(r, REPAIR_BIND), 'policy_code', ['p', 'p'])
    return rec


def canonical_compat_receipt(rec):
    rec = dict(rec)
    for k in ('covered_capabilities', 'covered_quality_gates', 'covered_checkpoints', 'covered_method_stages',
              'covered_features', 'covered_repair_policies'):
        rec[k] = sorted_strings(rec.get(k))
    return rec


def canonical_repair_plan(rec):
    rec = dict(rec)
    for k in ('anchor_node_ids', 'affected_node_ids', 'selected_repair_capabilities', 'selected_change_actions',
              'preserve_constraints', 'required_recheck_gates', 'regression_gate_refs'):
        rec[k] = sorted_strings(rec.get(k))
    return rec


def catalogue_cases(path):
    src = open(path, encoding='utf-8').read()
    data = json.loads(src[src.index('R"catalogs(') + len('R"catalogs('):src.index(')catalogs"')])
    modes = canonical_mode_catalog(data['source_mode_catalog'])
    pre, h = seal(MODE_CATALOG, from_json(MODE_CATALOG, modes))
    yield {'kind': 'source_mode_catalog', 'preimage': pre, 'hash': h}
    focus = canonical_focus_catalog(data['production_focus_catalog'])
    pre, h = seal(FOCUS_CATALOG, from_json(FOCUS_CATALOG, focus))
    yield {'kind': 'production_focus_catalog', 'preimage': pre, 'hash': h}


def main():
    seed, count, data_path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    r = random.Random(seed)
    for case in catalogue_cases(data_path):
        print(json.dumps(case))
    for i in range(count):
        if i % 2 == 0:
            rec = rand_value(r, REQUEST)
            text = spell(r, REQUEST, rec)
            pre, h = seal(REQUEST, rec)
            kind = 'request'
        else:
            rec = rand_value(r, PROBE)
            text = spell(r, PROBE, rec)
            sealed = dict(rec)
            sealed['refs'] = unique_sorted(rec.get('refs'))
            pre, h = seal(PROBE, sealed)
            kind = 'probe'
        print(json.dumps({'kind': kind, 'input': text, 'preimage': pre, 'hash': h}))
    # Sealed evidence records, after the requests and probes so their cases stay as they were.
    for i in range(count // 4):
        rec = rand_sample_set(r)
        text = spell(r, SAMPLE_SET, rec)
        pre, h = seal(SAMPLE_SET, canonical_sample_set(rec))
        print(json.dumps({'kind': 'temporal_sample_set', 'input': text, 'preimage': pre, 'hash': h}))
        rec = rand_geometry(r)
        pre, h = seal(GEOMETRY, canonical_geometry(rec))
        print(json.dumps({'kind': 'geometry_evidence', 'input': spell(r, GEOMETRY, rec), 'preimage': pre, 'hash': h}))
        rec = rand_policy(r)
        pre, h = seal(POLICY, canonical_policy(rec))
        print(json.dumps({'kind': 'protection_policy', 'input': spell(r, POLICY, rec), 'preimage': pre, 'hash': h}))
        rec = rand_features(r)
        pre, h = seal(FEATURES, canonical_features(rec))
        print(json.dumps({'kind': 'product_feature_evidence', 'input': spell(r, FEATURES, rec), 'preimage': pre,
                          'hash': h}))
    # Creative and storyboard records, after the evidence so earlier cases stay as they were.
    for i in range(count // 4):
        for kind, fields, make, canon in (('creative_promise_set', PROMISE_SET, rand_promise_set, canonical_promise_set),
                                          ('storyboard_plan', PLAN, lambda r: rand_value(r, PLAN), canonical_plan),
                                          ('storyboard_validation_report', REPORT, rand_report, canonical_report)):
            rec = make(r)
            pre, h = seal(fields, canon(rec))
            print(json.dumps({'kind': kind, 'input': spell(r, fields, rec), 'preimage': pre, 'hash': h}))
    # Governance records, after the storyboard records.
    for i in range(count // 4):
        for kind, fields, make, canon in (('production_manifest', MANIFEST, lambda r: rand_value(r, MANIFEST),
                                           lambda x: x),
                                          ('method_snapshot', METHOD, rand_method, canonical_method),
                                          ('harness_review_contract', REVIEW_CONTRACT, rand_review_contract,
                                           canonical_review_contract),
                                          ('quality_policy_package', QUALITY_PACKAGE, rand_quality_package,
                                           canonical_quality_package),
                                          ('capability_requirement_plan', REQ_PLAN, rand_requirement_plan,
                                           canonical_requirement_plan)):
            rec = make(r)
            pre, h = seal(fields, canon(rec))
            print(json.dumps({'kind': kind, 'input': spell(r, fields, rec), 'preimage': pre, 'hash': h}))
    # Quality records, after the governance records.
    for i in range(count // 4):
        for kind, fields, make, canon in (('quality_issue', QUALITY_ISSUE, rand_quality_issue, canonical_quality_issue),
                                          ('quality_human_acceptance', ACCEPTANCE,
                                           lambda r: rand_value(r, ACCEPTANCE), canonical_acceptance),
                                          ('compatibility_profile', COMPAT_PROFILE, rand_compat_profile,
                                           canonical_compat_profile),
                                          ('compatibility_receipt', COMPAT_RECEIPT,
                                           lambda r: rand_value(r, COMPAT_RECEIPT), canonical_compat_receipt),
                                          ('repair_plan', REPAIR_PLAN, lambda r: rand_value(r, REPAIR_PLAN),
                                           canonical_repair_plan)):
            rec = make(r)
            pre, h = seal(fields, canon(rec))
            print(json.dumps({'kind': kind, 'input': spell(r, fields, rec), 'preimage': pre, 'hash': h}))


if __name__ == '__main__':
    main()
