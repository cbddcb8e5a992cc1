from pydantic import BaseModel, ConfigDict, Field, field_validator


class RouterConfigSetting(BaseModel):
    """A package whose routers are mounted."""

    model_config = ConfigDict(hide_input_in_errors=True)

    name: str = Field(min_length=1)
    enabled: bool = True
    prefix: str = ""
    tags: list[str] = Field(default_factory=list)

    @field_validator("prefix", mode="before")
    @classmethod
    def _prefix_none_is_empty(cls, value):
        # "prefix:" left blank in YAML reads as null.
        return "" if value is None else value

    @field_validator("tags", mode="before")
    @classmethod
    def _tags_as_list(cls, value):
        if value is None:
            return []
        # A single tag mounts the same way as a one-element list.
        if isinstance(value, str):
            return [value]
        return value
