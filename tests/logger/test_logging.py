"""The package logger: level and markers from the configuration, one handler, the line format."""

import inspect
import io
import logging as std_logging

import pytest

from helpers import run_snippet
from korvell_core.logger import logging_ as module
from korvell_core.logger.logging_ import LoggingLevel, _Logger, logging

DASHES = "-" * 60


def config(model, level):
    return f"Welkara:\n  webapp: {{host: 127.0.0.1}}\n  environment: {{model: '{model}', logging_level: '{level}'}}\n"


def logged(model, level, code):
    """stderr lines of a fresh interpreter that runs `code` with `log` bound to the package logger."""
    proc = run_snippet("from korvell_core.logger.logging_ import logging as log\n" + code, config=config(model, level))
    assert proc.returncode == 0, proc.stderr
    return proc.stderr.splitlines()


CALLS = """
log.debug("d %s", 1)
log.info("i")
log.warning("w %s!", "x")
log.error("e")
log.critical("c")
log.debug_line()
log.info_line()
log.warning(None)
"""


@pytest.mark.parametrize(
    "model, level, expected",
    [
        ("dev", "debug", [
            "Welkara:DEBUG  : d 1", "Welkara:INFO   : i", "Welkara:WARNING: ❗w x! ❗", "Welkara:ERROR  : ❌ e ❌",
            "Welkara:CRITICAL: ❌ c ❌", f"Welkara:DEBUG  : {DASHES}", f"Welkara:INFO   : {DASHES}",
            "Welkara:WARNING: ❗None ❗",
        ]),
        ("prod", "Warning", [
            "Welkara:WARNING: [WARN] w x!", "Welkara:ERROR  : [ERROR] e", "Welkara:CRITICAL: [ERROR] c",
            "Welkara:WARNING: [WARN] None",
        ]),
        ("Dev", "INFO", [
            "Welkara:INFO   : i", "Welkara:WARNING: [WARN] w x!", "Welkara:ERROR  : [ERROR] e",
            "Welkara:CRITICAL: [ERROR] c", f"Welkara:INFO   : {DASHES}", "Welkara:WARNING: [WARN] None",
        ]),
        ("dev", "error", ["Welkara:ERROR  : ❌ e ❌", "Welkara:CRITICAL: ❌ c ❌"]),
    ],
)
def test_levels_markers_and_line_format(model, level, expected):
    assert logged(model, level, CALLS) == expected


@pytest.mark.parametrize("first", ["warning", "error", "critical"])
def test_first_call_of_a_process_is_already_marked(first):
    # The set-up decides the markers, so it must run before the first message is decorated.
    lines = logged("dev", "info", f"log.{first}('x')")
    assert lines == [f"Welkara:{first.upper():<7}: " + ("❗x ❗" if first == "warning" else "❌ x ❌")]


@pytest.mark.parametrize("level", ["critical", "NOTSET", "WARN", " debug", "42"])
def test_unknown_level_falls_back_to_info_with_warning(level):
    lines = logged("dev", level, CALLS)
    # The fallback warning is written before the package's handler exists, so without its format.
    assert lines[0] == f"Logger config error, fallback to INFO: '{level.upper()}'"
    assert lines[1:3] == ["Welkara:INFO   : i", "Welkara:WARNING: [WARN] w x!"]


@pytest.mark.parametrize(
    "environment, reason",
    [
        ({"model": "dev", "logging_level": 10}, "'int' object has no attribute 'upper'"),
        ({"model": "dev"}, "no attribute 'logging_level'"),
    ],
)
def test_configuration_faults_fall_back_to_info(monkeypatch, capsys, environment, reason):
    from types import SimpleNamespace

    monkeypatch.setattr(module, "AppConfig", SimpleNamespace(environment=SimpleNamespace(**environment)))
    # Leaves the process-wide handler and level of "Welkara" as they were after the test.
    welkara = std_logging.getLogger("Welkara")
    monkeypatch.setattr(welkara, "handlers", [])
    monkeypatch.setattr(welkara, "level", welkara.level)
    instance = _Logger()
    instance.warning("w")
    err = capsys.readouterr().err.splitlines()
    assert err[0].startswith("Logger config error, fallback to INFO: ") and reason in err[0]
    assert err[1] == "Welkara:WARNING: [WARN] w"
    assert instance.logger.level == std_logging.INFO and instance._use_emoji is False


def test_debug_level_reaches_third_party_loggers_and_first_debug_sets_up():
    lines = logged("dev", "Debug", """
import logging
print = __import__("sys").stderr.write
log.debug("x")
print(f"{logging.getLogger('Welkara').level} {logging.getLogger('casbin').level} "
      f"{logging.getLogger('chromadb').level} {len(logging.getLogger('Welkara').handlers)}\\n")
""")
    assert lines == ["Welkara:DEBUG  : x", "10 10 10 1"]


def test_suppressed_debug_still_sets_up():
    lines = logged("dev", "info", """
import logging, sys
log.debug("hidden")
sys.stderr.write(f"{log._initialized} {logging.getLogger('Welkara').level}\\n")
""")
    assert lines == ["True 20"]


def test_exc_info_appends_traceback():
    lines = logged("prod", "info", """
try:
    1 / 0
except ZeroDivisionError:
    log.error("failed", exc_info=True)
""")
    assert lines[0] == "Welkara:ERROR  : [ERROR] failed"
    assert lines[1] == "Traceback (most recent call last):"
    assert lines[-1] == "ZeroDivisionError: division by zero"


def test_setup_replaces_foreign_handler_and_keeps_one():
    lines = logged("dev", "info", """
import logging, sys
welkara = logging.getLogger("Welkara")
welkara.addHandler(logging.StreamHandler(sys.stdout))
log.info("once")
log._initialized = False
log.info("twice")
sys.stderr.write(f"{len(welkara.handlers)} {welkara.propagate}\\n")
""")
    assert lines == ["Welkara:INFO   : once", "Welkara:INFO   : twice", "1 False"]


def test_first_use_from_many_threads_leaves_one_handler():
    lines = logged("dev", "info", """
import logging, sys, threading
barrier = threading.Barrier(8)
def first_use():
    barrier.wait()
    log.info("hello")
threads = [threading.Thread(target=first_use) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
sys.stderr.write(f"{len(logging.getLogger('Welkara').handlers)}\\n")
""")
    assert lines == ["Welkara:INFO   : hello"] * 8 + ["1"]


@pytest.fixture
def fresh():
    """A second wrapper over the same standard logger, its output captured."""
    instance = _Logger()
    instance._setup_logging()
    stream = io.StringIO()
    instance.logger.handlers[0].setStream(stream)
    instance.out = stream
    yield instance
    std_logging.getLogger("Welkara").handlers[0].setStream(__import__("sys").stderr)


@pytest.mark.parametrize(
    "use_emoji, is_error, expected",
    [
        (True, True, "❌ m ❌"),
        (True, None, "❗m ❗"),
        (True, False, "m"),
        (True, 0, "m"),
        (True, "yes", "❌ m ❌"),
        (False, True, "[ERROR] m"),
        (False, None, "[WARN] m"),
        (False, "", "m"),
    ],
)
def test_format_message(use_emoji, is_error, expected):
    instance = _Logger()
    instance._use_emoji = use_emoji
    assert instance._format_message("m", is_error) == expected


def test_format_message_converts_non_text_and_defaults_to_plain():
    class Text(str):
        def __str__(self):
            return "converted"

    instance = _Logger()
    assert instance._format_message(Text("raw"), None) == "[WARN] converted"
    assert instance._format_message(42) == "42"


def test_instance_line_length_overrides_class(fresh):
    fresh.line_length = 3
    fresh.info_line()

    class Twice:
        def __rmul__(self, text):
            return text * 2

    fresh.line_length = Twice()
    fresh.info_line()
    assert fresh.out.getvalue() == "Welkara:INFO   : ---\nWelkara:INFO   : --\n"


def test_decoration_is_built_even_when_level_drops_record(fresh):
    seen = []

    class Loud:
        def __str__(self):
            seen.append(True)
            return "loud"

    fresh.logger.setLevel(std_logging.CRITICAL)
    try:
        fresh.warning(Loud())
    finally:
        fresh.logger.setLevel(std_logging.DEBUG)
    assert seen == [True]
    assert fresh.out.getvalue() == ""


@pytest.mark.parametrize("bad", [True, 10.0, "10", None, LoggingLevel.DEBUG])
def test_suppress_third_party_logs_takes_exactly_int(bad):
    with pytest.raises(TypeError, match="level_value"):
        _Logger._suppress_third_party_logs(bad)


def test_shape():
    assert [(m.name, m.value) for m in LoggingLevel] == [("DEBUG", 10), ("INFO", 20), ("WARNING", 30), ("ERROR", 40)]
    assert LoggingLevel.__doc__ == "日志级别枚举"
    assert _Logger.__doc__ == "自定义日志系统，不影响标准 logging 模块的其他日志"
    assert _Logger.line_length == 60 and _Logger.__annotations__ == {"line_length": int}
    assert module._logging is std_logging and isinstance(logging, _Logger)
    assert logging.logger is std_logging.getLogger("Welkara") and logging.logger.propagate is False
    signatures = {
        "_setup_logging": "()",
        "_format_message": "(message: object, is_error: Optional[bool] = False) -> str",
        "debug": "(message: object, *args, **kwargs) -> None",
        "critical": "(message: object, *args, **kwargs) -> None",
        "debug_line": "() -> None",
    }
    for name, text in signatures.items():
        assert str(inspect.signature(getattr(logging, name))) == text
    assert str(inspect.signature(_Logger._suppress_third_party_logs)) == "(level_value: int)"
    assert isinstance(inspect.getattr_static(_Logger, "_suppress_third_party_logs"), staticmethod)
    assert _Logger._setup_logging.__doc__ == "初始化日志配置（幂等）"


def test_fresh_logger_state_before_setup():
    instance = _Logger()
    assert (instance._initialized, instance._use_emoji) == (False, False)
