#!/usr/bin/env python3
"""Independent model of the seals of the structured review report and the shot records, on the record
form of video_contract_oracle.py (imported, not changed).

Prints one JSON line per case: the loose input text, the bytes the seal hashes (the
canonical record with its hash member emptied) and the hash. Standard library only.

usage: video_review_oracle.py SEED COUNT [production]

With "production" it prints instead the cases of the production records: the performance
choreography, the shot production context and plan, the shot sequence bootstrap and the
set hash of a run's threshold profile pins.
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
    ('shot_execution_manifest', SHOT, rand_shot, canonical_shot),
    ('candidate_set_authorization', CSET, lambda r: vc.rand_value(r, CSET), lambda x: x),
    ('candidate_selection_receipt', SELECTION_RECEIPT, lambda r: vc.rand_value(r, SELECTION_RECEIPT), lambda x: x),
    ('shot_production_validation_report', PROD_REPORT, rand_prod_report, canonical_prod_report),
    ('shot_relay_input', RELAY_INPUT, lambda r: vc.rand_value(r, RELAY_INPUT), lambda x: x),
]


# --- production records: choreography, shot production context and plan, sequence bootstrap ---
# The storyboard records and the quality records come from video_contract_oracle.py, the two
# published policies from video_governance_oracle.py (imported, not changed).
import video_governance_oracle as vg  # noqa: E402

CHOREO = [('schema', 'str'), ('plan_id', 'str'), ('production_context_id', 'str'),
          ('production_context_content_hash', 'str'), ('source_mode_code', 'str'), ('shots', L(PERF)),
          ('status', 'str'), ('content_hash', 'str'), ('created_at', 'time')]


def canonical_choreo(rec):
    """In every shot its beats by start (a stable sort: equal starts keep their order) and the
    two text lists in byte order; the shots keep their order."""
    rec = dict(rec)
    if rec.get('shots') is not None:
        shots = []
        for s in rec['shots']:
            s = dict(s, required_observables=sorted_strings(s.get('required_observables')),
                     forbidden_substitutions=sorted_strings(s.get('forbidden_substitutions')))
            if s.get('beats') is not None:
                s['beats'] = sorted(s['beats'], key=lambda b: b.get('start_ratio', 0))
            shots.append(s)
        rec['shots'] = shots
    return rec


def rand_choreo(r):
    rec = vc.rand_value(r, CHOREO)
    for s in rec['shots'] or []:
        vc.with_ties(r, s['beats'], lambda: vc.rand_value(r, BEAT), 'start_ratio', [0.0, 0.5, 0.0, -0.0])
        for b in s['beats'] or []:
            b['beat_id'] = r.choice(['b.1', 'b.2', 'b.%d' % r.randint(3, 99)])
    return rec


TARGET = [('target_ref', 'str'), ('target_kind', 'str'), ('label', 'str'), ('narrative_role', 'str'),
          ('source_artifact_ref', 'str'), ('region_refs', L('str'), 'omit'), ('protection_areas', L('str'))]
PLANNING = ([('schema', 'str'), ('context_id', 'str'), ('proposal_id', 'str'), ('request_id', 'str'),
             ('request_content_hash', 'str'), ('baseline_id', 'str'), ('baseline_content_hash', 'str'),
             ('production_focus_contract_id', 'str'), ('production_focus_content_hash', 'str'),
             ('source_mode_selection_id', 'str'), ('source_mode_selection_content_hash', 'str'),
             ('director_decision_id', 'str'), ('director_decision_content_hash', 'str'),
             ('critic_review_id', 'str'), ('critic_review_content_hash', 'str'), ('operation_family', 'str'),
             ('source_family', 'str'), ('experience_mode', 'str'), ('source_mode_code', 'str'),
             ('focus_type', 'str'), ('storyboard_policy_id', 'str'), ('storyboard_policy_version', 'int'),
             ('storyboard_policy_content_hash', 'str'), ('target_duration_seconds', 'float'),
             ('aspect_ratio', 'str'), ('min_shot_duration_seconds', 'float'),
             ('max_shot_duration_seconds', 'float'), ('duration_quantum_milliseconds', 'int'),
             ('min_shot_count', 'int'), ('max_shot_count', 'int'), ('targets', L(TARGET)),
             ('verification_regions', L(VREGION)), ('allowed_evidence_refs', L('str')),
             ('preserve_constraints', L('str')), ('forbidden_drift', L('str')),
             ('allowed_camera_movements', L('str')), ('required_quality_intents', L('str')),
             ('creative_direction', vc.DIRECTION), ('creative_promise_set', vc.PROMISE_SET),
             ('content_hash', 'str'), ('created_at', 'time')])
SHOT_CONTEXT = [('schema', 'str'), ('context_id', 'str'), ('production_plan_id', 'str'),
                ('storyboard_workflow_instance_id', 'str'), ('storyboard_input_signature', 'str'),
                ('planning_context', PLANNING), ('storyboard_plan', vc.PLAN), ('storyboard_validation', vc.REPORT),
                ('content_hash', 'str'), ('created_at', 'time')]


def rand_planning(r):
    rec = vc.rand_value(r, PLANNING)
    rec['creative_promise_set'] = vc.rand_promise_set(r)
    vc.with_ties(r, rec['targets'], lambda: vc.rand_value(r, TARGET), 'target_ref', ['t.a', 't.b', 't.a'])
    vc.with_ties(r, rec['verification_regions'], lambda: vc.rand_value(r, VREGION), 'region_ref', ['r.a', 'r.a'])
    return rec


def rand_shot_context(r):
    """Embedded records with their lists out of order and tied keys: the context seal keeps them."""
    rec = vc.rand_value(r, SHOT_CONTEXT)
    rec['planning_context'] = rand_planning(r)
    rec['storyboard_validation'] = vc.rand_report(r)
    return rec


ASSEMBLY = [('shot_ids', L('str')), ('total_duration_seconds', 'float'), ('aspect_ratio', 'str'),
            ('continuity_strategy', 'str'), ('audio_policy', 'str')]
PROD_PLAN = [('schema', 'str'), ('production_plan_id', 'str'), ('production_context_id', 'str'),
             ('production_context_content_hash', 'str'), ('storyboard_plan_id', 'str'),
             ('storyboard_plan_content_hash', 'str'), ('performance_choreography', O(CHOREO), 'omit'),
             ('shot_manifests', L(SHOT)), ('assembly', ASSEMBLY), ('status', 'str'), ('content_hash', 'str'),
             ('created_at', 'time')]


def sealed_manifest(m):
    m = canonical_shot(m)
    return dict(m, content_hash=seal(SHOT, m)[1])


def canonical_prod_plan(rec):
    """Every manifest in canonical order holding its recomputed hash; the choreography as it stands."""
    rec = dict(rec)
    if rec.get('shot_manifests') is not None:
        rec['shot_manifests'] = [sealed_manifest(m) for m in rec['shot_manifests']]
    return rec


def rand_prod_plan(r):
    rec = vc.rand_value(r, PROD_PLAN)
    rec['performance_choreography'] = None if r.random() < 0.3 else rand_choreo(r)
    if rec['shot_manifests'] is not None:
        rec['shot_manifests'] = [rand_shot(r) for _ in rec['shot_manifests']]
    return rec


AUDIO = [('artifact_ref', 'str'), ('content_hash', 'str'), ('rights_ref', 'str')]
SNAPSHOT_PIN = [('workflow_id', 'str'), ('version', 'int'), ('content_hash', 'str')]
CAPABILITY_BINDING = [('capability_code', 'str'), ('provider_id', 'str'), ('provider_type', 'str'),
                      ('execution_target_id', 'str')] + [
    (k, 'str', 'omit') for k in ('provider_adapter_ref', 'provider_model_ref', 'provider_invocation_kind',
                                 'provider_config_json', 'execution_target_kind', 'compute_provisioner',
                                 'routing_strategy', 'execution_preset_id')] + [
    ('execution_preset_version', 'int', 'omit'), ('execution_preset_hash', 'str', 'omit')]
RUN_BINDING = [('schema', 'str'), ('run_origin', 'str'), ('coordinator_owner', 'str'), ('coordinator_epoch', 'int'),
               ('application_id', 'str'), ('application_version', 'str'), ('workflow_id', 'str'),
               ('workflow_version', 'int'), ('workflow_content_hash', 'str'), ('manifest_id', 'str'),
               ('manifest_revision', 'int'), ('manifest_content_hash', 'str'), ('method_snapshot_id', 'str', 'omit'),
               ('method_snapshot_content_hash', 'str', 'omit'), ('resolved_method_id', 'str', 'omit'),
               ('resolved_method_version', 'int', 'omit'), ('resolved_module_refs', L('str'), 'omit'),
               ('requirement_plan_hash', 'str', 'omit'), ('compatibility_profile_hash', 'str', 'omit'),
               ('compatibility_receipt_hash', 'str', 'omit'), ('threshold_profile_set_hash', 'str', 'omit'),
               ('deployment_profile_id', 'str'), ('deployment_profile_version', 'int'),
               ('provider_policy_hash', 'str'), ('selected_capability_bindings', L(CAPABILITY_BINDING), 'plain')]
RUN_CONTEXT = [('schema', 'str'), ('manifest', vc.MANIFEST), ('method_snapshot', O(vc.METHOD), 'omit'),
               ('requirement_plan', O(vc.REQ_PLAN), 'omit'), ('compatibility_profile', O(vc.COMPAT_PROFILE), 'omit'),
               ('compatibility_receipt', O(vc.COMPAT_RECEIPT), 'omit'), ('threshold_profile_pins', L(vc.PIN), 'omit'),
               ('binding', RUN_BINDING)]
PREPARED = [('schema', 'str'), ('workflow_snapshot', SNAPSHOT_PIN), ('production_context', RUN_CONTEXT)]
RUN_CONTEXT_RECORDS = {'method_snapshot': vc.METHOD, 'requirement_plan': vc.REQ_PLAN,
                       'compatibility_profile': vc.COMPAT_PROFILE, 'compatibility_receipt': vc.COMPAT_RECEIPT}


def spell_run_context(r, v):
    """A run context as its producer writes it: the manifest loose, the binding with its keys
    exactly, the other records and the pins in their record form."""
    parts = ['"schema":' + vc.spell(r, 'str', v['schema']), '"manifest":' + vc.spell(r, vc.MANIFEST, v['manifest'])]
    for k, fields in RUN_CONTEXT_RECORDS.items():
        if v.get(k) is not None:
            parts.append(json.dumps(k) + ':' + vc.write_record(fields, v[k]))
    if v.get('threshold_profile_pins'):
        parts.append('"threshold_profile_pins":' + vc.write(L(vc.PIN), v['threshold_profile_pins']))
    parts.append('"binding":' + vc.write_record(RUN_BINDING, v['binding']))
    r.shuffle(parts)
    return '{' + ','.join(parts) + '}'


_spell_before = vc.spell


def _spell_with_run_context(r, kind, v):
    if kind is RUN_CONTEXT and v is not None:
        return spell_run_context(r, v)
    return _spell_before(r, kind, v)


vc.spell = _spell_with_run_context
SEQ_ENTRY = [('order', 'int'), ('authorization', GEN_AUTH), ('generation_workflow', PREPARED),
             ('selection_workflow', PREPARED)]
BOOTSTRAP = [('schema', 'str'), ('production_run_id', 'str'), ('production_context', SHOT_CONTEXT),
             ('production_plan', PROD_PLAN), ('validation_report', PROD_REPORT), ('confirmation_ref', 'str'),
             ('application_policy_bundle_id', 'str'), ('application_policy_bundle_version', 'int'),
             ('application_policy_bundle_hash', 'str'), ('parent_execution_policy', vg.PARENT),
             ('delivery_profile', vg.DELIVERY), ('background_music', AUDIO), ('shots', L(SEQ_ENTRY)),
             ('finish_workflow', PREPARED), ('content_hash', 'str')]


def canonical_bootstrap(rec):
    """What a validation leaves behind for the seal: every embedded manifest (the plan's and each
    authorisation's) with its lists in canonical order; nothing else moves."""
    rec = dict(rec)
    plan = dict(rec['production_plan'])
    if plan.get('shot_manifests') is not None:
        plan['shot_manifests'] = [canonical_shot(m) for m in plan['shot_manifests']]
    rec['production_plan'] = plan
    if rec.get('shots') is not None:
        rec['shots'] = [dict(e, authorization=dict(e['authorization'],
                                                   shot_manifest=canonical_shot(e['authorization']['shot_manifest'])))
                        for e in rec['shots']]
    return rec


def seal_bootstrap(rec):
    """Canonical JSON: the record form read back with numbers as written, every object's members
    sorted by the bytes of their keys."""
    pre, _ = seal(BOOTSTRAP, rec)
    pre = canonical_text(pre)
    return pre, 'sha256:' + hashlib.sha256(pre.encode('utf-8')).hexdigest()


def within_double(v):
    """Integers a double holds exactly. The run context keeps its method snapshot, requirement
    plan, compatibility records and pins as plain JSON, whose numbers read as doubles: a larger
    integer comes back rounded, and the bootstrap hash with it."""
    if isinstance(v, bool):
        return v
    if isinstance(v, int):
        return v if abs(v) <= 2 ** 53 else 2 ** 40
    if isinstance(v, list):
        return [within_double(x) for x in v]
    if isinstance(v, dict):
        return {k: within_double(x) for k, x in v.items()}
    return v


def rand_prepared(r):
    rec = vc.rand_value(r, PREPARED)
    ctx = rec['production_context']
    for k in list(RUN_CONTEXT_RECORDS) + ['threshold_profile_pins']:
        ctx[k] = within_double(ctx[k])
    return rec


def rand_bootstrap(r):
    rec = vc.rand_value(r, BOOTSTRAP)
    rec['finish_workflow'] = rand_prepared(r)
    rec['production_context'] = rand_shot_context(r)
    rec['production_plan'] = rand_prod_plan(r)
    rec['validation_report'] = rand_prod_report(r)
    if rec['shots'] is not None:
        for e in rec['shots']:
            e['authorization'] = rand_generation(r)
            e['generation_workflow'], e['selection_workflow'] = rand_prepared(r), rand_prepared(r)
    return rec


def pin_set(pins):
    """The pins by profile id (ties on their own bytes) as a record list; no pins: null."""
    if not pins:
        pre = 'null'
    else:
        pre = '[' + ','.join(vc.write_record(vc.PIN, p) for p in sort_records(
            pins, vc.PIN, lambda p: byte_key(p.get('profile_id', '')))) + ']'
    return pre, 'sha256:' + hashlib.sha256(pre.encode('utf-8')).hexdigest()


def rand_pins(r):
    pins = [vc.rand_value(r, vc.PIN) for _ in range(r.choice([0, 1, 2, 3, 5]))]
    for p in pins:
        p['profile_id'] = r.choice(['p.a', 'p.b', 'p.a', 'P.a', ' p.a'])
    return pins


PRODUCTION_KINDS = [
    ('performance_choreography', CHOREO, rand_choreo, canonical_choreo),
    ('shot_production_context', SHOT_CONTEXT, rand_shot_context, lambda x: x),
    ('shot_production_plan', PROD_PLAN, rand_prod_plan, canonical_prod_plan),
]


def production_cases(r, count):
    for i in range(count):
        for kind, fields, make, canon in PRODUCTION_KINDS:
            rec = make(r)
            pre, h = seal(fields, canon(rec))
            print(json.dumps({'kind': kind, 'input': spell(r, fields, rec), 'preimage': pre, 'hash': h}))
        pins = rand_pins(r)
        pre, h = pin_set(pins)
        print(json.dumps({'kind': 'threshold_pin_set', 'input': spell(r, L(vc.PIN), pins), 'preimage': pre,
                          'hash': h}))
        if i % 4 == 0:  # the largest record: a quarter as many
            rec = rand_bootstrap(r)
            pre, h = seal_bootstrap(canonical_bootstrap(rec))
            print(json.dumps({'kind': 'shot_sequence_bootstrap', 'input': spell(r, BOOTSTRAP, rec),
                              'preimage': pre, 'hash': h}))


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    r = random.Random(seed)
    if sys.argv[3:] == ['production']:
        production_cases(r, count)
        return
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
