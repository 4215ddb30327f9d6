"""The worker threads and report storage that verifications reuse from call to call."""

import os
import threading
import time

import numpy as np

import qel
from support import small_plan, small_problem


def os_threads():
    return len(os.listdir("/proc/self/task"))


def test_a_calling_threads_worker_ends_with_it():
    # Each calling thread keeps one worker; when the calling thread ends, so does its worker.
    problem = small_problem()
    states, controls = small_plan()
    assert qel.verify(problem, states, controls).ok  # the main thread's worker, kept from here on
    baseline = os_threads()

    def calls():
        for _ in range(20):
            assert qel.verify(problem, states, controls).ok

    for _ in range(5):
        threads = [threading.Thread(target=calls) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    # A Python thread's join returns before its system thread has quite ended.
    deadline = time.monotonic() + 10.0
    while os_threads() > baseline and time.monotonic() < deadline:
        time.sleep(0.01)
    assert os_threads() == baseline


def test_reports_in_use_are_never_filled_again():
    # Reports whose objects are gone are filled again; a report still held keeps its own values.
    problem = small_problem()
    states, controls = small_plan()
    broken = states.copy()
    broken[2, 1] += 3.0
    kept = qel.verify(problem, states, controls, objective=0.0)
    expected = kept.to_json()
    for i in range(20):
        report = qel.verify(problem, broken if i % 2 else states, controls, objective=float(i))
        assert (report.feasibility == qel.CheckStatus.numerical_pass) == (i % 2 == 0)
        del report
    assert kept.to_json() == expected
    assert qel.verify(problem, states, controls, objective=0.0).to_json() == expected


def test_a_forked_process_verifies_with_its_own_worker():
    problem = small_problem()
    states, controls = small_plan()
    assert qel.verify(problem, states, controls).ok
    read, write = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            ok = qel.verify(problem, states, controls).ok and qel.verify_many(problem, [(states, controls, 0.0)] * 3,
                                                                              workers=2)[2].bindings == qel.CheckStatus.numerical_pass
            os.write(write, b"1" if ok else b"0")
        finally:
            os._exit(0)
    os.close(write)
    answer = os.read(read, 1)
    os.waitpid(child, 0)
    assert answer == b"1"
