"""Tests of scripts/summarize, run as a program on a recorded run of qel_app01_plan_report.

    /usr/bin/python3 -m pytest scripts/summarize_test.py
"""

import json
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
SUMMARIZE = HERE / "summarize"
# qel_app01_plan_report 10 1 4: one warm-up and four measured rounds of ten calls for each case.
RECORDED = HERE / "testdata" / "plan_report_10_1_4.jsonl"

# Worked by hand from the recorded elapsed_ns of the measured rounds (rounds 1 to 4), divided by the batch:
#   valid_plan   77455 74499 74340 74960    -> median (7449.9 + 7496.0) / 2 = 7472.95, a half: 7473.0
#   invalid_plan 74319 97714 105608 76904   -> median (7690.4 + 9771.4) / 2 = 8730.9
#   empty_inner  36619 36358 36098 36228    -> median (3622.8 + 3635.8) / 2 = 3629.3
# The warm-up round 0 of valid_plan (149059 ns) would be its maximum if it were counted.
RECORDED_SUMMARY = """\
qel.app01-plan-raw/2: app01.literal-provider 1, batch 10, warmups 1, repetitions 4
case          measured rounds  median ns/call  min ns/call  max ns/call  checked calls  failures     observation token
valid_plan                  4          7473.0       7434.0       7745.5             50         0  11659156075532682271
invalid_plan                4          8730.9       7431.9      10560.8             50         0  11645645276647162911
empty_inner                 4          3629.3       3609.8       3661.9             50         0  17566545323763412197
"""


def summarize(*arguments, stdin=b""):
    return subprocess.run([sys.executable, str(SUMMARIZE), *arguments], input=stdin, capture_output=True,
                          check=False)


def recorded_lines():
    return RECORDED.read_bytes().split(b"\n")[:-1]


def joined(lines):
    return b"".join(line + b"\n" for line in lines)


def edited(line, **changes):
    """The record on `line` with some values replaced, written in the stream's own compact form."""
    record = json.loads(line)
    record.update(changes)
    return json.dumps(record, separators=(",", ":")).encode()


# Summarises a recorded run, read from a file or from standard input, with every figure as worked by hand.
@pytest.mark.parametrize("from_stdin", [False, True])
def test_recorded_run(from_stdin):
    result = summarize(stdin=RECORDED.read_bytes()) if from_stdin else summarize(str(RECORDED))
    assert result.stderr == b""
    assert result.returncode == 0
    assert result.stdout.decode() == RECORDED_SUMMARY


# Failures and checked calls add up over all rounds, warm-ups included; rounds whose tokens differ are shown so.
def test_failures_and_differing_tokens():
    lines = recorded_lines()
    lines[1] = edited(lines[1], failures=3)                        # valid_plan's warm-up round
    lines[8] = edited(lines[8], failures=1, checked_calls=7)       # invalid_plan round 2
    lines[14] = edited(lines[14], observation_token=12345)         # empty_inner round 3
    rows = summarize(stdin=joined(lines)).stdout.decode().splitlines()
    assert rows[2].split()[-3:] == ["50", "3", "11659156075532682271"]
    assert rows[3].split()[-3:] == ["47", "1", "11645645276647162911"]
    assert rows[4].endswith("50         0  differs between rounds")


# A case that failed in its warm-up round has no measured round and no timing figures.
def test_case_without_measured_rounds():
    result = summarize(stdin=joined(recorded_lines()[:2]))
    assert result.returncode == 0
    assert result.stdout.decode().splitlines()[2].split() == ["valid_plan", "0", "-", "-", "-", "10", "0",
                                                              "11659156075532682271"]


def foreign(lines, number, text):
    lines.insert(number - 1, text)
    return lines


def truncated_last(lines):
    lines[-1] = lines[-1][:200]
    return lines


def swapped_keys(lines):
    lines[4] = lines[4].replace(b'"round":3,"warmup":false', b'"warmup":false,"round":3')
    return lines


def second_header(lines):
    lines.insert(6, lines[0])
    return lines


# Every line that is not a record of the stream is refused with its line number, and nothing is summarised.
@pytest.mark.parametrize("transform, message", [
    (truncated_last, "line 16: not a complete JSON object"),
    (lambda lines: foreign(lines, 3, b'{"event":"result","fixture":"valid_plan"}'),
     'line 3: "event" is neither "header" nor "trial"'),
    (lambda lines: foreign(lines, 5, b'{"level":"info","msg":"round done"}'),
     'line 5: "event" is neither "header" nor "trial"'),
    (lambda lines: foreign(lines, 2, b"warning: something the compiler said"), "line 2: not a complete JSON object"),
    (lambda lines: foreign(lines, 4, b""), "line 4: not a complete JSON object"),
    (lambda lines: foreign(lines, 4, b'["trial"]'), "line 4: not a JSON object"),
    (lambda lines: foreign(lines, 7, b'{"event":"trial","fixture":"valid_plan"}'),
     "line 7: keys are not those of a trial record"),
    (swapped_keys, "line 5: keys are not those of a trial record"),
    (second_header, "line 7: a second header record"),
    (lambda lines: lines[1:], "line 1: a trial record before the header record"),
    (lambda lines: [lines[0].replace(b"plan-raw/2", b"plan-raw/1")] + lines[1:],
     'line 1: schema "qel.app01-plan-raw/1" is not "qel.app01-plan-raw/2"'),
    (lambda lines: lines[:9] + [edited(lines[9], failures=-1)] + lines[10:],
     'line 10: "failures" has a value of the wrong type'),
    (lambda lines: lines[:9] + [edited(lines[9], warmup=0)] + lines[10:],
     'line 10: "warmup" has a value of the wrong type'),
    (lambda lines: lines[:9] + [edited(lines[9], batch=11)] + lines[10:],
     'line 10: "batch" differs from the header record'),
    (lambda lines: lines[:2] + [lines[2].replace(b'"violation":0,', b'"violation":NaN,', 1)] + lines[3:],
     "line 3: not a complete JSON object"),
    (lambda lines: lines[:2] + [lines[2].replace(b'"satisfied":true', b'"satisfied":"yes"', 1)] + lines[3:],
     'line 3: "satisfied" has a value of the wrong type'),
    (lambda lines: [edited(lines[0], batch=0)] + lines[1:], 'line 1: "batch" is outside 1..1000000'),
    (lambda lines: lines[:3] + [edited(lines[3], residual_count=3)] + lines[4:],
     'line 4: "residual_count" differs from the number of residuals'),
    (lambda lines: foreign(lines, 2, b"[" * 100000 + b"]" * 100000), "line 2: not a complete JSON object"),
    (lambda lines: foreign(lines, 2, b'{"event":"trial"\xff}'), "line 2: not a complete JSON object"),
    (lambda lines: [], "no header record"),
])
def test_refused_line(transform, message):
    result = summarize(stdin=joined(transform(recorded_lines())))
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode() == f"summarize: {message}\n"


# --plot writes a PNG picture beside the table.
def test_plot(tmp_path):
    picture = tmp_path / "run.png"
    result = summarize("--plot", str(picture), str(RECORDED))
    assert result.returncode == 0
    assert result.stdout.decode() == RECORDED_SUMMARY
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
