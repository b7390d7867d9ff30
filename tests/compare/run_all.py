"""Compares the probe's answers with CPython's on every cases_*.py module in this folder.

    python3 run_all.py PROBE [cases_NAME ...]    # only the modules named
"""

import importlib
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from harness import Harness  # noqa: E402


def main():
    probe = sys.argv[1]
    only = set(sys.argv[2:])
    h = Harness(probe)
    modules = sorted(pathlib.Path(__file__).parent.glob("cases_*.py"))
    unknown = only - {path.stem for path in modules}
    if unknown:
        print(f"no such module: {', '.join(sorted(unknown))}")
        sys.exit(2)
    for path in modules:
        name = path.stem
        if only and name not in only:
            continue
        importlib.import_module(name).check(h)
    for failure in h.failures[:50]:
        print(failure)
    print(f"{h.checked} comparisons, {len(h.failures)} disagreements")
    sys.exit(1 if h.failures else 0)


if __name__ == "__main__":
    main()
