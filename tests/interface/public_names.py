#!/usr/bin/env python3
"""Fails when an identifier of a public header is a macro of X11's X.h or Xlib.h.

Such a name breaks every program that includes those headers first (X11's None, Bool, Status,
True, False, Success, Always, ...). A name used only where `#ifndef NAME` guards it is allowed:
that is how an old spelling stays for programs without the macro.

    public_names.py COMPILER HEADER...
"""
import re
import subprocess
import sys

MACRO_HEADERS = ("X11/X.h", "X11/Xlib.h")


def x11_macros(compiler):
    run = subprocess.run([compiler, "-E", "-dD", "-x", "c++", "-"],
                         input="".join(f"#include <{h}>\n" for h in MACRO_HEADERS),
                         capture_output=True, text=True, check=True)
    names, current = set(), ""
    for line in run.stdout.splitlines():
        marker = re.match(r'# \d+ "([^"]+)"', line)
        if marker:
            current = marker.group(1)
            continue
        define = re.match(r"#define (\w+)", line)
        if define and current.endswith(MACRO_HEADERS):
            names.add(define.group(1))
    if not {"None", "Bool", "Status", "True", "False", "Success", "Always"} <= names:
        sys.exit(f"public_names: the X11 headers gave no usable macro list ({len(names)} names)")
    return names


def code_identifiers(text):
    """Identifiers outside comments and literals, less those only under `#ifndef` themselves."""
    text = re.sub(r"//[^\n]*|/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"'(\\.|[^'\\\n])*'|\"(\\.|[^\"\\\n])*\"", " ", text)
    names, depth = set(), []
    for line in text.splitlines():
        directive = re.match(r"\s*#\s*(\w+)\s*(\w*)", line)
        if directive:
            kind, name = directive.groups()
            if kind in ("if", "ifdef", "ifndef"):
                depth.append(name if kind == "ifndef" else None)
            elif kind == "endif" and depth:
                depth.pop()
            elif kind == "else" and depth:
                depth[-1] = None
            continue
        names.update(name for name in re.findall(r"[A-Za-z_]\w*", line) if name not in depth)
    return names


def main():
    compiler, headers = sys.argv[1], sys.argv[2:]
    if not headers:
        sys.exit("usage: public_names.py COMPILER HEADER...")
    macros = x11_macros(compiler)
    clashes = []
    for header in headers:
        with open(header, encoding="utf-8") as f:
            hit = code_identifiers(f.read()) & macros
        clashes += [f"{header}: {name}" for name in sorted(hit)]
    if clashes:
        print("public names that X11 defines as macros:\n  " + "\n  ".join(clashes))
        return 1
    print(f"public_names: {len(headers)} headers, none of X11's {len(macros)} macro names")
    return 0


if __name__ == "__main__":
    sys.exit(main())
