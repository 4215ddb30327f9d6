"""Problems and plans from files and dicts: the same reader, the same identity, the same report and the
same error messages as the qel command."""

import copy
import json
import math
import os
import pathlib
import subprocess

import numpy as np
import pytest

import qel

EXAMPLES = pathlib.Path(os.environ.get("QEL_EXAMPLES", pathlib.Path(__file__).parents[2] / "examples"))
COMMAND = os.environ.get("QEL_COMMAND")
needs_command = pytest.mark.skipif(COMMAND is None, reason="QEL_COMMAND names the qel command; CTest sets it")

PROBLEM = EXAMPLES / "double_integrator.json"


def documents(format_name):
    paths = sorted(EXAMPLES.glob("*.json"))
    return [p for p in paths if json.loads(p.read_text()).get("format") == format_name]


def run(*arguments):
    return subprocess.run([COMMAND, *map(str, arguments)], capture_output=True, text=True)


def test_the_examples_are_there():
    assert documents("qel.problem/1") and documents("qel.plan/1")


@needs_command
@pytest.mark.parametrize("path", documents("qel.problem/1"), ids=lambda p: p.name)
def test_the_identity_is_what_qel_identity_prints(path):
    printed = run("identity", path)
    assert printed.returncode == 0
    assert printed.stdout == qel.Problem.from_file(path).identity + "\n"
    assert qel.Problem(json.loads(path.read_text())).identity == qel.Problem.from_file(str(path)).identity


@needs_command
@pytest.mark.parametrize("path", documents("qel.plan/1"), ids=lambda p: p.name)
def test_the_report_is_what_qel_verify_prints(path):
    # Same verdict, bit for bit: the JSON report, and the exit status that follows from it.
    problem = qel.Problem.from_file(PROBLEM)
    report = qel.verify(problem, plan=qel.Plan.from_file(path))
    printed = run("verify", "--json", PROBLEM, path)
    assert printed.stdout == report.to_json() + "\n"
    assert printed.returncode == (0 if report.ok else 1)


@pytest.mark.parametrize("path", documents("qel.plan/1"), ids=lambda p: p.name)
def test_a_plan_as_arrays_verifies_as_the_plan_itself(path):
    problem = qel.Problem.from_file(PROBLEM)
    plan = qel.Plan.from_file(path)
    assert qel.Plan(json.loads(path.read_text())).states.tobytes() == plan.states.tobytes()
    as_arrays = qel.verify(problem, plan.states, plan.controls, objective=plan.objective, identity=plan.problem)
    assert as_arrays.to_json() == qel.verify(problem, plan=plan).to_json()


def test_a_plan_comes_alone():
    plan = qel.Plan.from_file(documents("qel.plan/1")[0])
    with pytest.raises(ValueError, match="^a plan brings its states, controls, objective and identity; pass plan"):
        qel.verify(qel.Problem.from_file(PROBLEM), plan=plan, objective=1.0)
    with pytest.raises(TypeError, match=r"^verify\(\) needs states and controls, or a plan$"):
        qel.verify(qel.Problem.from_file(PROBLEM))


def example_with(change):
    document = json.loads(PROBLEM.read_text())
    change(document)
    return document


def set_member(path, value):
    def change(document):
        target = document
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
    return change


FILE_FAULTS = [
    ("malformed JSON", lambda: PROBLEM.read_text()[:200], None),
    ("wrong type", lambda: json.dumps(example_with(set_member(["model", "state_dimension"], "two"))),
     "/model/state_dimension"),
    ("unknown member", lambda: json.dumps(example_with(set_member(["surplus"], 1))), "/surplus"),
    ("hexadecimal out of range", lambda: json.dumps(example_with(set_member(["initial", "known", 0], "0x1p2000"))),
     "/initial/known/0"),
    ("empty file", lambda: "", None),
    ("deep nesting", lambda: "[" * 100000, None),
    ("duplicate member", lambda: PROBLEM.read_text().replace('"initial": {"known": [1, 0]}',
                                                             '"initial": {"known": [1, 0], "known": [0, 0]}'),
     "/initial/known"),
    ("refused by publication", lambda: json.dumps(example_with(set_member(["state_times", 1], 0.0))), None),
]


@needs_command
@pytest.mark.parametrize("name, text, pointer", FILE_FAULTS, ids=[f[0] for f in FILE_FAULTS])
def test_a_bad_file_raises_the_commands_message(tmp_path, name, text, pointer):
    path = tmp_path / "problem.json"
    path.write_text(text())
    printed = run("identity", path)
    with pytest.raises(qel.InputError) as raised:
        qel.Problem.from_file(path)
    assert printed.returncode == 2
    assert printed.stderr == raised.value.message + "\n"
    assert raised.value.message.startswith(f"{path}:")
    assert raised.value.pointer == pointer


@needs_command
@pytest.mark.parametrize("make_path", [lambda tmp: tmp / "missing.json", lambda tmp: tmp], ids=["missing", "directory"])
def test_a_path_that_is_no_readable_file_raises_the_commands_message(tmp_path, make_path):
    path = make_path(tmp_path)
    printed = run("identity", path)
    with pytest.raises(qel.InputError) as raised:
        qel.Problem.from_file(path)
    assert printed.stderr == raised.value.message + "\n" and printed.returncode == 2


def test_malformed_json_is_located_by_line_and_column(tmp_path):
    path = tmp_path / "problem.json"
    path.write_text('{\n  "format": "qel.problem/1",\n  "name": }')
    with pytest.raises(qel.InputError) as raised:
        qel.Problem.from_file(path)
    assert (raised.value.line, raised.value.column, raised.value.pointer) == (3, 11, None)


def deeply_nested(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


@pytest.mark.parametrize("document, pointer, message", [
    (example_with(set_member(["model", "state_dimension"], "two")), "/model/state_dimension",
     "expected a non-negative integer"),
    (example_with(set_member(["initial", "known", 1], math.nan)), "/initial/known/1", "number must be finite"),
    (example_with(set_member(["initial", "known", 1], -math.inf)), "/initial/known/1", "number must be finite"),
    (example_with(set_member(["initial", "known", 1], 10**400)), "/initial/known/1",
     "number is out of the binary64 range"),
    (example_with(set_member(["initial", "known", 1], object())), "/initial/known/1", "not a JSON value: object"),
    (example_with(set_member(["initial", "known"], {1: 2})), "/initial/known", "object keys must be strings"),
    (example_with(set_member(["na/me~"], 1)), "/na~1me~0", None),
    (example_with(set_member(["initial", "known"], deeply_nested(70))), "/initial/known" + "/0" * 62,
     "nesting deeper than 64 levels"),
])
def test_a_bad_dict_raises_input_error_at_its_pointer(document, pointer, message):
    with pytest.raises(qel.InputError) as raised:
        qel.Problem(document)
    assert raised.value.pointer == pointer
    if message is not None:
        assert raised.value.message == f"{pointer}: {message}"


def test_text_from_the_input_is_escaped_in_the_message_but_not_in_the_pointer():
    document = {"format": "qel.plan/1", "states": [[1]], "controls": [], "objective": 0,
                "x\nverified     yes\x1b[2J": 1}
    with pytest.raises(qel.InputError) as raised:
        qel.Plan(document)
    assert raised.value.message == "/x\\nverified     yes\\x1b[2J: unknown member"
    assert raised.value.pointer == "/x\nverified     yes\x1b[2J"


def test_a_dict_is_read_like_its_file():
    # Same pointer and message as the file holding the same document, less the file's name; NumPy arrays
    # and hexadecimal strings stand for what they hold.
    document = example_with(set_member(["model", "state_dimension"], "two"))
    with pytest.raises(qel.InputError) as from_dict:
        qel.Problem(document)
    assert from_dict.value.message == "/model/state_dimension: expected a non-negative integer"
    with_arrays = example_with(set_member(["model", "dynamics", "constant", "a"], np.array([[1.0, 0.1], [0.0, 1.0]])))
    with_arrays["initial"]["known"] = [float(1).hex(), np.float64(0.0)]
    assert qel.Problem(with_arrays).identity == qel.Problem.from_file(PROBLEM).identity


def test_a_problem_differing_in_the_last_bit_has_another_identity():
    document = example_with(lambda d: None)
    changed = copy.deepcopy(document)
    changed["model"]["dynamics"]["constant"]["a"][0][1] = math.nextafter(0.1, 1.0)
    assert qel.Problem(changed).identity != qel.Problem(document).identity
