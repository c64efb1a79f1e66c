"""A USB bus whose port's far end another process drains into a file, so that no thread of this one is needed
to take what is written, and the frames read back from that file; a thread held inside a write of a bus."""

import os
import pty
import subprocess
import tempfile
import threading
import tty


class DrainedBus:
    def __init__(self):
        from twx_api.twx_over_usb import TwxOverUsb

        master, self._slave = pty.openpty()
        tty.setraw(self._slave)
        self._wire = tempfile.TemporaryFile()
        self._drain = subprocess.Popen(["cat"], stdin=master, stdout=self._wire, stderr=subprocess.DEVNULL)
        os.close(master)
        self.bus = TwxOverUsb(os.ttyname(self._slave))

    def frames(self, known):
        """Closes the bus and names the frames on the wire in order, by `known` (frame bytes -> name); a byte
        that starts no known frame ends the script with the bytes found there."""
        self.bus.close()
        os.close(self._slave)
        self._drain.wait(10)
        self._wire.seek(0)
        data = self._wire.read()
        seen, at = [], 0
        while at < len(data):
            for whole, name in known.items():
                if data.startswith(whole, at):
                    seen.append(name)
                    at += len(whole)
                    break
            else:
                raise SystemExit(f"not a whole frame at byte {at}: {data[at:at + 16].hex(' ')}")
        return seen


def held_in_a_write(bus, address, payload):
    """A thread (started) inside the port's write of a frame to `address`, so holding the bus's send lock,
    until the returned event is set: (thread, event)."""
    real_write = bus._ser.write
    entered, go_on = threading.Event(), threading.Event()

    def write(data):
        if threading.current_thread() is writer:
            entered.set()
            go_on.wait(10)
        return real_write(data)

    bus._ser.write = write
    writer = threading.Thread(target=bus._send_TWX, args=(address, payload), daemon=True)
    writer.start()
    assert entered.wait(5)
    return writer, go_on
