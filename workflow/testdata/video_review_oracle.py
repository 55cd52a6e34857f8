#!/usr/bin/env python3
"""Independent model of the seals of the review, quality and shot records, on the record
form of video_contract_oracle.py (imported, not changed).

Prints one JSON line per case: the loose input text, the bytes the seal hashes (the
canonical record with its hash member emptied) and the hash. Standard library only.

usage: video_review_oracle.py SEED COUNT
"""
import hashlib
import json
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import video_contract_oracle as vc  # noqa: E402

L, O = vc.L, vc.O
sort_records, sorted_strings, byte_key, seal, spell = (vc.sort_records, vc.sorted_strings, vc.byte_key, vc.seal,
                                                        vc.spell)

# --- structured review report ---
RESULT = [('question_code', 'str'), ('gate_level', 'str'), ('executor_class', 'str'), ('capability_code', 'str'),
          ('outcome', 'str'), ('artifact_refs', L('str'), 'omit'), ('evidence_refs', L('str'), 'omit'),
          ('execution_receipt_ref', 'str', 'omit')]
REVIEW = [('schema', 'str'), ('report_id', 'str'), ('master_contract_hash', 'str'),
          ('semantic_contract_hash', 'str', 'omit'), ('decision', 'str'), ('results', L(RESULT)),
          ('blocking_question_codes', L('str'), 'omit'), ('revision_question_codes', L('str'), 'omit'),
          ('waiting_human_question_codes', L('str'), 'omit'), ('content_hash', 'str'), ('created_at', 'time')]


def canonical_review(rec):
    rec = dict(rec)
    rec['results'] = sort_records(rec.get('results'), RESULT, lambda x: byte_key(x.get('question_code', '')))
    for k in ('blocking_question_codes', 'revision_question_codes', 'waiting_human_question_codes'):
        rec[k] = sorted_strings(rec.get(k))
    return rec


def rand_review(r):
    rec = vc.rand_value(r, REVIEW)
    vc.with_ties(r, rec['results'], lambda: vc.rand_value(r, RESULT), 'question_code', ['q.a', 'q.b', 'q.a'])
    return rec


# --- quality issue ---
TIME_RANGE = [('start_seconds', 'float'), ('end_seconds', 'float')]
REGION_REF = [('frame_timestamp_seconds', 'float'), ('coordinate_space', 'str'), ('box', L('float'))]
BUDGET = [('max_attempts', 'int'), ('max_affected_nodes', 'int')]
ISSUE = [('schema', 'str'), ('issue_id', 'str'), ('issue_code', 'str'), ('failed_gate', 'str'),
         ('review_report_hash', 'str'), ('artifact_ref', 'str'), ('time_ranges', L(TIME_RANGE), 'omit'),
         ('region_refs', L(REGION_REF), 'omit'), ('observed_evidence', 'obj'), ('evidence_refs', L('str')),
         ('expected_constraints', L('str')), ('policy_code', 'str'), ('allowed_change_actions', L('str')),
         ('preserve_constraints', L('str')), ('candidate_affected_node_ids', L('str')),
         ('confirmation_reason_codes', L('str'), 'omit'), ('requires_treatment_expansion', 'bool', 'omit'),
         ('repair_budget', BUDGET), ('content_hash', 'str'), ('created_at', 'time')]
ISSUE_LISTS = ('evidence_refs', 'expected_constraints', 'allowed_change_actions', 'preserve_constraints',
               'candidate_affected_node_ids', 'confirmation_reason_codes')


def canonical_issue(rec):
    rec = dict(rec)
    rec['time_ranges'] = sort_records(rec.get('time_ranges'), TIME_RANGE,
                                      lambda x: (x.get('start_seconds', 0), x.get('end_seconds', 0)))
    rec['region_refs'] = sort_records(rec.get('region_refs'), REGION_REF,
                                      lambda x: x.get('frame_timestamp_seconds', 0))
    for k in ISSUE_LISTS:
        rec[k] = sorted_strings(rec.get(k))
    return rec


def rand_issue(r):
    rec = vc.rand_value(r, ISSUE)
    vc.with_ties(r, rec['time_ranges'], lambda: vc.rand_value(r, TIME_RANGE), 'start_seconds', [0.0, 1.5, 0.0])
    vc.with_ties(r, rec['region_refs'], lambda: vc.rand_value(r, REGION_REF), 'frame_timestamp_seconds',
                 [0.5, 2.0, -0.0, 0.0])
    for x in rec['region_refs'] or []:
        x['box'] = [r.choice(vc.DOUBLES) for _ in range(4)]  # always four numbers
    return rec


# --- shot execution manifest and relay input ---
NBOX = [('x', 'float'), ('y', 'float'), ('width', 'float'), ('height', 'float')]
VREGION = [('region_ref', 'str'), ('source_artifact_ref', 'str'), ('role', 'str'), ('label', 'str'),
           ('bounding_box', NBOX), ('mask_artifact_ref', 'str'), ('mask_content_hash', 'str'),
           ('geometry_evidence_hash', 'str')]
SBINDING = [('target_ref', 'str'), ('target_kind', 'str'), ('narrative_role', 'str'), ('source_artifact_ref', 'str'),
            ('region_refs', L('str'), 'omit'), ('verification_regions', L(VREGION), 'omit'),
            ('protection_areas', L('str')), ('evidence_refs', L('str'))]
BEAT = [('beat_id', 'str'), ('promise_ref', 'str'), ('channel', 'str'), ('primitive', 'str'), ('target_ref', 'str'),
        ('initial_state_code', 'str'), ('target_state_code', 'str'), ('start_ratio', 'float'), ('end_ratio', 'float'),
        ('amplitude', 'str'), ('tempo', 'str'), ('observable_class', 'str'), ('observable_expectation', 'str'),
        ('tolerance_profile_ref', 'str'), ('direction', 'str', 'omit'), ('continuity_cue', 'str', 'omit')]
PERF = [('shot_id', 'str'), ('order', 'int'), ('performance_level', 'str'), ('beats', L(BEAT)),
        ('required_observables', L('str')), ('forbidden_substitutions', L('str'))]
GCONTROL = [('generation_capability', 'str'), ('operation_family', 'str'), ('source_mode_code', 'str'),
            ('duration_seconds', 'float'), ('aspect_ratio', 'str'), ('narrative_function', 'str'),
            ('visual_intent', 'str'), ('subject_action', 'str'), ('scene_action', 'str'), ('shot_scale', 'str'),
            ('camera_angle', 'str'), ('camera_movement', 'str'), ('transition_out', 'str'),
            ('quality_intents', L('str')), ('performance_choreography_id', 'str', 'omit'),
            ('performance_choreography_content_hash', 'str', 'omit'), ('performance_plan', O(PERF), 'omit')]
RELAY = [('input_anchor_mode', 'str'), ('previous_shot_id', 'str', 'omit'), ('continuity_cue', 'str'),
         ('tail_frame_required', 'bool')]
SREVIEW = [('deterministic_checks', L('str')), ('feature_checks', L('str')), ('semantic_checks', L('str'))]
INTERACTION = [('schema', 'str'), ('participant_target_refs', L('str')), ('relation_class', 'str'),
               ('start_ratio', 'float'), ('end_ratio', 'float'), ('contact_required', 'bool')]
EFFECT = [('schema', 'str'), ('effect_family', 'str'), ('effect_concept', 'str'), ('presentation_class', 'str'),
          ('target_region_refs', L('str')), ('quantity_class', 'str'), ('count_min', 'int'), ('count_max', 'int'),
          ('scale_class', 'str'), ('max_element_frame_ratio', 'float'), ('temporal_pattern', 'str'),
          ('motion_class', 'str'), ('start_ratio', 'float'), ('end_ratio', 'float'), ('dynamic_required', 'bool'),
          ('preserve_outside_target_area', 'bool')]
TRANSFORM = [('schema', 'str'), ('capability_code', 'str'), ('change_intent', 'str'), ('target_refs', L('str')),
             ('target_region_refs', L('str')), ('control_mode', 'str'), ('required_control_channels', L('str')),
             ('preserve_channels', L('str')), ('temporal_pattern', 'str'), ('start_ratio', 'float'),
             ('end_ratio', 'float'), ('preserve_outside_target_area', 'bool')]
SELECTION = [('mode_implementation_content_hash', 'str'), ('capability_plan_content_hash', 'str'),
             ('primary_method', 'str'), ('candidate_count', 'int'), ('selection_required', 'bool')]
CBINDING = [('role_mode', 'str'), ('artifact_ref', 'str'), ('source_content_hash', 'str'), ('media_type', 'str'),
            ('authority_scope', L('str'), 'omit'), ('authorization_ref', 'str', 'omit'),
            ('temporal_anchor', 'str', 'omit'), ('control_channels', L('str')), ('appearance_authority', 'bool'),
            ('temporal_authority', 'bool')]
SHOT = [('schema', 'str'), ('shot_manifest_id', 'str'), ('shot_id', 'str'), ('order', 'int'),
        ('start_seconds', 'float'), ('creative_promise_set_content_hash', 'str'), ('creative_promise_refs', L('str')),
        ('source_bindings', L(SBINDING)), ('generation_control', GCONTROL), ('relay', RELAY),
        ('preserve_constraints', L('str')), ('forbidden_drift', L('str')), ('required_capability_codes', L('str')),
        ('review_contract', SREVIEW), ('interaction_requirement', O(INTERACTION), 'omit'),
        ('effect_requirement', O(EFFECT), 'omit'), ('controlled_transform_requirements', L(TRANSFORM), 'omit'),
        ('execution_selection', O(SELECTION), 'omit'), ('control_bindings', L(CBINDING), 'omit'),
        ('execution_compilation_content_hash', 'str', 'omit'), ('storyboard_plan_content_hash', 'str'),
        ('director_decision_content_hash', 'str'), ('content_hash', 'str')]
RELAY_INPUT = [(k, 'str') for k in ('schema', 'previous_shot_id', 'previous_shot_manifest_id',
                                    'previous_shot_manifest_content_hash',
                                    'previous_generation_authorization_content_hash', 'production_plan_content_hash',
                                    'video_artifact_ref', 'video_content_hash', 'tail_frame_artifact_ref',
                                    'tail_frame_content_hash', 'content_hash')]


def canonical_shot(rec):
    """Text lists ascending, verification regions by ref, control bindings by role mode
    then artifact (ties on the element's own bytes); other lists keep their order."""
    rec = dict(rec)
    if rec.get('source_bindings') is not None:
        rec['source_bindings'] = [dict(b, region_refs=sorted_strings(b.get('region_refs')),
                                       verification_regions=sort_records(b.get('verification_regions'), VREGION,
                                                                         lambda x: byte_key(x.get('region_ref', ''))),
                                       protection_areas=sorted_strings(b.get('protection_areas')),
                                       evidence_refs=sorted_strings(b.get('evidence_refs')))
                                  for b in rec['source_bindings']]
    if rec.get('control_bindings') is not None:
        cbs = [dict(c, control_channels=sorted_strings(c.get('control_channels'))) for c in rec['control_bindings']]
        rec['control_bindings'] = sort_records(cbs, CBINDING, lambda x: (byte_key(x.get('role_mode', '')),
                                                                          byte_key(x.get('artifact_ref', ''))))
    g = dict(rec.get('generation_control') or vc.default(GCONTROL))
    g['quality_intents'] = sorted_strings(g.get('quality_intents'))
    rec['generation_control'] = g
    for k in ('creative_promise_refs', 'preserve_constraints', 'forbidden_drift', 'required_capability_codes'):
        rec[k] = sorted_strings(rec.get(k))
    rv = dict(rec.get('review_contract') or vc.default(SREVIEW))
    for k in ('deterministic_checks', 'feature_checks', 'semantic_checks'):
        rv[k] = sorted_strings(rv.get(k))
    rec['review_contract'] = rv
    return rec


def rand_shot(r):
    rec = vc.rand_value(r, SHOT)
    vc.with_ties(r, rec['control_bindings'], lambda: vc.rand_value(r, CBINDING), 'role_mode',
                 ['primary_subject', 'audio_reference', 'primary_subject'])
    for c in rec['control_bindings'] or []:
        c['artifact_ref'] = r.choice(['a.1', 'a.2', 'a.1'])
    for b in rec['source_bindings'] or []:
        vc.with_ties(r, b['verification_regions'], lambda: vc.rand_value(r, VREGION), 'region_ref', ['r.a', 'r.b'])
    return rec


# --- workflow compatibility profile ---
CAPB = [('capability_role', 'str'), ('node_ids', L('str'))]
GATEB = [('gate_code', 'str'), ('node_id', 'str')]
ISSUEB = [('gate_code', 'str'), ('finding_code', 'str'), ('issue_code', 'str'), ('policy_code', 'str'),
          ('candidate_node_ids', L('str'))]
CHECKB = [('checkpoint_code', 'str'), ('node_id', 'str')]
STAGEB = [('method_stage_code', 'str'), ('node_ids', L('str'))]
FEATB = [('feature_code', 'str'), ('capability_role', 'str'), ('node_id', 'str')]
REPAIRB = [('policy_code', 'str'), ('boundary_node_id', 'str'), ('repair_capability_roles', L('str')),
           ('supported_change_actions', L('str')), ('recheck_gate_codes', L('str')),
           ('regression_gate_codes', L('str'), 'omit'), ('confirmation_checkpoint_code', 'str', 'omit'),
           ('max_attempts', 'int')]
PROFILE = [('schema', 'str'), ('profile_id', 'str'), ('version', 'int'), ('status', 'str'), ('application_id', 'str'),
           ('workflow_id', 'str'), ('workflow_version', 'int'), ('workflow_content_hash', 'str'),
           ('supported_operation_families', L('str')), ('supported_transformation_modes', L('str')),
           ('capability_bindings', L(CAPB)), ('quality_gate_bindings', L(GATEB)),
           ('quality_issue_bindings', L(ISSUEB), 'omit'), ('human_checkpoint_bindings', L(CHECKB), 'omit'),
           ('method_stage_bindings', L(STAGEB), 'omit'), ('feature_bindings', L(FEATB), 'omit'),
           ('repair_policy_bindings', L(REPAIRB), 'omit'), ('content_hash', 'str'), ('created_at', 'time')]


def canonical_profile(rec):
    rec = dict(rec)
    k = lambda *names: (lambda x: tuple(byte_key(x.get(n, '')) for n in names))

    def records(key, fields, keyfn, lists=()):
        if rec.get(key) is not None:
            rec[key] = sort_records([dict(x, **{l: sorted_strings(x.get(l)) for l in lists}) for x in rec[key]],
                                    fields, keyfn)

    rec['supported_operation_families'] = sorted_strings(rec.get('supported_operation_families'))
    rec['supported_transformation_modes'] = sorted_strings(rec.get('supported_transformation_modes'))
    records('capability_bindings', CAPB, k('capability_role'), ('node_ids',))
    records('quality_gate_bindings', GATEB, k('gate_code'))
    records('quality_issue_bindings', ISSUEB, k('gate_code', 'finding_code'), ('candidate_node_ids',))
    records('human_checkpoint_bindings', CHECKB, k('checkpoint_code'))
    records('method_stage_bindings', STAGEB, k('method_stage_code'), ('node_ids',))
    records('feature_bindings', FEATB, k('capability_role', 'feature_code'))
    records('repair_policy_bindings', REPAIRB, k('policy_code'),
            ('repair_capability_roles', 'supported_change_actions', 'recheck_gate_codes', 'regression_gate_codes'))
    return rec


def rand_profile(r):
    rec = vc.rand_value(r, PROFILE)
    vc.with_ties(r, rec['capability_bindings'], lambda: vc.rand_value(r, CAPB), 'capability_role', ['r.a', 'r.b'])
    vc.with_ties(r, rec['quality_issue_bindings'], lambda: vc.rand_value(r, ISSUEB), 'gate_code', ['g.a', 'g.b'])
    for x in rec['quality_issue_bindings'] or []:
        x['finding_code'] = r.choice(['f.a', 'f.b'])
    vc.with_ties(r, rec['feature_bindings'], lambda: vc.rand_value(r, FEATB), 'capability_role', ['r.a', 'r.b'])
    vc.with_ties(r, rec['repair_policy_bindings'], lambda: vc.rand_value(r, REPAIRB), 'policy_code', ['p', 'p'])
    return rec


# --- repair plan ---
REPAIR_PLAN = [('schema', 'str'), ('plan_id', 'str'), ('workflow_id', 'str'), ('workflow_content_hash', 'str'),
               ('base_artifact_hash', 'str'), ('issue_hash', 'str'), ('policy_code', 'str'),
               ('boundary_node_id', 'str'), ('anchor_node_ids', L('str')), ('affected_node_ids', L('str')),
               ('preserved_artifact_hashes', ('map', 'str')), ('selected_repair_capabilities', L('str')),
               ('selected_change_actions', L('str')), ('preserve_constraints', L('str')),
               ('required_confirmation', 'bool'), ('confirmation_checkpoint_code', 'str', 'omit'),
               ('required_recheck_gates', L('str')), ('regression_gate_refs', L('str'), 'omit'), ('attempt', 'int'),
               ('attempt_limit', 'int'), ('content_hash', 'str'), ('created_at', 'time')]


def canonical_repair_plan(rec):
    rec = dict(rec)
    for k in ('anchor_node_ids', 'affected_node_ids', 'selected_repair_capabilities', 'selected_change_actions',
              'preserve_constraints', 'required_recheck_gates', 'regression_gate_refs'):
        rec[k] = sorted_strings(rec.get(k))
    if rec.get('preserved_artifact_hashes') is None:
        rec['preserved_artifact_hashes'] = {}  # an absent map reads as empty and is written {}
    return rec


# --- compatibility receipt ---
COVERED = ('covered_capabilities', 'covered_quality_gates', 'covered_checkpoints', 'covered_method_stages',
           'covered_features', 'covered_repair_policies')
RECEIPT = [('schema', 'str'), ('requirement_plan_hash', 'str'), ('compatibility_profile_id', 'str'),
           ('compatibility_profile_hash', 'str'), ('application_id', 'str'), ('workflow_id', 'str'),
           ('workflow_version', 'int'), ('workflow_content_hash', 'str'), ('decision', 'str'),
           ('covered_capabilities', L('str')), ('covered_quality_gates', L('str')),
           ('covered_checkpoints', L('str'), 'omit'), ('covered_method_stages', L('str'), 'omit'),
           ('covered_features', L('str'), 'omit'), ('covered_repair_policies', L('str'), 'omit'),
           ('content_hash', 'str')]


def canonical_receipt(rec):
    return dict(rec, **{k: sorted_strings(rec.get(k)) for k in COVERED})


# --- shot authorisations and selection receipt ---
CSET = [('schema', 'str'), ('candidate_set_id', 'str'), ('shot_manifest_content_hash', 'str'), ('policy_code', 'str'),
        ('budget_policy_id', 'str', 'omit'), ('budget_policy_version', 'int', 'omit'),
        ('budget_policy_content_hash', 'str', 'omit'), ('authorized_count', 'int'), ('selection_required', 'bool'),
        ('content_hash', 'str')]
GEN_AUTH = [('schema', 'str'), ('authorization_id', 'str'), ('production_context_content_hash', 'str'),
            ('production_plan_content_hash', 'str'), ('storyboard_plan_content_hash', 'str'),
            ('director_decision_content_hash', 'str'), ('shot_manifest', SHOT), ('creative_intent', 'obj'),
            ('audience_and_goal', 'obj'), ('truth_and_evidence', 'obj'), ('visual_language', 'obj'),
            ('story_and_shots', 'obj'), ('delivery_constraints', 'obj'), ('forbidden_drift', L('str')),
            ('candidate_set', CSET), ('content_hash', 'str')]
COMPARISON = [('candidate_id', 'str'), ('candidate_index', 'int'), ('eligible', 'bool'),
              ('hard_gate_reason', 'str', 'omit'), ('evidence_findings', 'int'), ('identity_similarity', 'float'),
              ('bad_frame_ratio', 'float'), ('freeze_ratio', 'float'), ('motion_jerk_ratio', 'float')]
SELECTION_RECEIPT = [('schema', 'str'), ('candidate_set_id', 'str'), ('candidate_set_content_hash', 'str'),
                     ('shot_manifest_content_hash', 'str'), ('policy_code', 'str'), ('selected_candidate_id', 'str'),
                     ('selected_candidate_index', 'int'), ('video_artifact_ref', 'str'),
                     ('video_content_hash', 'str'), ('tail_frame_artifact_ref', 'str'),
                     ('tail_frame_content_hash', 'str'), ('comparisons', L(COMPARISON)), ('content_hash', 'str')]
GEN_AUTH_V3 = 'tessiva.video_shot_generation_authorization.v3'


class Raw(str):
    """A number kept as the text it was written in."""


class Members(list):
    """An object's members in the order they were read."""


def canonical_text(text):
    """The record bytes read back (numbers as written) and written with every object's
    members sorted by the bytes of their keys."""
    def dump(v):
        if isinstance(v, Raw):
            return str(v)
        if v is None:
            return 'null'
        if v is True:
            return 'true'
        if v is False:
            return 'false'
        if isinstance(v, str):
            return vc.write_string(v)
        if not isinstance(v, Members):
            return '[' + ','.join(dump(x) for x in v) + ']'
        items = sorted(v, key=lambda kv: byte_key(kv[0]))
        return '{' + ','.join(vc.write_string(k) + ':' + dump(x) for k, x in items) + '}'
    return dump(json.loads(text, parse_int=Raw, parse_float=Raw, object_pairs_hook=Members))


def seal_generation(fields, rec):
    rec = dict(rec, shot_manifest=canonical_shot(rec['shot_manifest']))
    if rec.get('schema') != GEN_AUTH_V3:
        return seal(fields, rec)
    pre, _ = seal(fields, rec)
    pre = canonical_text(pre)
    return pre, 'sha256:' + hashlib.sha256(pre.encode('utf-8')).hexdigest()


def rand_generation(r):
    rec = vc.rand_value(r, GEN_AUTH)
    rec['schema'] = r.choice([GEN_AUTH_V3, 'tessiva.video_shot_generation_authorization.v2', GEN_AUTH_V3 + ' '])
    rec['shot_manifest'] = rand_shot(r)
    return rec


# --- shot production validation report ---
PROD_ISSUE = [('code', 'str'), ('paths', L('str'), 'omit'), ('shot_orders', L('int'), 'omit')]
PROD_REPORT = [('schema', 'str'), ('production_plan_id', 'str'), ('production_context_content_hash', 'str'),
               ('passed', 'bool'), ('issues', L(PROD_ISSUE), 'omit'), ('content_hash', 'str'),
               ('created_at', 'time')]


def canonical_prod_report(rec):
    return dict(rec, issues=sort_records(rec.get('issues'), PROD_ISSUE, lambda x: byte_key(x.get('code', ''))))


def rand_prod_report(r):
    rec = vc.rand_value(r, PROD_REPORT)
    vc.with_ties(r, rec['issues'], lambda: vc.rand_value(r, PROD_ISSUE), 'code', ['shot', 'relay', 'shot'])
    return rec


KINDS = [
    ('structured_review_report', REVIEW, rand_review, canonical_review),
    ('quality_issue', ISSUE, rand_issue, canonical_issue),
    ('shot_execution_manifest', SHOT, rand_shot, canonical_shot),
    ('compatibility_profile', PROFILE, rand_profile, canonical_profile),
    ('repair_plan', REPAIR_PLAN, lambda r: vc.rand_value(r, REPAIR_PLAN), canonical_repair_plan),
    ('compatibility_receipt', RECEIPT, lambda r: vc.rand_value(r, RECEIPT), canonical_receipt),
    ('candidate_set_authorization', CSET, lambda r: vc.rand_value(r, CSET), lambda x: x),
    ('candidate_selection_receipt', SELECTION_RECEIPT, lambda r: vc.rand_value(r, SELECTION_RECEIPT), lambda x: x),
    ('shot_production_validation_report', PROD_REPORT, rand_prod_report, canonical_prod_report),
    ('shot_relay_input', RELAY_INPUT, lambda r: vc.rand_value(r, RELAY_INPUT), lambda x: x),
]


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    r = random.Random(seed)
    for _ in range(count):
        for kind, fields, make, canon in KINDS:
            rec = make(r)
            pre, h = seal(fields, canon(rec))
            print(json.dumps({'kind': kind, 'input': spell(r, fields, rec), 'preimage': pre, 'hash': h}))
        rec = rand_generation(r)
        pre, h = seal_generation(GEN_AUTH, rec)
        print(json.dumps({'kind': 'generation_authorization', 'input': spell(r, GEN_AUTH, rec), 'preimage': pre,
                          'hash': h}))


if __name__ == '__main__':
    main()
