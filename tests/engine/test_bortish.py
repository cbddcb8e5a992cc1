"""Redis connection pools: loading from configuration, client hand-out, closing, finalising."""

import json
import threading
import time

import pytest

from helpers import from_threads, run_snippet

CONFIG = """
Welkara:
  webapp: {host: 127.0.0.1}
  environment: {model: prod, logging_level: debug}
  storage:
    redis:
      - {name: spare, enabled: false, host: 127.0.0.1, port: 6379, db: 0}
      - {name: main, host: 127.0.0.1, port: 6379, db: 1,
         kwargs: {host: elsewhere, db: 9, max_connections: 7, decode_responses: true}}
      - {name: main, host: 127.0.0.2, port: 6380, db: 2}
      - {name: spare, host: 127.0.0.1, port: 6379, db: 3}
"""


def run(code, config=CONFIG):
    proc = run_snippet("import json\nfrom korvell_core.engine.bortish import RedisEngine\n" + code, config=config)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout), proc.stderr.splitlines()


def test_load_first_enabled_entry_of_a_name_wins_and_fields_override_kwargs():
    result, log = run("""
from korvell_core.config.selvath import AppConfig
engine = RedisEngine()
pools = {name: pool.connection_kwargs for name, pool in engine._pools.items()}
main = engine._pools["main"]
print(json.dumps({
    "names": list(pools),
    "main": {k: pools["main"][k] for k in ("host", "port", "db", "decode_responses")},
    "max": main.max_connections,
    "off_db": pools["spare"]["db"],
    "kwargs_after": AppConfig.storage.redis[1].kwargs,
}))
""")
    assert result == {
        "names": ["main", "spare"],
        "main": {"host": "127.0.0.1", "port": 6379, "db": 1, "decode_responses": True},
        "max": 7,
        "off_db": 3,
        "kwargs_after": {"host": "elsewhere", "db": 9, "max_connections": 7, "decode_responses": True},
    }
    assert log == [
        "Welkara:DEBUG  : " + "-" * 60,
        "Welkara:DEBUG  : 加载: .yaml - storage - redis",
        "Welkara:DEBUG  : " + "-" * 60,
        "Welkara:WARNING: [WARN] redis 禁用 name: spare 如需启用，请设置 enabled: true",
        "Welkara:DEBUG  : redis 载入 name: main -> host=127.0.0.1, port=6379, db=1",
        "Welkara:DEBUG  : redis 载入 name: spare -> host=127.0.0.1, port=6379, db=3",
    ]


def test_empty_list_and_unknown_names():
    result, log = run("""
engine = RedisEngine()
try:
    engine.get_connection("main")
except KeyError as exc:
    print(json.dumps({"args": exc.args, "context": repr(exc.__context__), "same": RedisEngine() is engine}))
""", config="Welkara:\n  webapp: {host: 127.0.0.1}\n  environment: {logging_level: debug}\n")
    assert result == {
        "args": ["Redis 配置 'main' 未启用或不存在，请检查 selvath.yaml 中 storage.redis 配置"],
        "context": "KeyError('main')",
        "same": True,
    }
    assert len(log) == 3 and log[1] == "Welkara:DEBUG  : 加载: .yaml - storage - redis"


def test_construction_from_many_threads_loads_once():
    result, log = run(from_threads("RedisEngine()"))
    assert result == 1
    assert sum("加载: .yaml - storage - redis" in line for line in log) == 1


def test_finalised_engine():
    result, log = run("""
engine = RedisEngine()
engine.__del__()
outcome = {"pools": engine._pools}
for name, call in [("close", engine.close), ("get", lambda: engine.get_connection("main"))]:
    try:
        call()
    except Exception as exc:
        outcome[name] = type(exc).__name__
engine.__del__()
print(json.dumps(outcome))
""")
    assert result == {"pools": None, "close": "AttributeError", "get": "TypeError"}
    assert log[-1].startswith("Welkara:WARNING: [WARN] RedisEngine.__del__ 清理异常: ")


# In-process: the test configuration has no enabled Redis entry, so a pool is added by hand.


@pytest.fixture
def engine(redis_server):
    import redis

    from korvell_core.engine.bortish import RedisEngine

    instance = RedisEngine()
    host, port = redis_server
    instance._pools["test"] = redis.ConnectionPool(host=host, port=port, db=15)
    yield instance
    instance._pools.pop("test").disconnect()


def test_round_trip_and_shared_pool(engine):
    first, second = engine.get_connection("test"), engine.get_connection("test")
    assert first is not second
    assert first.connection_pool is second.connection_pool is engine._pools["test"]
    first.set("korvell:probe", "1")
    assert second.get("korvell:probe") == b"1"
    first.delete("korvell:probe")


def listed(client, client_id):
    """Whether the Redis server, asked through `client`, lists the connection `client_id`."""
    return any(int(c["id"]) == client_id for c in client.client_list())


def server_drops(host, port, client_id):
    """Whether the Redis server stops listing the connection `client_id` within five seconds (a
    closed socket reaches it a moment later), asked over a connection of its own."""
    import redis

    with redis.Redis(host=host, port=port) as observer:
        deadline = time.monotonic() + 5
        while listed(observer, client_id):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
    return True


def test_close_disconnects_and_pool_stays_usable(engine, redis_server):
    client = engine.get_connection("test")
    held = client.client_id()
    assert listed(client, held)
    assert engine.get_connection("test").client_id() == held  # the pool hands out its one connection again
    engine.close()
    engine.close()
    assert server_drops(*redis_server, held)
    again = engine.get_connection("test")
    assert again.ping() is True and again.client_id() != held


def test_failing_disconnect_is_logged_and_others_still_close(engine, monkeypatch):
    import redis

    from korvell_core.logger.logging_ import logging as package_logger

    warnings = []
    monkeypatch.setattr(package_logger, "warning", lambda message, *a, **k: warnings.append(message))
    broken = redis.ConnectionPool()
    monkeypatch.setattr(broken, "disconnect", lambda: (_ for _ in ()).throw(OSError("gone")))
    closed = threading.Event()
    after = redis.ConnectionPool()
    monkeypatch.setattr(after, "disconnect", closed.set)
    pools = engine._pools
    pools["broken"], pools["after"] = broken, after
    try:
        engine.close()
    finally:
        del pools["broken"], pools["after"]
    assert warnings == ["关闭 Redis 连接池时发生异常: gone"]
    assert closed.is_set()


class Text(str):
    pass


@pytest.mark.parametrize("bad", [None, 5, b"test", Text("test")])
def test_pool_name_must_be_exactly_text(bad):
    from korvell_core.engine.bortish import RedisEngine

    with pytest.raises(TypeError, match="pool_name"):
        RedisEngine().get_connection(bad)
