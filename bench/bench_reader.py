"""Reader throughput: frames per second, CPU time per frame and frames lost.

A child process streams feedback frames (10 records of 5 bytes and a zero
terminator, as a device sends them) into the emulated adapter's pseudo-terminal.
Two readers take the same streams in the same run: the USB transport's reader,
and a straightforward pure-Python reader of the same algorithm on pyserial (the
baseline). Each delivers to the same Python callback.

1. Idle interpreter: the stream goes as fast as the line takes it; frames/s,
   CPU time per frame (reader thread, whole process) and frames lost.
2. Busy interpreter: a user thread runs pure-Python code without pause while
   the stream offers 10,000 frames/s, paced; frames/s delivered, frames lost,
   and the share of its idle rate (the same reader connected, no stream) that
   the user thread keeps.

    PYTHONPATH=build/dev/pkg python3 bench/bench_reader.py [--frames N] [--rounds R] [--paced-seconds S]
"""

import argparse
import os
import resource
import struct
import subprocess
import sys
import threading
import time

import serial

import benchutil  # noqa: F401  (puts the tests' support package on the path)
from support.adapter import EmulatedAdapter, frame
from twx_api._protocol import parse_usb_address_flags
from twx_api.twx_over_usb import TwxOverUsb

ADDRESS = 16
ITEM_CODES = [0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A]
QUIET_TIME = 1.0  # seconds without a frame after the stream ended: the rest is lost


def feedback_frame(seq):
    payload = []
    for i, code in enumerate(ITEM_CODES):
        value = seq if i == 0 else i
        payload += [code, *struct.pack("<I", value & 0xFFFFFFFF)]
    payload.append(0)  # terminator record code
    return frame(ADDRESS, payload, priority_bit=0)


# The streamers write into the adapter's side of the pseudo-terminal, which
# the adapter keeps non-blocking: a full buffer is waited out with select.
WRITE_ALL = """
import os, select
def write_some(fd, view):
    try:
        return os.write(fd, view)
    except BlockingIOError:
        select.select([], [fd], [])
        return 0
"""

STREAMER = WRITE_ALL + """
import sys
fd = int(sys.argv[1]); data = open(sys.argv[2], "rb").read()
sys.stdin.read(1)  # go
view = memoryview(data)
while view:
    n = write_some(fd, view[:4096])
    view = view[n:]
"""


PACED_STREAMER = WRITE_ALL + """
import sys, time
fd = int(sys.argv[1]); data = open(sys.argv[2], "rb").read()
frame_len = int(sys.argv[3]); rate = float(sys.argv[4])
n = len(data) // frame_len
sys.stdin.read(1)  # go
t0 = time.perf_counter()
sent = 0
while sent < n:
    due = min(n, int((time.perf_counter() - t0) * rate) + 1)
    if due > sent:
        view = memoryview(data)[sent * frame_len : due * frame_len]
        while view:
            k = write_some(fd, view)
            view = view[k:]
        sent = due
    else:
        time.sleep(0.0002)
"""
PACED_RATE = 10000.0  # frames/s offered to the readers beside the busy user thread


class UserThread:
    """Pure-Python work without pause, counting its iterations."""

    def __init__(self):
        self._stop = threading.Event()
        self.iterations = 0
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        n, x = 0, 1
        stop = self._stop
        while not stop.is_set():
            for _ in range(1000):
                x = (x * 1103515245 + 12345) & 0x7FFFFFFF
            n += 1000
        self.iterations = n

    def start(self):
        self._t0 = time.monotonic()
        self._thread.start()

    def stop(self):
        """Iterations per second since start."""
        self._stop.set()
        self._thread.join(10)
        return self.iterations / (time.monotonic() - self._t0)


class PyReader:
    """The baseline: the same reader written in Python on pyserial."""

    def __init__(self, port):
        self._ser = serial.Serial(baudrate=115200, timeout=0.8, inter_byte_timeout=0.1)
        self._ser.port = port
        self._ser.open()
        self._ser.reset_input_buffer()
        self._callbacks = {}
        self._lock = threading.Lock()
        self._run = threading.Event()
        self._run.set()
        self._thread = threading.Thread(target=self._worker, daemon=True)
        self._thread.start()

    def set_callback(self, address, callback):
        with self._lock:
            self._callbacks[address] = callback

    @property
    def is_connected(self):
        return self._run.is_set() and self._ser.is_open

    def _worker(self):
        in_sync = True
        while self.is_connected:
            try:
                if not in_sync:
                    b = self._ser.read(1)
                    if not b or b[0] != 0xFE:
                        continue
                    header = b + self._ser.read(3)
                else:
                    header = self._ser.read(4)
                if len(header) != 4 or header[0] != 0xFE:
                    in_sync = False
                    continue
                (word,) = struct.unpack("<H", header[1:3])
                address, priority_bit, _ = parse_usb_address_flags(word)
                n = header[3]
                if n > 59:
                    in_sync = False
                    continue
                body = self._ser.read(n + 1)
                if len(body) < n + 1 or body[-1] != 0xFD:
                    in_sync = False
                    continue
                self._process_pkt(address, body[:n], priority_bit)
                in_sync = True
            except serial.SerialException:
                self._run.clear()
            except Exception:
                in_sync = False
        self._ser.close()

    def _process_pkt(self, address, pkt, priority_bit):
        with self._lock:
            callback = self._callbacks.get(address)
            if callback is None:
                return
            callback(address, list(pkt), priority_bit)

    def close(self):
        self._run.clear()
        self._ser.cancel_read()
        self._thread.join(2)


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def run_once(make_reader, n_frames, stream_path):
    with EmulatedAdapter() as adapter:
        reader = make_reader(adapter.port)
        count = 0
        last_seq = -1
        out_of_order = 0
        last_time = [time.monotonic()]
        thread_cpu = [0.0, 0.0]  # reader thread CPU time at the first and the last frame
        done = threading.Event()

        def on_frame(address, payload, priority_bit):
            nonlocal count, last_seq, out_of_order
            seq = payload[1] | payload[2] << 8 | payload[3] << 16 | payload[4] << 24
            if seq != last_seq + 1:
                out_of_order += 1
            last_seq = seq
            count += 1
            last_time[0] = time.monotonic()
            if count == 1:
                thread_cpu[0] = time.thread_time()
            thread_cpu[1] = time.thread_time()
            if count == n_frames:
                done.set()

        reader.set_callback(ADDRESS, on_frame)
        child = subprocess.Popen(
            [sys.executable, "-c", STREAMER, str(adapter._master), stream_path],
            stdin=subprocess.PIPE,
            pass_fds=[adapter._master],
        )
        cpu0, t0 = cpu_seconds(), time.monotonic()
        child.stdin.write(b"g")
        child.stdin.close()
        while not done.wait(0.1):
            if child.poll() is not None and time.monotonic() - last_time[0] > QUIET_TIME:
                break
        t1, cpu1 = last_time[0], cpu_seconds()
        child.wait(10)
        reader.close()
    return {
        "frames": count,
        "lost": n_frames - count,
        "out_of_order": out_of_order,
        "fps": count / (t1 - t0),
        "cpu_us": 1e6 * (cpu1 - cpu0) / max(count, 1),
        "thread_cpu_us": 1e6 * (thread_cpu[1] - thread_cpu[0]) / max(count - 1, 1),
    }


def run_paced(make_reader, n_frames, stream_path, frame_len, idle_seconds):
    """The paced stream beside a busy user thread; the user thread's idle rate is measured first."""
    with EmulatedAdapter() as adapter:
        reader = make_reader(adapter.port)
        user = UserThread()
        user.start()
        time.sleep(idle_seconds)  # the reader is connected, the line idle
        idle_rate = user.stop()

        count = 0
        first_time, last_time = [0.0], [time.monotonic()]
        done = threading.Event()

        def on_frame(address, payload, priority_bit):
            nonlocal count
            count += 1
            last_time[0] = time.monotonic()
            if count == 1:
                first_time[0] = last_time[0]
            if count == n_frames:
                done.set()

        reader.set_callback(ADDRESS, on_frame)
        child = subprocess.Popen(
            [sys.executable, "-c", PACED_STREAMER, str(adapter._master), stream_path, str(frame_len), str(PACED_RATE)],
            stdin=subprocess.PIPE,
            pass_fds=[adapter._master],
        )
        user = UserThread()
        user.start()
        child.stdin.write(b"g")
        child.stdin.close()
        child.wait(600)
        busy_rate = user.stop()
        while not done.wait(0.1):
            if time.monotonic() - last_time[0] > QUIET_TIME:
                break
        reader.close()
    return {
        "frames": count,
        "lost": n_frames - count,
        # from the first frame delivered to the last, so the streamer's start-up is not counted
        "fps": (count - 1) / max(last_time[0] - first_time[0], 1e-9),
        "user_share": busy_rate / idle_rate,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=60000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--paced-seconds", type=float, default=3.0, help="length of the paced stream")
    args = ap.parse_args()
    paced_frames = int(PACED_RATE * args.paced_seconds)

    stream_path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"twx_bench_stream_{os.getpid()}.bin")
    with open(stream_path, "wb") as f:
        f.write(b"".join(feedback_frame(i) for i in range(max(args.frames, paced_frames))))
    frame_len = len(feedback_frame(0))
    print(f"{args.frames} frames of {frame_len} bytes per run, {args.rounds} rounds, readers alternating")

    readers = {"ours (C++ reader)": TwxOverUsb, "baseline (pure Python)": PyReader}
    results = {name: [] for name in readers}
    paced = {name: [] for name in readers}
    paced_path = stream_path + ".paced"
    try:
        with open(stream_path, "rb") as f, open(paced_path, "wb") as g:
            g.write(f.read(paced_frames * frame_len))
        for _ in range(args.rounds):
            for name, make in readers.items():
                results[name].append(run_once(make, args.frames, stream_path))
                paced[name].append(run_paced(make, paced_frames, paced_path, frame_len, min(2.0, args.paced_seconds)))
    finally:
        os.unlink(stream_path)
        os.unlink(paced_path)

    def med(name, key):
        values = sorted(r[key] for r in results[name])
        return values[len(values) // 2]

    print("medians over the rounds:")
    for name in readers:
        rs = results[name]
        print(
            f"  {name:24s} {med(name, 'fps'):8.0f} frames/s | reader-thread CPU/frame {med(name, 'thread_cpu_us'):6.2f} us"
            f" | process CPU/frame {med(name, 'cpu_us'):6.2f} us"
            f" | lost {sum(r['lost'] for r in rs)}, out of order {sum(r['out_of_order'] for r in rs)}"
        )
    ours, base = readers
    print(f"ratio ours/baseline: frames/s {med(ours, 'fps') / med(base, 'fps'):.2f}, "
          f"reader-thread CPU/frame {med(ours, 'thread_cpu_us') / med(base, 'thread_cpu_us'):.2f}, "
          f"process CPU/frame {med(ours, 'cpu_us') / med(base, 'cpu_us'):.2f}")

    def pmed(name, key):
        values = sorted(r[key] for r in paced[name])
        return values[len(values) // 2]

    print(f"beside a busy user thread, {paced_frames} frames offered at {PACED_RATE:.0f} frames/s "
          f"(medians over the rounds):")
    for name in readers:
        print(
            f"  {name:24s} {pmed(name, 'fps'):8.0f} frames/s delivered"
            f" | lost {sum(r['lost'] for r in paced[name])} of {paced_frames * args.rounds}"
            f" | user thread keeps {100 * pmed(name, 'user_share'):5.1f} % of its idle rate"
        )


if __name__ == "__main__":
    main()
