"""Snowflake identifiers: 41-bit milliseconds since an epoch, 10-bit instance, 12-bit sequence."""

import math
import threading
import time
from collections.abc import Callable

from .shared_locks import DatabaseLocks

# A number held as a lock that can end unseen (a PostgreSQL session) is checked at least this often,
# and a check vouches for it this long from the moment it was asked. A process that takes a number
# waits longer than a check vouches before its first id, so a holder that lost the number has stopped
# drawing by then; the extra second covers clocks of machines that differ by less.
CHECK_SECONDS = 0.5
VOUCH_SECONDS = 2.0
TAKE_WAIT_SECONDS = VOUCH_SECONDS + 1.0
# A check is asked early enough that an answer as slow as the last one still comes this long before
# the last one's vouch ends; so ids flow unbroken while answers take up to about half the window.
PACE_MARGIN_SECONDS = 0.25
# A lock call is given up only once unanswered for shared_locks.LOCK_CALL_SECONDS, 4x the vouch window:
# an answer that comes late costs ids for a moment, never the number.


class InstanceNotHeld(RuntimeError):
    """No id can be drawn: this process may have lost its instance number and holds none yet."""


def _warn_refusing(message: str) -> None:
    from korvell_core.logger.logging_ import logging as log

    log.warning(message)


def _check_int(name: str, value) -> None:
    if type(value) is not int:
        raise TypeError(f"Snowflake {name} must be an int, got {type(value).__name__}")


class SnowflakeGenerator:
    """An endless iterator of distinct 63-bit integers, safe to draw from several threads at once.

    ``instance`` tells apart the processes that share one id space; ``epoch`` is in
    milliseconds since the Unix epoch and must not lie in the future.

    ``locks``, when given, is a callable returning the ``DatabaseLocks`` shared by those
    processes: the instance number is then held there, taken at the first id drawn (or by
    ``claim``). A given number that another live process holds is refused; ``instance`` None
    takes the first free number, 1 first, so a process alone keeps number 1. Where a lock can end
    while the process lives, a thread checks it every ``CHECK_SECONDS``; ids are drawn only within
    ``VOUCH_SECONDS`` of a check that found it held, and only ``TAKE_WAIT_SECONDS`` after it was
    taken. A lost number is taken again (or, when none was configured, any free one).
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
        self._configured = instance is not None
        self._claimed = locks is None
        # Monotonic seconds: ids are drawn from `_drawable_from` until `_vouched_until`.
        self._drawable_from = -math.inf
        self._vouched_until = math.inf
        # Guards the drawing state only: no round trip to a database runs under it, so a draw never
        # waits on one. Taking the first number is serialised apart.
        self._lock = threading.Lock()
        self._claiming = threading.Lock()
        # The locks of a number that can vanish, checked by one caller at a time.
        self._held_in = None
        self._checking = threading.Lock()
        self._last_ms = -1
        self._sequence = 0
        self._refusing = False  # warned once per run of refusals

    def claim(self) -> int:
        """Takes this process's instance number now, waits until ids may be drawn under it, and
        returns it. Claimed before, it checks the number now: one lost meanwhile is taken again."""
        with self._claiming:
            claimed = self._claimed
            self._claim()
        if claimed and self._held_in is not None:
            with self._checking:
                self._check(self._held_in)
        time.sleep(max(0.0, self._drawable_from - time.monotonic()))
        return self.instance

    def _claim(self) -> None:
        if self._claimed:
            return
        locks = self._locks()
        if not self._take(locks, self._choices() if self.instance is None else (self.instance,)):
            if self.instance is None:
                raise RuntimeError("Every Snowflake instance number is held by another live process on these databases")
            raise RuntimeError(
                f"Snowflake instance {self.instance} is held by another live process on these databases: "
                "configure another generate_snowflake.instance_id, or leave it out to take a free one"
            )
        self._claimed = True
        if locks.can_vanish:
            self._held_in = locks
            threading.Thread(target=self._keep, args=(locks,), name="snowflake-lease", daemon=True).start()

    def _take(self, locks: DatabaseLocks, choices) -> bool:
        """Takes the first free number of `choices` as this process's instance; a lock that can
        vanish is vouched for from the moment it was asked for, and drawn under only after the wait."""
        asked = time.monotonic()
        taken = next((n for n in choices if locks.try_acquire(n)), None)
        if taken is None:
            return False
        with self._lock:
            self.instance = taken
            if locks.can_vanish:
                self._vouched_until = asked + VOUCH_SECONDS
                self._drawable_from = time.monotonic() + TAKE_WAIT_SECONDS
            else:
                self._drawable_from = time.monotonic()
        return True

    def _keep(self, locks: DatabaseLocks) -> None:
        # Runs for the process's lifetime; a failed round is tried again at the next tick. The next
        # check is paced to the window: asked so that its answer, if as slow as this one's, comes
        # before this one's vouch ends (at once when that is already too late).
        pause = CHECK_SECONDS
        while True:
            time.sleep(pause)
            asked = time.monotonic()
            try:
                with self._checking:
                    held = self._check(locks)
            except Exception:
                held = False
                with self._lock:
                    self._vouched_until = -math.inf
            answered = time.monotonic()
            pause = CHECK_SECONDS
            if held:
                latest = self._vouched_until - (answered - asked) - PACE_MARGIN_SECONDS
                pause = min(CHECK_SECONDS, max(0.0, latest - answered))

    def _check(self, locks: DatabaseLocks) -> bool:
        """Whether the number was confirmed held; else it is given back and taken again."""
        asked = time.monotonic()
        held = self._drawable_from != -math.inf
        if held and locks.confirm(self.instance):
            with self._lock:
                self._vouched_until = asked + VOUCH_SECONDS
            return True
        with self._lock:
            self._vouched_until = -math.inf
            self._drawable_from = -math.inf
        # Its own number first: another process may have taken it meanwhile.
        locks.give_back(self.instance)
        own = (self.instance,)
        choices = own if self._configured else (*own, *(n for n in self._choices() if n != self.instance))
        self._take(locks, choices)
        return False

    @classmethod
    def _choices(cls):
        return (*range(1, cls.MAX_INSTANCE + 1), 0)

    def __iter__(self):
        return self

    def __next__(self) -> int:
        if not self._claimed:
            self.claim()
        with self._lock:
            self._check_held()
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

    def _check_held(self) -> None:
        moment = time.monotonic()
        if self._drawable_from <= moment < self._vouched_until:
            self._refusing = False
            return
        refused = InstanceNotHeld(
            f"Snowflake instance {self.instance} is not held for certain (its lock may have ended with its "
            "database session): no ids until this process holds a number again"
        )
        if not self._refusing:
            self._refusing = True
            _warn_refusing(str(refused))
        raise refused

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
