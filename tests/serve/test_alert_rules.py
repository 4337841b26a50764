#!/usr/bin/env python3
# The alerting rules of examples/serve/alerts.yml: `promtool check rules`
# finds nothing wrong and `promtool test rules` passes the cases of
# alerts_test.yml beside it (each rule firing and not firing).  Without
# promtool the test skips, except in CI (CI=true), where that is a failure.
#
# Usage (CTest): test_alert_rules.py SOURCE_DIR
import os
import shutil
import subprocess
import sys

SKIP = 77


def main():
    if len(sys.argv) != 2:
        print(f"usage: {sys.argv[0]} SOURCE_DIR", file=sys.stderr)
        return 2
    examples = os.path.join(os.path.abspath(sys.argv[1]), "examples", "serve")
    promtool = os.environ.get("PROMTOOL") or shutil.which("promtool")
    if not promtool or not os.access(promtool, os.X_OK):
        if os.environ.get("CI") == "true":
            print("promtool not found, and CI=true: the alert rules must be tested here "
                  "(scripts/deps installs Debian's prometheus)")
            return 1
        print("SKIPPED: promtool not found (install prometheus, or name it in $PROMTOOL)")
        return SKIP
    failed = False
    for args in (["check", "rules", "alerts.yml"], ["test", "rules", "alerts_test.yml"]):
        # From the folder, as the test file names the rules beside it.
        p = subprocess.run([promtool, *args], cwd=examples, capture_output=True, text=True,
                           timeout=60)
        if p.returncode != 0:
            print(f"promtool {' '.join(args)} (exit {p.returncode}):\n{p.stdout}{p.stderr}")
            failed = True
    if failed:
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
