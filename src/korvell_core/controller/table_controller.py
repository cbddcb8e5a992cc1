"""The generic table controller: one authorising router per table, with create, read, update and
delete by primary key and a query route answering lists, pages or trees.

Every route needs a login and the permission for its action on the table's object (the table name,
behind its schema name when there is one); the router's default role holds those permissions, and
the configured administrator roles inherit it.
"""

from typing import Annotated, Optional

from fastapi import Depends, Path
from sqlmodel.ext.asyncio.session import AsyncSession

from ..auth.sindrel import AuthRouter
from ..exception.ferrisk import raise_request_validation_error
from ..schemas.query_request import QueryRequest
from ..services.pellorn import DataService
from ..utils.gordell import ResponseUtil
from .router_config import RouterConfig

# Primary keys are 64-bit: a larger id is refused as invalid input before any SQL is built.
PrimaryId = Annotated[int, Path(ge=-(2**63), le=2**63 - 1)]


def _enabled(config: Optional[RouterConfig]) -> bool:
    return config is None or config.enabled


def _object_name(schema_name: Optional[str], table_name: str) -> str:
    return f"{schema_name}.{table_name}" if schema_name else table_name


def _default_prefix(schema_name: Optional[str], table_name: str) -> str:
    return f"/{schema_name}/{table_name}" if schema_name else f"/{table_name}"


def _answer(data):
    return ResponseUtil.success(data=data.model_dump(mode="json") if hasattr(data, "model_dump") else data)


class AuthController:
    """Builds the router of one table."""

    @classmethod
    def create(
        cls,
        *,
        prefix: Optional[str] = None,
        db_config_name: str,
        schema_name: Optional[str],
        table_name: str,
        model_class,
        create_schema,
        update_schema,
        response_schema,
        create_router: Optional[RouterConfig] = None,
        update_router: Optional[RouterConfig] = None,
        delete_router: Optional[RouterConfig] = None,
    ) -> AuthRouter:
        """The router of `table_name` on the database `db_config_name`; a `RouterConfig` with
        `enabled` false leaves out its create, update or delete route."""
        obj = _object_name(schema_name, table_name)
        router = AuthRouter(
            default_role=obj,
            auth_obj=obj,
            db_config_name=db_config_name,
            prefix=_default_prefix(schema_name, table_name) if prefix is None else prefix,
            tags=[obj],
        )
        session = Depends(router.get_async_session)

        if _enabled(create_router):

            @router.post("/create", auth_act="create", summary=f"新增 {obj}")
            async def create(body: create_schema, db: AsyncSession = session):
                return _answer(
                    await DataService.create(db, model_class=model_class, create_model=body, response_class=response_schema)
                )

        @router.get("/read/{primary_id}", auth_act="read", summary=f"按主键读取 {obj}")
        async def read(primary_id: PrimaryId, db: AsyncSession = session):
            return _answer(await DataService.read(db, primary_id, model_class=model_class, response_class=response_schema))

        if _enabled(update_router):

            @router.put("/update/{primary_id}", auth_act="update", summary=f"按主键修改 {obj}")
            async def update(primary_id: PrimaryId, body: update_schema, db: AsyncSession = session):
                return _answer(
                    await DataService.update(
                        db, primary_id, model_class=model_class, update_model=body, response_class=response_schema
                    )
                )

        if _enabled(delete_router):

            @router.delete("/delete/{primary_id}", auth_act="delete", summary=f"按主键删除 {obj}")
            async def delete(primary_id: PrimaryId, db: AsyncSession = session):
                return _answer(await DataService.delete(db, primary_id, model_class=model_class))

        @router.post("/query", auth_act="query", summary=f"条件查询 {obj}（列表、分页或树）")
        async def query(request: QueryRequest, db: AsyncSession = session):
            try:
                found = await DataService.query(db, request, model_class=model_class, response_class=response_schema)
            except (ValueError, KeyError) as error:
                # Unknown fields, operators and values are refused this way: the client's mistake.
                raise_request_validation_error(loc_type="body", msg=str(error.args[0] if error.args else error))
            return _answer(found)

        return router
