"""Runs the probe on batches of calls and collects disagreements with CPython.

Each cases_*.py module next to this file defines check(h), which asks the probe for
results with h.call(fn, list_of_args) and reports them with h.expect(...).
"""

import json
import subprocess

# One probe run answers a batch in seconds; a run still going after this would never end, and
# stopping it leaves ctest's timeout time to show why.
PROBE_LIMIT = 120


class Harness:
    def __init__(self, probe):
        self.probe = probe
        self.failures = []
        self.checked = 0

    def call(self, fn, arg_lists):
        """Evaluates fn once per argument list in one probe run; returns the results in order."""
        if not arg_lists:
            return []
        request = "".join(json.dumps({"fn": fn, "args": a}) + "\n" for a in arg_lists)
        try:
            done = subprocess.run([self.probe], input=request.encode(), capture_output=True,
                                  timeout=PROBE_LIMIT)
        except subprocess.TimeoutExpired:
            raise RuntimeError(
                f"probe did not answer {len(arg_lists)} calls to {fn} within {PROBE_LIMIT} s;"
                " it was killed") from None
        if done.returncode != 0:
            raise RuntimeError(f"probe failed on {fn}: {done.stderr.decode(errors='replace')}")
        # Only LF separates answers: str.splitlines would also split at U+0085, U+2028 and U+2029.
        answers = [json.loads(l) for l in done.stdout.decode().split("\n") if l]
        if len(answers) != len(arg_lists):
            raise RuntimeError(f"probe answered {len(answers)} of {len(arg_lists)} calls to {fn}")
        for a in answers:
            if "error" in a:
                raise RuntimeError(a["error"])
        return [a["ok"] for a in answers]

    def expect(self, label, case, ours, theirs):
        self.checked += 1
        if ours != theirs:
            self.failures.append(f"{label}: {case!r}: ours {ours!r}, CPython {theirs!r}")

    def compare(self, fn, cases, to_args, oracle, label=None):
        """Runs fn on every case and compares with oracle(case)."""
        results = self.call(fn, [to_args(c) for c in cases])
        for case, ours in zip(cases, results):
            self.expect(label or fn, case, ours, oracle(case))


def hexb(data: bytes) -> str:
    return data.hex()


def unhex(text: str) -> bytes:
    return bytes.fromhex(text)
