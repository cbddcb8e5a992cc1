"""The item routes: every one needs a login and the permission for its action on "item"."""

from typing import Annotated, Literal, Optional

from fastapi import Depends, Path
from pydantic import ConfigDict, Field
from sqlmodel.ext.asyncio.session import AsyncSession

from korvell_core.auth.sindrel import AuthRouter
from korvell_core.controller.table_controller import answer_model, query_answer, record_answer
from korvell_core.schemas.query_request import ROOT_TYPE, QueryRequest, bounded
from korvell_core.services.pellorn import DataService

from .item import Item, ItemCreate, ItemOut, ItemUpdate

# Ids are 64-bit keys.
ItemId = Annotated[int, Path(ge=1, le=2**63 - 1)]

router = AuthRouter(prefix="/items", tags=["items"], default_role="demo_user", auth_obj="item", db_config_name="Demo")
# Closed once a route's answer is built, before its body is sent: a slow reader holds no session.
session = Depends(router.get_async_session, scope="function")


class ItemQuery(QueryRequest):
    """The item query answers pages only: any other `format` is refused, not turned into a page."""

    # A page is always answered, so only the root group's rule of the general query applies.
    model_config = ConfigDict(json_schema_extra={
        "allOf": [ROOT_TYPE],
        "examples": [{"page": 1, "size": 10, "conditions": [{"field": "name", "op": "like", "val": "app"}],
                      "orderby": [{"field": "quantity", "order": "desc"}]}],
    })

    format: Optional[Literal["page"]] = None
    # the route asks for page 1 when none is given; 0 is refused
    page: Optional[int] = Field(
        default=None,
        description="page number, from 1; none: 1; (page - 1) * size must fit in 64 bits",
        json_schema_extra=bounded(minimum=1),
    )


# One record's answer: its 64-bit keys as text, as the query route lists them.
ItemAnswer = answer_model(ItemOut)


def answer(data):
    return record_answer(data, ItemOut)


@router.post("/query", auth_act="query")
async def query_items(request: ItemQuery, db: AsyncSession = session):
    """A page of items and their total; the caller's conditions, fields and ordering apply."""
    request.format = "page"
    if request.page is None:
        request.page = 1
    if request.size is None:
        request.size = 20
    return answer(await query_answer(db, request, model_class=Item, response_class=ItemOut))


@router.get("/{item_id}", auth_act="read", response_model=ItemAnswer)
async def read_item(item_id: ItemId, db: AsyncSession = session):
    return answer(await DataService.read(db, item_id, model_class=Item, response_class=ItemOut))


@router.post("", auth_act="create", response_model=ItemAnswer)
async def create_item(item: ItemCreate, db: AsyncSession = session):
    return answer(await DataService.create(db, model_class=Item, create_model=item, response_class=ItemOut))


@router.put("/{item_id}", auth_act="update", response_model=ItemAnswer)
async def update_item(item: ItemUpdate, item_id: ItemId, db: AsyncSession = session):
    return answer(await DataService.update(db, item_id, model_class=Item, update_model=item, response_class=ItemOut))


@router.delete("/{item_id}", auth_act="delete")
async def delete_item(item_id: ItemId, db: AsyncSession = session):
    return answer(await DataService.delete(db, item_id, model_class=Item))
