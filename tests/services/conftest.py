from generator_fixtures import log_lines, named_engine, workdir  # noqa: F401
