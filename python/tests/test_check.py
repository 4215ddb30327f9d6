"""The reachable-plan check from Python: the same check, verdict and reasons as `qel check`."""

import json
import os
import pathlib
import subprocess

import pytest

import qel

EXAMPLES = pathlib.Path(os.environ.get("QEL_EXAMPLES", pathlib.Path(__file__).parents[2] / "examples"))
COMMAND = os.environ.get("QEL_COMMAND")
needs_command = pytest.mark.skipif(COMMAND is None, reason="QEL_COMMAND names the qel command; CTest sets it")

PROBLEM = EXAMPLES / "double_integrator.json"
INNER = EXAMPLES / "inner_box.json"


def inner_with(**members):
    document = json.loads(INNER.read_text())
    document.update(members)
    return document


def plan(name):
    return qel.Plan.from_file(EXAMPLES / name)


def test_a_plan_that_passes_its_stage_is_ok_with_its_achievable_value():
    result = qel.check(qel.Problem.from_file(PROBLEM), plan("plan_verified.json"), stage=10, inner=INNER)
    assert result.ok
    assert (result.approximation, result.basis) == ("enclosed", "h_constraint_containment")
    assert result.membership == qel.CheckStatus.numerical_pass
    assert result.termination == qel.Termination.completed
    assert result.trajectory.ok and result.achievable == result.trajectory.recomputed_objective
    assert result.diagnostics == [] and result.refused_by == []


def test_a_state_outside_the_inner_set_is_refuted_without_verifying_the_plan():
    result = qel.check(qel.Problem.from_file(PROBLEM), plan("plan_velocity_violation.json"), stage=6,
                       inner=str(INNER))
    assert not result.ok
    assert result.membership == qel.CheckStatus.violation
    assert result.trajectory is None and result.achievable is None
    assert [(d.field, d.message) for d in result.diagnostics] == [
        ("reachable_plan.membership", "selected stage state is outside the admitted inner set")]


NOT_ADMITTED = ("reachable_plan.approximation", "requested inner set was not independently admitted")


@pytest.mark.parametrize("inner, budget, field", [
    (inner_with(labels=["pos", "velocity"]), None, "check.inner.labels"),
    (inner_with(dimension=1, labels=["position"], inequality_matrix=[[1], [-1]], inequality_rhs=[1, 1]), None,
     "check.inner.dimension"),
    (INNER, 0, "approximation.budget"),
])
def test_a_refused_inner_set_says_which_rule_refused_it(inner, budget, field):
    arguments = {} if budget is None else {"budget": budget}
    result = qel.check(qel.Problem.from_file(PROBLEM), plan("plan_verified.json"), stage=10, inner=inner,
                       **arguments)
    assert not result.ok and result.approximation != "enclosed"
    # The library's own finding stays as it is; the reason is beside it.
    assert [(d.field, d.message) for d in result.diagnostics] == [NOT_ADMITTED]
    assert result.refused_by[0].field == field


def test_a_stage_without_a_set_raises_value_error():
    with pytest.raises(ValueError, match="^stage 21: the problem has state stages 0..20$"):
        qel.check(qel.Problem.from_file(PROBLEM), plan("plan_verified.json"), stage=21, inner=INNER)
    unconstrained = qel.Problem([[1.0]], [[1.0]], initial_state=[0.0], horizon=1)
    zero_plan = qel.Plan({"format": "qel.plan/1", "states": [[0.0], [0.0]], "controls": [[0.0]], "objective": 0})
    with pytest.raises(ValueError, match="^stage 0: the state domain of the checked stage must be a set$"):
        qel.check(unconstrained, zero_plan, stage=0, inner=INNER)


def test_an_unreadable_inner_set_raises_input_error():
    with pytest.raises(qel.InputError, match="/kind: "):
        qel.check(qel.Problem.from_file(PROBLEM), plan("plan_verified.json"), stage=10, inner=inner_with(kind="ball"))


@needs_command
@pytest.mark.parametrize("name, stage", [("plan_verified.json", 10), ("plan_velocity_violation.json", 6),
                                         ("plan_other_problem.json", 10)])
def test_the_verdict_is_that_of_qel_check(name, stage):
    result = qel.check(qel.Problem.from_file(PROBLEM), plan(name), stage=stage, inner=INNER)
    printed = subprocess.run([COMMAND, "check", str(PROBLEM), str(EXAMPLES / name), "--stage", str(stage),
                              "--inner", str(INNER)], capture_output=True, text=True)
    assert printed.returncode == (0 if result.ok else 1)
    assert f"membership     {result.membership}\n" in printed.stdout


@needs_command
def test_the_version_is_that_of_the_command():
    printed = subprocess.run([COMMAND, "--version"], capture_output=True, text=True)
    assert printed.stdout == f"qel {qel.__version__}\n"
    assert qel.__version__.count(".") >= 1
