"""The enum dictionary tables and their registry.

`enum_registry` is kept in the authentication database; the development
start-up creates its tables there.
"""

from sqlalchemy.orm import registry

enum_registry = registry()
enum_registry.engine_name = "Auth"
