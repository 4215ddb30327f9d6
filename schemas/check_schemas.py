#!/usr/bin/env python3
"""Validates the example files and the every-member documents against the file schemas.

Usage: check_schemas.py REPOSITORY_ROOT

Checks, in order: every example problem, plan and set file is valid; every line of
qel/io/testdata/every_member.jsonl (which the reader tests keep equal to what the writer writes for problems
with every kind of member) is a valid problem, and so is the example in its compact forms (which the writer
never writes); the member names used there are exactly the member names the problem schema declares, so the
schema and the reader cannot drift apart unnoticed; every member of the problem and plan schemas has a
description; and a few altered documents are rejected, so the schemas are not vacuous. Prints one line per fault and exits 1 on any.
"""
import copy
import json
import pathlib
import sys

import jsonschema

root = pathlib.Path(sys.argv[1])
schemas = root / "schemas"
problem_schema = json.loads((schemas / "problem.schema.json").read_text())
plan_schema = json.loads((schemas / "plan.schema.json").read_text())
set_schema = {"$schema": problem_schema["$schema"], "$defs": problem_schema["$defs"], "$ref": "#/$defs/set"}
validators = {
    "problem": jsonschema.Draft202012Validator(problem_schema),
    "plan": jsonschema.Draft202012Validator(plan_schema),
    "set": jsonschema.Draft202012Validator(set_schema),
}
for schema in (problem_schema, plan_schema, set_schema):
    jsonschema.Draft202012Validator.check_schema(schema)

faults = []


def check(kind, document, name, valid=True):
    errors = list(validators[kind].iter_errors(document))
    if valid and errors:
        faults.append(f"{name}: {errors[0].json_path}: {errors[0].message}")
    if not valid and not errors:
        faults.append(f"{name}: accepted by the {kind} schema, but must be rejected")


def kind_of(document):
    if "format" not in document:
        return "set"
    return {"qel.problem/1": "problem", "qel.plan/1": "plan"}[document["format"]]


examples = sorted((root / "examples").glob("*.json"))
if not examples:
    faults.append("no example files found")
for path in examples:
    document = json.loads(path.read_text())
    check(kind_of(document), document, path.name)

members_used = set()


def collect(value):
    if isinstance(value, dict):
        members_used.update(value.keys())
        for member in value.values():
            collect(member)
    elif isinstance(value, list):
        for element in value:
            collect(element)


every_member = (root / "qel/io/testdata/every_member.jsonl").read_text().splitlines()
for number, line in enumerate(every_member, 1):
    document = json.loads(line)
    check("problem", document, f"every_member.jsonl:{number}")
    collect(document)

# The example in its compact forms: a domain given once for every stage and a uniform time grid.
compact = json.loads((root / "examples/double_integrator.json").read_text())
compact["states"] = {"every_stage": compact["states"][0]}
compact["controls"] = {"mixed": {"stages": {"every_stage": compact["controls"]["continuous"][0]},
                                 "catalogue": {"dimension": 1, "actions": [[0]]}}}
compact["state_times"] = {"start": 0, "step": "0x1p-3", "count": 21}
check("problem", compact, "compact example")
collect(compact)

members_declared = set()


def declared(schema):
    if isinstance(schema, dict):
        members_declared.update(schema.get("properties", {}).keys())
        for member in schema.values():
            declared(member)
    elif isinstance(schema, list):
        for element in schema:
            declared(element)


declared(problem_schema)


def undescribed(schema, path, out):
    """The members of `schema` that have no description, as JSON paths into the schema."""
    if isinstance(schema, dict):
        for name, member in schema.get("properties", {}).items():
            if "description" not in member:
                out.append(f"{path}/properties/{name}")
        for key, member in schema.items():
            undescribed(member, f"{path}/{key}", out)
    elif isinstance(schema, list):
        for index, element in enumerate(schema):
            undescribed(element, f"{path}/{index}", out)
    return out


for name, schema in (("problem", problem_schema), ("plan", plan_schema)):
    for path in undescribed(schema, "", []):
        faults.append(f"{name} schema member {path} has no description")
for name in sorted(members_declared - members_used):
    faults.append(f"problem schema member '{name}' is written by no every-member document")
for name in sorted(members_used - members_declared):
    faults.append(f"member '{name}' of the every-member documents is not in the problem schema")

# Altered documents that the schemas must reject.
problem = json.loads((root / "examples/double_integrator.json").read_text())
plan = json.loads((root / "examples/plan_verified.json").read_text())
check("plan", dict(plan, multipliers={"equality": [0.5, "0x1p-3"], "inequality": []}), "plan with multipliers")
altered = [
    ("problem", lambda d: d["model"].update(inputs=1), "unknown model member"),
    ("problem", lambda d: d.pop("states"), "missing states"),
    ("problem", lambda d: d["state_times"].__setitem__(0, "0x1q3"), "malformed hexadecimal number"),
    ("problem", lambda d: d.update(initial={"known": [1, 0], "quantified": {}}), "two alternatives"),
    ("problem", lambda d: d["states"][0]["set"].update(kind="ball"), "unknown set kind"),
    ("problem", lambda d: d.update(states={"every_stage": d["states"][0], "first": d["states"][0]}),
     "domain for every stage beside another member"),
    ("problem", lambda d: d.update(state_times={"start": 0, "step": 1}), "time grid without a count"),
    ("plan", lambda d: d.update(objective="NaN"), "NaN objective"),
    ("plan", lambda d: d.update(format="qel.problem/1"), "wrong format"),
    ("plan", lambda d: d.update(multipliers={"equality": [0]}), "multipliers without inequality rows"),
    ("plan", lambda d: d.update(multipliers={"equality": [], "inequality": ["NaN"]}), "NaN multiplier"),
]
for kind, change, name in altered:
    document = copy.deepcopy(problem if kind == "problem" else plan)
    change(document)
    check(kind, document, name, valid=False)

for fault in faults:
    print(fault)
print(f"{len(examples)} example files and {len(every_member)} every-member documents checked, {len(faults)} faults")
sys.exit(1 if faults else 0)
