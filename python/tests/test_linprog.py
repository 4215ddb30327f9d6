"""A plan that a real solver produced: the double integrator MPC with an L1 cost, bounded inputs and states
over a horizon of 20, solved by scipy.optimize.linprog with HiGHS and checked by qel."""

import pytest

pytest.importorskip("scipy.optimize", reason="SciPy is missing: install Debian's python3-scipy (scripts/deps.sh)")

import qel  # noqa: E402
import mpc  # noqa: E402

START = (-8.0, 0.0)
OTHER_START = (-6.0, 0.5)


@pytest.fixture(scope="module")
def problem():
    return mpc.problem(*START)


@pytest.fixture(scope="module")
def plan():
    return mpc.solve(*START)


def test_the_solvers_plan_verifies_with_its_optimal_value(problem, plan):
    states, controls, value = plan
    assert controls[:, 0].max() == mpc.INPUT_LIMIT  # the input bound is active: the plan is not trivial
    report = qel.verify(problem, states, controls, objective=value)
    assert report.ok, report.unsatisfied
    assert report.unsatisfied == [] and report.diagnostics == []
    assert abs(report.recomputed_objective - value) <= report.residuals[-1].tolerance


def test_a_state_moved_past_its_bound_is_refuted_at_that_stage(problem, plan):
    states, controls, value = plan
    stage = 7
    moved = states.copy()
    moved[stage, 1] = mpc.VELOCITY_LIMIT + 1e-3
    report = qel.verify(problem, moved, controls, objective=value)
    assert report.feasibility == qel.CheckStatus.violation and not report.ok
    # Memberships are checked before the dynamics, so the bound's row is the first finding.
    first = report.unsatisfied[0]
    assert first.field == f"states[{stage}].inequalities[{mpc.VELOCITY_UPPER_ROW}]"
    assert first.violation == (mpc.VELOCITY_LIMIT + 1e-3) - mpc.VELOCITY_LIMIT
    memberships = [r for r in report.unsatisfied if r.field.startswith(("states", "controls"))]
    assert all(r.field.startswith(f"states[{stage}].") for r in memberships)


@pytest.mark.parametrize("reported_start, first_unsatisfied", [
    ("the plan's own", "initial[0]"),
    ("the problem's", "dynamics[0][0]"),
])
def test_a_plan_for_another_initial_state_is_refuted(problem, reported_start, first_unsatisfied):
    # Solved from another initial state: reported as solved, its first state disagrees with the problem's;
    # reported from the problem's initial state (a stale measurement behind the solve), the first
    # transition does not follow the dynamics.
    states, controls, value = mpc.solve(*OTHER_START)
    if reported_start == "the problem's":
        states = states.copy()
        states[0] = mpc.initial_state(*START)
    report = qel.verify(problem, states, controls, objective=value)
    assert report.feasibility == qel.CheckStatus.violation
    assert report.unsatisfied[0].field == first_unsatisfied
    if reported_start == "the problem's":
        assert all(r.field.startswith("dynamics[0]") for r in report.unsatisfied)
