"""Snowflake identifiers: 41-bit milliseconds since an epoch, 10-bit instance, 12-bit sequence."""

import threading
import time
from collections.abc import Callable

from .shared_locks import DatabaseLocks


def _check_int(name: str, value) -> None:
    if type(value) is not int:
        raise TypeError(f"Snowflake {name} must be an int, got {type(value).__name__}")


class SnowflakeGenerator:
    """An endless iterator of distinct 63-bit integers, safe to draw from several threads at once.

    ``instance`` tells apart the processes that share one id space; ``epoch`` is in
    milliseconds since the Unix epoch and must not lie in the future.

    ``locks``, when given, is a callable returning the ``DatabaseLocks`` shared by those
    processes: the instance number is then held there for this process's lifetime, taken at the
    first id drawn (or by ``claim``). A given number that another live process holds is refused;
    ``instance`` None takes the first free number, 1 first, so a process alone keeps number 1.
    """

    TIMESTAMP_BITS = 41
    INSTANCE_BITS = 10
    SEQUENCE_BITS = 12

    MAX_TIMESTAMP = (1 << TIMESTAMP_BITS) - 1
    MAX_INSTANCE = (1 << INSTANCE_BITS) - 1
    MAX_SEQUENCE = (1 << SEQUENCE_BITS) - 1

    def __init__(self, instance: int | None, epoch: int, locks: Callable[[], DatabaseLocks] | None = None):
        # None asks the shared locks for a free number.
        if instance is not None or locks is None:
            _check_int("instance", instance)
            if not 0 <= instance <= self.MAX_INSTANCE:
                raise ValueError(f"Snowflake instance must be between 0 and {self.MAX_INSTANCE}, got {instance}")
        _check_int("epoch", epoch)
        now = self._now_ms()
        if epoch < 0:
            raise ValueError(f"Snowflake epoch must be milliseconds since 1970-01-01 UTC, got {epoch}")
        if epoch > now:
            raise ValueError(f"Snowflake epoch {epoch} ms lies in the future (now {now} ms)")
        self.instance = instance
        self.epoch = epoch
        self._locks = locks
        self._claimed = locks is None
        self._lock = threading.Lock()
        self._last_ms = -1
        self._sequence = 0

    def claim(self) -> int:
        """Takes this process's instance number now and returns it."""
        with self._lock:
            self._claim()
        return self.instance

    def _claim(self) -> None:
        if self._claimed:
            return
        locks = self._locks()
        if self.instance is None:
            self.instance = next((n for n in self._choices() if locks.try_acquire(n)), None)
            if self.instance is None:
                raise RuntimeError("Every Snowflake instance number is held by another live process on these databases")
        elif not locks.try_acquire(self.instance):
            raise RuntimeError(
                f"Snowflake instance {self.instance} is held by another live process on these databases: "
                "configure another generate_snowflake.instance_id, or leave it out to take a free one"
            )
        self._claimed = True

    @classmethod
    def _choices(cls):
        return (*range(1, cls.MAX_INSTANCE + 1), 0)

    def __iter__(self):
        return self

    def __next__(self) -> int:
        with self._lock:
            self._claim()
            now = self._clock_not_before(self._last_ms)
            if now == self._last_ms:
                self._sequence = (self._sequence + 1) & self.MAX_SEQUENCE
                if self._sequence == 0:
                    now = self._next_ms_after(self._last_ms)
            else:
                self._sequence = 0
            self._last_ms = now
            elapsed = now - self.epoch
            if elapsed > self.MAX_TIMESTAMP:
                raise OverflowError(f"Snowflake timestamp exhausted: {elapsed} ms since epoch {self.epoch}")
            return (
                (elapsed << (self.INSTANCE_BITS + self.SEQUENCE_BITS))
                | (self.instance << self.SEQUENCE_BITS)
                | self._sequence
            )

    def _clock_not_before(self, last_ms: int) -> int:
        now = self._now_ms()
        if now < last_ms:
            # Waiting it out or reusing the old time could hand out an id twice; refuse instead.
            raise RuntimeError(f"Clock moved backwards by {last_ms - now} ms; refusing to generate Snowflake ids")
        return now

    def _next_ms_after(self, last_ms: int) -> int:
        # The sequence of this millisecond is used up: spin, for less than a millisecond.
        now = self._clock_not_before(last_ms)
        while now == last_ms:
            now = self._clock_not_before(last_ms)
        return now

    @staticmethod
    def _now_ms() -> int:
        return time.time_ns() // 1_000_000
