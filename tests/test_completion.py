#!/usr/bin/env python3
# The bash completion of bridgeperf, driven in bash as the shell drives it
# (COMP_WORDS and COMP_CWORD set, the function called, COMPREPLY read): a
# table of cases, then every subcommand's options and the values of each of
# its options held against its --help, so that the two cannot drift apart.
#
# Usage (CTest): test_completion.py BRIDGEPERF COMPLETION_SCRIPT
import os
import subprocess
import sys
import tempfile

import help_text

DRIVER = r'''
source "$1" || exit 3
cword=$2
shift 2
COMP_WORDS=("$@")
COMP_CWORD=$cword
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
_bridgeperf
printf '%s\n' "${COMPREPLY[@]}"
'''


def complete(script, cwd, words):
    """What completing the last of words offers (as a set)."""
    out = subprocess.run(["bash", "--norc", "--noprofile", "-c", DRIVER, "driver", script,
                          str(len(words) - 1), *words],
                         cwd=cwd, capture_output=True, text=True, timeout=30)
    assert out.returncode == 0 and not out.stderr, f"{words}: {out.returncode} {out.stderr}"
    return {w for w in out.stdout.split("\n") if w}


def main():
    bridgeperf, script = sys.argv[1], os.path.abspath(sys.argv[2])
    faults = []
    subs = help_text.subcommands(help_text.run_help(bridgeperf))
    with tempfile.TemporaryDirectory() as tmp:
        # What file and folder completion can offer.
        for f in ("perf.db", "capture.jsonl", "with space.json"):
            open(os.path.join(tmp, f), "w").close()
        for d in ("lan", "out dir"):
            os.mkdir(os.path.join(tmp, d))
        files = {"perf.db", "capture.jsonl", "with space.json", "lan", "out dir"}
        dirs = {"lan", "out dir"}

        def expect(words, want):
            got = complete(script, tmp, ["bridgeperf", *words])
            if got != set(want):
                faults.append(f"bridgeperf {' '.join(words)}<TAB>: offers {sorted(got)}, "
                              f"not {sorted(want)}")

        cases = [
            ([""], subs + ["help"]),
            (["re"], [s for s in subs if s.startswith("re")]),
            (["-"], ["-h", "--help", "--version"]),
            (["--v"], ["--version"]),
            (["help", ""], subs),
            (["help", "pl"], ["plot"]),
            (["help", "plot", ""], []),
            (["records", "--format", ""], ["table", "csv", "json"]),
            (["records", "--format", "c"], ["csv"]),
            (["records", "--kind", ""], ["twoport", "multiport"]),
            (["records", "--kind", "m"], ["multiport"]),
            # "=" in COMP_WORDBREAKS: bash hands over --kind, "=", and the value.
            (["records", "--kind", "=", ""], ["twoport", "multiport"]),
            (["records", "--kind", "=", "t"], ["twoport"]),
            # "=" not a word break: the value stays glued to its option.
            (["records", "--kind=t"], ["--kind=twoport"]),
            (["records", "--db", "p"], ["perf.db"]),
            (["records", "--db", ""], files),
            (["records", "--db", "=", "w"], ["with space.json"]),
            (["simulate", "--out", ""], dirs),
            (["simulate", "--out", "o"], ["out dir"]),
            (["replay", "--library", "c"], ["capture.jsonl"]),
            # Values that cannot be listed offer nothing, not file names.
            (["records", "--bridge", ""], []),
            (["plot", "--since", ""], []),
            (["serve", "--http", ""], []),
            # Options already given are not offered again; flags take no value.
            (["records", "--db", "perf.db", "--s"], ["--since", "--summary", "--step"]),
            (["records", "--summary", "--s"], ["--since", "--step"]),
            (["records", "--db=perf.db", "--d"], []),
            (["records", "--kind", "=", "twoport", "--k"], []),
            (["simulate", "--force", "--f"], []),
            (["plot", "--bogus", "--wi"], ["--width"]),
        ]
        for words, want in cases:
            expect(words, want)

        # Every subcommand's options and their values, against its --help.
        for sub in subs:
            opts = help_text.options(help_text.run_help(bridgeperf, sub))
            expect([sub, "-"], [n for o in opts for n in o.names])
            expect([sub, ""], [n for o in opts for n in o.names])
            for o in opts:
                name = o.names[-1]
                if o.value is None:
                    # A flag: the next word is an option again.
                    offered = complete(script, tmp, ["bridgeperf", sub, name, "--"])
                    if not offered or name in offered:
                        faults.append(f"bridgeperf {sub} {name} --<TAB>: offers "
                                      f"{sorted(offered)}")
                    continue
                if o.choices:
                    want = o.choices
                elif o.value in ("FILE", "PATH"):
                    want = files
                elif o.value == "DIR":
                    want = dirs
                else:
                    want = []
                expect([sub, name, ""], want)
    for f in faults:
        print(f)
    print(f"{len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
