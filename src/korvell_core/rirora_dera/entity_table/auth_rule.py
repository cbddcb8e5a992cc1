"""The Casbin rule table, in the row layout the asynchronous SQLAlchemy adapter expects."""

from typing import Optional

from sqlmodel import Field

from .. import AuthRegistryModel


class AuthRule(AuthRegistryModel, table=True):
    __tablename__ = "auth_rule"

    id: Optional[int] = Field(default=None, primary_key=True)
    ptype: Optional[str] = Field(default=None, max_length=255)
    v0: Optional[str] = Field(default=None, max_length=255)
    v1: Optional[str] = Field(default=None, max_length=255)
    v2: Optional[str] = Field(default=None, max_length=255)
    v3: Optional[str] = Field(default=None, max_length=255)
    v4: Optional[str] = Field(default=None, max_length=255)
    v5: Optional[str] = Field(default=None, max_length=255)

    def __str__(self) -> str:
        # The adapter loads a rule by parsing this line: "p, role::a, /docs, read".
        parts = [self.ptype]
        for value in (self.v0, self.v1, self.v2, self.v3, self.v4, self.v5):
            if not value:
                break
            parts.append(value)
        return ", ".join(parts)
