"""What a column holds, decided once by the query builder and used by the record schemas too:
an integer column's width (the same on every database) and no text holding NUL (PostgreSQL
cannot store it)."""

from .tandrel import _column_int_bits as column_int_bits
from .tandrel import _fits_int_bits as fits_int_bits
from .tandrel import _holds_nul as holds_nul

__all__ = ["column_int_bits", "fits_int_bits", "holds_nul"]
