import httpx
import pytest
from fastapi import FastAPI

from korvell_core.schemas.element import Paging
from korvell_core.schemas.query_request import QueryLogicOperation, QueryRequest, QuerySimpleCondition, SortItem


def test_nested_members_parse_into_records():
    query = QueryRequest.model_validate({"conditions": [
        {"field": "age", "op": "=", "val": "42"},
        {"conditions": [{"field": "name", "op": "in", "val": [1, "x", None]}]},
        {"type": "or", "conditions": []},
        {},
    ]})
    first, nested, empty, bare = query.conditions
    assert type(first) is QuerySimpleCondition and first.val == "42"
    assert type(nested) is QueryLogicOperation and type(nested.conditions[0]) is QuerySimpleCondition
    # a group with members and no type is an AND group, at the root and nested
    assert (query.type, nested.type) == ("AND", "AND")
    assert (empty.type, empty.conditions) == ("or", [])
    assert (bare.type, bare.conditions) == (None, None)
    assert QueryRequest().type is None
    assert SortItem(field="id").order == "asc"


def test_request_fields_stay_assignable():
    query = QueryRequest()
    query.format, query.page, query.size, query.conditions = "tree", 3, 10, None
    assert (query.format, query.page, query.size, query.conditions) == ("tree", 3, 10, None)


@pytest.mark.parametrize(
    "body, status",
    [
        ({"format": "page", "page": 1}, 200),
        ({"format": "tree", "tree": {"field_tag": "t"}}, 200),
        ({"format": "Tree"}, 422),
        ({"format": "csv"}, 422),
        ({"conditions": [{"field": "age"}]}, 422),
        ({"conditions": [{"field": "age", "op": "=", "val": {"a": 1}}]}, 200),
    ],
)
async def test_request_bodies(body, status):
    app = FastAPI()

    @app.post("/query")
    async def query(request: QueryRequest) -> Paging:
        page = Paging(page=request.page or 1, size=request.size or 20, rows=[{"format": request.format}])
        page.set_total(41)
        return page

    async with httpx.AsyncClient(transport=httpx.ASGITransport(app), base_url="http://test") as client:
        response = await client.post("/query", json=body)
    assert response.status_code == status
    if status == 200:
        assert response.json() == {"page": body.get("page", 1), "size": 20, "rows": [{"format": body["format"]}]
                                   if "format" in body else [{"format": None}], "total": 41}


# What the model takes and what its published schema says agree, body by body: a JSON-Schema
# validator (and any client generated from the document) accepts exactly the shapes the server reads.
# (Bodies the model reads and the query builder refuses -- group types, page numbers, tree options --
# are in tests/demo/test_contract.py.)
AGREEMENT = [
    ({}, True),
    ({"conditions": [{"field": "name", "op": "=", "val": "apple"}]}, True),
    ({"conditions": [{"field": "name", "op": "is_null"}]}, True),
    ({"conditions": [{"field": "id", "op": "in", "val": ["1", 2]}, {"field": "note", "op": "like", "val": None}]}, True),
    ({"type": "OR", "conditions": [{"type": "and", "conditions": [{"field": "a", "op": ">", "val": 1}]},
                                   {"conditions": [{"type": "Or", "conditions": []}]}, {"type": "AND"}]}, True),
    # extra keys: a comparison keeps its reading, the root ignores them
    ({"conditions": [{"field": "a", "op": "=", "val": 1, "type": "OR"}]}, True),
    ({"field": "a", "conditions": None}, True),
    ({"format": "page", "page": 2, "size": 5, "fields": ["id", "name as n"],
      "orderby": [{"field": "name", "order": "desc"}, {"field": "id"}]}, True),
    ({"format": "tree", "tree": {"field_tag": "name", "field_id": "id", "field_pid": "pid", "field_children": "kids",
                                 "children_tag": "name", "children_fields": ["id"]}}, True),
    ({"format": "list", "page": None, "size": None, "fields": None, "orderby": None, "tree": None}, True),
    # a member naming a field or an operator is a comparison, so it needs both
    ({"conditions": [{"field": "a"}]}, False),
    ({"conditions": [{"op": "="}]}, False),
    ({"conditions": [{"type": "OR", "conditions": [{"op": "=", "val": 1}]}]}, False),
    ({"conditions": ["a = 1"]}, False),
    ({"conditions": {"field": "a", "op": "=", "val": 1}}, False),
    ({"format": "csv"}, False),
    ({"orderby": [{"order": "desc"}]}, False),
    ({"fields": "id"}, False),
]


@pytest.mark.parametrize("body, accepted", AGREEMENT)
def test_published_schema_accepts_what_the_model_accepts(body, accepted):
    import jsonschema_rs
    from pydantic import ValidationError

    try:
        QueryRequest.model_validate(body)
        read = True
    except ValidationError:
        read = False
    assert read is accepted
    errors = [error.message for error in jsonschema_rs.validator_for(QueryRequest.model_json_schema()).iter_errors(body)]
    assert (not errors) is accepted, errors
