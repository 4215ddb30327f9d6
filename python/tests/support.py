"""Shared test support: a small problem, an independent recomputation of its residuals, and the seed of
random tests."""

import os
import random

import numpy as np

import qel


def random_seed():
    """The seed of a random test: QEL_TEST_SEED when set, else a fresh one; printed so a failure can be
    replayed."""
    seed = int(os.environ.get("QEL_TEST_SEED", random.SystemRandom().randrange(2**32)))
    print(f"QEL_TEST_SEED={seed}")
    return seed


# A double integrator with unit steps over three stages.
A = np.array([[1.0, 1.0], [0.0, 1.0]])
B = np.array([[0.5], [1.0]])
X0 = np.array([0.0, 0.0])
HORIZON = 3


def small_problem(**overrides):
    arguments = dict(initial_state=X0, horizon=HORIZON, state_set=qel.Box([-5.0, -1.0], [5.0, 1.0]),
                     input_set=qel.Box([-1.0], [1.0]), objective=qel.Linear([1.0, 0.0]))
    arguments.update(overrides)
    return qel.Problem(A, B, **arguments)


def small_plan():
    """A feasible plan of the small problem: accelerate, coast, brake."""
    controls = np.array([[1.0], [0.0], [-1.0]])
    states = [X0]
    for u in controls:
        states.append(A @ states[-1] + B @ u)
    return np.array(states), controls


def mixed_plans(rng, count):
    """Feasible plans, plans that leave the input set or break the dynamics, and plans of the wrong shape."""
    states, controls = small_plan()
    plans = []
    for _ in range(count):
        s, u = states.copy(), controls.copy()
        kind = rng.integers(0, 4)
        if kind == 1:
            u[rng.integers(0, len(u))] += 2.0
        elif kind == 2:
            s[rng.integers(1, len(s)), 0] += 0.25
        elif kind == 3:
            s = s[:-1]
        plans.append((s, u, float(s[-1, 0])))
    return plans


def _row_sums(terms, total=0.0, magnitude=0.0):
    """The signed sum and the sum of magnitudes of the products, each product y * coefficient added on the
    left as the verifier adds it."""
    for y, coefficient in terms:
        product = y * coefficient
        total = product + total
        magnitude = abs(product) + magnitude
    return total, magnitude


def _record(records, field, violation, scale, absolute, relative):
    tolerance = relative * scale + absolute
    records.append((field, violation, scale, tolerance, tolerance >= violation))


def expected_residuals(a, b, offset, x0, state_sets, input_sets, c, states, controls, claim, absolute, relative):
    """Every residual of a plan, recomputed here in binary64 in the order the verifier reports them: the
    initial state, the state memberships, stage by stage the control membership and the dynamics rows, and
    the objective. `state_sets` and `input_sets` hold one (rows, rhs) pair per stage."""
    records = []
    for i, (x, s) in enumerate(zip(states[0], x0)):
        _record(records, f"initial[{i}]", abs(x - s), max(abs(x), abs(s)), absolute, relative)

    def membership(path, rows, rhs, point):
        for i, (row, bound) in enumerate(zip(rows, rhs)):
            total, magnitude = _row_sums(zip(point, row))
            _record(records, f"{path}.inequalities[{i}]", max(total - bound, 0.0), max(abs(bound), magnitude),
                    absolute, relative)

    for k, point in enumerate(states):
        membership(f"states[{k}]", *state_sets[k], point)
    for k, u in enumerate(controls):
        membership(f"controls[{k}]", *input_sets[k], u)
        for l in range(len(x0)):
            total, magnitude = _row_sums(zip(states[k], a[l]), offset[l], abs(offset[l]))
            total, magnitude = _row_sums(zip(u, b[l]), total, magnitude)
            v = states[k + 1][l]
            _record(records, f"dynamics[{k}][{l}]", abs(v - total), max(abs(v), magnitude), absolute, relative)
    value = 0.0
    for ci, xi in zip(c, states[-1]):
        value = value + ci * xi
    _record(records, "objective", abs(value - claim), max(abs(claim), abs(value)), absolute, relative)
    return records
