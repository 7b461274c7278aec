#!/usr/bin/env python3
"""Fails when the sample's manual page and its --help disagree, or groff warns about the page.

Both must name the same options (long and short), the same environment variables and the same
exit codes; the page is rendered by groff with every warning on, and any warning fails.

    manpage_check.py PROGRAM MANPAGE
"""
import os
import re
import subprocess
import sys

LONG = re.compile(r"(?<![\w-])--[a-z][a-z0-9-]*")
SHORT = re.compile(r"^\s+(-[A-Za-z])[, ]", re.M)
ENV = re.compile(r"\bVANTREL_[A-Z_]+\b")
EXIT = re.compile(r"^\s+(\d{1,3})\s{2,}\S", re.M)


def names(text, exit_section):
    return {
        "long options": set(LONG.findall(text)),
        "short options": set(SHORT.findall(text)),
        "environment variables": set(ENV.findall(text)),
        "exit codes": set(EXIT.findall(exit_section)),
    }


def after(text, heading):
    """The text from the line that starts with heading on (empty when there is none)."""
    match = re.search(r"^\s*" + re.escape(heading) + r".*$", text, re.M)
    return text[match.end():] if match else ""


def main():
    program, page = sys.argv[1:3]
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    helped = subprocess.run([program, "--help"], capture_output=True, text=True, env=env)
    if helped.returncode != 0:
        sys.exit(f"manpage_check: {program} --help exited {helped.returncode}")
    help_text = helped.stdout
    # Rendered as man shows it, without hyphenation or breaks inside a word; every warning on.
    rendered = subprocess.run(["groff", "-man", "-Tutf8", "-P-cbou", "-ww", "-rHY=0", "-rLL=200n",
                               page], capture_output=True, text=True, env={**env, "LC_ALL": "C.UTF-8"})
    if rendered.returncode != 0 or rendered.stderr.strip():
        sys.exit(f"manpage_check: groff on {page}:\n{rendered.stderr}")
    page_text = rendered.stdout.replace("\u2010", "-").replace("\u2212", "-")
    wanted = names(help_text, after(help_text, "Exit codes"))
    found = names(page_text, after(page_text, "EXIT STATUS"))
    problems = []
    for kind in wanted:
        if missing := sorted(wanted[kind] - found[kind]):
            problems.append(f"{kind} in --help, not in the page: {' '.join(missing)}")
        if extra := sorted(found[kind] - wanted[kind]):
            problems.append(f"{kind} in the page, not in --help: {' '.join(extra)}")
    if not wanted["long options"] or not wanted["exit codes"]:
        problems.append("--help names no options or no exit codes: nothing was compared")
    if problems:
        print("manpage_check: " + "\n  ".join(problems))
        return 1
    print("manpage_check: " + ", ".join(f"{len(v)} {k}" for k, v in wanted.items()) + " agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
