"""qel.verify_many: many plans of one problem across threads, each report that of qel.verify."""

import json
import os

import numpy as np
import pytest

import qel
from support import mixed_plans, random_seed, small_plan, small_problem


def test_each_report_is_the_single_verifications_in_order():
    rng = np.random.default_rng(random_seed())
    problem = small_problem()
    plans = mixed_plans(rng, 60)
    single = [qel.verify(problem, s, u, objective=claim).to_json() for s, u, claim in plans]
    for workers in (1, 4, 8):
        reports = qel.verify_many(problem, plans, workers=workers)
        assert [r.to_json() for r in reports] == single
    assert qel.verify_many(problem, [], workers=3) == []


def test_plans_from_files_and_dicts_and_their_findings():
    examples = os.environ["QEL_EXAMPLES"]
    problem = qel.Problem.from_file(os.path.join(examples, "double_integrator.json"))
    names = ["plan_verified.json", "plan_velocity_violation.json", "plan_other_problem.json"]
    plans = [qel.Plan.from_file(os.path.join(examples, name)) for name in names]
    with open(os.path.join(examples, names[0])) as file:
        document = json.load(file)
    reports = qel.verify_many(problem, plans + [document], workers=2)
    assert [r.ok for r in reports] == [True, False, False, True]
    assert [r.to_json() for r in reports[:3]] == [qel.verify(problem, plan=p).to_json() for p in plans]
    assert reports[2].bindings == qel.CheckStatus.invalid_input
    with pytest.raises(TypeError):
        qel.verify_many(problem, [42])
    with pytest.raises(qel.InputError):
        qel.verify_many(problem, [{"format": "qel.plan/1"}])


def test_limits_reach_every_plan():
    states, controls = small_plan()
    problem = small_problem()
    reports = qel.verify_many(problem, [(states, controls, 0.0)] * 5, workers=2, residual_limit=2)
    assert all(r.termination == qel.Termination.resource_limit and len(r.residuals) == 2 for r in reports)
    reports = qel.verify_many(problem, [(states, controls, 0.0)] * 5, workers=2, deadline=0.0)
    assert all(r.termination == qel.Termination.resource_limit for r in reports)


def test_ctrl_c_stops_a_batch():
    # Ctrl-C during a long batch requests the one stop token every verification polls: the call raises
    # KeyboardInterrupt and leaves nothing running.
    import _thread
    import threading
    import time

    from qel import _core

    # About half a millisecond of dynamics rows per plan, a few hundred kilobytes of report.
    n, horizon = 30, 200
    a = np.full((n, n), 0.5 / n)
    problem = qel.Problem(a, np.ones((n, 1)), initial_state=np.ones(n), horizon=horizon)
    controls = np.zeros((horizon, 1))
    states = [np.ones(n)]
    for _ in range(horizon):
        states.append(a @ states[-1])
    states = np.array(states)

    def interrupt_once_running():
        while _core._running_tasks() == 0:
            time.sleep(0.001)
        _thread.interrupt_main()

    helper = threading.Thread(target=interrupt_once_running)
    helper.start()
    with pytest.raises(KeyboardInterrupt):
        qel.verify_many(problem, [(states, controls, 0.0)] * 1000, workers=2)
    helper.join()
    assert _core._running_tasks() == 0
