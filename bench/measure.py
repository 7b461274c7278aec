#!/usr/bin/env python3
"""Runs one command and prints 'seconds=<wall> maxrss_kib=<peak RSS>' on stderr's last line.

The command's own stdout passes through, so a driver that reports its byte count
can be combined with the wall time and peak memory taken here."""
import os
import subprocess
import sys
import time

start = time.monotonic()
proc = subprocess.Popen(sys.argv[1:])
_, status, usage = os.wait4(proc.pid, 0)
elapsed = time.monotonic() - start
code = os.waitstatus_to_exitcode(status)
print(f"seconds={elapsed:.3f} maxrss_kib={usage.ru_maxrss} exit={code}", file=sys.stderr)
sys.exit(code)
