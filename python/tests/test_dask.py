"""qel.dask on a local cluster of two worker processes: the same reports as the threaded batch."""

import json
import os

import numpy as np
import pytest

import qel

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import dask.bag as db  # noqa: E402

import qel.dask  # noqa: E402
from support import mixed_plans, random_seed, small_plan, small_problem  # noqa: E402


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def plan_lines(count, seed):
    """Plan documents as JSON text, one of each kind that mixed_plans makes."""
    return [json.dumps({"format": "qel.plan/1", "states": s.tolist(), "controls": u.tolist(), "objective": claim})
            for s, u, claim in mixed_plans(np.random.default_rng(seed), count)]


def test_a_bag_gives_the_threaded_batchs_reports(client):
    problem = small_problem()
    lines = plan_lines(300, random_seed())
    threaded = [r.to_json() for r in qel.verify_many(problem, lines, workers=4)]
    assert qel.dask.verify_bag(problem, db.from_sequence(lines, npartitions=7)).compute() == threaded
    # Plans of every kind verify_many takes travel too.
    states, controls = small_plan()
    mixed = [qel.Plan(json.loads(lines[0])), json.loads(lines[1]), (states, controls, 0.0)]
    assert (qel.dask.verify_bag(problem, db.from_sequence(mixed, npartitions=2)).compute() ==
            [r.to_json() for r in qel.verify_many(problem, mixed)])


def test_a_dataframe_gives_the_threaded_batchs_reports(client):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    problem = small_problem()
    lines = plan_lines(200, random_seed())
    threaded = [r.to_json() for r in qel.verify_many(problem, lines, workers=4)]
    frame = dd.from_pandas(pd.DataFrame({"plan": lines}), npartitions=5)
    reports = qel.dask.verify_dataframe(problem, frame).compute()
    assert reports.name == "report"
    assert reports.tolist() == threaded
    assert list(reports.index) == list(range(len(lines)))


def test_the_problem_is_checked_on_arrival(client):
    # A file that publishes to another problem is refused on the worker, never verified against.
    problem = small_problem()
    other = qel.Problem.from_file(os.path.join(os.environ["QEL_EXAMPLES"], "double_integrator.json"))
    problem_file, _ = problem.__getstate__()
    tampered = db.from_sequence(plan_lines(4, 1), npartitions=2).map_partitions(
        qel.dask._verify_partition, problem_file, other.identity, {})
    with pytest.raises(qel.InputError, match="identity on arrival"):
        tampered.compute()
    # The example problem, read from its file, travels and verifies its own plans.
    with open(os.path.join(os.environ["QEL_EXAMPLES"], "plan_verified.json")) as file:
        verified = file.read()
    assert json.loads(qel.dask.verify_bag(other, db.from_sequence([verified])).compute()[0])["verified"] is True
