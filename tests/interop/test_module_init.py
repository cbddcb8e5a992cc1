"""Multi-phase module initialisation: a failed module body is not cached, the next import runs it again."""

import subprocess
import sys
import textwrap


def test_failed_import_is_not_cached_and_runs_again():
    # A fresh interpreter: a module imported once stays in this process.
    script = textwrap.dedent(
        """
        import importlib, os, sys
        name = "korvell_probes._probe_flaky"
        os.environ["KORVELL_PROBE_FLAKY"] = "configuration is bad"
        for _ in range(2):
            try:
                importlib.import_module(name)
            except ValueError as e:
                assert str(e) == "configuration is bad", e
            else:
                raise AssertionError("the module body did not run again")
            assert name not in sys.modules
        del os.environ["KORVELL_PROBE_FLAKY"]
        module = importlib.import_module(name)
        assert module.loaded is True
        assert sys.modules[name] is module
        assert importlib.import_module(name) is module
        print("ok")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
