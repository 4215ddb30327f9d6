"""A real client: the double integrator under an L1 cost, posed as a qel problem and solved as a linear
program by SciPy's HiGHS, the way a control engineer would check a solver's plan.

The L1 cost is made linear in the usual way, with epigraph variables, and carried in the problem itself:
the state is (p, v, tp, tv, c) with tp >= |p| and tv >= |v| at every stage, the control is
(u, sp, sv, tu) with tu >= |u|, where sp and sv are the next stage's tp and tv and c accumulates the
running cost. The terminal objective tp + tv + c of the last state is then the whole trajectory's
sum of |p| + |v| + |u|, and the linear program's variables are exactly the problem's states and controls.
"""

import numpy as np

import qel

DT = 0.2
HORIZON = 20
POSITION_LIMIT = 10.0
VELOCITY_LIMIT = 2.0
INPUT_LIMIT = 1.0
# Rows of the state set, in order: the box rows of p and v (upper, lower for each), then the epigraph rows.
VELOCITY_UPPER_ROW = 2

A = np.array([
    [1.0, DT, 0.0, 0.0, 0.0],
    [0.0, 1.0, 0.0, 0.0, 0.0],
    [0.0, 0.0, 0.0, 0.0, 0.0],
    [0.0, 0.0, 0.0, 0.0, 0.0],
    [0.0, 0.0, 1.0, 1.0, 1.0],
])
B = np.array([
    [DT * DT / 2.0, 0.0, 0.0, 0.0],
    [DT, 0.0, 0.0, 0.0],
    [0.0, 1.0, 0.0, 0.0],
    [0.0, 0.0, 1.0, 0.0],
    [0.0, 0.0, 0.0, 1.0],
])
STATE_ROWS = np.array([
    [1.0, 0.0, 0.0, 0.0, 0.0],
    [-1.0, 0.0, 0.0, 0.0, 0.0],
    [0.0, 1.0, 0.0, 0.0, 0.0],
    [0.0, -1.0, 0.0, 0.0, 0.0],
    [1.0, 0.0, -1.0, 0.0, 0.0],
    [-1.0, 0.0, -1.0, 0.0, 0.0],
    [0.0, 1.0, 0.0, -1.0, 0.0],
    [0.0, -1.0, 0.0, -1.0, 0.0],
])
STATE_RHS = np.array([POSITION_LIMIT, POSITION_LIMIT, VELOCITY_LIMIT, VELOCITY_LIMIT, 0.0, 0.0, 0.0, 0.0])
INPUT_ROWS = np.array([
    [1.0, 0.0, 0.0, 0.0],
    [-1.0, 0.0, 0.0, 0.0],
    [1.0, 0.0, 0.0, -1.0],
    [-1.0, 0.0, 0.0, -1.0],
])
INPUT_RHS = np.array([INPUT_LIMIT, INPUT_LIMIT, 0.0, 0.0])
COST = np.array([0.0, 0.0, 1.0, 1.0, 1.0])


def initial_state(position, velocity):
    return np.array([position, velocity, abs(position), abs(velocity), 0.0])


def problem(position, velocity):
    return qel.Problem(
        A, B, initial_state=initial_state(position, velocity), horizon=HORIZON,
        state_set=qel.HPolyhedron(STATE_ROWS, STATE_RHS, id="double integrator states"),
        input_set=qel.HPolyhedron(INPUT_ROWS, INPUT_RHS, id="double integrator inputs"),
        objective=qel.Linear(COST), name="double integrator, L1 cost")


def solve(position, velocity):
    """The plan HiGHS finds from this initial state: (states, controls, optimal value)."""
    from scipy.optimize import linprog

    n, m, T = A.shape[0], B.shape[1], HORIZON
    width = (T + 1) * n + T * m

    def state(k):
        return slice(k * n, (k + 1) * n)

    def control(k):
        start = (T + 1) * n + k * m
        return slice(start, start + m)

    equalities = [np.zeros((n, width))]
    equalities[0][:, state(0)] = np.eye(n)
    rhs_eq = [initial_state(position, velocity)]
    for k in range(T):
        row = np.zeros((n, width))
        row[:, state(k + 1)] = np.eye(n)
        row[:, state(k)] = -A
        row[:, control(k)] = -B
        equalities.append(row)
        rhs_eq.append(np.zeros(n))
    inequalities, rhs_ub = [], []
    for k in range(T + 1):
        row = np.zeros((STATE_ROWS.shape[0], width))
        row[:, state(k)] = STATE_ROWS
        inequalities.append(row)
        rhs_ub.append(STATE_RHS)
    for k in range(T):
        row = np.zeros((INPUT_ROWS.shape[0], width))
        row[:, control(k)] = INPUT_ROWS
        inequalities.append(row)
        rhs_ub.append(INPUT_RHS)
    cost = np.zeros(width)
    cost[state(T)] = COST
    result = linprog(cost, A_ub=np.vstack(inequalities), b_ub=np.concatenate(rhs_ub),
                     A_eq=np.vstack(equalities), b_eq=np.concatenate(rhs_eq), bounds=(None, None),
                     method="highs")
    assert result.status == 0, result.message
    states = result.x[: (T + 1) * n].reshape(T + 1, n)
    controls = result.x[(T + 1) * n:].reshape(T, m)
    return states, controls, result.fun
