"""The page answer of a query."""

from typing import Any, List, Optional

from pydantic import BaseModel


class Paging(BaseModel):
    page: int
    size: int
    rows: List[Any]
    total: Optional[int] = None

    def set_total(self, total: int) -> None:
        self.total = total
