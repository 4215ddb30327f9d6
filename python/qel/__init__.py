"""Independent verification of plans for linear discrete-time control problems.

Build a problem, hand over the plan a solver computed, and read the verdict:

    import qel

    problem = qel.Problem(A, B, initial_state=x0, horizon=20,
                          state_set=qel.Box(x_min, x_max), input_set=qel.Box(u_min, u_max),
                          objective=qel.Linear(c))
    # or qel.Problem.from_file("examples/double_integrator.json"), or qel.Problem(dict)
    report = qel.verify(problem, states=X, controls=U, objective=claimed_value)   # NumPy arrays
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
    LinearStageCost,
    Objective,
    Plan,
    Problem,
    Quadratic,
    QuadraticStageCost,
    Report,
    Residual,
    ResidualNorm,
    Severity,
    StageCost,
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
    "LinearStageCost",
    "Objective",
    "Plan",
    "Problem",
    "Quadratic",
    "QuadraticStageCost",
    "Report",
    "Residual",
    "ResidualNorm",
    "Severity",
    "StageCost",
    "Termination",
    "verify",
]
