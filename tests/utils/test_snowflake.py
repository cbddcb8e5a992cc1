import threading
import time

import pytest

from korvell_core.utils.base.snowflake import SnowflakeGenerator

EPOCH = 1704067200000  # 2024-01-01 UTC, as in the example configuration


def decode(value: int) -> tuple[int, int, int]:
    """(milliseconds since epoch, instance, sequence) of an id."""
    return value >> 22, (value >> 12) & 0x3FF, value & 0xFFF


class ScriptedClock(SnowflakeGenerator):
    """A generator whose clock reads come from `readings`, in order; the last one repeats."""

    def __init__(self, readings, instance=3, epoch=EPOCH):
        self.readings = list(readings)
        self.reads = 0
        super().__init__(instance=instance, epoch=epoch)

    def _now_ms(self):
        value = self.readings[min(self.reads, len(self.readings) - 1)]
        self.reads += 1
        return value


def test_ids_carry_time_instance_and_sequence():
    before = time.time_ns() // 1_000_000
    generator = SnowflakeGenerator(instance=1023, epoch=EPOCH)
    ids = [next(generator) for _ in range(5)]
    after = time.time_ns() // 1_000_000
    assert all(type(i) is int for i in ids)
    assert ids == sorted(set(ids))
    for value in ids:
        elapsed, instance, _ = decode(value)
        assert before <= EPOCH + elapsed <= after
        assert instance == 1023
    assert iter(generator) is generator


def test_sequence_counts_within_one_millisecond_and_restarts_in_the_next():
    t = EPOCH + 1000
    generator = ScriptedClock([t, t, t, t, t + 1])  # the first read is the constructor's
    assert [decode(next(generator)) for _ in range(4)] == [(1000, 3, 0), (1000, 3, 1), (1000, 3, 2), (1001, 3, 0)]


def test_sequence_overflow_waits_for_the_next_millisecond():
    t = EPOCH + 5
    # 4096 ids in millisecond t, then the clock stays on t for three more reads before moving on.
    generator = ScriptedClock([t] * (1 + 4096 + 1 + 3) + [t + 1])
    ids = [next(generator) for _ in range(4097)]
    assert decode(ids[4095]) == (5, 3, 4095)
    assert decode(ids[4096]) == (6, 3, 0)
    assert len(set(ids)) == 4097
    assert generator.reads == 1 + 4096 + 1 + 3 + 1


@pytest.mark.parametrize("back", [1, 1000])
def test_clock_moving_backwards_fails_and_no_id_repeats(back):
    t = EPOCH + 10_000
    generator = ScriptedClock([t, t, t - back, t - back, t, t + 1])
    first = next(generator)
    with pytest.raises(RuntimeError, match=f"Clock moved backwards by {back} ms"):
        next(generator)
    with pytest.raises(RuntimeError, match="backwards"):
        next(generator)
    # Back on the last time used: the sequence continues, it does not start over.
    assert decode(next(generator)) == (10_000, 3, 1)
    assert next(generator) > first


def test_clock_moving_backwards_while_waiting_for_the_next_millisecond_fails():
    t = EPOCH + 7
    generator = ScriptedClock([t] * (1 + 4096 + 1) + [t - 1])
    for _ in range(4096):
        next(generator)
    with pytest.raises(RuntimeError, match="Clock moved backwards by 1 ms"):
        next(generator)


def test_timestamp_past_41_bits_fails():
    generator = ScriptedClock([EPOCH, EPOCH + (1 << 41) - 1, EPOCH + (1 << 41)])
    assert decode(next(generator))[0] == (1 << 41) - 1
    with pytest.raises(OverflowError, match="exhausted"):
        next(generator)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"instance": -1, "epoch": EPOCH}, ValueError, "instance must be between 0 and 1023, got -1"),
        ({"instance": 1024, "epoch": EPOCH}, ValueError, "instance must be between 0 and 1023, got 1024"),
        ({"instance": True, "epoch": EPOCH}, TypeError, "instance must be an int, got bool"),
        ({"instance": 1.0, "epoch": EPOCH}, TypeError, "instance must be an int, got float"),
        ({"instance": 1, "epoch": "1704067200000"}, TypeError, "epoch must be an int, got str"),
        ({"instance": 1, "epoch": -1}, ValueError, "epoch must be milliseconds since 1970-01-01 UTC, got -1"),
        ({"instance": 1, "epoch": time.time_ns() // 1_000_000 + 86_400_000}, ValueError, "lies in the future"),
    ],
)
def test_bad_settings_are_refused(kwargs, error, message):
    with pytest.raises(error, match=message):
        SnowflakeGenerator(**kwargs)


def test_instance_and_epoch_bounds_are_accepted():
    for instance in (0, 1023):
        assert decode(next(SnowflakeGenerator(instance=instance, epoch=0)))[1] == instance


class SlowTicks(SnowflakeGenerator):
    """A clock that moves one millisecond every 5,000 reads: sequences run out over and over."""

    def __init__(self):
        self.reads = 0
        super().__init__(instance=9, epoch=EPOCH)

    def _now_ms(self):
        self.reads += 1
        return EPOCH + self.reads // 5_000


def test_threads_drawing_at_once_get_distinct_ids():
    generator = SlowTicks()
    start = threading.Barrier(8)
    drawn = [[] for _ in range(8)]

    def draw(out):
        start.wait()
        out.extend(next(generator) for _ in range(5_000))

    threads = [threading.Thread(target=draw, args=(out,)) for out in drawn]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    ids = [i for out in drawn for i in out]
    assert len(set(ids)) == 40_000
    assert all(out == sorted(out) for out in drawn)
