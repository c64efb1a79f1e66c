"""Reader throughput: frames per second, CPU time per frame and frames lost.

A child process streams feedback frames (10 records of 5 bytes and a zero
terminator, as a device sends them) into the emulated adapter's pseudo-terminal
as fast as the line takes them. Two readers take the same stream in the same
run: the USB transport's reader, and a straightforward pure-Python reader of
the same algorithm on pyserial (the baseline). Each delivers to the same
Python callback.

    PYTHONPATH=build/dev/pkg python3 bench/bench_reader.py [--frames N] [--rounds R]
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


STREAMER = """
import os, sys
fd = int(sys.argv[1]); data = open(sys.argv[2], "rb").read()
sys.stdin.read(1)  # go
view = memoryview(data)
while view:
    n = os.write(fd, view[:4096])
    view = view[n:]
"""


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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=60000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    stream_path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"twx_bench_stream_{os.getpid()}.bin")
    with open(stream_path, "wb") as f:
        f.write(b"".join(feedback_frame(i) for i in range(args.frames)))
    frame_len = len(feedback_frame(0))
    print(f"{args.frames} frames of {frame_len} bytes per run, {args.rounds} rounds, readers alternating")

    readers = {"ours (C++ reader)": TwxOverUsb, "baseline (pure Python)": PyReader}
    results = {name: [] for name in readers}
    try:
        for _ in range(args.rounds):
            for name, make in readers.items():
                results[name].append(run_once(make, args.frames, stream_path))
    finally:
        os.unlink(stream_path)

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


if __name__ == "__main__":
    main()
