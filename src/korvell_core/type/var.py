"""Type variables for the table, create, update and response models in service signatures."""

from typing import TypeVar

from sqlmodel import SQLModel

SQLModelDB = TypeVar("SQLModelDB", bound=SQLModel)
SQLModelCreate = TypeVar("SQLModelCreate", bound=SQLModel)
SQLModelUpdate = TypeVar("SQLModelUpdate", bound=SQLModel)
SQLModelResponse = TypeVar("SQLModelResponse", bound=SQLModel)
