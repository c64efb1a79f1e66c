"""The emulated adapter, where the suite leans on it behaving as a real one:
its two directions never wait for each other, so a host that stops reading
can neither block the adapter nor be blocked by it, and stopping it ends."""

import threading

import pytest
import serial

from support import adapter as adapter_module
from support.adapter import EmulatedAdapter, PING, beacon_payload, frame
from support.devices import SET_ITEMS, SET_RATE, EmulatedActuator, item_records
from support.helpers import wait_until

pytestmark = pytest.mark.timeout(30)

DEVICE = 0x10
PINGS = 60000  # a third of a megabyte: far past what the pseudo-terminal holds either way
ITEMS = [0x45, 0x46, 0x47, 0x48, 0x49, 0x4A]


def pings_answered_by_the_adapter(adapter, host):
    # One write of every ping: under a blocking adapter it fills both directions and stops.
    host.write(frame(0, [PING]) * PINGS)
    adapter.wait_for_frames(PINGS, timeout=10)
    return frame(0, beacon_payload(adapter.model_id, adapter.firmware))


def a_device_streaming_feedback(adapter, host):
    host.write(frame(DEVICE, [SET_ITEMS, *ITEMS]) + frame(DEVICE, [SET_RATE, 1, 0, 0, 0]))
    values = EmulatedActuator(DEVICE).item_value
    return frame(DEVICE, item_records((code, values(code)) for code in ITEMS))


@pytest.mark.parametrize("load", [pings_answered_by_the_adapter, a_device_streaming_feedback])
def test_a_host_that_stops_reading_blocks_nothing(load, monkeypatch):
    monkeypatch.setattr(adapter_module, "HOST_QUEUE_BYTES", 4096)  # its size is beside the point
    adapter = EmulatedAdapter().start()
    device = EmulatedActuator(DEVICE)
    adapter.attach(device)
    host = serial.Serial(adapter.port, 115200, timeout=0.5, write_timeout=5)
    try:
        one = load(adapter, host)
        # What the host does not take is dropped whole, as a real adapter drops it.
        assert wait_until(lambda: adapter.dropped > 0, timeout=10)
        device.close()
        data = bytearray()
        while chunk := host.read(64 * 1024):
            data += chunk
        assert data and data == one * (len(data) // len(one))
    finally:
        stopped = threading.Event()
        threading.Thread(target=lambda: (device.close(), adapter.stop(), stopped.set()), daemon=True).start()
        assert stopped.wait(10), "stopping the adapter hung"
        host.close()
