#!/usr/bin/env python3
"""Validates the reports `qel verify --json` prints against schemas/report.schema.json.

Usage: check_report_schema.py QEL_COMMAND REPOSITORY_ROOT

Runs the command on every example plan and on variants that reach the report's other shapes (a stopped
verification, V-polyhedron sets decided through linear programs, memberships left unsupported, findings,
stage costs, the lines --plans writes),
validates each report and checks that its members come in the order the schema lists them. A few altered
reports (a number written as a string, an unknown member, a missing member) must be rejected, so the schema
is not vacuous. Prints one line per fault and exits 1 on any.
"""
import copy
import json
import pathlib
import subprocess
import sys
import tempfile

import jsonschema

command, root = sys.argv[1], pathlib.Path(sys.argv[2])
schema = json.loads((root / "schemas/report.schema.json").read_text())
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
examples = root / "examples"
problem_path = examples / "double_integrator.json"
faults = []


def run(name, arguments):
    printed = subprocess.run([command, "verify", *map(str, arguments)], capture_output=True, text=True)
    if printed.returncode not in (0, 1) or printed.stderr:
        faults.append(f"{name}: status {printed.returncode}, {printed.stderr.strip()}")
        return None
    return printed.stdout


def report(name, problem, plan, *options):
    printed = run(name, ["--json", problem, plan, *options])
    return None if printed is None else json.loads(printed)


def check(name, document, valid=True):
    errors = list(validator.iter_errors(document))
    if valid and errors:
        faults.append(f"{name}: {errors[0].json_path}: {errors[0].message}")
    if not valid and not errors:
        faults.append(f"{name}: accepted by the report schema, but must be rejected")
    if valid and list(document) != [name for name in schema["properties"] if name in document]:
        faults.append(f"{name}: members {list(document)}, not in the schema's order")


with tempfile.TemporaryDirectory() as scratch:
    # The example problem with its state bounds given by their vertices: memberships through linear programs.
    problem = json.loads(problem_path.read_text())
    vertices = pathlib.Path(scratch) / "vertex_bounds.json"
    for stage in problem["states"]:
        if "set" in stage and stage["set"]["id"] == "state_bounds":
            stage["set"] = {"kind": "v_polyhedron", "id": "state_bounds", "dimension": 2,
                            "labels": ["position", "velocity"],
                            "vertices": [[1.5, 1], [1.5, -1], [-1.5, 1], [-1.5, -1]]}
    vertices.write_text(json.dumps(problem))
    plans = sorted(p for p in examples.glob("plan_*.json"))
    cases = [(p.name, problem_path, p, []) for p in plans]
    # A problem with stage costs, with its own plan.
    cases.append(("stage costs", examples / "two_mass_spring_mpc.json", examples / "plan_two_mass_spring_mpc.json",
                  []))
    verified = examples / "plan_verified.json"
    cases += [
        ("stopped by the residual limit", problem_path, verified, ["--residual-limit", "3"]),
        ("stopped by the deadline", problem_path, verified, ["--deadline-ms", "0"]),
        ("vertex bounds through linear programs", vertices, verified, []),
        ("vertex bounds without linear programs", vertices, verified, ["--no-lp"]),
        ("stopped by the membership query limit", vertices, verified, ["--membership-query-limit", "2"]),
        ("certified with GLPK's multipliers", problem_path, verified, ["--certify"]),
    ]
    reports = {}
    for name, problem, plan, options in cases:
        document = report(name, problem, plan, *options)
        if document is not None:
            check(name, document)
            reports[name] = document
    # --plans writes one such report per line.
    lines = pathlib.Path(scratch) / "plans.jsonl"
    lines.write_text("".join(json.dumps(json.loads(p.read_text())) + "\n" for p in plans))
    printed = run("--plans", [problem_path, "--plans", lines])
    for number, line in enumerate((printed or "").splitlines(), 1):
        check(f"--plans line {number}", json.loads(line))
        reports[f"--plans line {number}"] = json.loads(line)
    if not any(r["lp_attempts"] for r in reports.values()):
        faults.append("no report with LP attempts")
    if not any(r["diagnostics"] for r in reports.values()):
        faults.append("no report with findings")
    if not any("recomputed_stage_costs" in r for r in reports.values()):
        faults.append("no report with stage costs")
    if not any("certification" in r for r in reports.values()):
        faults.append("no report with a certification")
    if not any(r["recomputed_objective"] is None for r in reports.values()):
        faults.append("no report without a recomputed objective")

base = reports.get("plan_velocity_violation.json")
if base is None:
    faults.append("no report of plan_velocity_violation.json")
else:
    altered = [
        ("a tolerance written as a string", lambda d: d.update(absolute_tolerance="inf")),
        ("a residual's number written as a string", lambda d: d["residuals"][0].update(violation="nan")),
        ("an unknown member", lambda d: d.update(certified=True)),
        ("a missing member", lambda d: d.pop("termination")),
        ("an unknown status", lambda d: d.update(feasibility="passed")),
        ("an unknown severity", lambda d: d["diagnostics"].append({"severity": "fatal", "field": "x", "message": "y"})),
    ]
    for name, change in altered:
        document = copy.deepcopy(base)
        change(document)
        check(name, document, valid=False)

for fault in faults:
    print(fault)
print(f"{len(reports)} reports checked against the report schema, {len(faults)} faults")
sys.exit(1 if faults else 0)
