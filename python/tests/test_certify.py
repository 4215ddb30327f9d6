"""Real clients of the certifying check: an LP MPC solved by SciPy's linprog (HiGHS) and a QP MPC solved by
CVXOPT, each exported from the library, their multipliers passed back unchanged, and the proof read back."""

import numpy as np
import pytest
from scipy.optimize import linprog

import qel

DT = 0.1
HORIZON = 30
A = np.array([[1.0, DT], [0.0, 1.0]])
B = np.array([[DT * DT / 2.0], [DT]])
X0 = np.array([1.0, -0.5])
# |position| <= 2 and a coupling row (position + velocity <= 1.5) on every state; a box on the control.
STATE_ROWS = np.array([[1.0, 0.0], [-1.0, 0.0], [1.0, 1.0]])
STATE_RHS = np.array([2.0, 2.0, 1.5])


def lp_problem():
    # Push position and velocity as far as the constraints let them go: the optimum is on active rows.
    return qel.Problem(A, B, initial_state=X0, horizon=HORIZON,
                       state_set=qel.HPolyhedron(STATE_ROWS, STATE_RHS, id="states"),
                       input_set=qel.Box([-1.0], [1.0]), objective=qel.Linear([-1.0, -2.0]))


def qp_problem(states_free=False, stage_cost=False):
    # Reach (1.8, 0) as closely as possible; with free states only the control box binds. With stage costs,
    # the classic MPC objective: the tracking error and the control effort at every stage as well.
    target = np.array([1.8, 0.0])
    q = np.diag([2.0, 2.0])
    state_set = None if states_free else qel.HPolyhedron(STATE_ROWS, STATE_RHS, id="states")
    running = qel.QuadraticStageCost(np.diag([1.0, 0.1]), np.array([[0.5]]), q=-np.diag([1.0, 0.1]) @ target,
                                     c=0.5 * float(target @ np.diag([1.0, 0.1]) @ target)) if stage_cost else None
    return qel.Problem(A, B, initial_state=X0, horizon=HORIZON, state_set=state_set,
                       input_set=qel.Box([-0.4], [0.4]),
                       objective=qel.Quadratic(q, -q @ target, offset=float(target @ target)), stage_cost=running)


def split(problem, z):
    n, m, horizon = problem.state_dimension, problem.input_dimension, problem.horizon
    return z[:(horizon + 1) * n].reshape(horizon + 1, n), z[(horizon + 1) * n:].reshape(horizon, m)


def rollout(problem_controls, x0=X0):
    states = [x0]
    for u in problem_controls:
        states.append(A @ states[-1] + B @ u)
    return np.array(states)


def solve_lp(program):
    def rows(matrix, rhs):
        return (matrix, rhs) if matrix.shape[0] else (None, None)

    a_ub, b_ub = rows(program["A_ub"], program["b_ub"])
    result = linprog(program["c"], a_ub, b_ub, program["A_eq"], program["b_eq"],
                     bounds=np.column_stack([program["lower"], program["upper"]]), method="highs")
    assert result.status == 0
    return result


def solve_qp(program):
    cvxopt = pytest.importorskip("cvxopt")
    options = {"show_progress": False, "abstol": 1e-9, "reltol": 1e-9, "feastol": 1e-9}
    solution = cvxopt.solvers.qp(*(qel.cvxopt_form(program)[key] for key in ("P", "q", "G", "h", "A", "b")),
                                 options=options)
    assert solution["status"] == "optimal"
    return solution


def relative_gap(certification):
    return certification.gap / max(1.0, abs(certification.plan_cost))


def solved_lp():
    problem = lp_problem()
    program = qel.export_program(problem)
    result = solve_lp(program)
    states, controls = split(problem, result.x)
    return problem, states, controls, qel.multipliers_from_linprog(result), result.fun


def solved_qp(states_free, stage_cost=False):
    problem = qp_problem(states_free, stage_cost)
    program = qel.export_program(problem)
    solution = solve_qp(program)
    states, controls = split(problem, np.array(solution["x"]).ravel())
    optimum = solution["primal objective"] + program["cost_offset"]  # CVXOPT leaves the constant out
    return problem, states, controls, qel.multipliers_from_cvxopt(solution, program), optimum


CLIENTS = {"linprog": solved_lp, "cvxopt, state rows": lambda: solved_qp(False),
           "cvxopt, free states": lambda: solved_qp(True),
           "cvxopt, stage costs": lambda: solved_qp(False, stage_cost=True)}


@pytest.fixture(scope="module", params=list(CLIENTS))
def client(request):
    """(problem, states, controls, multipliers, the solver's optimal value) of one solver's plan."""
    return request.param, CLIENTS[request.param]()


@pytest.fixture(scope="module")
def lp():
    return solved_lp()


def test_the_export_follows_the_documented_layout():
    problem = lp_problem()
    program = qel.export_program(problem)
    n, m, horizon = 2, 1, HORIZON
    assert program["variables"] == (horizon + 1) * n + horizon * m
    assert program["A_eq"].shape == ((horizon + 1) * n, program["variables"])
    assert program["structural_rows"] == (horizon + 1) * n
    # Row n + k*n + l of stage k: x(k+1)[l] - A[l].x_k - B[l].u_k = 0; here k = 4, l = 0.
    k = 4
    row = program["A_eq"].getrow(n + k * n).toarray().ravel()
    expected = np.zeros(program["variables"])
    expected[(k + 1) * n] = 1.0
    expected[k * n:k * n + 2] = -A[0]
    expected[(horizon + 1) * n + k] = -B[0, 0]
    assert np.array_equal(row, expected)
    # The |position| rows are box sides, so bounds; the coupling row stays, one per state stage.
    assert program["A_ub"].shape == (horizon + 1, program["variables"])
    assert np.array_equal(program["lower"][:2], [-2.0, -np.inf])
    assert np.array_equal(program["upper"][-1:], [1.0])
    assert program["P"] is None
    assert qel.export_program(qp_problem())["P"].shape == (program["variables"],) * 2
    # Stage costs: their blocks on (x_k, u_k), their linear parts on the same columns.
    staged = qel.export_program(qp_problem(stage_cost=True))
    p = staged["P"].toarray()
    k = 3
    assert p[k * n, k * n] == 1.0 and p[k * n + 1, k * n + 1] == 0.1
    assert p[(horizon + 1) * n + k, (horizon + 1) * n + k] == 0.5
    assert staged["c"][k * n] == -1.8


def test_the_solvers_multipliers_prove_their_plans_optimal(client):
    name, (problem, states, controls, multipliers, optimum) = client
    certification = qel.certify(problem, states, controls, multipliers)
    assert certification.report.ok
    assert certification.report.optimality == qel.CheckStatus.unsupported  # the numerical entry, unchanged
    assert certification.optimality == qel.CheckStatus.numerical_pass
    assert certification.multiplier_source == "given"
    assert relative_gap(certification) <= 1e-7
    assert certification.lower_bound <= optimum + 1e-9 * abs(optimum)
    print(f"{name}: relative gap {relative_gap(certification):.3g}")


def test_without_multipliers_glpk_supplies_them(client):
    _, (problem, states, controls, _, _) = client
    certification = qel.certify(problem, states, controls)
    assert certification.multiplier_source == "glpk"
    assert certification.optimality == qel.CheckStatus.numerical_pass
    assert relative_gap(certification) <= 1e-7


def test_a_perturbed_plan_shows_its_gap(client):
    name, (problem, states, controls, multipliers, _) = client
    optimal = qel.certify(problem, states, controls, multipliers)
    # Controls moved 1e-3 towards the middle of their box, states rolled out again: still feasible.
    moved = controls - 1e-3 * np.sign(controls)
    perturbed = qel.certify(problem, rollout(moved), moved, multipliers)
    increase = perturbed.plan_cost - optimal.lower_bound
    assert perturbed.report.feasibility == qel.CheckStatus.numerical_pass
    assert perturbed.optimality == qel.CheckStatus.unsupported
    assert perturbed.gap > 1e3 * max(optimal.gap, 1e-12)
    # The gap covers the cost increase and stays of its order: with a linear cost the bound is the same,
    # with a quadratic one the tangent moves with the plan and the bound drops by an amount of first order.
    assert perturbed.gap >= increase - 1e-9
    assert perturbed.gap <= 5.0 * increase
    print(f"{name}: gap {optimal.gap:.3g} at the solver's plan, {perturbed.gap:.3g} perturbed by 1e-3")


def test_wrong_multipliers_still_bound_the_optimum(client):
    _, (problem, states, controls, multipliers, _) = client
    optimal = qel.certify(problem, states, controls, multipliers)
    for change in (lambda y: -y, lambda y: 10.0 * y, lambda y: np.zeros_like(y)):
        changed = {part: change(values) for part, values in multipliers.items()}
        certification = qel.certify(problem, states, controls, changed)
        # The optimum lies in [lower_bound, plan_cost] of the solver's certified plan.
        assert certification.lower_bound <= optimal.plan_cost


def test_a_plan_document_brings_its_multipliers(lp):
    problem, states, controls, multipliers, _ = lp
    document = {"format": "qel.plan/1", "states": states.tolist(), "controls": controls.tolist(),
                "objective": float(qel.verify(problem, states, controls).recomputed_objective),
                "multipliers": {part: values.tolist() for part, values in multipliers.items()}}
    plan = qel.Plan(document)
    assert np.array_equal(plan.multipliers["inequality"], multipliers["inequality"])
    certification = qel.certify(problem, plan=plan)
    assert certification.multiplier_source == "given"
    assert certification.optimality == qel.CheckStatus.numerical_pass
    del document["multipliers"]
    assert qel.Plan(document).multipliers is None
    assert qel.certify(problem, plan=qel.Plan(document)).multiplier_source == "glpk"
    with pytest.raises(ValueError):
        qel.certify(problem, states, controls, plan=plan)


def test_an_infeasible_plan_is_not_passed_but_its_bound_holds(lp):
    problem, states, controls, multipliers, optimum = lp
    outside = controls + 0.5
    certification = qel.certify(problem, rollout(outside), outside, multipliers)
    assert certification.report.feasibility == qel.CheckStatus.violation
    assert certification.optimality == qel.CheckStatus.unsupported
    assert certification.lower_bound <= optimum + 1e-9
    assert [d.field for d in certification.diagnostics] == ["certify.feasibility"]


def test_malformed_multipliers_are_findings_with_field_paths(lp):
    problem, states, controls, multipliers, _ = lp
    short = {"equality": multipliers["equality"][:-1], "inequality": multipliers["inequality"]}
    nan = {"equality": multipliers["equality"], "inequality": multipliers["inequality"].copy()}
    nan["inequality"][3] = np.nan
    for given, fields in ((short, ["multipliers.equality"]), (nan, ["multipliers.inequality[3]"])):
        certification = qel.certify(problem, states, controls, given)
        assert certification.optimality == qel.CheckStatus.invalid_input
        assert certification.lower_bound is None
        assert [d.field for d in certification.diagnostics] == fields
    with pytest.raises(TypeError):
        qel.certify(problem, states, controls, {"equality": multipliers["equality"]})
    with pytest.raises(TypeError):
        qel.certify(problem, states, controls, "multipliers")
    with pytest.raises(TypeError):
        qel.certify(problem, states, controls, (np.zeros((2, 2)), multipliers["inequality"]))


def test_a_problem_without_a_program_is_refused():
    problem = qel.Problem(A, B, initial_state=X0, horizon=2,
                          objective=qel.ResidualNorm(np.eye(2), np.zeros(2)))
    with pytest.raises(ValueError, match="residual-norm"):
        qel.export_program(problem)
    certification = qel.certify(problem, rollout(np.zeros((2, 1))), np.zeros((2, 1)))
    assert certification.optimality == qel.CheckStatus.unsupported
    assert [d.field for d in certification.diagnostics] == ["certify.objective"]


def test_free_controls_with_a_rounded_weight_get_a_finite_bound():
    # The usual QP with unconstrained inputs: no control box, control weight R = 0.1, which no binary64
    # holds, so CVXOPT's prices on the controls are never exactly balanced. The stage cost's proven
    # curvature in the controls keeps the bound finite and tight.
    target = np.array([1.8, 0.0])
    weight = np.diag([1.0, 0.1])
    running = qel.QuadraticStageCost(weight, np.array([[0.1]]), q=-weight @ target,
                                     c=0.5 * float(target @ weight @ target))
    q = np.diag([2.0, 2.0])
    problem = qel.Problem(A, B, initial_state=X0, horizon=HORIZON,
                          state_set=qel.HPolyhedron(STATE_ROWS, STATE_RHS, id="states"),
                          objective=qel.Quadratic(q, -q @ target, offset=float(target @ target)),
                          stage_cost=running)
    program = qel.export_program(problem)
    assert np.all(np.isinf(program["lower"][(HORIZON + 1) * 2:]))
    solution = solve_qp(program)
    states, controls = split(problem, np.array(solution["x"]).ravel())
    optimum = solution["primal objective"] + program["cost_offset"]
    multipliers = qel.multipliers_from_cvxopt(solution, program)
    assert multipliers["inequality"].max() > 1e-3  # the coupling row binds
    certification = qel.certify(problem, states, controls, multipliers)
    assert certification.optimality == qel.CheckStatus.numerical_pass
    assert np.isfinite(certification.lower_bound)
    assert relative_gap(certification) <= 1e-7
    assert certification.lower_bound <= optimum + 1e-9 * abs(optimum)
    for change in (lambda y: -y, lambda y: 10.0 * y, lambda y: y + 1e-3):
        changed = {part: change(values) for part, values in multipliers.items()}
        assert qel.certify(problem, states, controls, changed).lower_bound <= certification.plan_cost
    print(f"free controls: relative gap {relative_gap(certification):.3g}")
