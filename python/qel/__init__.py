"""Independent verification of plans for linear discrete-time control problems.

Build a problem, hand over the plan a solver computed, and read the verdict:

    import numpy as np
    import qel

    problem = qel.Problem(A, B, initial_state=x0, horizon=20,
                          state_set=qel.Box(x_min, x_max), input_set=qel.Box(u_min, u_max),
                          objective=qel.Linear(c))
    report = qel.verify(problem, states=X, controls=U, objective=claimed_value)
    report.ok, report.unsatisfied, report.identity

Every constraint and the objective are recomputed from the problem's own data; the solver is never trusted.
"""

from qel._core import (
    Box,
    CheckStatus,
    Diagnostic,
    HPolyhedron,
    InputError,
    Linear,
    Objective,
    Problem,
    Quadratic,
    Report,
    Residual,
    ResidualNorm,
    Severity,
    Termination,
    verify,
)

__all__ = [
    "Box",
    "CheckStatus",
    "Diagnostic",
    "HPolyhedron",
    "InputError",
    "Linear",
    "Objective",
    "Problem",
    "Quadratic",
    "Report",
    "Residual",
    "ResidualNorm",
    "Severity",
    "Termination",
    "verify",
]
