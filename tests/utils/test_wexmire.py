import threading
import time

import pytest

import korvell_core
from helpers import run_snippet
from korvell_core.utils import wexmire
from korvell_core.utils.base.snowflake import SnowflakeGenerator
from korvell_core.utils.wexmire import GenerateUniqueIDUtil, generate_unique_util, get_primary_id, get_primary_str


@pytest.fixture
def yields(monkeypatch):
    """Makes the process-wide generator yield the given values (then stop)."""

    def replace(*values):
        monkeypatch.setattr(generate_unique_util, "generator", iter(values))

    return replace


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, "x"), {"instance": 5, "epoch": 0})])
def test_construction_returns_the_one_instance_without_reloading(args, kwargs):
    generator = generate_unique_util.generator
    assert GenerateUniqueIDUtil(*args, **kwargs) is generate_unique_util
    assert GenerateUniqueIDUtil._instance is generate_unique_util
    assert generate_unique_util.generator is generator


def test_first_construction_loads_once_under_concurrent_calls():
    class Fresh(GenerateUniqueIDUtil):
        _instance = None
        loads = []

        def __load__(self):
            Fresh.loads.append(self)
            super().__load__()

    start = threading.Barrier(8)
    seen = []

    def construct():
        start.wait()
        seen.append(Fresh())

    threads = [threading.Thread(target=construct) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(Fresh.loads) == 1
    assert type(Fresh.loads[0]) is Fresh
    assert all(instance is Fresh.loads[0] for instance in seen) and len(seen) == 8
    assert isinstance(Fresh.loads[0].generator, SnowflakeGenerator)
    assert GenerateUniqueIDUtil._instance is generate_unique_util


def test_class_level_lock_and_generator_from_configuration():
    assert type(GenerateUniqueIDUtil._lock) is type(threading.Lock())
    generator = generate_unique_util.generator
    assert isinstance(generator, SnowflakeGenerator)
    # examples/config/selvath.yaml leaves the number out: a process alone takes 1.
    assert (generator.claim(), generator.epoch) == (1, 1704067200000)


def test_primary_ids_are_increasing_ints_of_the_configured_instance():
    ids = [get_primary_id() for _ in range(100)]
    assert all(type(i) is int for i in ids)
    assert ids == sorted(set(ids))
    assert {(i >> 12) & 0x3FF for i in ids} == {1}
    assert korvell_core.get_primary_id is get_primary_id


def test_primary_ids_come_in_generator_order(yields):
    yields(7, 3)
    assert [get_primary_id(), get_primary_id()] == [7, 3]


def test_get_primary_str_draws_a_new_id(yields):
    yields(11, 12, 13)
    assert get_primary_id() == 11
    assert get_primary_str() == "12"
    assert generate_unique_util.generate_id() == 13


def test_none_passes_the_result_check(yields):
    yields(None, None)
    assert get_primary_id() is None
    assert get_primary_str() == "None"


def test_exhausted_generator_raises_stop_iteration(yields):
    yields()
    for draw in (get_primary_id, get_primary_str, generate_unique_util.generate_id):
        with pytest.raises(StopIteration):
            draw()


def test_non_iterator_generator_raises_type_error(monkeypatch):
    monkeypatch.setattr(generate_unique_util, "generator", [1, 2])
    with pytest.raises(TypeError, match="'list' object is not an iterator"):
        get_primary_id()


def test_eight_threads_draw_80000_distinct_ids():
    start = threading.Barrier(8)
    drawn = [[] for _ in range(8)]

    def draw(out):
        start.wait()
        out.extend(get_primary_id() for _ in range(10_000))

    threads = [threading.Thread(target=draw, args=(out,)) for out in drawn]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len({i for out in drawn for i in out}) == 80_000


class BackwardsClock(SnowflakeGenerator):
    def __init__(self):
        self.readings = iter([time.time_ns() // 1_000_000 + k for k in (0, 5, 2)])
        super().__init__(instance=1, epoch=0)

    def _now_ms(self):
        return next(self.readings)


def test_clock_moving_backwards_reaches_the_caller(monkeypatch):
    monkeypatch.setattr(generate_unique_util, "generator", BackwardsClock())
    get_primary_id()
    with pytest.raises(RuntimeError, match="Clock moved backwards by 3 ms"):
        get_primary_id()


def test_generator_is_built_from_the_configured_section(tmp_path):
    config = "Welkara:\n  generate_snowflake:\n    instance_id: 77\n    epoch_time: 1600000000000\n"
    result = run_snippet(
        """
        import time
        from korvell_core.utils.wexmire import generate_unique_util, get_primary_id
        g = generate_unique_util.generator
        before = time.time_ns() // 1_000_000
        value = get_primary_id()
        after = time.time_ns() // 1_000_000
        print(g.instance, g.epoch, (value >> 12) & 0x3FF, before <= 1600000000000 + (value >> 22) <= after)
        """,
        config=config,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["77", "1600000000000", "77", "True"]


def test_generator_refusing_the_configuration_fails_the_import():
    config = "Welkara:\n  generate_snowflake:\n    instance_id: 4096\n"
    result = run_snippet(
        """
        try:
            import korvell_core.utils.wexmire
        except ValueError as error:
            print("refused:", error)
        """,
        config=config,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "refused: Snowflake instance must be between 0 and 1023, got 4096"
