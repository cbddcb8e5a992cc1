"""The JSON query request: a condition tree (simple conditions and AND/OR groups), the selected
fields, the ordering, paging and tree options."""

from __future__ import annotations

from typing import Annotated, Any, List, Literal, Optional, Union

from pydantic import BaseModel, ConfigDict, Discriminator, Field, Tag, model_validator


# The group types the query builder reads, in any case.
AND_OR = "^([Aa][Nn][Dd]|[Oo][Rr])$"
# Sizes past 64 bits are refused; the bound is exclusive so a float holds it exactly.
INT64_LIMIT = 2**63


def bounded(**bounds):
    """`json_schema_extra` bounding the integer branch of an optional field: the builder checks these
    itself, with its own messages, so the bounds are published, not enforced by the model."""

    def extra(schema: dict) -> None:
        for alternative in schema.get("anyOf", [schema]):
            if alternative.get("type") == "integer":
                alternative.update(bounds)

    return extra


class QuerySimpleCondition(BaseModel):
    """One comparison: `field` `op` `val`."""

    field: str
    op: str
    val: Any = None


def _condition_kind(value: Any) -> str:
    # A member that names a field or an operator is a comparison; anything else is a group.
    if isinstance(value, dict):
        return "simple" if "field" in value or "op" in value else "group"
    return "simple" if isinstance(value, QuerySimpleCondition) else "group"


Condition = Annotated[
    Union[Annotated[QuerySimpleCondition, Tag("simple")], Annotated["QueryLogicOperation", Tag("group")]],
    Discriminator(_condition_kind),
]


class QueryLogicOperation(BaseModel):
    """An AND/OR group; a group with members and no `type` is read as "AND"."""

    # The schema says what `_condition_kind` decides: a member naming a field or an operator is never
    # a group, so each member matches exactly one branch of the published `oneOf`. It also says what
    # the query builder takes: an AND/OR type in any case, or none with members (read as AND).
    model_config = ConfigDict(json_schema_extra={
        "not": {"anyOf": [{"required": ["field"]}, {"required": ["op"]}]},
        "anyOf": [
            {"required": ["type"], "properties": {"type": {"type": "string", "pattern": AND_OR}}},
            {"required": ["conditions"], "properties": {"type": {"type": "null"},
                                                        "conditions": {"type": "array", "minItems": 1}}},
        ],
    })

    type: Optional[str] = None
    conditions: Optional[List[Condition]] = None

    @model_validator(mode="after")
    def _default_type(self):
        if self.type is None and self.conditions:
            self.type = "AND"
        return self


class SortItem(BaseModel):
    field: str
    order: str = "asc"


class TreeOptions(BaseModel):
    field_tag: Optional[str] = None
    field_id: Optional[str] = None
    field_pid: Optional[str] = None
    field_children: Optional[str] = None
    children_tag: Optional[str] = None
    children_id: Optional[str] = None
    children_pid: Optional[str] = None
    children_fields: Optional[List[str]] = None


# The root's type is read only when it has members (a member-less group is no condition at all).
ROOT_TYPE = {"anyOf": [
    {"properties": {"type": {"anyOf": [{"type": "null"}, {"type": "string", "pattern": AND_OR}]}}},
    {"properties": {"conditions": {"anyOf": [{"type": "null"}, {"type": "array", "maxItems": 0}]}}},
]}
# A page is asked for by its number.
PAGE_NUMBER = {"anyOf": [
    {"not": {"required": ["format"], "properties": {"format": {"const": "page"}}}},
    {"required": ["page"], "properties": {"page": {"type": "integer", "minimum": 1}}},
]}
# A tree (asked for, or given options without a format) names its tag field; children need their tag,
# and the id and parent-id fields come together. "Set" is a non-empty text.
_SET = {"type": "string", "minLength": 1}
_UNSET = {"anyOf": [{"type": "null"}, {"const": ""}]}
TREE_OPTIONS = {"anyOf": [
    {"required": ["format"], "properties": {"format": {"enum": ["list", "page"]}}},
    {"properties": {"format": {"type": "null"}, "tree": {"type": "null"}}},
    {"required": ["tree"], "properties": {"tree": {
        "type": "object",
        "required": ["field_tag"],
        "properties": {"field_tag": _SET},
        "allOf": [
            {"anyOf": [{"properties": {"field_children": _UNSET}},
                       {"required": ["children_tag"], "properties": {"children_tag": _SET}}]},
            {"anyOf": [{"properties": {"field_id": _UNSET, "field_pid": _UNSET}},
                       {"required": ["field_id", "field_pid"], "properties": {"field_id": _SET, "field_pid": _SET}}]},
        ],
    }}},
]}
PAGE_DESCRIPTION = "page number, from 1 (0 or none: no paging outside format page); (page - 1) * size must fit in 64 bits"
SIZE_DESCRIPTION = "rows per page, at most 2^63 - 1; 0 or none: 20 (100 for a tree)"


class QueryRequest(QueryLogicOperation):
    """The root group of its own condition tree, with the shape of the answer."""

    # The root is never read as a comparison: keys it does not know are ignored, as before.
    model_config = ConfigDict(json_schema_extra={
        "allOf": [ROOT_TYPE, PAGE_NUMBER, TREE_OPTIONS],
        "examples": [{"format": "page", "page": 1, "size": 20}],
    })

    format: Optional[Literal["list", "page", "tree"]] = None
    page: Optional[int] = Field(default=None, description=PAGE_DESCRIPTION, json_schema_extra=bounded(minimum=0))
    size: Optional[int] = Field(
        default=None, description=SIZE_DESCRIPTION, json_schema_extra=bounded(minimum=0, exclusiveMaximum=INT64_LIMIT)
    )
    fields: Optional[List[str]] = None
    orderby: Optional[List[SortItem]] = None
    tree: Optional[TreeOptions] = None


QueryLogicOperation.model_rebuild()
QueryRequest.model_rebuild()
