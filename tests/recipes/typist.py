#!/usr/bin/python3
"""Runs a command on a terminal of its own, as a person at it would: its
output goes to standard output, and each PIN prompt gets a PIN typed in
(QK_SO_PIN for the security officer's, QK_USER_PIN for every other).
The programs of the recipes read PINs from their terminal only.

    typist.py COMMAND [ARGUMENT]...     exits with the command's status
"""
import os
import pty
import re
import select
import sys

# A prompt ends a line that is still open; it is taken as one once the
# program has printed nothing more for a while (it is waiting for input).
PROMPTS = [
    (re.compile(rb"\bSO PIN[^\n]*: *$"), "QK_SO_PIN"),
    (re.compile(rb"(\bPIN\b|passphrase|Password or Pin)[^\n]*: *$", re.IGNORECASE), "QK_USER_PIN"),
]
QUIET_SECONDS = 0.3


def prompt_pin(tail):
    for regex, variable in PROMPTS:
        if regex.search(tail):
            return os.environ[variable].encode()
    return None


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    pid, terminal = pty.fork()
    if pid == 0:
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    tail = b""
    status = None
    while True:
        ready, _, _ = select.select([terminal], [], [], QUIET_SECONDS)
        if not ready:
            if status is not None:
                break  # the command ended and its output is drained
            pin = prompt_pin(tail)
            if pin is not None:
                os.write(terminal, pin + b"\n")
                tail = b""
        else:
            try:
                chunk = os.read(terminal, 4096)
            except OSError:  # EIO: every process of the terminal has closed it
                chunk = b""
            if not chunk:
                break
            sys.stdout.buffer.write(chunk)
            sys.stdout.flush()
            tail = (tail + chunk)[-200:]
        # A daemon the command left behind may hold the terminal open.
        if status is None:
            done, status_now = os.waitpid(pid, os.WNOHANG)
            if done:
                status = status_now
    if status is None:
        _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
