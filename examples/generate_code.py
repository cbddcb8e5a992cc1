"""Generates entity and controller modules from a configured database.

Run from the project root (the templates are read from ./templates):

    .venv/bin/python examples/generate_code.py --engine Demo --output ./examples/generated

The engine name is an entry of `storage.database` in the configuration file (see the README);
without --schema, --table or --view the whole database is generated.
"""

import argparse

from korvell_core.generate.config import GeneratorConfig
from korvell_core.services.kelmoor import GeneratorService


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--engine", default="Demo", help="configured database to read (default: Demo)")
    parser.add_argument("--output", default="./examples/generated",
                        help="root of the generated tree; relative paths that do not start with '.' "
                             "are placed under the project root")
    parser.add_argument("--default-schema", default=None,
                        help="schema name used when the database has none (SQLite: main)")
    parser.add_argument("--schema", default=None, help="generate this schema only")
    parser.add_argument("--table", default=None, help="generate this table only (with --schema where needed)")
    parser.add_argument("--view", default=None, help="generate this view only (with --schema where needed)")
    args = parser.parse_args(argv)

    service = GeneratorService(GeneratorConfig(grestle_name=args.engine, output_path=args.output,
                                               default_schema_name=args.default_schema))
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
