"""Cost of the physical actuator's reply handler and of its blocking round
trips, each against a baseline measured in the same run.

1. One 10-item feedback frame through the reply handler, against the same
   handler written as ordinary Python on the same actuator class: a
   table-driven one (a code-indexed table of members and unpackers, the
   fastest plain Python we know of) and a straightforward one (the
   enumeration called per record).
2. send_ping and get_items_blocking against an emulated device over a
   pseudo-terminal, against the bare link round trip (a Python callback that
   sets an event), which is what the polling waits add to.

    PYTHONPATH=build/dev-real/pkg:tests python3 bench/bench_actuator.py
"""

import statistics
import struct
import threading
import time

from benchutil import best
from support.adapter import EmulatedAdapter
from support.devices import UNSIGNED_ITEMS, EmulatedActuator, item_records
from support.fake_transport import FakeTransport
from twx_api.tavric_actuator_real import TavricActuatorReal
from twx_api.twx_over_usb import TwxOverUsb

Items = TavricActuatorReal.TWX_Items


class PythonHandler(TavricActuatorReal):
    """Baseline: the feedback path of the reply handler as ordinary Python."""

    def _can_callback(self, address, data, priority):
        tmp_feedback = {}
        index = 0
        while index < len(data):
            code = data[index]
            if code == 0:
                break
            if code == 0x80 or code == 0x83 or code == 0x82:
                return  # not reached by this benchmark
            try:
                item = self.TWX_Items(code)
            except ValueError:
                self.logger.error(f"Unknown command 0x{code:02X}")
                return
            raw = bytes(data[index + 1 : index + 5])
            if code in UNSIGNED_ITEMS:
                value = struct.unpack("<I", raw)[0]
            elif code == 0x4A:
                value = struct.unpack("<i", raw)[0]
            else:
                value = struct.unpack("<f", raw)[0]
            tmp_feedback[item] = value
            index += 5
        if priority == 0:
            self._feedback.update(tmp_feedback)
            if self._feedback_callback is not None:
                self._feedback_callback(self.address, tmp_feedback)
        else:
            self._low_feedback = tmp_feedback


def _unpacker(code):
    fmt = "<I" if code in UNSIGNED_ITEMS else "<i" if code == 0x4A else "<f"
    return struct.Struct(fmt).unpack_from


class TableHandler(TavricActuatorReal):
    """Baseline: the feedback path of the reply handler as table-driven Python."""

    _ITEM_TABLE = {m.value: (m, _unpacker(m.value)) for m in Items}

    def _can_callback(self, address, data, priority):
        tmp_feedback = {}
        raw = bytes(data)
        table = self._ITEM_TABLE
        n = len(raw)
        index = 0
        while index < n:
            code = raw[index]
            if code == 0:
                break
            entry = table.get(code)
            if entry is None:
                if code == 0x80 or code == 0x83 or code == 0x82:
                    return  # not reached by this benchmark
                self.logger.error(f"Unknown command 0x{code:02X}")
                return
            member, unpack = entry
            tmp_feedback[member] = unpack(raw, index + 1)[0]
            index += 5
        if priority == 0:
            self._feedback.update(tmp_feedback)
            if self._feedback_callback is not None:
                self._feedback_callback(self.address, tmp_feedback)
        else:
            self._low_feedback = tmp_feedback


def feedback_frame():
    codes = [0x41, 0x42, 0x45, 0x46, 0x47, 0x48, 0x4A, 0x4C, 0x56, 0x70]
    values = [1000 + i if code in UNSIGNED_ITEMS else -i if code == 0x4A else i * 0.5 for i, code in enumerate(codes)]
    return item_records(zip(codes, values))


def bench_handler():
    payload = feedback_frame()
    ours = TavricActuatorReal(FakeTransport(), 0x10)
    table = TableHandler(FakeTransport(), 0x10)
    plain = PythonHandler(FakeTransport(), 0x10)
    received = {}
    for name, a in (("ours", ours), ("table", table), ("plain", plain)):
        a.set_feedback_callback(lambda address, values, name=name: received.setdefault(name, (address, values)))
        a._can_callback(0x10, payload, 0)
    for name in ("table", "plain"):
        assert received[name] == received["ours"], "every handler must hand the same values on"
        assert list(received[name][1]) == list(received["ours"][1]), "... in the same order"
    n = 20000
    # Rounds interleave the three, so that a busy spell of the machine does
    # not fall on one of them only; each keeps its best round.
    runs = {name: (lambda a=a: a._can_callback(0x10, payload, 0)) for name, a in
            (("ours", ours), ("table", table), ("plain", plain))}
    fastest = {name: float("inf") for name in runs}
    for _ in range(7):
        for name, fn in runs.items():
            fastest[name] = min(fastest[name], best(fn, n, repeat=1))
    t_ours, t_table, t_plain = fastest["ours"], fastest["table"], fastest["plain"]
    print(f"reply handler, one 10-item feedback frame: ours {t_ours * 1e6:.2f} us; "
          f"table-driven Python {t_table * 1e6:.2f} us, ratio {t_table / t_ours:.1f}x; "
          f"plain Python {t_plain * 1e6:.2f} us, ratio {t_plain / t_ours:.1f}x")


def bench_round_trips(rounds=200):
    with EmulatedAdapter() as adapter:
        device = EmulatedActuator(0x10)
        adapter.attach(device)
        usb = TwxOverUsb(adapter.port)
        try:
            # Baseline: the link alone, a callback on a spare address setting an event.
            echo = EmulatedActuator(0x11)
            adapter.attach(echo)
            got = threading.Event()
            usb.set_callback(0x11, lambda address, data, priority: got.set())
            link = []
            for _ in range(rounds):
                got.clear()
                start = time.perf_counter()
                usb._send_TWX(0x11, [0x40])
                got.wait(1.0)
                link.append(time.perf_counter() - start)

            act = TavricActuatorReal(usb, 0x10)
            ping, items = [], []
            for _ in range(rounds):
                start = time.perf_counter()
                assert act.send_ping(1.0)
                ping.append(time.perf_counter() - start)
            request = list(Items)[:10]
            for _ in range(rounds):
                start = time.perf_counter()
                assert act.get_items_blocking(request, timeout=1.0)
                items.append(time.perf_counter() - start)
        finally:
            usb.close()
            device.close()

    def ms(xs):
        return f"median {statistics.median(xs) * 1e3:.2f} ms, p95 {sorted(xs)[int(len(xs) * 0.95)] * 1e3:.2f} ms"

    link_med = statistics.median(link)
    print(f"bare link round trip (baseline): {ms(link)}")
    print(f"send_ping round trip:            {ms(ping)}  "
          f"(poll period 10 ms; median - link = {(statistics.median(ping) - link_med) * 1e3:.2f} ms)")
    print(f"get_items_blocking (10 items):   {ms(items)}  "
          f"(poll period 5 ms; median - link = {(statistics.median(items) - link_med) * 1e3:.2f} ms)")


if __name__ == "__main__":
    bench_handler()
    bench_round_trips()
