#!/usr/bin/env python3
"""Independent model of the seals of the review, quality and shot records, on the record
form of video_contract_oracle.py (imported, not changed).

Prints one JSON line per case: the loose input text, the bytes the seal hashes (the
canonical record with its hash member emptied) and the hash. Standard library only.

usage: video_review_oracle.py SEED COUNT
"""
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


KINDS = [
    ('structured_review_report', REVIEW, rand_review, canonical_review),
    ('quality_issue', ISSUE, rand_issue, canonical_issue),
]


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    r = random.Random(seed)
    for _ in range(count):
        for kind, fields, make, canon in KINDS:
            rec = make(r)
            pre, h = seal(fields, canon(rec))
            print(json.dumps({'kind': kind, 'input': spell(r, fields, rec), 'preimage': pre, 'hash': h}))


if __name__ == '__main__':
    main()
