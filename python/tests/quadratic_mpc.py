"""A real client with a quadratic cost: MPC of two masses coupled by springs, posed as a qel problem with
quadratic stage costs and solved as a quadratic program by CVXOPT and by SciPy.

The state is (p1, p2, v1, v2), the control the two forces (F1, F2); the model is the semi-implicit Euler
step of p'' = K p - c v + F with unit masses and springs. The MPC weighs positions and velocities with Q and
forces with R at every stage and the last state with P; velocities and forces are bounded, and from the
initial state both bounds are active in the optimal plan. The quadratic program's variables are exactly the
problem's states and controls, z = (x0, ..., xT, u0, ..., u(T-1)), so the solver's solution is the plan.
"""

import numpy as np

import qel

DT = 0.1
DAMPING = 0.1
HORIZON = 30
N, M = 4, 2

_K = np.array([[-2.0, 1.0], [1.0, -2.0]])
A = np.block([[np.eye(2) + DT * DT * _K, DT * (1.0 - DT * DAMPING) * np.eye(2)],
              [DT * _K, (1.0 - DT * DAMPING) * np.eye(2)]])
B = np.vstack([DT * DT * np.eye(2), DT * np.eye(2)])
Q = np.diag([10.0, 10.0, 1.0, 1.0])
R = 0.1 * np.eye(2)
P = 5.0 * Q
X0 = np.array([1.0, -0.8, 0.0, 0.0])
STATE_LIMIT = np.array([1.5, 1.5, 0.8, 0.8])
INPUT_LIMIT = np.array([1.5, 1.5])


def problem():
    return qel.Problem(A, B, initial_state=X0, horizon=HORIZON,
                       state_set=qel.Box(-STATE_LIMIT, STATE_LIMIT, id="positions and velocities"),
                       input_set=qel.Box(-INPUT_LIMIT, INPUT_LIMIT, id="forces"),
                       objective=qel.Quadratic(P), stage_cost=qel.QuadraticStageCost(Q, R),
                       name="two-mass-spring MPC")


def _width():
    return (HORIZON + 1) * N + HORIZON * M


def _hessian():
    """The block diagonal of Q (stages 0 ... T-1), P (stage T) and R (every control)."""
    hessian = np.zeros((_width(), _width()))
    for k in range(HORIZON + 1):
        hessian[k * N:(k + 1) * N, k * N:(k + 1) * N] = Q if k < HORIZON else P
    start = (HORIZON + 1) * N
    for k in range(HORIZON):
        hessian[start + k * M:start + (k + 1) * M, start + k * M:start + (k + 1) * M] = R
    return hessian


def _dynamics():
    """x0 = X0 and x(k+1) - A x(k) - B u(k) = 0, as equality rows over z."""
    rows = np.zeros(((HORIZON + 1) * N, _width()))
    rhs = np.zeros((HORIZON + 1) * N)
    rows[:N, :N] = np.eye(N)
    rhs[:N] = X0
    start = (HORIZON + 1) * N
    for k in range(HORIZON):
        r = (k + 1) * N
        rows[r:r + N, (k + 1) * N:(k + 2) * N] = np.eye(N)
        rows[r:r + N, k * N:(k + 1) * N] = -A
        rows[r:r + N, start + k * M:start + (k + 1) * M] = -B
    return rows, rhs


def _bounds():
    return np.concatenate([np.tile(STATE_LIMIT, HORIZON + 1), np.tile(INPUT_LIMIT, HORIZON)])


def _split(z):
    start = (HORIZON + 1) * N
    return z[:start].reshape(HORIZON + 1, N), z[start:].reshape(HORIZON, M)


def solve_cvxopt():
    """The plan CVXOPT's solvers.qp finds, with the optimal value it reports: (states, controls, value)."""
    from cvxopt import matrix, solvers

    rows, rhs = _dynamics()
    upper = _bounds()
    inequalities = np.vstack([np.eye(_width()), -np.eye(_width())])
    solution = solvers.qp(matrix(_hessian()), matrix(np.zeros(_width())), matrix(inequalities),
                          matrix(np.concatenate([upper, upper])), matrix(rows), matrix(rhs),
                          options={"show_progress": False})
    assert solution["status"] == "optimal", solution["status"]
    states, controls = _split(np.array(solution["x"]).ravel())
    return states, controls, solution["primal objective"]


def solve_scipy():
    """The plan SciPy's SLSQP finds, with the optimal value it reports: (states, controls, value)."""
    from scipy.optimize import Bounds, minimize

    hessian = _hessian()
    rows, rhs = _dynamics()
    upper = _bounds()
    result = minimize(lambda z: 0.5 * z @ hessian @ z, np.zeros(_width()), jac=lambda z: hessian @ z,
                      method="SLSQP", bounds=Bounds(-upper, upper),
                      constraints=[{"type": "eq", "fun": lambda z: rows @ z - rhs, "jac": lambda z: rows}],
                      options={"ftol": 1e-15, "maxiter": 1000})
    assert result.success, result.message
    states, controls = _split(result.x)
    return states, controls, result.fun
