"""Seeded fuzz test of the reader: valid frames mixed with damage, against a model of the resynchronisation rule.

It runs on each of the reader's routes. The stream mixes well-formed frames (start bytes inside headers and payloads
included) with noise, truncated frames, frames with a bad end byte and
headers with lengths above 59. A straightforward model of the reader's rule,
run over the same bytes, says which frames must reach the callbacks; the
reader must deliver exactly those, in order, byte for byte.

TWX_FUZZ_FRAMES sets the number of frames per stream (a few thousand by
default; a million for a long run).
"""

import os
import random
import threading

import pytest

from support.adapter import frame
from support.routes import ROUTES, open_routed

FRAMES = int(os.environ.get("TWX_FUZZ_FRAMES", "4000"))
START, END, MAX_PAYLOAD = 0xFE, 0xFD, 59
MARK = 99
REGISTERED = (16, 17, 16382, 16383, MARK)
UNREGISTERED = (0, 32, 0x1234)

pytestmark = pytest.mark.timeout(60 + FRAMES // 2000)


def model(stream):
    """What the reader delivers from these bytes when every read returns all it asked for."""
    out, i, n, in_sync = [], 0, len(stream), True
    while i < n:
        if not in_sync:
            i += 1
            if stream[i - 1] != START:
                continue
            header = stream[i - 1 : i + 3]
            i += 3
        else:
            header = stream[i : i + 4]
            i += 4
        in_sync = False
        if len(header) < 4 or header[0] != START or header[3] > MAX_PAYLOAD:
            continue
        length = header[3]
        body = stream[i : i + length + 1]
        i += length + 1
        if len(body) < length + 1 or body[-1] != END:
            continue
        word = header[1] | header[2] << 8
        if word & 0x3FFF in REGISTERED:
            out.append((word & 0x3FFF, bytes(body[:length]), word >> 15))
        in_sync = True
    return out


def byte(rng):
    # start and end bytes turn up far more often than on a fair die
    return rng.choice((START, END, START, rng.randrange(256)))


def random_frame(rng):
    address = rng.choice(REGISTERED[:-1] + UNREGISTERED)
    payload = [byte(rng) for _ in range(rng.choice((0, 1, 5, 51, 59, rng.randrange(60))))]
    return frame(address, payload, rng.randrange(2), rng.randrange(2))


def damaged(rng):
    kind = rng.randrange(4)
    good = random_frame(rng)
    if kind == 0:  # noise
        return bytes(byte(rng) for _ in range(rng.randrange(1, 24)))
    if kind == 1:  # truncated
        return good[: rng.randrange(1, len(good))]
    if kind == 2:  # bad end byte
        return good[:-1] + bytes([rng.choice((0x00, START, 0xFC))])
    return good[:3] + bytes([rng.randrange(MAX_PAYLOAD + 1, 256)]) + bytes(byte(rng) for _ in range(rng.randrange(70)))


def fuzz_stream(seed, frames):
    rng = random.Random(seed)
    parts = [random_frame(rng) if rng.random() < 0.8 else damaged(rng) for _ in range(frames)]
    # 64 bytes without a start byte end whatever read is under way, then the marker frame is found
    parts += [bytes(64), frame(MARK, [0])]
    return b"".join(parts)


@pytest.fixture(params=ROUTES)
def fuzz_transport(request, adapter, monkeypatch):
    """A transport whose reader takes the given route."""
    t = open_routed(adapter.port, request.param, monkeypatch)
    # No read may end on its timeout mid-stream on a loaded machine: the model
    # assumes that every read returns all it asked for.
    t._ser.timeout = 5.0
    try:
        yield t
    finally:
        t.close()
        t._polling_thread.join(5)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_reader_follows_the_resynchronisation_rule(fuzz_transport, adapter, seed):
    stream = fuzz_stream(seed, FRAMES)
    expected = model(stream)
    got, marked = [], threading.Event()

    def callback(address, payload, priority_bit):
        got.append((address, bytes(payload), priority_bit))
        if address == MARK:
            marked.set()

    for address in REGISTERED:
        fuzz_transport.set_callback(address, callback)
    adapter.inject(stream)
    assert marked.wait(30 + FRAMES / 5000)
    assert expected[-1] == (MARK, b"\x00", 0)
    assert len(got) == len(expected)
    first_difference = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), None)
    assert first_difference is None, (first_difference, got[first_difference], expected[first_difference])
    assert fuzz_transport.is_connected
