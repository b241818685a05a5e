#!/usr/bin/python3
"""Runs a program on a pseudo-terminal of its own, as a user at a prompt would, and types into it.

terminal_driver.py MODE TIMEOUT [EXPECT SEND]... -- PROGRAM [ARG]...

MODE: "foreground" (the program's group owns the terminal), "background" (the terminal is the program's
controlling terminal, but another group owns it, as after `program &`), "shell" (an interactive shell with
job control runs on the terminal, and the program's command line is typed at its prompt, as a user starts
it) or "none" (no terminal at all, input from /dev/null). Each EXPECT/SEND pair waits until EXPECT has shown on the terminal, then types SEND
(Python escapes such as \\n and \\x03 are understood). Prints one line "exit=N signal=N hung=0|1" and then
everything the terminal showed. A program that has not ended TIMEOUT seconds after the last pair is killed
(hung=1). In "shell" mode N is the status the shell saw (a stopped program shows as 128 + its signal),
and the shell is left once the program has ended.
"""
import os
import pty
import re
import select
import shlex
import signal
import subprocess
import sys
import time


def main():
    mode, timeout = sys.argv[1], float(sys.argv[2])
    rest = sys.argv[3:]
    split = rest.index("--")
    pairs, program = rest[:split], rest[split + 1:]
    steps = [(pairs[i], pairs[i + 1].encode().decode("unicode_escape").encode("latin-1"))
             for i in range(0, len(pairs), 2)]

    if mode == "none":
        run = subprocess.Popen(program, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True)
        try:
            shown, _ = run.communicate(timeout=timeout)
            hung = 0
        except subprocess.TimeoutExpired:
            run.kill()
            shown, _ = run.communicate()
            hung = 1
        report(run.returncode, hung, shown)
        return

    os.environ["TERM"] = "xterm"
    os.environ.pop("LESS", None)
    if mode == "shell":
        os.environ["PS1"] = "shell$ "
        # The status is shown as the sum of two numbers, so that the typed line's echo never matches it.
        steps.insert(0, ("shell$ ", (shlex.join(program) + '; echo "ended=$((1000 + $?))"\n').encode()))
    pid, fd = pty.fork()
    if pid == 0:
        if mode == "shell":
            os.execv("/bin/bash", ["/bin/bash", "--norc", "--noprofile", "--noediting", "-i"])
        if mode == "background":
            # The session leader keeps the terminal's foreground; the program runs in a group of its own.
            child = os.fork()
            if child == 0:
                os.setpgid(0, 0)
                os.execv(program[0], program)
            while True:
                try:
                    _, status = os.waitpid(child, os.WUNTRACED)
                except ChildProcessError:
                    os._exit(125)
                if os.WIFSTOPPED(status):
                    # Stopped by the terminal: say so, and let the driver see it end.
                    os.write(2, b"\n[program stopped by signal %d]\n" % os.WSTOPSIG(status))
                    os.kill(child, signal.SIGKILL)
                    continue
                code = os.waitstatus_to_exitcode(status)
                os._exit(code if code >= 0 else 128 - code)
        os.execv(program[0], program)

    shown = bytearray()

    def pump(seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return True
            ready, _, _ = select.select([fd], [], [], min(left, 0.05))
            if ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    return False
                if not data:
                    return False
                shown.extend(data)

    for expect, send in steps:
        deadline = time.monotonic() + timeout
        while expect.encode() not in shown and time.monotonic() < deadline:
            if not pump(0.05):
                break
        if expect.encode() not in shown:
            break
        del shown[:shown.index(expect.encode()) + len(expect)]
        os.write(fd, send)

    if mode == "shell":
        shell_session(fd, pid, timeout, shown, pump)
        return

    deadline = time.monotonic() + timeout
    status, hung = None, 0
    while status is None:
        done, st = os.waitpid(pid, os.WNOHANG)
        if done:
            status = st
            break
        if time.monotonic() > deadline:
            hung = 1
            os.kill(pid, signal.SIGKILL)
            _, status = os.waitpid(pid, 0)
            break
        pump(0.05)
    pump(0.1)
    os.close(fd)
    report(os.waitstatus_to_exitcode(status), hung, bytes(shown))


def shell_session(fd, pid, timeout, shown, pump):
    """Waits for the program's status at the shell's prompt, then leaves the shell."""
    deadline = time.monotonic() + timeout
    ended = None
    while ended is None and time.monotonic() < deadline:
        ended = re.search(rb"ended=(\d+)", shown)
        if ended is None and not pump(0.05):
            break
    code = int(ended.group(1)) - 1000 if ended else -1
    os.write(fd, b"exit\n")
    # A stopped job keeps the shell from leaving at the first exit; the second one ends it and the job.
    left = 0
    while time.monotonic() < deadline:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if b"stopped jobs" in shown[left:]:
            left = len(shown)
            os.write(fd, b"exit\n")
        pump(0.05)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    pump(0.1)
    os.close(fd)
    hung = 0 if ended else 1
    exit_code, signal_number = (code, 0) if 0 <= code <= 128 else (-1, max(code - 128, 0))
    sys.stdout.write("exit=%d signal=%d hung=%d\n" % (exit_code, signal_number, hung))
    sys.stdout.write(bytes(shown).decode("utf-8", "replace"))


def report(code, hung, shown):
    exit_code, signal_number = (code, 0) if code >= 0 else (-1, -code)
    if mode_background_signal(code):
        exit_code, signal_number = -1, code - 128
    sys.stdout.write("exit=%d signal=%d hung=%d\n" % (exit_code, signal_number, hung))
    sys.stdout.write(shown.decode("utf-8", "replace"))


def mode_background_signal(code):
    # The background mode's leader passes a signal on as 128 + its number.
    return sys.argv[1] == "background" and code > 128


if __name__ == "__main__":
    main()
