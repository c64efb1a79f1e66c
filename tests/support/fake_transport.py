"""In-process stand-in for a transport: records what an actuator sends and
lets a test deliver replies to the registered handlers directly."""

import threading


class FakeTransport:
    def __init__(self, port="/dev/fake0", responder=None):
        self._port = port
        self.callbacks = {}
        self.sent = []  # (address, payload, can_high_speed)
        self.removed = []
        self.closed = False
        self.result = True
        # responder(transport, address, payload) may deliver replies at once.
        self.responder = responder
        self._lock = threading.Lock()

    def set_callback(self, address, callback):
        self.callbacks[address] = callback

    def remove_callback(self, address):
        self.removed.append(address)
        self.callbacks.pop(address, None)

    def _send_TWX(self, address, data, priority=True, can_high_speed=False):
        assert priority is True, "actuators never pass a priority"
        with self._lock:
            self.sent.append((address, list(data), can_high_speed))
        if self.responder is not None:
            self.responder(self, address, list(data))
        return self.result

    def close(self):
        self.closed = True

    def deliver(self, address, payload, priority=0):
        """Hand a reply to the handler registered for `address`, if any."""
        callback = self.callbacks.get(address)
        if callback is not None:
            callback(address, list(payload), priority)
        return callback is not None

    def payloads(self):
        return [p for _, p, _ in self.sent]
