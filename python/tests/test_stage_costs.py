"""Stage costs from Python: the problem's objective becomes the stage costs plus the terminal objective,
its identity covers them (checked here by an encoder of the canonical stream written independently of the
library's), and a real quadratic MPC solved by CVXOPT and by SciPy verifies with the cost the solver
reports."""

import hashlib
import struct

import numpy as np
import pytest

import qel

# The double integrator x(k+1) = [[1, 1], [0, 1]] x(k) + [0.5; 1] u(k) from (1, 0), two free stages, with one
# quadratic stage cost for every stage; its identity is pinned in the C++ tests too.
A = np.array([[1.0, 1.0], [0.0, 1.0]])
B = np.array([[0.5], [1.0]])
X0 = np.array([1.0, 0.0])
COST = dict(Q=np.diag([1.0, 0.5]), R=np.array([[2.0]]), S=np.array([[0.0], [0.25]]), q=np.array([1.0, -1.0]),
            r=np.array([0.5]), c=3.0)
PINNED = "qel.problem.v1.sha256:9d9894dcab733dd571bc28e2f9a31a54774bb1a04b95445f562a416234fe7a76"


def pinned_problem(**overrides):
    arguments = dict(initial_state=X0, horizon=2, stage_cost=qel.QuadraticStageCost(**COST))
    arguments.update(overrides)
    return qel.Problem(A, B, **arguments)


# An encoder of the canonical stream for problems made from arrays with free states and controls and the zero
# linear terminal objective, written from the stream's layout.
def _u64(value):
    return struct.pack(">Q", value)


def _f64(value):
    return _u64(0) if value == 0.0 else struct.pack(">d", float(value))


def _vector(values):
    values = np.asarray(values, dtype=float).ravel()
    return _u64(len(values)) + b"".join(_f64(v) for v in values)


def _matrix(values):
    values = np.asarray(values, dtype=float)
    return _u64(values.shape[0]) + _u64(values.shape[1]) + b"".join(_f64(v) for v in values.ravel())


def _cost(cost):
    if isinstance(cost, dict):
        return (b"\x01" + _matrix(cost["Q"]) + _matrix(cost["S"]) + _matrix(cost["R"]) + _vector(cost["q"])
                + _vector(cost["r"]) + _f64(cost["c"]))
    q, r, c = cost
    return b"\x00" + _vector(q) + _vector(r) + _f64(c)


def independent_identity(a, b, x0, horizon, stage_costs):
    """stage_costs: one cost (a dict of Q, S, R, q, r, c, or a tuple (q, r, c)) or a list of them."""
    n, m = b.shape
    stream = b"QEL-PROBLEM\x00" + b"\x00\x00\x00\x01" + b"\x00"
    stream += _u64(n) + _u64(m) + _u64(0)
    stream += _vector(range(horizon + 1))
    stream += b"\x00" + _matrix(a) + _matrix(b) + _u64(n) + _u64(0) + _vector(np.zeros(n))
    stream += _u64(0)                                             # no observation channels
    stream += b"\x00" + _vector(x0)                               # known initial state
    stream += b"\x00" + _u64(horizon) + (b"\x01" + _u64(m)) * horizon        # free controls
    stream += _u64(horizon + 1) + (b"\x01" + _u64(n)) * (horizon + 1)      # free states
    stream += b"\x00" + b"\x00" + b"\x00"                         # no temporal rows, no external, observation-free
    stream += b"\x00" + _vector(np.zeros(n)) + _f64(0.0)          # the zero linear objective
    if isinstance(stage_costs, list):
        stream += b"\x01" + b"\x01" + _u64(len(stage_costs)) + b"".join(_cost(c) for c in stage_costs)
    else:
        stream += b"\x01" + b"\x00" + _cost(stage_costs)
    stream += b"\x00" + _u64(0)                                   # separator, no bindings
    return "qel.problem.v1.sha256:" + hashlib.sha256(stream).hexdigest()


def test_the_identity_is_that_of_an_independent_encoder():
    assert independent_identity(A, B, X0, 2, COST) == PINNED
    assert pinned_problem().identity == PINNED

    per_stage = [(np.array([1.0, 2.0]), np.array([-1.0]), 0.5), dict(COST, c=-3.0)]
    made = pinned_problem(stage_cost=[qel.LinearStageCost([1.0, 2.0], [-1.0], 0.5),
                                      qel.QuadraticStageCost(**dict(COST, c=-3.0))])
    assert made.identity == independent_identity(A, B, X0, 2, per_stage)
    # Without stage costs the identity is that of the problem before stage costs existed: no marker is written.
    assert qel.Problem(A, B, initial_state=X0, horizon=2).identity != PINNED


def test_a_dict_describes_the_same_problem():
    free = lambda size: {"unconstrained": size}  # noqa: E731
    document = {
        "format": "qel.problem/1",
        "model": {"state_dimension": 2, "input_dimension": 1, "external_dimension": 0, "time_domain": "discrete",
                  "dynamics": {"constant": {"a": A, "b": B}}},
        "state_times": [0, 1, 2],
        "initial": {"known": X0},
        "controls": {"continuous": [free(1), free(1)]},
        "states": [free(2), free(2), free(2)],
        "objective": {"linear": {"c": [0, 0]}},
        "stage_cost": {"every_stage": {"quadratic": {"Q": COST["Q"], "S": COST["S"], "R": COST["R"],
                                                      "q": COST["q"], "r": COST["r"], "c": COST["c"]}}},
    }
    assert qel.Problem(document).identity == PINNED
    document["stage_cost"] = {"per_stage": [{"linear": {"q": [1, 2], "r": [-1], "c": 0.5}},
                                            {"linear": {"r": [2]}}]}
    per_stage = [(np.array([1.0, 2.0]), np.array([-1.0]), 0.5), (np.zeros(2), np.array([2.0]), 0.0)]
    assert qel.Problem(document).identity == independent_identity(A, B, X0, 2, per_stage)


def test_the_report_gives_the_total_and_each_stage():
    problem = pinned_problem()
    controls = np.array([[1.0], [-2.0]])
    states = [X0]
    for u in controls:
        states.append(A @ states[-1] + B @ u)
    states = np.array(states)

    def cost(x, u):
        return (0.5 * x @ COST["Q"] @ x + x @ COST["S"] @ u + 0.5 * u @ COST["R"] @ u + COST["q"] @ x
                + COST["r"] @ u + COST["c"])

    expected = [cost(states[k], controls[k]) for k in range(2)]
    total = sum(expected)  # the terminal objective is zero
    report = qel.verify(problem, states, controls, objective=total)
    assert report.ok, report.unsatisfied
    assert report.recomputed_stage_costs == pytest.approx(expected, rel=1e-15)
    assert report.recomputed_terminal_objective == 0.0
    assert report.recomputed_objective == pytest.approx(total, rel=1e-15)
    assert [r.field for r in report.residuals][-1] == "objective"
    # A claim of the terminal objective alone is refuted; without a claim the verifier's total stands in.
    assert qel.verify(problem, states, controls, objective=0.0).objective == qel.CheckStatus.violation
    unclaimed = qel.verify(problem, states, controls)
    assert unclaimed.ok and unclaimed.claimed_objective == unclaimed.recomputed_objective
    plain = qel.verify(qel.Problem(A, B, initial_state=X0, horizon=2), states, controls, objective=0.0)
    assert plain.ok and plain.recomputed_stage_costs == []


def test_refused_stage_costs_name_their_member():
    cases = [
        (dict(COST, R=np.array([[-1.0]])), "problem.stage_cost.psd"),
        (dict(COST, Q=np.array([[1.0, 0.5], [0.0, 1.0]])), "problem.stage_cost.Q"),
        (dict(COST, c=float("nan")), "problem.stage_cost.c"),
    ]
    for cost, field in cases:
        with pytest.raises(qel.InputError) as refused:
            pinned_problem(stage_cost=qel.QuadraticStageCost(**cost))
        assert refused.value.diagnostic.field == field
    with pytest.raises(qel.InputError) as refused:
        pinned_problem(stage_cost=[qel.QuadraticStageCost(**COST), qel.QuadraticStageCost(**dict(COST, q=[np.inf, 0]))])
    assert refused.value.diagnostic.field == "problem.stage_cost[1].q"


def test_shapes_are_checked_before_the_library():
    with pytest.raises(ValueError, match="S must have 2 rows"):
        qel.QuadraticStageCost(COST["Q"], COST["R"], S=np.zeros((1, 2)))
    with pytest.raises(ValueError, match="R must be square"):
        qel.QuadraticStageCost(COST["Q"], np.zeros((1, 2)))
    with pytest.raises(ValueError, match="one cost per stage, 2 in all; got 3"):
        pinned_problem(stage_cost=[qel.QuadraticStageCost(**COST)] * 3)
    with pytest.raises(ValueError, match=r"stage_cost\[0\] is a cost of 3 states"):
        pinned_problem(stage_cost=[qel.LinearStageCost([1, 2, 3], [0]), qel.LinearStageCost([1, 2], [0])])
    with pytest.raises(TypeError, match="stage_cost must be"):
        pinned_problem(stage_cost=qel.Linear([1.0, 0.0]))


@pytest.fixture(scope="module")
def mpc():
    import quadratic_mpc

    return quadratic_mpc


@pytest.mark.parametrize("solver", ["solve_cvxopt", "solve_scipy"])
def test_a_quadratic_mpc_solved_by_a_real_solver_verifies_with_its_reported_cost(mpc, solver):
    if solver == "solve_cvxopt":
        pytest.importorskip("cvxopt", reason="CVXOPT is missing: install Debian's python3-cvxopt (scripts/deps.sh)")
    else:
        pytest.importorskip("scipy.optimize", reason="SciPy is missing: install Debian's python3-scipy")
    problem = mpc.problem()
    states, controls, value = getattr(mpc, solver)()
    # Both bounds are active: the plan is not the unconstrained one.
    assert np.abs(controls).max() == pytest.approx(mpc.INPUT_LIMIT[0], abs=1e-6)
    assert np.abs(states[:, 2:]).max() == pytest.approx(mpc.STATE_LIMIT[2], abs=1e-6)

    report = qel.verify(problem, states, controls, objective=value)
    assert report.ok, report.unsatisfied
    assert len(report.recomputed_stage_costs) == mpc.HORIZON
    assert report.recomputed_objective == pytest.approx(value, rel=1e-9)
    assert report.recomputed_objective > report.recomputed_terminal_objective  # the stage costs count

    for off_by in (1 + 1e-6, 1 - 1e-6):
        refuted = qel.verify(problem, states, controls, objective=value * off_by)
        assert refuted.feasibility == qel.CheckStatus.numerical_pass
        assert refuted.objective == qel.CheckStatus.violation and not refuted.ok
