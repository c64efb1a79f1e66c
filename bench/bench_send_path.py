"""Per-call cost of the USB transport's send path and of the dispatch of one
received payload, against the same methods written as ordinary Python on the
same class, measured in the same run. The serial port is a sink that takes
every write, so only the transport's own work is timed.

    PYTHONPATH=build/dev/pkg python3 bench/bench_send_path.py [--number N] [--repeat R]
"""

import argparse
import struct

from benchutil import best

from twx_api import twx_over_usb
from twx_api.twx_over_usb import TwxOverUsb

PAYLOAD = [0x42, 0, 0, 0x80, 0x3F, 0xFF, 0xFF, 0xFF, 0x7F]


class SinkPort:
    is_open = True

    def write(self, data):
        return len(data)

    def close(self):
        pass


class PyTransport(TwxOverUsb):
    """The baseline: the same two methods in plain Python."""

    def _send_TWX(self, address, data, priority=True, can_high_speed=False):
        if not self._check_twx_id_range(address):
            self.logger.error(f"Invalid TWX ID: {address}")
            return False
        if not self._check_twx_payload_size(data):
            self.logger.warning(f"Invalid payload length for address {address} - len {len(data)}")
            return False
        word = twx_over_usb.build_usb_address_flags(address, priority=priority, can_high_speed=can_high_speed)
        frame = bytes([self._MSG_START_BYTE]) + struct.pack("<H", word) + bytes([len(data)]) + bytes(data)
        frame += bytes([self._CRC_MAGIC_NUMBER])
        if self._ser.is_open:
            self._ser.write(frame)
            return True
        self.logger.warning("Serial port not connected")
        return False

    def _process_pkt(self, address, pkt, priority_bit):
        with self._lock:
            callback = self._callbacks.get(address)
            if callback is None:
                return
            callback(address, list(pkt), priority_bit)


def make(cls):
    t = cls(connect_on_init=False)
    t._ser = SinkPort()
    t.set_callback(16, lambda address, payload, priority_bit: None)
    return t


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--number", type=int, default=50000)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    ours, base = make(TwxOverUsb), make(PyTransport)
    pkt = bytes(PAYLOAD)
    cases = {
        "_send_TWX(16, data)": lambda t: (lambda: t._send_TWX(16, PAYLOAD)),
        "_send_TWX(16, data, can_high_speed=True)": lambda t: (lambda: t._send_TWX(16, PAYLOAD, can_high_speed=True)),
        "_process_pkt(16, pkt, 0)": lambda t: (lambda: t._process_pkt(16, pkt, 0)),
    }
    print(f"best of {args.repeat} runs of {args.number} calls, in microseconds per call")
    for name, case in cases.items():
        t_ours = best(case(ours), args.number, args.repeat) * 1e6
        t_base = best(case(base), args.number, args.repeat) * 1e6
        print(f"  {name:42s} ours {t_ours:6.3f} | baseline (Python) {t_base:6.3f} | ratio {t_ours / t_base:.2f}")
    for t in (ours, base):
        t._ser = None


if __name__ == "__main__":
    main()
