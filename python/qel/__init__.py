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

How good a plan is, proven from the solver's own multipliers:

    program = qel.export_program(problem)          # the LP/QP as SciPy sparse arrays
    result = scipy.optimize.linprog(program["c"], program["A_ub"], program["b_ub"], program["A_eq"],
                                    program["b_eq"], bounds=np.column_stack([program["lower"], program["upper"]]))
    certification = qel.certify(problem, X, U, qel.multipliers_from_linprog(result))
    certification.optimality, certification.lower_bound, certification.gap
"""

from qel._core import (
    __version__,
    Box,
    CheckResult,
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
    check,
    verify,
    verify_many,
)

try:
    from qel._core import Certification, certify, export_program
except ImportError:  # built without the LP methods, which certification needs
    pass

__all__ = [
    "Box",
    "CheckResult",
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
    "check",
    "verify",
    "verify_many",
]
if "certify" in globals():
    __all__ += ["Certification", "certify", "cvxopt_form", "export_program", "multipliers_from_cvxopt",
                "multipliers_from_linprog"]


def multipliers_from_linprog(result):
    """The multipliers of a scipy.optimize.linprog result (method "highs") of qel.export_program's program.

    SciPy's marginals are the sensitivities of the optimum to the right-hand sides, the negatives of the
    Lagrange multipliers qel.certify takes. Returns {"equality": ..., "inequality": ...}.
    """
    import numpy as np

    def marginals(part, name):
        values = getattr(getattr(result, part, None), "marginals", None)
        if values is None:
            raise ValueError(f"the linprog result has no {part}.marginals; solve with method='highs'")
        return -np.asarray(values, dtype=np.float64).ravel()

    return {"equality": marginals("eqlin", "equality"), "inequality": marginals("ineqlin", "inequality")}


def cvxopt_form(program):
    """The arguments (P, q, G, h, A, b) of cvxopt.solvers.qp for qel.export_program's program.

    G and h are the inequality rows A_ub z <= b_ub followed by one row per finite bound (-z_j <= -lower_j,
    then z_j <= upper_j, in column order). cvxopt needs a P; a linear program gets a zero one.
    """
    import numpy as np
    from cvxopt import matrix, spmatrix

    def sparse(array, shape):
        coo = array.tocoo()
        return spmatrix(coo.data.tolist(), coo.row.tolist(), coo.col.tolist(), shape)

    width = program["variables"]
    lower, upper = program["lower"], program["upper"]
    a_ub = program["A_ub"].tocoo()
    rows, cols, values = list(a_ub.row), list(a_ub.col), list(a_ub.data)
    h = list(program["b_ub"])
    for bound, sign in ((lower, -1.0), (upper, 1.0)):
        for j in np.flatnonzero(np.isfinite(bound)):
            rows.append(len(h))
            cols.append(int(j))
            values.append(sign)
            h.append(sign * bound[j])
    p = program["P"]
    return {
        "P": sparse(p, (width, width)) if p is not None else spmatrix([], [], [], (width, width)),
        "q": matrix(np.asarray(program["c"], dtype=np.float64)),
        "G": spmatrix([float(v) for v in values], [int(r) for r in rows], [int(c) for c in cols], (len(h), width)),
        "h": matrix(np.asarray(h, dtype=np.float64)),
        "A": sparse(program["A_eq"], program["A_eq"].shape),
        "b": matrix(np.asarray(program["b_eq"], dtype=np.float64)),
    }


def multipliers_from_cvxopt(solution, program):
    """The multipliers of a cvxopt.solvers.qp solution of cvxopt_form(program): its y for the equality rows
    and the first len(b_ub) entries of its z for the inequality rows (the bound rows are not needed: the
    bound prices the box itself). Returns {"equality": ..., "inequality": ...}."""
    import numpy as np

    y = np.asarray(solution["y"], dtype=np.float64).ravel()
    z = np.asarray(solution["z"], dtype=np.float64).ravel()
    return {"equality": y, "inequality": z[: len(program["b_ub"])]}
