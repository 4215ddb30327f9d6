"""qel.Problem from NumPy arrays, its sets and objectives, and the identity it is published under."""

import math

import numpy as np
import pytest

import qel
from support import A, B, HORIZON, X0, small_plan, small_problem


def test_the_identity_is_canonical():
    # The identity depends on the mathematical content only: not on the name, not on whether a set is
    # given once or once per stage, not on whether equal numbers come as integers or floats.
    identity = small_problem().identity
    assert identity.startswith("qel.problem.v1.sha256:") and len(identity) == len("qel.problem.v1.sha256:") + 64
    box = qel.Box([-5.0, -1.0], [5.0, 1.0])
    same = [
        small_problem(name="another name"),
        small_problem(state_set=[box] * (HORIZON + 1)),
        qel.Problem([[1, 1], [0, 1]], B, initial_state=[0, 0], horizon=HORIZON,
                    state_set=qel.Box([-5, -1], [5, 1]), input_set=qel.Box([-1], [1]), objective=qel.Linear([1, 0])),
    ]
    assert [p.identity for p in same] == [identity] * len(same)
    assert small_problem().name == "" and same[0].name == "another name"


def test_the_identity_tells_apart_numbers_one_ulp_apart():
    changed = A.copy()
    changed[0, 1] = np.nextafter(1.0, 2.0)
    assert qel.Problem(changed, B, initial_state=X0, horizon=HORIZON).identity != \
        qel.Problem(A, B, initial_state=X0, horizon=HORIZON).identity


def test_problem_properties():
    problem = small_problem(name="double integrator")
    assert (problem.state_dimension, problem.input_dimension, problem.horizon) == (2, 1, 3)
    assert repr(problem) == f"qel.Problem('{problem.identity}', n=2, m=1, horizon=3)"


@pytest.mark.parametrize("lower, upper, rows, rhs", [
    ([-1.0, -2.0], [3.0, 4.0], [[1, 0], [-1, 0], [0, 1], [0, -1]], [3.0, 1.0, 4.0, 2.0]),
    ([-math.inf, -2.0], [3.0, math.inf], [[1, 0], [0, -1]], [3.0, 2.0]),
    ([-math.inf], [math.inf], np.zeros((0, 1)), []),
    ([2.0], [2.0], [[1], [-1]], [2.0, -2.0]),
])
def test_box_rows_are_upper_then_lower_per_coordinate_and_skip_open_sides(lower, upper, rows, rhs):
    box = qel.Box(lower, upper)
    assert box.A.tolist() == np.asarray(rows, dtype=float).reshape(-1, len(lower)).tolist()
    assert box.b.tolist() == rhs
    assert box.E.shape == (0, len(lower)) and box.f.shape == (0,)
    assert box.lower.tolist() == lower and box.upper.tolist() == upper
    assert isinstance(box, qel.HPolyhedron) and box.dimension == len(lower)


@pytest.mark.parametrize("make, error, message", [
    (lambda: qel.Box([math.nan], [1.0]), ValueError, "box bounds must not be NaN (coordinate 0)"),
    (lambda: qel.Box([0.0, math.inf], [1.0, math.inf]), ValueError,
     "a lower bound of +inf or an upper bound of -inf admits nothing (coordinate 1)"),
    (lambda: qel.Box([0.0], [1.0, 2.0]), ValueError, "upper must have 1 entries; got shape (2,)"),
    (lambda: qel.HPolyhedron([[1.0, 0.0]], [1.0, 2.0]), ValueError, "b must have 1 entries; got shape (2,)"),
    (lambda: qel.HPolyhedron([1.0, 0.0], [1.0]), ValueError, "A must be 2-dimensional; got shape (2,)"),
    (lambda: qel.HPolyhedron([[1.0]], [1.0], E=[[1.0]]), ValueError, "E and f must be given together"),
    (lambda: qel.HPolyhedron([[1.0]], [1.0], [[1.0, 1.0]], [0.0]), ValueError,
     "E must have 1 columns; got shape (1, 2)"),
    (lambda: qel.HPolyhedron(np.ones((1, 1), dtype=np.float32), [1.0]), TypeError,
     "A must hold float64 values (or integers that float64 holds exactly); got a "
     "numpy.ndarray of dtype float32 and shape (1, 1)"),
    (lambda: qel.HPolyhedron([["x"]], [1.0]), TypeError,
     "A must hold float64 values (or integers that float64 holds exactly); got a list"),
    (lambda: qel.HPolyhedron([[True]], [1.0]), TypeError,
     "A must hold float64 values (or integers that float64 holds exactly); got a list"),
    (lambda: qel.HPolyhedron(np.ones((1, 1), dtype=np.longdouble), [1.0]), TypeError,
     "A must hold float64 values (or integers that float64 holds exactly); got a "
     "numpy.ndarray of dtype float128 and shape (1, 1)"),
    (lambda: qel.HPolyhedron([[2**53 + 1]], [1.0]), TypeError,
     "A holds integers that float64 cannot hold exactly; pass float64 values"),
    (lambda: qel.HPolyhedron([[0.5, 2**53 + 1]], [1.0]), TypeError,
     "A holds integers that float64 cannot hold exactly; pass float64 values"),
    (lambda: qel.HPolyhedron(np.array([[2**63 - 1]], dtype=np.int64), [1.0]), TypeError,
     "A holds integers that float64 cannot hold exactly; pass float64 values"),
    (lambda: qel.HPolyhedron(np.array([[2**64 - 1]], dtype=np.uint64), [1.0]), TypeError,
     "A holds integers that float64 cannot hold exactly; pass float64 values"),
    (lambda: qel.Quadratic([[1.0, 0.0]]), ValueError, "Q must be square; got (1, 2)"),
    (lambda: qel.ResidualNorm([[1.0, 0.0]], [1.0, 2.0]), ValueError, "target must have 1 entries; got shape (2,)"),
])
def test_set_and_objective_arguments_of_the_wrong_kind_or_shape(make, error, message):
    with pytest.raises(error) as raised:
        make()
    assert str(raised.value) == message


def test_integers_up_to_two_to_the_53_are_taken_exactly():
    limit = 2**53
    box = qel.HPolyhedron(np.array([[limit, -limit]], dtype=np.int64), np.array([limit], dtype=np.uint64))
    assert box.A.tolist() == [[float(limit), -float(limit)]] and box.b.tolist() == [float(limit)]


def test_integers_beyond_two_to_the_53_that_float64_holds_are_taken_exactly():
    # 2^62 + 2^10 and -2^63 are binary64 values; so is every integer of a mixed list here.
    values = [2**62 + 2**10, -2**63]
    box = qel.HPolyhedron(np.array([values], dtype=np.int64), np.array([2**63], dtype=np.uint64))
    assert box.A.tolist() == [[float(v) for v in values]] and box.b.tolist() == [float(2**63)]
    mixed = qel.HPolyhedron([[0.5, 2**60]], [1])
    assert mixed.A.tolist() == [[0.5, float(2**60)]] and mixed.b.tolist() == [1.0]


def test_either_byte_order_gives_the_same_set():
    native = qel.HPolyhedron(np.array([[0.1, -3.0]]), np.array([0.7]))
    swapped = qel.HPolyhedron(np.array([[0.1, -3.0]], dtype=">f8"), np.array([0.7], dtype=">f8"))
    assert swapped.A.tobytes() == native.A.tobytes() and swapped.b.tobytes() == native.b.tobytes()


@pytest.mark.parametrize("arguments, error, message", [
    (dict(B=np.ones((3, 1))), ValueError, "B must have shape (2, 1); got (3, 1)"),
    (dict(A=np.ones((2, 3))), ValueError, "A must have shape (2, 2); got (2, 3)"),
    (dict(A=np.ones((2, 2, 2))), ValueError, "A holds 2 stages; the horizon is 3"),
    (dict(offset=np.ones(3)), ValueError, "offset must have 2 entries; got 3"),
    (dict(horizon=0), ValueError, "horizon must be at least 1"),
    (dict(state_set=qel.Box([0.0], [1.0])), ValueError, "state_set has dimension 1; the port has 2 coordinates"),
    (dict(state_set=[None] * 3), ValueError, "state_set must give one set per stage, 4 in all; got 3"),
    (dict(input_set=[None, None, "box"]), TypeError,
     "input_set[2] must be a qel.HPolyhedron, a qel.Box or None; got a str"),
    (dict(input_set="box"), TypeError,
     "input_set must be a qel.HPolyhedron, a qel.Box, None or a sequence of 3 of them; got a str"),
    (dict(objective=[1.0, 0.0]), TypeError,
     "objective must be a qel.Linear, qel.Quadratic or qel.ResidualNorm; got a list"),
])
def test_problem_arguments_of_the_wrong_kind_or_shape(arguments, error, message):
    a, b = arguments.pop("A", A), arguments.pop("B", B)
    with pytest.raises(error) as raised:
        qel.Problem(a, b, **{"initial_state": X0, "horizon": HORIZON, **arguments})
    assert str(raised.value) == message


@pytest.mark.parametrize("make, severity, field, message", [
    (lambda: qel.Problem([[math.inf, 0.0], [0.0, 1.0]], B, initial_state=X0, horizon=HORIZON), qel.Severity.invalid,
     "model.dynamics.coefficients", "Expected finite A(n,n), B(n,m), E(n,p), offset(n) with valid storage"),
    (lambda: qel.Problem(A, B, initial_state=[0.0, math.nan], horizon=HORIZON), qel.Severity.invalid,
     "problem.initial.point", "Point coordinates must be finite."),
    (lambda: small_problem(objective=qel.Quadratic([[1.0, 0.0], [0.0, -1.0]])), qel.Severity.invalid,
     "objective.psd", "Negative eigenvalue exceeds the PSD tolerance; indefinite quadratic unsupported."),
    (lambda: small_problem(objective=qel.Quadratic([[1.0, 2.0], [0.0, 1.0]])), qel.Severity.invalid,
     "objective.symmetry", "Quadratic exceeds the symmetry tolerance."),
    (lambda: small_problem(objective=qel.Linear([1.0])), qel.Severity.invalid,
     "problem.objective.dimension", "terminal objective dimension must match state dimension"),
])
def test_what_the_library_refuses_to_publish_raises_input_error_with_its_finding(make, severity, field, message):
    # The message is the line `qel` prints for a refused problem file, without the file's name.
    with pytest.raises(qel.InputError) as raised:
        make()
    error = raised.value
    assert isinstance(error, ValueError)
    assert (error.diagnostic.severity, error.diagnostic.field, error.diagnostic.message) == (severity, field, message)
    assert error.message == str(error) == f"problem refused: {severity.name} {field}: {message}"
    assert (error.pointer, error.line, error.column) == (None, None, None)


def test_a_set_the_library_refuses_raises_input_error_with_its_finding():
    with pytest.raises(qel.InputError) as raised:
        qel.HPolyhedron([[1.0, 0.0]], [math.inf])
    assert str(raised.value) == "set refused: invalid numeric.values: Vector values must be finite doubles."
    assert raised.value.diagnostic.field == "numeric.values"


def test_staged_dynamics_are_checked_stage_by_stage():
    # The second stage's B doubles the input: a plan following the time-invariant model breaks exactly
    # the rows of stage 1 that the input reaches.
    staged_b = np.stack([B, 2.0 * B, B])
    problem = qel.Problem(
        A, staged_b, initial_state=X0, horizon=HORIZON, state_set=qel.Box([-9.0, -9.0], [9.0, 9.0]))
    states, controls = small_plan()
    controls[1, 0] = 0.5
    for k in range(HORIZON):
        states[k + 1] = A @ states[k] + B @ controls[k]
    report = qel.verify(problem, states, controls)
    assert [r.field for r in report.unsatisfied] == ["dynamics[1][0]", "dynamics[1][1]"]
    assert report.unsatisfied[1].violation == 0.5


@pytest.mark.parametrize("objective, last_state, value", [
    (qel.Linear([2.0, -1.0], offset=0.5), [1.0, 2.0], 0.5),
    (qel.Quadratic([[2.0, 0.0], [0.0, 4.0]]), [1.0, 2.0], 9.0),
    (qel.Quadratic([[2.0, 0.0], [0.0, 4.0]], c=[1.0, 1.0], offset=-1.0), [1.0, 2.0], 11.0),
    (qel.ResidualNorm([[1.0, 0.0], [0.0, 1.0]], [4.0, 0.0]), [1.0, 4.0], 5.0),
])
def test_each_objective_kind_is_recomputed_at_the_last_state(objective, last_state, value):
    # Values chosen so that every kind evaluates exactly; whatever the plan's feasibility, the objective
    # is evaluated at states[-1].
    problem = qel.Problem(A, B, initial_state=X0, horizon=1, objective=objective)
    states = np.array([X0, last_state])
    controls = np.array([[last_state[1]]])
    report = qel.verify(problem, states, controls, objective=value)
    assert report.recomputed_objective == value
    assert report.objective == qel.CheckStatus.numerical_pass
    assert isinstance(objective, qel.Objective)
