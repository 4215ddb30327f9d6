"""Type hints of the qel package: independent verification of plans for linear discrete-time control
problems."""

import enum
from collections.abc import Iterable, Sequence
import os
from typing import Any, Optional, Union, overload

import numpy as np
import numpy.typing as npt

ArrayLike = npt.ArrayLike
Float64Array = npt.NDArray[np.float64]

class Severity(enum.IntEnum):
    """What kind of finding a Diagnostic is."""

    invalid = 0
    unsupported = 1
    mismatch = 2
    refuted = 3

class Termination(enum.IntEnum):
    """How a verification ended."""

    completed = 0
    cancelled = 1
    resource_limit = 2
    numerical_failure = 3
    operation_rejected = 4
    contract_rejected = 5

class CheckStatus(enum.IntEnum):
    """The result of one check."""

    not_checked = 0
    numerical_pass = 1
    violation = 2
    invalid_input = 3
    unsupported = 4

class Diagnostic:
    """One finding of the library: severity, field path and message."""

    @property
    def severity(self) -> Severity: ...
    @property
    def field(self) -> str: ...
    @property
    def message(self) -> str: ...

class InputError(ValueError):
    """Input that cannot become a problem, a plan or a set: a bad file or dict, or a refusal of the
    library."""

    message: str
    pointer: Optional[str]
    line: Optional[int]
    column: Optional[int]
    diagnostic: Optional[Diagnostic]

class Residual:
    """One recomputed quantity: satisfied when tolerance >= violation."""

    @property
    def field(self) -> str: ...
    @property
    def violation(self) -> float: ...
    @property
    def scale(self) -> float: ...
    @property
    def tolerance(self) -> float: ...
    @property
    def satisfied(self) -> bool: ...

class HPolyhedron:
    """The convex polyhedron { x : A x <= b, E x = f }."""

    def __init__(self, A: ArrayLike, b: ArrayLike, E: Optional[ArrayLike] = None, f: Optional[ArrayLike] = None,
                 *, id: str = "polyhedron") -> None: ...
    @property
    def dimension(self) -> int: ...
    @property
    def A(self) -> Float64Array: ...
    @property
    def b(self) -> Float64Array: ...
    @property
    def E(self) -> Float64Array: ...
    @property
    def f(self) -> Float64Array: ...

class Box(HPolyhedron):
    """The box lower <= x <= upper."""

    def __init__(self, lower: ArrayLike, upper: ArrayLike, *, id: str = "box") -> None: ...
    @property
    def lower(self) -> Float64Array: ...
    @property
    def upper(self) -> Float64Array: ...

class Objective:
    """A terminal objective, a function of the last state."""

class Linear(Objective):
    """c @ xT + offset."""

    def __init__(self, c: ArrayLike, offset: float = 0.0) -> None: ...

class Quadratic(Objective):
    """1/2 xT @ Q @ xT + c @ xT + offset."""

    def __init__(self, Q: ArrayLike, c: Optional[ArrayLike] = None, offset: float = 0.0) -> None: ...

class ResidualNorm(Objective):
    """||M @ xT - target||_2."""

    def __init__(self, M: ArrayLike, target: ArrayLike) -> None: ...

class StageCost:
    """A cost paid at a transition stage, a function of the stage's state x and control u."""

class QuadraticStageCost(StageCost):
    """1/2 x @ Q @ x + x @ S @ u + 1/2 u @ R @ u + q @ x + r @ u + c."""

    def __init__(self, Q: ArrayLike, R: ArrayLike, S: Optional[ArrayLike] = None, q: Optional[ArrayLike] = None,
                 r: Optional[ArrayLike] = None, c: float = 0.0) -> None: ...

class LinearStageCost(StageCost):
    """q @ x + r @ u + c."""

    def __init__(self, q: ArrayLike, r: ArrayLike, c: float = 0.0) -> None: ...

_SetArgument = Union[HPolyhedron, None, Sequence[Optional[HPolyhedron]]]

class Problem:
    """A published, immutable planning problem with its canonical identity."""

    @overload
    def __init__(self, document: dict[str, Any]) -> None: ...
    @overload
    def __init__(self, A: ArrayLike, B: ArrayLike, *, initial_state: ArrayLike, horizon: int,
                 offset: Optional[ArrayLike] = None, state_set: _SetArgument = None,
                 input_set: _SetArgument = None, objective: Optional[Objective] = None, name: str = "",
                 stage_cost: Union[StageCost, None, Sequence[StageCost]] = None) -> None: ...
    @staticmethod
    def from_file(path: Union[str, os.PathLike[str]]) -> Problem: ...
    @staticmethod
    def from_json(text: Union[str, bytes], identity: Optional[str] = None) -> Problem: ...
    def to_json(self) -> bytes: ...
    @property
    def identity(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def state_dimension(self) -> int: ...
    @property
    def input_dimension(self) -> int: ...
    @property
    def horizon(self) -> int: ...

class Plan:
    """A plan read from a plan file or dict."""

    def __init__(self, document: dict[str, Any]) -> None: ...
    @staticmethod
    def from_file(path: Union[str, os.PathLike[str]]) -> Plan: ...
    @property
    def states(self) -> Float64Array: ...
    @property
    def controls(self) -> Float64Array: ...
    @property
    def objective(self) -> float: ...
    @property
    def problem(self) -> Optional[str]: ...
    @property
    def multipliers(self) -> Optional[dict[str, Float64Array]]: ...

class Report:
    """The verification report of one plan."""

    @property
    def ok(self) -> bool: ...
    @property
    def termination(self) -> Termination: ...
    @property
    def bindings(self) -> CheckStatus: ...
    @property
    def feasibility(self) -> CheckStatus: ...
    @property
    def objective(self) -> CheckStatus: ...
    @property
    def optimality(self) -> CheckStatus: ...
    @property
    def completeness(self) -> CheckStatus: ...
    @property
    def validated(self) -> CheckStatus: ...
    @property
    def exact_decisions(self) -> Optional[int]: ...
    @property
    def rounded_disagreements(self) -> Optional[int]: ...
    @property
    def recomputed_objective(self) -> Optional[float]: ...
    @property
    def recomputed_stage_costs(self) -> list[float]: ...
    @property
    def recomputed_terminal_objective(self) -> Optional[float]: ...
    @property
    def claimed_objective(self) -> float: ...
    @property
    def objective_claimed(self) -> bool: ...
    @property
    def residuals(self) -> list[Residual]: ...
    @property
    def residual_array(self) -> np.ndarray: ...
    @property
    def unsatisfied(self) -> list[Residual]: ...
    @property
    def diagnostics(self) -> list[Diagnostic]: ...
    @property
    def identity(self) -> str: ...
    @property
    def method_identity(self) -> str: ...
    @property
    def method_version(self) -> str: ...
    @property
    def absolute_tolerance(self) -> float: ...
    @property
    def relative_tolerance(self) -> float: ...
    def to_json(self) -> str: ...

def verify(problem: Problem, states: Optional[ArrayLike] = None, controls: Optional[ArrayLike] = None, *,
           plan: Optional[Plan] = None, objective: Optional[float] = None, identity: Optional[str] = None,
           absolute_tolerance: float = 1e-9, relative_tolerance: float = 1e-9, deadline: Optional[float] = None,
           residual_limit: int = 1000000, validated: bool = False) -> Report:
    """Checks a plan against a published problem, independently of whoever computed it."""
    ...

class Certification:
    """The certifying check of one plan: the verification report beside the proven optimality bound."""

    @property
    def optimality(self) -> CheckStatus: ...
    @property
    def lower_bound(self) -> Optional[float]: ...
    @property
    def gap(self) -> Optional[float]: ...
    @property
    def plan_cost(self) -> Optional[float]: ...
    @property
    def multiplier_source(self) -> str: ...
    @property
    def diagnostics(self) -> list[Diagnostic]: ...
    @property
    def report(self) -> Report: ...

def export_program(problem: Problem) -> dict[str, Any]:
    """The problem as one linear or convex quadratic program over (x0, ..., xT, u0, ..., u(T-1))."""
    ...

def certify(problem: Problem, states: Optional[Float64Array] = None, controls: Optional[Float64Array] = None,
            multipliers: Optional[Union[dict[str, ArrayLike], tuple[ArrayLike, ArrayLike]]] = None, *,
            plan: Optional[Plan] = None, objective: Optional[float] = None, absolute_tolerance: float = 1e-9, relative_tolerance: float = 1e-9,
            optimality_absolute_tolerance: float = 1e-8,
            optimality_relative_tolerance: float = 1e-6) -> Certification:
    """Verifies the plan and proves how far its cost can be from the optimum."""
    ...

def multipliers_from_linprog(result: Any) -> dict[str, Float64Array]:
    """The multipliers of a scipy.optimize.linprog (HiGHS) result of export_program's program."""
    ...

def cvxopt_form(program: dict[str, Any]) -> dict[str, Any]:
    """The arguments (P, q, G, h, A, b) of cvxopt.solvers.qp for export_program's program."""
    ...

def multipliers_from_cvxopt(solution: dict[str, Any], program: dict[str, Any]) -> dict[str, Float64Array]:
    """The multipliers of a cvxopt.solvers.qp solution of cvxopt_form(program)."""
    ...

def verify_many(problem: Problem,
                plans: Iterable[Union[Plan, dict[str, Any], tuple[Float64Array, Float64Array, float]]], *,
                workers: int = 1, absolute_tolerance: float = 1e-9, relative_tolerance: float = 1e-9,
                deadline: Optional[float] = None, residual_limit: int = 1000000) -> list[Report]:
    """Verifies many plans of one problem across worker threads; reports in the order of the plans."""
    ...

class CheckResult:
    """The reachable-plan check of one stage (qel.check, `qel check`)."""
    @property
    def ok(self) -> bool: ...
    @property
    def stage(self) -> int: ...
    @property
    def approximation(self) -> str: ...
    @property
    def basis(self) -> str: ...
    @property
    def membership(self) -> CheckStatus: ...
    @property
    def termination(self) -> Termination: ...
    @property
    def achievable(self) -> Optional[float]: ...
    @property
    def diagnostics(self) -> list[Diagnostic]: ...
    @property
    def refused_by(self) -> list[Diagnostic]: ...
    @property
    def trajectory(self) -> Optional[Report]: ...

def check(problem: Problem, plan: Plan, *, stage: int, inner: Union[str, os.PathLike[str], dict[str, Any]],
          budget: int = 18446744073709551615, absolute_tolerance: float = 1e-9, relative_tolerance: float = 1e-9,
          deadline: Optional[float] = None) -> CheckResult:
    """The reachable-plan check of one stage, exactly as `qel check` runs it."""
    ...

__version__: str
