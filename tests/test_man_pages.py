#!/usr/bin/env python3
# The man pages against the program: every subcommand of `bridgeperf --help`
# has its page and is listed in bridgeperf(1); each page's OPTIONS are exactly
# the options of its --help, with the same value names, the same defaults,
# the same choices and the same required ones; every page has the sections a
# reader looks for and the program's version; groff finds nothing to warn
# about in any page.
#
# Usage (CTest): test_man_pages.py BRIDGEPERF MAN1_DIR
import os
import re
import shutil
import subprocess
import sys

import help_text

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES", "SEE ALSO"]


def plain(roff):
    """A line of the pages' roff as the reader sees it."""
    for esc, text in ((r"\fB", ""), (r"\fI", ""), (r"\fR", ""), (r"\&", ""), (r"\-", "-"),
                      (r"\*(Aq", "'"), (r"\(aq", "'"), ("\\\\", "\\")):
        roff = roff.replace(esc, text)
    return roff


def sections(roff):
    """{title: [lines]} of a page's roff, .SH by .SH."""
    result, title = {}, None
    for line in roff.splitlines():
        m = re.match(r'\.SH "?([^"]*)"?$', line)
        if m:
            title = m.group(1)
            result[title] = []
        elif title:
            result[title].append(line)
    return result


def terms(lines):
    """[(term, description)] of the tagged paragraphs of a section: a line at
    the outer level, then the indented block after it."""
    result, depth = [], 0
    for line in lines:
        if line.startswith(".RS"):
            depth += 1
        elif line.startswith(".RE"):
            depth -= 1
        elif line.startswith("."):
            continue
        elif depth == 0:
            result.append([plain(line), ""])
        elif result:
            result[-1][1] += " " + plain(line)
    return result


class PageOption:
    def __init__(self, term, description):
        words = term.replace(",", " ").split()
        self.names = [w for w in words if w.startswith("-")]
        rest = [w for w in words if not w.startswith("-") and w != "(required)"]
        self.value = rest[0] if rest else None
        self.required = "(required)" in words
        self.description = " ".join(description.split())


def check_options(page, help_options, page_options, faults):
    by_name = {}
    for o in page_options:
        for n in o.names:
            by_name[n] = o
    help_names = {n for o in help_options for n in o.names}
    for n in sorted(help_names - by_name.keys()):
        faults.append(f"{page}: option {n} of --help is missing from OPTIONS")
    for n in sorted(by_name.keys() - help_names):
        faults.append(f"{page}: option {n} is in OPTIONS but not in --help")
    for h in help_options:
        o = by_name.get(h.names[-1])
        if o is None:
            continue
        name = h.names[-1]
        if sorted(o.names) != sorted(h.names):
            faults.append(f"{page}: {name} is {', '.join(o.names)} on the page, "
                          f"{','.join(h.names)} in --help")
        if o.value != h.value:
            faults.append(f"{page}: {name} takes {o.value} on the page, {h.value} in --help")
        if o.required != h.required:
            faults.append(f"{page}: {name} is {'' if h.required else 'not '}required in --help "
                          f"but the page {'does not say so' if h.required else 'says so'}")
        if h.default is not None and not re.search(
                r"\bdefault:?\s+" + re.escape(h.default) + r"(?!\w|\.\w)", o.description, re.I):
            faults.append(f"{page}: {name}: --help gives the default {h.default}, the page "
                          f"does not")
        for c in h.choices:
            if not re.search(r"(?<![\w-])" + re.escape(c) + r"(?![\w-])", o.description):
                faults.append(f"{page}: {name}: the value {c} of --help is not on the page")


def main():
    bridgeperf, man1 = sys.argv[1], sys.argv[2]
    faults = []
    main_help = help_text.run_help(bridgeperf)
    subs = help_text.subcommands(main_help)
    version = subprocess.run([bridgeperf, "--version"], capture_output=True, text=True,
                             timeout=60).stdout.split()[-1]
    pages = {"bridgeperf.1": (main_help, None)}
    for sub in subs:
        pages[f"bridgeperf-{sub}.1"] = (help_text.run_help(bridgeperf, sub), sub)
    built = sorted(f for f in os.listdir(man1) if f.endswith(".1")) if os.path.isdir(man1) else []
    for f in built:
        if f not in pages:
            faults.append(f"{f}: a page of no subcommand of bridgeperf --help")
    groff = shutil.which("groff")
    for page, (help_out, sub) in pages.items():
        path = os.path.join(man1, page)
        if not os.path.exists(path):
            faults.append(f"{page}: not built in {man1} (configure says why: is scdoc "
                          f"installed?)")
            continue
        roff = open(path, encoding="utf-8").read()
        secs = sections(roff)
        for s in SECTIONS:
            if s not in secs:
                faults.append(f"{page}: no {s} section")
        if not re.search(r'^\.TH "' + re.escape(page[:-2]) + r'" "1" "[^"]*" "bridgeperf ' +
                         re.escape(version) + '"', roff, re.M):
            faults.append(f"{page}: its header does not carry bridgeperf {version}")
        options = [PageOption(t, d) for t, d in terms(secs.get("OPTIONS", []))
                   if t.startswith("-")]
        check_options(page, help_text.options(help_out), options, faults)
        if sub is None:
            listed = {t.split()[0] for t, _ in terms(secs.get("COMMANDS", []))}
            for s in sorted(set(subs) - listed):
                faults.append(f"{page}: subcommand {s} is not under COMMANDS")
            for s in sorted(listed - set(subs) - {"help"}):
                faults.append(f"{page}: {s} is under COMMANDS but not a subcommand")
            see_also = plain(" ".join(secs.get("SEE ALSO", [])))
            for s in subs:
                if f"bridgeperf-{s}(1)" not in see_also:
                    faults.append(f"{page}: SEE ALSO does not name bridgeperf-{s}(1)")
        if groff:
            out = subprocess.run([groff, "-man", "-ww", "-z", path], capture_output=True,
                                 text=True, timeout=60)
            if out.returncode != 0 or out.stderr.strip():
                faults.append(f"{page}: groff warns: {out.stderr.strip()}")
    if not groff:
        print("groff not found: the pages' roff was not checked")
    for f in faults:
        print(f)
    print(f"{len(pages)} pages checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
