# The options of bridgeperf and its subcommands as their --help lists them,
# for the tests that hold the man pages and the bash completion to the
# program: names, value names, choices, defaults, and which are required.
import re
import subprocess


class Option:
    def __init__(self, names, value, choices, default, required):
        self.names = names        # ["-h", "--help"] or ["--db"]
        self.value = value        # "FILE", or None for a flag
        self.choices = choices    # ["table", "csv", "json"], or []
        self.default = default    # "table", "10", or None
        self.required = required


def run_help(bridgeperf, *args):
    out = subprocess.run([bridgeperf, *args, "--help"], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, f"{' '.join(args)} --help: exit status {out.returncode}"
    return out.stdout


def section(text, title):
    """The lines of the help's section that starts with a line 'title:'."""
    lines, inside = [], False
    for line in text.splitlines():
        if line.startswith(" "):
            if inside:
                lines.append(line)
        elif line.strip():
            inside = line == title + ":"
    return lines


def options(help_text):
    """The options of one --help, in order."""
    entries = []  # [head, description] per option
    for line in section(help_text, "Options"):
        if re.match(r"  -", line):
            head, _, desc = line.strip().partition("  ")
            entries.append([head.strip(), desc.strip()])
        else:
            entries[-1][1] += " " + line.strip()
    result = []
    for head, desc in entries:
        words = head.split()
        names = words.pop(0).split(",")
        required = bool(words) and words[-1] == "REQUIRED"
        if required:
            words.pop()
        value = choices = default = None
        if words:
            m = re.fullmatch(r"([^={]+?)(?::\{([^}]*)\})?(?:=(.*))?", words[0])
            assert m, f"cannot read the value of {names}: {words[0]!r}"
            value, choices, default = m.group(1), m.group(2), m.group(3)
        if default is None:
            m = re.search(r"\(default ([^\s);,]+)\)", desc)
            default = m.group(1) if m else None
        result.append(Option(names, value, choices.split(",") if choices else [], default,
                             required))
    return result


def subcommands(main_help):
    return [line.split()[0] for line in section(main_help, "Subcommands")]
