"""An emulated USB-to-CAN adapter on a pseudo-terminal.

The host opens ``adapter.port`` with pyserial as it would open the real
adapter's serial port. The adapter records every frame the host writes,
answers pings to address 0 itself, forwards frames for other addresses to the
attached device emulators, and can inject arbitrary bytes (noise, split or
concatenated frames, bad lengths or end bytes) or vanish (unplug).
"""

import fcntl
import os
import select
import struct
import termios
import threading
import tty

from support.helpers import wait_until

START = 0xFE
END = 0xFD
MAX_PAYLOAD = 59
PING = 0x40
BEACON = 0x80


def frame(address, payload, priority_bit=0, high_speed_bit=0):
    """One serial frame as the adapter sends it to the host."""
    word = (priority_bit & 1) << 15 | (high_speed_bit & 1) << 14 | (address & 0x3FFF)
    return bytes([START, word & 0xFF, word >> 8, len(payload), *payload, END])


def beacon_payload(model_id, firmware):
    """Ping reply: model id, then the firmware word, both 16-bit little-endian."""
    return [BEACON, model_id & 0xFF, model_id >> 8, firmware & 0xFF, firmware >> 8]


class EmulatedAdapter:
    def __init__(self, model_id=5, firmware=0x0883):
        self.model_id = model_id
        self.firmware = firmware
        self._master, self._slave = os.openpty()
        # Raw both ways, so that no byte is translated or echoed before the
        # host has configured its end.
        tty.setraw(self._slave)
        self.port = os.ttyname(self._slave)
        self.frames = []
        self._frames_lock = threading.Lock()
        self._write_lock = threading.Lock()
        self._devices = {}
        self._stop = threading.Event()
        self._thread = None
        self._plugged = True
        self.errors = []  # exceptions raised by attached devices, for the tests to inspect

    # ---------------------------------------------------------------- lifecycle

    def start(self):
        self._thread = threading.Thread(target=self._run, name="emulated-adapter", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(2.0)
        self._close_fds()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def unplug(self):
        """Close the adapter's side: the host's next read fails."""
        self._plugged = False
        self._stop.set()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(2.0)
        self._close_fds()

    def _close_fds(self):
        with self._write_lock:
            for name in ("_master", "_slave"):
                fd = getattr(self, name)
                if fd is not None:
                    setattr(self, name, None)
                    try:
                        os.close(fd)
                    except OSError:
                        pass

    # ------------------------------------------------------------ host bound

    def inject(self, data):
        """Raw bytes to the host, exactly as given."""
        data = bytes(data)
        with self._write_lock:
            if self._master is None:
                raise OSError("adapter unplugged")
            view = memoryview(data)
            while view:
                n = os.write(self._master, view)
                view = view[n:]

    def send(self, address, payload, priority_bit=0, high_speed_bit=0):
        """One well-formed frame to the host."""
        self.inject(frame(address, payload, priority_bit, high_speed_bit))

    def unread(self):
        """How many of the bytes sent to the host it has not read yet."""
        return struct.unpack("i", fcntl.ioctl(self._slave, termios.FIONREAD, b"\0" * 4))[0]

    # --------------------------------------------------------------- devices

    def attach(self, device):
        self._devices[device.address] = device

    def detach(self, device):
        if self._devices.get(device.address) is device:
            del self._devices[device.address]

    def _recorded(self):
        """A copy of the frames recorded so far."""
        with self._frames_lock:
            return list(self.frames)

    def wait_for_frames(self, n, timeout=2.0):
        """Poll with a deadline until n frames are recorded; returns them all."""
        if not wait_until(lambda: len(self._recorded()) >= n, timeout):
            got = self._recorded()
            raise AssertionError(f"expected {n} frames within {timeout} s, got {len(got)}: {got!r}")
        return self._recorded()

    # ------------------------------------------------------------ adapter loop

    def _run(self):
        buf = bytearray()
        while not self._stop.is_set():
            try:
                ready, _, _ = select.select([self._master], [], [], 0.05)
                if not ready:
                    continue
                chunk = os.read(self._master, 4096)
            except (OSError, TypeError, ValueError):
                # The host closed its end (EIO until it reopens) or we were unplugged.
                if self._stop.wait(0.01):
                    return
                continue
            buf.extend(chunk)
            for raw in self._take_frames(buf):
                self._handle(raw)

    @staticmethod
    def _take_frames(buf):
        """Cut complete frames off the front of buf; bytes that start no frame are skipped."""
        out = []
        while buf:
            if buf[0] != START:
                del buf[0]
                continue
            if len(buf) < 4:
                break
            n = buf[3]
            if n > MAX_PAYLOAD:
                del buf[0]
                continue
            if len(buf) < n + 5:
                break
            if buf[n + 4] != END:
                del buf[0]
                continue
            out.append(bytes(buf[: n + 5]))
            del buf[: n + 5]
        return out

    def _handle(self, raw):
        with self._frames_lock:
            self.frames.append(raw)
        word = raw[1] | raw[2] << 8
        address = word & 0x3FFF
        priority_bit = word >> 15 & 1
        high_speed_bit = word >> 14 & 1
        payload = list(raw[4:-1])
        device = self._devices.get(address)
        try:
            if device is not None:
                device.on_message(self, payload, priority_bit, high_speed_bit)
            elif address == 0 and payload[:1] == [PING]:
                self.send(0, beacon_payload(self.model_id, self.firmware))
        except Exception as exc:  # a faulty emulator must not take the adapter down
            self.errors.append(exc)
