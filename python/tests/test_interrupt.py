"""Verification runs without the GIL and stops on Ctrl-C through the library's stop token."""

import _thread
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import qel
from qel import _core
from support import small_plan, small_problem


def interrupt_once_running():
    """From another thread: simulate Ctrl-C as soon as a runner task is alive (the main thread is then
    waiting inside the module, with the GIL released)."""
    while _core._running_tasks() == 0:
        time.sleep(0.001)
    _thread.interrupt_main()


def test_ctrl_c_stops_the_task_and_raises_keyboard_interrupt():
    # The task ends only when its stop token is requested, so leaving it at all shows that Ctrl-C reached
    # the token; nothing of it is left running afterwards, and the module keeps working.
    helper = threading.Thread(target=interrupt_once_running)
    helper.start()
    with pytest.raises(KeyboardInterrupt):
        _core._run_until_stopped()
    helper.join()
    assert _core._running_tasks() == 0
    states, controls = small_plan()
    assert qel.verify(small_problem(), states, controls).ok


def test_concurrent_verifications_agree():
    # Calls from several threads run side by side on shared problems and give the reports of one call.
    problem = small_problem()
    states, controls = small_plan()
    states = np.repeat(states[None], 16, axis=0)
    states[:, 2, 1] += np.linspace(0.0, 1.0, 16)

    def records(i):
        return qel.verify(problem, states[i], controls, objective=0.0).residual_array.tobytes()

    sequential = [records(i) for i in range(16)]
    with ThreadPoolExecutor(max_workers=4) as pool:
        assert list(pool.map(records, range(16))) == sequential
    assert _core._running_tasks() == 0
