"""An emulated USB-to-CAN adapter on a pseudo-terminal.

The host opens ``adapter.port`` with pyserial as it would open the real
adapter's serial port. The adapter records every frame the host writes,
answers pings to address 0 itself, forwards frames for other addresses to the
attached device emulators, and can inject arbitrary bytes (noise, split or
concatenated frames, bad lengths or end bytes) or vanish (unplug).

Like a real adapter, its two directions never wait for each other: what it
sends the host is written without blocking, the rest held in a bounded
queue that its own thread flushes as the host reads. A host that stops
reading loses whole frames once the queue is full (counted in ``dropped``),
and the adapter goes on reading what the host writes. Nothing in it waits
without a deadline.
"""

import collections
import contextlib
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

# Host-bound bytes held beyond the pseudo-terminal's own buffer while the host
# does not read. A real adapter holds far less; this is ample for any test
# whose host reads, however loaded the machine.
HOST_QUEUE_BYTES = 256 * 1024
# How long a stop waits for the adapter's thread, and anyone for its write lock.
DEADLINE_S = 2.0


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
        os.set_blocking(self._master, False)
        self.port = os.ttyname(self._slave)
        self.frames = []
        self._frames_lock = threading.Lock()
        self._write_lock = threading.Lock()  # the master's writes and the queue; never held across a wait
        self._outbox = collections.deque()  # host-bound bytes the pseudo-terminal has not taken yet
        self._queued = 0
        self.dropped = 0  # host-bound injections dropped because the host did not read
        # Wakes the adapter's thread when bytes are queued, so it starts
        # flushing them at once.
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_r, False)
        os.set_blocking(self._wake_w, False)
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
        self._join()
        self._close_fds()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def unplug(self):
        """Close the adapter's side: the host's next read fails."""
        self._plugged = False
        self.stop()

    def _join(self):
        thread = self._thread
        if thread is None or thread is threading.current_thread():
            return
        thread.join(DEADLINE_S)
        if thread.is_alive():
            raise RuntimeError(f"the emulated adapter's thread is still running {DEADLINE_S} s after its stop")

    @contextlib.contextmanager
    def _locked(self):
        """The write lock, or an error once the deadline passes."""
        if not self._write_lock.acquire(timeout=DEADLINE_S):
            raise RuntimeError(f"the emulated adapter's write lock is still held after {DEADLINE_S} s")
        try:
            yield
        finally:
            self._write_lock.release()

    def _close_fds(self):
        with self._locked():
            self._outbox.clear()
            self._queued = 0
            for name in ("_master", "_slave", "_wake_r", "_wake_w"):
                fd = getattr(self, name)
                if fd is not None:
                    setattr(self, name, None)
                    try:
                        os.close(fd)
                    except OSError:
                        pass

    # ------------------------------------------------------------ host bound

    def inject(self, data):
        """Raw bytes to the host, exactly as given, in order; never waits for the host.

        Written at once as far as the host's side takes them, the rest queued;
        dropped whole when the queue is already full."""
        view = memoryview(bytes(data))
        with self._locked():
            if self._master is None:
                raise OSError("adapter unplugged")
            if not self._outbox:
                view = view[self._write_some(view):]
                if not view:
                    return
            elif self._queued >= HOST_QUEUE_BYTES:
                self.dropped += 1
                return
            self._outbox.append(view)
            self._queued += len(view)
            try:
                os.write(self._wake_w, b"\0")
            except BlockingIOError:  # the thread has a wake-up pending already
                pass

    def _write_some(self, view):
        """As many bytes of view as the host's side takes now (write lock held)."""
        try:
            return os.write(self._master, view)
        except BlockingIOError:
            return 0

    def _flush(self):
        """Hand the host's side what it takes of the queue now."""
        with self._locked():
            while self._outbox and self._master is not None:
                head = self._outbox[0]
                n = self._write_some(head)
                self._queued -= n
                if n < len(head):
                    self._outbox[0] = head[n:]
                    return
                self._outbox.popleft()

    def send(self, address, payload, priority_bit=0, high_speed_bit=0):
        """One well-formed frame to the host."""
        self.inject(frame(address, payload, priority_bit, high_speed_bit))

    def unread(self):
        """How many of the bytes sent to the host it has not read yet."""
        with self._locked():
            queued = self._queued
        return queued + struct.unpack("i", fcntl.ioctl(self._slave, termios.FIONREAD, b"\0" * 4))[0]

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
                master, wake = self._master, self._wake_r
                readable, writable, _ = select.select([master, wake], [master] if self._outbox else [], [], 0.05)
                if wake in readable:
                    os.read(wake, 4096)
                if writable:
                    self._flush()
                if master not in readable:
                    continue
                chunk = os.read(master, 4096)
            except BlockingIOError:
                continue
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
