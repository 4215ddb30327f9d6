"""Verifying plans on a Dask cluster: many machines, one published problem.

The problem travels to the workers as its problem file and its identity (pickling a qel.Problem does exactly
that); each worker publishes it again on arrival and refuses it with qel.InputError unless the identity is the
same, so a worker never checks plans against anything but the problem the caller published. Each partition of
plans is then verified with qel.verify_many, and each plan's report comes back as its JSON text, the document
`qel verify --json` prints and Report.to_json() gives, so reports are compared, stored and parsed like any
other text.

    import dask.bag as db
    from dask.distributed import Client
    import qel
    import qel.dask

    client = Client("tcp://scheduler:8786")            # or Client(LocalCluster(n_workers=2))
    problem = qel.Problem.from_file("problem.json")
    plans = db.read_text("plans-*.jsonl").map(str.strip).filter(bool)   # one plan document per line
    reports = qel.dask.verify_bag(problem, plans).compute()            # report texts, in the bag's order

A plan is anything qel.verify_many takes: a qel.Plan, a plan document (dict, or its JSON text), or a
(states, controls, objective) tuple of float64 arrays. Dask itself (Debian's python3-dask and
python3-distributed) is imported only by these functions.
"""

import functools

import qel

__all__ = ["verify_bag", "verify_dataframe"]


@functools.lru_cache(maxsize=8)
def _arrived(problem_file, identity):
    """The problem published again from its file, once per worker process and problem."""
    return qel.Problem.from_json(problem_file, identity)


def _verify_partition(plans, problem_file, identity, options):
    problem = _arrived(problem_file, identity)
    return [report.to_json() for report in qel.verify_many(problem, list(plans), **options)]


def _options(absolute_tolerance, relative_tolerance, residual_limit):
    return {"absolute_tolerance": absolute_tolerance, "relative_tolerance": relative_tolerance,
            "residual_limit": residual_limit}


def verify_bag(problem, plans, *, absolute_tolerance=1e-9, relative_tolerance=1e-9, residual_limit=1000000):
    """verify_bag(problem, plans, ...) -> dask.bag.Bag of str

    The report text of each plan of the Dask bag `plans`, in the bag's order, each exactly
    qel.verify(problem, ...).to_json() for that plan. The tolerances and the residual limit are those of
    qel.verify. Lazy, like every bag: nothing runs until the result is computed.
    """
    problem_file, identity = problem.__getstate__()
    return plans.map_partitions(_verify_partition, problem_file, identity,
                                _options(absolute_tolerance, relative_tolerance, residual_limit))


def _verify_series(series, problem_file, identity, options):
    import pandas as pd

    return pd.Series(_verify_partition(series.tolist(), problem_file, identity, options), index=series.index,
                     dtype=object)


def verify_dataframe(problem, frame, column="plan", *, absolute_tolerance=1e-9, relative_tolerance=1e-9,
                     residual_limit=1000000):
    """verify_dataframe(problem, frame, column="plan", ...) -> dask.dataframe.Series of str

    The report text of the plan in `column` of each row of the Dask dataframe `frame` (a plan document's JSON
    text, or anything else qel.verify_many takes), with the frame's index, named "report".
    """
    problem_file, identity = problem.__getstate__()
    return frame[column].map_partitions(
        _verify_series, problem_file, identity, _options(absolute_tolerance, relative_tolerance, residual_limit),
        meta=(("report"), object)).rename("report")
