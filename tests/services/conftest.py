from generator_fixtures import fresh_postgres, log_lines, named_engine, workdir  # noqa: F401
