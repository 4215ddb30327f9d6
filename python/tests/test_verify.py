"""qel.verify: plans from NumPy arrays, the report's values, and findings that stay values."""

import math

import numpy as np
import pytest

import qel
from support import A, B, HORIZON, X0, expected_residuals, small_plan, small_problem, random_seed

IDENTITY_OF_NO_PROBLEM = "qel.problem.v1.sha256:" + "0" * 64


def as_records(report):
    return [(r.field, r.violation, r.scale, r.tolerance, r.satisfied) for r in report.residuals]


def test_every_residual_equals_an_independent_recomputation():
    # Random problems and plans, some points outside their sets: the report holds exactly the residuals
    # recomputed here in binary64 in the verifier's order, so the binding hands over every number unchanged.
    rng = np.random.default_rng(random_seed())
    for _ in range(20):
        n, m, horizon = rng.integers(1, 4), rng.integers(1, 3), rng.integers(1, 5)
        a = rng.normal(size=(n, n))
        b = rng.normal(size=(n, m))
        offset = rng.normal(size=n)
        x0 = rng.normal(size=n)
        state_box = (-rng.uniform(0.5, 2.0, size=n), rng.uniform(0.5, 2.0, size=n))
        input_rows, input_rhs = rng.normal(size=(3, m)), rng.uniform(0.0, 1.0, size=3)
        c = rng.normal(size=n)
        states = rng.normal(size=(horizon + 1, n))
        controls = rng.normal(size=(horizon, m))
        claim = float(rng.normal())
        box = qel.Box(*state_box)
        problem = qel.Problem(a, b, initial_state=x0, horizon=int(horizon), offset=offset, state_set=box,
                              input_set=qel.HPolyhedron(input_rows, input_rhs), objective=qel.Linear(c))
        absolute, relative = 10.0 ** rng.uniform(-9, -1), 10.0 ** rng.uniform(-9, -1)
        report = qel.verify(problem, states, controls, objective=claim, absolute_tolerance=absolute,
                            relative_tolerance=relative)
        expected = expected_residuals(a, b, offset, x0, [(box.A, box.b)] * (horizon + 1),
                                      [(input_rows, input_rhs)] * horizon, c, states, controls, claim, absolute,
                                      relative)
        assert as_records(report) == expected
        assert report.termination == qel.Termination.completed
        assert report.feasibility == (qel.CheckStatus.numerical_pass
                                      if all(r[4] for r in expected[:-1]) else qel.CheckStatus.violation)


def layouts(states):
    """The same numbers in other memory layouts."""
    wide = np.zeros((states.shape[0] * 2, states.shape[1] * 3))
    wide[::2, ::3] = states
    return {
        "C order": np.ascontiguousarray(states),
        "Fortran order": np.asfortranarray(states),
        "strided view": wide[::2, ::3],
        "reversed view": np.ascontiguousarray(states[::-1, ::-1])[::-1, ::-1],
        "transposed view": np.ascontiguousarray(states.T).T,
    }


def test_any_float64_layout_gives_the_same_report():
    # Layout is storage, not content: every layout yields the residuals of the C-ordered plan.
    problem = small_problem()
    states, controls = small_plan()
    states[2, 1] += 0.25  # some residuals violated, so that a misread element shows
    expected = as_records(qel.verify(problem, states, controls, objective=0.0))
    for name, laid_out in layouts(states).items():
        for control_name, control_layout in layouts(controls).items():
            report = qel.verify(problem, laid_out, control_layout, objective=0.0)
            assert as_records(report) == expected, (name, control_name)


@pytest.mark.parametrize("states, got", [
    (np.zeros((4, 2), dtype=np.float32), "a numpy.ndarray of dtype float32 and shape (4, 2)"),
    (np.zeros((4, 2), dtype=np.float16), "a numpy.ndarray of dtype float16 and shape (4, 2)"),
    (np.zeros((4, 2), dtype=np.complex128), "a numpy.ndarray of dtype complex128 and shape (4, 2)"),
    (np.zeros((4, 2), dtype=bool), "a numpy.ndarray of dtype bool and shape (4, 2)"),
    (np.full((4, 2), 2**53 + 1, dtype=np.int64), "a numpy.ndarray of dtype int64 and shape (4, 2)"),
    (np.zeros(8), "a numpy.ndarray of dtype float64 and shape (8,)"),
    (np.zeros((4, 2, 1)), "a numpy.ndarray of dtype float64 and shape (4, 2, 1)"),
    ([[0.0, 0.0]] * 3 + [[0.0, 2**53 + 1]], "a list"),
    ([["0", "0"]] * 4, "a list"),
])
def test_plans_that_are_not_exact_float64_matrices_raise_type_error(states, got):
    # The message names the expected values and shape and what was passed instead.
    _, controls = small_plan()
    with pytest.raises(TypeError) as raised:
        qel.verify(small_problem(), states, controls)
    assert str(raised.value) == ("states must be a two-dimensional array of float64 values (or integers that "
                                 "float64 holds exactly) of shape (T + 1, n) = (4, 2); got " + got)


def test_controls_of_another_dtype_raise_type_error_naming_their_shape():
    states, controls = small_plan()
    with pytest.raises(TypeError, match=r"^controls must be a two-dimensional array of float64 values .* of shape "
                                        r"\(T, m\) = \(3, 1\); got a numpy.ndarray of dtype float32"):
        qel.verify(small_problem(), states, controls.astype(np.float32))


def test_array_likes_as_scipy_takes_them_give_the_float64_report():
    # Nested lists, the other byte order and integer arrays that float64 holds exactly are the same plan.
    problem = small_problem()
    states, controls = small_plan()
    states[2, 1] += 0.25
    expected = as_records(qel.verify(problem, states, controls, objective=0.0))
    integral_states = np.rint(states * 4).astype(np.int64)
    integral = as_records(qel.verify(problem, integral_states, controls, objective=0.0))
    for name, (s, u) in {
        "nested lists": (states.tolist(), controls.tolist()),
        "big-endian": (states.astype(">f8"), controls.astype(">f8")),
        "lists of NumPy scalars": ([list(row) for row in states], [list(row) for row in controls]),
    }.items():
        assert as_records(qel.verify(problem, s, u, objective=0.0)) == expected, name
    assert integral == as_records(qel.verify(problem, integral_states.astype(np.float64), controls, objective=0.0))


def nan_at(array, index):
    array = array.copy()
    array[index] = math.nan
    return array


@pytest.mark.parametrize("change, field", [
    (lambda s, u, o: (s[:-1], u, o), "witness.states"),
    (lambda s, u, o: (s, u[:, :0], o), "witness.controls[0]"),
    (lambda s, u, o: (nan_at(s, (2, 1)), u, o), "witness.states[2]"),
    (lambda s, u, o: (s, nan_at(u, (1, 0)), o), "witness.controls[1]"),
    (lambda s, u, o: (s, u, math.inf), "witness.original_objective"),
])
def test_malformed_plans_are_findings_of_the_report(change, field):
    # A float64 plan of the wrong shape or with a non-finite number is refused by the verifier as invalid
    # input, reported as a finding with its field path; nothing is recomputed.
    states, controls = small_plan()
    states, controls, objective = change(states, controls, 0.0)
    report = qel.verify(small_problem(), states, controls, objective=objective)
    assert report.feasibility == qel.CheckStatus.invalid_input
    assert report.objective == qel.CheckStatus.invalid_input
    assert report.diagnostics[0].severity == qel.Severity.invalid
    assert (report.diagnostics[0].field, report.diagnostics[0].message) == (field, "wrong shape or nonfinite value")
    assert report.residuals == [] and not report.ok


def test_a_feasible_plan_verifies():
    states, controls = small_plan()
    report = qel.verify(small_problem(), states, controls, objective=states[-1, 0])
    assert report.ok
    assert (report.termination, report.bindings, report.feasibility, report.objective) == (
        qel.Termination.completed, qel.CheckStatus.numerical_pass, qel.CheckStatus.numerical_pass,
        qel.CheckStatus.numerical_pass)
    assert (report.optimality, report.completeness, report.validated) == (qel.CheckStatus.unsupported,) * 3
    assert report.recomputed_objective == states[-1, 0] and report.objective_claimed
    assert report.identity == small_problem().identity
    assert (report.method_identity, report.method_version) == ("qel.trajectory.original", "1")
    assert report.diagnostics == [] and report.unsatisfied == []
    # initial 2, states 4 × 4 box rows, per stage 2 control rows and 2 dynamics rows, the objective
    assert len(report.residuals) == 2 + 4 * 4 + 3 * (2 + 2) + 1


def test_a_state_past_its_bound_is_named_by_its_stage_and_row():
    states, controls = small_plan()
    states[2, 1] = 1.0 + 1e-3  # above the velocity bound 1: row 2 of the box
    report = qel.verify(small_problem(), states, controls, objective=states[-1, 0])
    assert report.feasibility == qel.CheckStatus.violation and not report.ok
    first = report.unsatisfied[0]
    assert first.field == "states[2].inequalities[2]"
    assert first.violation == (1.0 + 1e-3) - 1.0 and first.scale == 1.0 + 1e-3


def test_the_objective_claim_is_checked_when_given_and_stands_in_when_not():
    states, controls = small_plan()
    problem = small_problem()
    wrong = qel.verify(problem, states, controls, objective=states[-1, 0] + 1.0)
    assert (wrong.feasibility, wrong.objective) == (qel.CheckStatus.numerical_pass, qel.CheckStatus.violation)
    assert wrong.residuals[-1].field == "objective" and not wrong.residuals[-1].satisfied
    assert not wrong.ok
    unclaimed = qel.verify(problem, states, controls)
    assert unclaimed.ok and not unclaimed.objective_claimed
    assert unclaimed.claimed_objective == unclaimed.recomputed_objective == states[-1, 0]


def test_a_plan_claiming_another_problem_is_refused_by_the_binding_check():
    states, controls = small_plan()
    report = qel.verify(small_problem(), states, controls, identity=IDENTITY_OF_NO_PROBLEM)
    assert report.bindings == qel.CheckStatus.invalid_input
    assert (report.feasibility, report.objective) == (qel.CheckStatus.not_checked,) * 2
    assert [(d.severity, d.field, d.message) for d in report.diagnostics] == [
        (qel.Severity.mismatch, "witness.problem", "problem identity differs from original resolved data")]
    assert report.residuals == []


@pytest.mark.parametrize("arguments, termination, field, message, residual_count", [
    (dict(deadline=0.0), qel.Termination.resource_limit, "verification", "deadline observed", 0),
    (dict(residual_limit=1), qel.Termination.resource_limit, "verification", "residual count limit reached", 1),
    (dict(residual_limit=0), qel.Termination.resource_limit, "verification", "residual count limit reached", 0),
    (dict(absolute_tolerance=math.nan), qel.Termination.completed, "numerical",
     "tolerances must be finite and nonnegative", 0),
    (dict(relative_tolerance=-1e-9), qel.Termination.completed, "numerical",
     "tolerances must be finite and nonnegative", 0),
])
def test_run_control_arguments_reach_the_verifier(arguments, termination, field, message, residual_count):
    # A deadline already reached stops before the first residual; limits and tolerances are the verifier's
    # to judge, and their findings are values of the report.
    states, controls = small_plan()
    report = qel.verify(small_problem(), states, controls, **arguments)
    assert report.termination == termination
    assert (report.diagnostics[-1].field, report.diagnostics[-1].message) == (field, message)
    assert len(report.residuals) == residual_count and not report.ok


def test_tolerances_are_reported_and_used():
    states, controls = small_plan()
    states[2, 1] = 1.0 + 1e-3
    report = qel.verify(small_problem(), states, controls, absolute_tolerance=1e-2, relative_tolerance=0.0)
    assert (report.absolute_tolerance, report.relative_tolerance) == (1e-2, 0.0)
    assert report.ok


@pytest.mark.parametrize("deadline", [-1.0, math.nan, math.inf])
def test_a_deadline_that_is_not_a_finite_nonnegative_span_raises_value_error(deadline):
    states, controls = small_plan()
    with pytest.raises(ValueError, match="^deadline must be a finite number of seconds, at least 0$"):
        qel.verify(small_problem(), states, controls, deadline=deadline)


def test_a_deadline_beyond_the_clock_is_no_limit():
    states, controls = small_plan()
    assert qel.verify(small_problem(), states, controls, deadline=1e300).ok


def test_residual_views_agree():
    # The list, the structured array and the unsatisfied list show the same residuals.
    states, controls = small_plan()
    states[2, 1] = 1.5
    report = qel.verify(small_problem(), states, controls, objective=0.0)
    table = report.residual_array
    assert table.dtype.names == ("field", "violation", "scale", "tolerance", "satisfied")
    assert [tuple(row) for row in table.tolist()] == as_records(report)
    assert not table.flags.writeable
    assert [r.field for r in report.unsatisfied] == list(table["field"][~table["satisfied"]])
    assert report.residual_array is table and report.residuals is report.residuals


def test_a_report_outlives_its_problem_and_arrays():
    states, controls = small_plan()
    report = qel.verify(small_problem(), states, controls)
    expected = as_records(report)
    states[:] = math.nan
    del states, controls
    assert as_records(report) == expected


def test_statuses_print_by_their_names():
    assert str(qel.CheckStatus.numerical_pass) == "numerical_pass"
    assert f"{qel.Termination.resource_limit}" == "resource_limit"
    assert [int(s) for s in qel.Severity] == [0, 1, 2, 3]
    assert [s.name for s in qel.CheckStatus] == ["not_checked", "numerical_pass", "violation", "invalid_input",
                                                 "unsupported"]
    assert [t.name for t in qel.Termination] == ["completed", "cancelled", "resource_limit", "numerical_failure",
                                                 "operation_rejected", "contract_rejected"]


def test_validated_verification_decides_exactly_where_rounding_cannot():
    # x1 = 0.1 * x0 with x0 = 3: binary64 rounds the product up to 0.30000000000000004, the real product is
    # 0.3000000000000000166...; with an absolute tolerance of 4e-17 the plan x1 = 0.3 fails in binary64 and
    # holds exactly.
    problem = qel.Problem([[0.1]], [[0.0]], initial_state=[3.0], horizon=1, objective=qel.Linear([1.0]))
    states, controls = np.array([[3.0], [0.3]]), np.array([[0.0]])
    kwargs = dict(objective=0.3, absolute_tolerance=4e-17, relative_tolerance=0.0)
    rounded = qel.verify(problem, states, controls, **kwargs)
    exact = qel.verify(problem, states, controls, validated=True, **kwargs)
    assert rounded.feasibility == qel.CheckStatus.violation and rounded.validated == qel.CheckStatus.unsupported
    assert rounded.exact_decisions is None and rounded.rounded_disagreements is None
    assert exact.feasibility == qel.CheckStatus.numerical_pass and exact.validated == qel.CheckStatus.numerical_pass
    assert exact.rounded_disagreements >= 1 and exact.exact_decisions >= exact.rounded_disagreements
    # The recorded binary64 measurements stay those of the numerical check.
    assert [(r.field, r.violation, r.scale, r.tolerance) for r in exact.residuals] == [
        (r.field, r.violation, r.scale, r.tolerance) for r in rounded.residuals]
