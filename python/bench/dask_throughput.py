"""Plans per second through a local Dask cluster against the threaded batch, on the same cores.

    taskset -c 12,13 env PYTHONPATH=build/rel/python /usr/bin/python3 python/bench/dask_throughput.py \
        examples/double_integrator.json examples/plan_verified.json 100000 2

verifies COUNT copies of the plan (as plan document text, the form a JSON Lines file gives) against the
problem with qel.verify_many(workers=N), then through qel.dask.verify_bag on a LocalCluster of N worker
processes of one thread each, checks that both give the same reports, and prints plans per second of each
(best of three runs) and their ratio. Pin it with taskset: the cluster's processes inherit the cores.
"""

import sys
import time

import dask.bag as db
import distributed

import qel
import qel.dask


def best_of(runs, work):
    times = []
    result = None
    for _ in range(runs):
        start = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - start)
    return min(times), result


def main(problem_path, plan_path, count, workers):
    problem = qel.Problem.from_file(problem_path)
    with open(plan_path) as file:
        line = " ".join(file.read().split())
    lines = [line] * count
    threaded_time, threaded = best_of(3, lambda: [r.to_json() for r in qel.verify_many(problem, lines,
                                                                                      workers=workers)])
    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
    with distributed.Client(cluster):
        bag = db.from_sequence(lines, npartitions=8 * workers).persist()
        distributed.wait(bag)
        dask_time, reports = best_of(3, lambda: qel.dask.verify_bag(problem, bag).compute())
    cluster.close()
    if reports != threaded:
        sys.exit("the cluster's reports differ from the threaded batch's")
    print(f"plans {count}, workers {workers}")
    print(f"threaded batch (verify_many): {count / threaded_time:12.0f} plans/s")
    print(f"local Dask cluster:           {count / dask_time:12.0f} plans/s")
    print(f"cluster / threaded:           {threaded_time / dask_time:12.3f}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
