"""Loading the settings object at first import of the configuration module."""

import inspect
import json

import pytest

from helpers import run_snippet
from korvell_core.config import selvath
from korvell_core.config.schemas.selvath import AppConfigSetting

GOOD = "Welkara:\n  webapp: {host: 127.0.0.1}\n  environment: {model: dev}\n"

# Imports the configuration module with a root-logger handler that records every record, then
# prints what happened as one JSON line.
IMPORT_AND_REPORT = """
import json, logging
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.levelname, record.getMessage()])
logging.getLogger().addHandler(Keep())

def attempt():
    records.clear()
    try:
        import korvell_core.config.selvath as selvath
    except BaseException as exc:
        return {"error": type(exc).__name__, "text": str(exc), "records": list(records)}
    same = selvath.AppConfig is selvath.AppConfigLoader._config_instance
    return {"error": None, "same": same, "name": selvath.AppConfig.webapp.name, "records": list(records)}
"""


def report(proc):
    assert proc.returncode == 0, proc.stderr
    return [json.loads(line) for line in proc.stdout.splitlines()]


@pytest.mark.parametrize(
    "content, error, text",
    [
        (None, "FileNotFoundError", None),
        ("other: {}\n", "ValueError", "Config file missing 'Welkara' section"),
        ("Welkara:\n", "TypeError", None),
        ("Welkara:\n  webapp: {workers: many}\n", "ValidationError", None),
        ("", "TypeError", None),
        ("Welkara: [1, 2\n", "ParserError", None),
        ("Welkara:\n  1: x\n", "TypeError", "keywords must be strings"),
    ],
    ids=["missing file", "no root section", "null section", "schema rejection", "empty document", "bad yaml",
         "non-text key"],
)
def test_failed_load_fails_import_with_one_error_then_recovers(tmp_path, content, error, text):
    config = tmp_path / "selvath.yaml"
    if content is not None:
        config.write_text(content, encoding="utf-8")
    code = IMPORT_AND_REPORT + f"""
print(json.dumps(attempt()))
open({str(config)!r}, "w", encoding="utf-8").write({GOOD!r})
print(json.dumps(attempt()))
"""
    failed, fixed = report(run_snippet(code, env={"KORVELL_CONFIG": str(config)}))
    assert failed["error"] == error
    if text:
        assert failed["text"] == text
    [(level, message)] = failed["records"]
    assert level == "ERROR"
    assert message == "Failed to load config: " + failed["text"]
    assert fixed == {"error": None, "same": True, "name": fixed["name"], "records": []}


def test_keyboard_interrupt_during_load_is_not_logged():
    code = IMPORT_AND_REPORT + """
import yaml
def interrupted(stream):
    raise KeyboardInterrupt
yaml.safe_load = interrupted  # the loader parses with it; importing the package would load already
print(json.dumps(attempt()))
"""
    [result] = report(run_snippet(code, config=GOOD))
    assert result["error"] == "KeyboardInterrupt"
    assert result["records"] == []


@pytest.mark.parametrize(
    "environment, host, warned",
    [
        ("prod", "0.0.0.0", True),
        ("prod", "127.0.0.1", False),
        ("dev", "0.0.0.0", False),
    ],
)
def test_production_default_host_warning(environment, host, warned):
    config = f"Welkara:\n  webapp: {{host: '{host}'}}\n  environment: {{model: {environment}}}\n"
    [result] = report(run_snippet(IMPORT_AND_REPORT + "print(json.dumps(attempt()))", config=config))
    assert result["error"] is None
    expected = [["WARNING", "Production environment is using default host 0.0.0.0"]] if warned else []
    assert result["records"] == expected


def test_loaded_once_and_cached(monkeypatch):
    from korvell_core.config.loader import ConfigLoader

    def must_not_run(cls):
        raise AssertionError("the file was read again")

    monkeypatch.setattr(ConfigLoader, "open", classmethod(must_not_run))
    assert selvath.AppConfigLoader.load_config() is selvath.AppConfig
    assert selvath.AppConfigLoader._config_instance is selvath.AppConfig
    assert isinstance(selvath.AppConfig, AppConfigSetting)


def test_module_names_and_signatures():
    import logging

    assert selvath.logging is logging
    assert selvath.ConfigLoader.__module__ == "korvell_core.config.loader"
    loader = selvath.AppConfigLoader
    assert loader.__bases__ == (object,)
    assert str(inspect.signature(loader.load_config)) == "() -> korvell_core.config.schemas.selvath.AppConfigSetting"
    validate = inspect.signature(loader._validate_config)
    assert list(validate.parameters) == ["config"]
    assert validate.return_annotation is None
    assert isinstance(inspect.getattr_static(loader, "load_config"), classmethod)
