"""Emulated actuators behind the emulated adapter.

Each device has an address, a model id, a firmware word, a serial number and a
parameter table, and answers what the host sends it the way the firmware does:
ping with its beacon, parameter reads (up to nine per request) and writes, item
requests, a periodic feedback stream of the selected items at the selected
period, address change, save, factory restore, blink, home, mode and setpoint
commands (recorded with their floats). Faults are injected on demand: a
dropped or delayed reply, a dropped reply to a later parameter request,
damaged records, and error reports.
"""

import struct
import threading

from support.adapter import beacon_payload

PING = 0x40
START, STOP, CHANGE_MODE = 0x01, 0x02, 0x03
SET_RATE, SET_ITEMS, HOME = 0x06, 0x07, 0x0A
SET_PARAMETERS, GET_PARAMETERS, GET_ITEMS = 0x0B, 0x0C, 0x0F
TORQUE_PERF, SPEED_PERF = 0x0D, 0x0E
SAVE, BLINK, BOOTLOADER, CLEAR_CONFIG = 0x39, 0x41, 0xC1, 0xC2
SETPOINTS = {0x04: 1, 0x11: 5, 0x12: 5, 0x13: 6, 0x14: 8, 0x15: 4, 0x16: 9}
ERRORS, PARAMETERS = 0x82, 0x83

TWX_ADDRESS, CAN_HIGH_SPEED, MODE = 0x81, 0x85, 0x30
INT_PARAMETERS = {0x80, 0x82, 0x83, 0x84}
UNSIGNED_ITEMS = {0x42, 0x44, 0x60, 0x61, 0x62, 0x63, 0x90}
SIGNED_ITEMS = {0x4A}
BASE_TICK_S = 1 / 20000

# Writable parameters and their factory values (codes of the parameter table).
FACTORY = {
    0x01: 0.5, 0x02: 10.0, 0x03: 0.0, 0x04: 2.5, 0x05: 3.0, 0x06: -3.0, 0x07: 50.0, 0x08: -50.0,
    0x09: 3.0, 0x0A: -3.0, 0x0B: 40.0, 0x0C: -40.0, 0x0D: 0.2, 0x0E: 1.5, 0x0F: 8.0,
    0x31: 0.0, 0x40: 2.0, 0x41: 2.0, 0x42: 30.0, 0x43: 4.0, 0x44: 0.0, 0x45: 1.0, 0x46: 500.0,
    0x47: 2000.0, CAN_HIGH_SPEED: 0.0,
}


def encode_value(code, value, table):
    """Four little-endian value bytes of one record."""
    if code in table["unsigned"]:
        return list(struct.pack("<I", int(value) & 0xFFFFFFFF))
    if code in table["signed"]:
        return list(struct.pack("<i", int(value)))
    return list(struct.pack("<f", value))


ITEM_ENCODING = {"unsigned": UNSIGNED_ITEMS, "signed": SIGNED_ITEMS}
PARAMETER_ENCODING = {"unsigned": INT_PARAMETERS, "signed": set()}


def item_records(values):
    """Reply records for (code, value) pairs."""
    out = []
    for code, value in values:
        out += [code, *encode_value(code, value, ITEM_ENCODING)]
    return out


class EmulatedActuator:
    def __init__(self, address, model_id=6, firmware=0x0883, serial_number=123456, control_version=7):
        self.address = address
        self.model_id = model_id
        self.firmware = firmware
        self.parameters = dict(FACTORY)
        self.parameters.update({0x80: firmware, 0x82: serial_number, 0x83: model_id, 0x84: control_version})
        self.parameters[TWX_ADDRESS] = float(address)
        self.mode = 6  # devices start in speed mode
        self.enabled = False
        self.torque_performance = self.speed_performance = None
        self.blinks = self.homes = self.saves = self.restores = self.bootloaders = 0
        self.saved = None
        self.feedback_items = []
        self.divider = 0
        self.items = {}  # code -> value; unset items answer a value made from their code
        self.received = []  # (payload, priority_bit, high_speed_bit), every message, in order
        self.setpoints = []  # (action code, floats, high_speed_bit)
        self.adapter = None
        self._lock = threading.Lock()
        self._drop = 0
        self._delay = 0.0
        self._damaged = []
        self._drop_parameter_requests = set()
        self._parameter_requests = 0
        self._stream_stop = None
        self._stream_thread = None
        self._timers = []

    # ------------------------------------------------------------ faults

    def drop_next(self, n=1):
        """Swallow the next n replies."""
        self._drop += n

    def delay_next(self, seconds):
        """Send the next reply after `seconds` instead of at once."""
        self._delay = seconds

    def damage_next(self, payload):
        """Send `payload` (raw byte values) in place of the next reply."""
        self._damaged.append(list(payload))

    def drop_parameter_request(self, n):
        """Leave unanswered the n-th parameter request from now on (0 = the next)."""
        self._drop_parameter_requests.add(self._parameter_requests + n)

    def report_errors(self, word, adapter=None):
        """Send an error report with the 32-bit error word."""
        (adapter or self.adapter).send(self.address, [ERRORS, *struct.pack("<I", word)])

    # ------------------------------------------------------------ values

    def item_value(self, code):
        if code in self.items:
            return self.items[code]
        if code in UNSIGNED_ITEMS:
            return code * 1000
        if code in SIGNED_ITEMS:
            return -code
        return code / 4

    def parameter_value(self, code):
        if code == MODE:
            return float(self.mode) if self.mode is not None else 0.0
        return self.parameters.get(code, 0.0)

    # ---------------------------------------------------------- messages

    def on_message(self, adapter, payload, priority_bit, high_speed_bit):
        self.adapter = adapter
        with self._lock:
            self.received.append((list(payload), priority_bit, high_speed_bit))
        code, body = payload[0], payload[1:]
        if code == PING:
            self._reply(beacon_payload(self.model_id, self.firmware))
        elif code == START:
            self.enabled = True
        elif code == STOP:
            self.enabled = False
        elif code == CHANGE_MODE:
            self.mode = body[0]
        elif code in SETPOINTS:
            floats = struct.unpack(f"<{SETPOINTS[code]}f", bytes(body))
            with self._lock:
                self.setpoints.append((code, floats, high_speed_bit))
        elif code == SET_RATE:
            self.divider = struct.unpack("<I", bytes(body))[0]
            self._restart_stream()
        elif code == SET_ITEMS:
            self.feedback_items = list(body)
        elif code == HOME:
            self.homes += 1
        elif code == SET_PARAMETERS:
            self._write_parameters(body)
        elif code == GET_PARAMETERS:
            index = self._parameter_requests
            self._parameter_requests += 1
            if index in self._drop_parameter_requests:
                return
            reply = [PARAMETERS]
            for p in body:
                reply += [p, *encode_value(p, self.parameter_value(p), PARAMETER_ENCODING)]
            self._reply(reply, priority_bit=1)
        elif code == GET_ITEMS:
            self._reply(item_records((c, self.item_value(c)) for c in body), priority_bit=1)
        elif code == TORQUE_PERF:
            self.torque_performance = body[0]
        elif code == SPEED_PERF:
            self.speed_performance = body[0]
        elif code == SAVE:
            self.saves += 1
            self.saved = dict(self.parameters)
        elif code == BLINK:
            self.blinks += 1
        elif code == BOOTLOADER:
            self.bootloaders += 1
        elif code == CLEAR_CONFIG:
            self.restores += 1
            self.parameters.update(FACTORY)

    def _write_parameters(self, body):
        for k in range(len(body) // 5):
            p = body[5 * k]
            (value,) = struct.unpack("<f", bytes(body[5 * k + 1 : 5 * k + 5]))
            if p == TWX_ADDRESS:
                # The device answers from its new address from now on.
                self.adapter.detach(self)
                self.address = int(value)
                self.adapter.attach(self)
            self.parameters[p] = value

    def _reply(self, payload, priority_bit=0):
        if self._damaged:
            payload = self._damaged.pop(0)
        if self._drop:
            self._drop -= 1
            return
        delay, self._delay = self._delay, 0.0
        adapter, address = self.adapter, self.address
        if delay:
            timer = threading.Timer(delay, adapter.send, (address, payload, priority_bit))
            timer.daemon = True
            self._timers.append(timer)
            timer.start()
        else:
            adapter.send(address, payload, priority_bit)

    # ---------------------------------------------------------- stream

    def _restart_stream(self):
        self._stop_stream()
        if not self.divider:
            return
        stop = threading.Event()
        period = self.divider * BASE_TICK_S
        adapter = self.adapter

        def run():
            while not stop.wait(period):
                payload = item_records((c, self.item_value(c)) for c in self.feedback_items)
                try:
                    adapter.send(self.address, payload, 0)
                except OSError:
                    return

        self._stream_stop = stop
        self._stream_thread = threading.Thread(target=run, name=f"stream-{self.address}", daemon=True)
        self._stream_thread.start()

    def _stop_stream(self):
        if self._stream_stop is not None:
            self._stream_stop.set()
            if self._stream_thread is not threading.current_thread():
                self._stream_thread.join(2.0)
        self._stream_stop = self._stream_thread = None

    def close(self):
        self._stop_stream()
        for t in self._timers:
            t.cancel()

    # ---------------------------------------------------------- queries

    def setpoint_log(self):
        with self._lock:
            return list(self.setpoints)

    def messages(self):
        with self._lock:
            return [p for p, _, _ in self.received]
