"""Start-up hook of the command-line tool's test subprocesses (their module
path begins with this directory).

TWX_TEST_PORTS (JSON list of [device, vid, pid]): the serial ports that port
discovery lists, in that order, instead of the machine's own.
TWX_TEST_PORT_REPORT (file path): at exit, JSON with the serial ports the
process opened and those still open, so a test can tell that nothing was
left open behind a command.

Ctrl+C works in the tool as at a terminal, also when the test run was started
with SIGINT ignored (nohup, a background job of a non-interactive shell): an
ignored disposition is inherited across exec, and the interpreter then leaves
it ignored instead of installing its KeyboardInterrupt handler.
"""

import atexit
import json
import os
import signal

if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

_ports = os.environ.get("TWX_TEST_PORTS")
_report = os.environ.get("TWX_TEST_PORT_REPORT")

if _ports is not None:
    import serial.tools.list_ports
    from serial.tools.list_ports_common import ListPortInfo

    def _listed_ports(include_links=False):
        listed = []
        for device, vid, pid in json.loads(_ports):
            info = ListPortInfo(device, skip_link_detection=True)
            info.vid, info.pid = vid, pid
            listed.append(info)
        return listed

    serial.tools.list_ports.comports = _listed_ports

if _report is not None:
    import serial

    _opened = []
    _original_open = serial.Serial.open

    def _recording_open(self):
        _original_open(self)
        _opened.append(self)

    serial.Serial.open = _recording_open

    # Registered first, so it runs after every other exit handler; reader
    # threads that were never stopped are still running (and hold their port
    # open) at this point.
    @atexit.register
    def _write_report():
        with open(_report, "w") as f:
            json.dump({"opened": [s.port for s in _opened], "open_at_exit": [s.port for s in _opened if s.is_open]}, f)
