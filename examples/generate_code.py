"""Generates entity and controller modules from a configured database.

    .venv/bin/python examples/generate_code.py --config examples/demo/config/selvath.yaml \\
        --engine Demo --default-schema main --output ./examples/generated

The engine name is an entry of `storage.database` in the configuration file (see the README);
without --schema, --table or --view the whole database is generated. The templates are read from
the repository's `templates/`, whatever the working directory.
"""

import argparse
import contextlib
import os
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[1]


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", type=Path, default=None,
                        help="configuration file; its relative paths are taken from the directory the "
                             "application is served from: the parent of its config/ directory (default: "
                             "$KORVELL_CONFIG, else config/selvath.yaml or selvath.yaml from the working "
                             "directory upward, with paths from the working directory's project root)")
    parser.add_argument("--engine", default="Demo", help="configured database to read (default: Demo)")
    parser.add_argument("--output", default="./examples/generated",
                        help="root of the generated tree; paths starting with '.' are taken from the working "
                             "directory, other relative paths from the project root")
    parser.add_argument("--default-schema", default=None,
                        help="schema name used when the database has none (SQLite: main)")
    parser.add_argument("--schema", default=None, help="generate this schema only")
    parser.add_argument("--table", default=None, help="generate this table only (with --schema where needed)")
    parser.add_argument("--view", default=None, help="generate this view only (with --schema where needed)")
    return parser.parse_args(argv)


def served_from(config: Path) -> Path:
    """The directory an application reading `config` starts in: the loader finds `config/selvath.yaml` there."""
    folder = config.resolve().parent
    return folder.parent if folder.name == "config" else folder


def main(argv=None):
    # Arguments first: --help needs no configuration, and the configuration loads at import.
    args = parse(argv)
    output = Path(args.output)
    if str(args.output).startswith("."):
        output = output.resolve()
    start = Path.cwd()
    if args.config:
        os.environ["KORVELL_CONFIG"] = str(args.config.resolve())
        start = served_from(args.config)
    with contextlib.chdir(start):
        # The configuration's paths (and the project root, found once) are read as where it is served.
        from korvell_core.generate.config import GeneratorConfig
        from korvell_core.services.kelmoor import GeneratorService

        service = GeneratorService(GeneratorConfig(grestle_name=args.engine, output_path=output,
                                                   default_schema_name=args.default_schema))
    with contextlib.chdir(REPOSITORY):
        if args.table:
            service.generator_table(args.table, args.schema)
        elif args.view:
            service.generator_view(args.view, args.schema)
        elif args.schema:
            service.generator_schema(args.schema)
        else:
            service.generator_all()


if __name__ == "__main__":
    main()
