"""Runs the command-line tool in a subprocess, as an operator would.

With the package installed (pip install), the installed console script runs;
in the developer tree (package on PYTHONPATH, no metadata) the same entry
point runs through the interpreter. Either way the subprocess starts with
``cli_site/sitecustomize.py``, which can list emulated adapters as the
machine's serial ports and reports the ports left open at exit.
"""

import importlib.metadata
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time

SCRIPT = "tavric-cli"
ENTRY_POINT = "twx_api.tavric_cli:main"
SITE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cli_site")
# The entry point as the console script calls it, for the developer tree.
RUNNER = f"import sys; sys.argv[0] = {SCRIPT!r}; from twx_api.tavric_cli import main; sys.exit(main())"

ADAPTER_VID, ADAPTER_PID = 0x0483, 0xA540


def distribution():
    """The installed twx_api distribution, or None in the developer tree."""
    try:
        return importlib.metadata.distribution("twx_api")
    except importlib.metadata.PackageNotFoundError:
        return None


def installed_script():
    """Path of the installed console script, or None when there is none."""
    path = os.path.join(sysconfig.get_path("scripts"), SCRIPT)
    if os.path.isfile(path):
        return path
    return shutil.which(SCRIPT)


def command():
    """The words that start the tool. An installed package must have its script."""
    if distribution() is None:
        return [sys.executable, "-c", RUNNER]
    script = installed_script()
    if script is None:
        raise AssertionError(f"twx_api is installed but its console script {SCRIPT!r} is not")
    return [script]


def adapter_ports(*devices, vid=ADAPTER_VID, pid=ADAPTER_PID):
    """A port listing with each device as an adapter port."""
    return [[d, vid, pid] for d in devices]


class Result:
    def __init__(self, returncode, stdout, stderr, report):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr
        self.opened = report.get("opened")
        self.open_at_exit = report.get("open_at_exit")

    def __repr__(self):
        return f"Result(rc={self.returncode}, stdout={self.stdout!r}, stderr={self.stderr!r})"


class CliProcess:
    """One running tool; its standard output is read line by line as it comes."""

    def __init__(self, args, ports=None, starter=None):
        fd, self._report = tempfile.mkstemp(prefix="twx-cli-", suffix=".json")
        os.close(fd)
        os.unlink(self._report)
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (SITE_DIR, env.get("PYTHONPATH")) if p)
        env["PYTHONUNBUFFERED"] = "1"
        env["TWX_TEST_PORT_REPORT"] = self._report
        if ports is not None:
            env["TWX_TEST_PORTS"] = json.dumps(ports)
        self.proc = subprocess.Popen(
            [*(starter or command()), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env
        )
        self._lines = queue.Queue()
        self._out = []
        self._err = []
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self._out, self._lines), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self._err, None), daemon=True),
        ]
        for t in self._readers:
            t.start()

    @staticmethod
    def _read(stream, sink, lines):
        for line in stream:
            sink.append(line)
            if lines is not None:
                lines.put(line)

    def wait_for_line(self, prefix, timeout=10.0):
        """Block until a line of standard output starts with `prefix`; that line."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line starting with {prefix!r} within {timeout} s: {''.join(self._out)!r}")
            try:
                line = self._lines.get(timeout=left)
            except queue.Empty:
                continue
            if line.startswith(prefix):
                return line

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def finish(self, timeout=15.0):
        try:
            self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait(5)
        for t in self._readers:
            t.join(5)
        report = {}
        if os.path.exists(self._report):
            with open(self._report) as f:
                report = json.load(f)
            os.unlink(self._report)
        return Result(self.proc.returncode, "".join(self._out), "".join(self._err), report)


# The tool started as a module of the package, `python -m twx_api.tavric_cli`.
AS_MODULE = [sys.executable, "-m", "twx_api.tavric_cli"]


def run(*args, ports=None, timeout=15.0, starter=None):
    """Run the tool to its end; `starter` replaces the words that start it."""
    return CliProcess(args, ports=ports, starter=starter).finish(timeout)
