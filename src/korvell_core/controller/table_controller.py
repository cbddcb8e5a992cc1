"""The generic table controller: one authorising router per table, with create, read, update and
delete by primary key and a query route answering lists, pages or trees.

Every route needs a login and the permission for its action on the table's object (the table name,
behind its schema name when there is one); the router's default role holds those permissions, and
the configured administrator roles inherit it.
"""

import base64
import inspect
import json
from functools import cache
from typing import Annotated, Optional
from urllib.parse import unquote, unquote_to_bytes

from fastapi import Depends, Path
from fastapi.encoders import jsonable_encoder
from fastapi.routing import APIRoute
from pydantic import ConfigDict, TypeAdapter, ValidationError, create_model, field_validator
from sqlalchemy import BigInteger, LargeBinary
from sqlalchemy import inspect as sqlalchemy_inspect
from sqlalchemy.orm.exc import FlushError
from sqlmodel.ext.asyncio.session import AsyncSession

from ..auth.sindrel import AuthRouter
from ..exception.ferrisk import raise_request_validation_error
from ..schemas.element import Paging
from ..schemas.openapi import narrow
from ..schemas.query_request import QueryRequest
from ..schemas.response import DataResponse
from ..services.pellorn import DataService
from ..tools.bramock import get_class_fields_with_sa_type
from ..tools.column_rules import column_int_bits, fits_int_bits, holds_nul
from ..tools.tandrel import _Refusal
from ..utils.gordell import ResponseUtil
from .router_config import RouterConfig

# Primary keys are 64-bit: a larger id is refused as invalid input before any SQL is built. A table
# whose columns say otherwise takes its key as they do.
PrimaryId = Annotated[int, Path(ge=-(2**63), le=2**63 - 1)]


def _enabled(config: Optional[RouterConfig]) -> bool:
    return config is None or config.enabled


def _object_name(schema_name: Optional[str], table_name: str) -> str:
    return f"{schema_name}.{table_name}" if schema_name else table_name


def _default_prefix(schema_name: Optional[str], table_name: str) -> str:
    return f"/{schema_name}/{table_name}" if schema_name else f"/{table_name}"


# Bytes travel as base64 text, as answers write them; either alphabet is taken.
_BASE64 = TypeAdapter(bytes, config=ConfigDict(val_json_bytes="base64"))


def _from_base64(value: bytes) -> bytes:
    """The bytes a body's base64 text stands for; the body's validation made the text UTF-8 bytes."""
    try:
        return _BASE64.validate_json(json.dumps(value.decode("utf-8")))
    except (UnicodeDecodeError, ValidationError):
        raise ValueError("不是 base64 文本") from None


def _column_rule(column):
    """The check of one body field against its column: no null for NOT NULL, and what the query
    builder holds a condition value to (integers within the column's width, no NUL in text); bytes
    are taken from their base64 text."""
    bits = column_int_bits(column.type)
    binary = isinstance(column.type, LargeBinary)

    def check(value):
        if value is None:
            if not column.nullable:
                raise ValueError("不能为 null")
        elif binary and isinstance(value, bytes):
            return _from_base64(value)
        elif bits and isinstance(value, int) and not fits_int_bits(value, bits):
            raise ValueError(f"超出 {bits} 位整数的范围")
        elif holds_nul(value):
            raise ValueError("文本不能包含 NUL 字符")
        return value

    return check


def _published(schema, columns):
    """The JSON schema hook of a checked body model, declaring what the column rules refuse: null for
    a NOT NULL column, integers beyond its width, text holding NUL. It starts from the hook `schema`
    has (its own, inherited, or pydantic's), asked for the checked class; pydantic has applied the
    body model's own `json_schema_extra` (a mapping, or a callable of one or two arguments) by then."""
    own = inspect.getattr_static(schema, "__get_pydantic_json_schema__")

    def hook(cls, core_schema, handler):
        json_schema = own.__get__(None, cls)(core_schema, handler)
        properties = handler.resolve_ref_schema(json_schema).get("properties", {})
        for name, column in columns.items():
            if name in properties:
                binary = isinstance(column.type, LargeBinary)
                narrow(properties[name], nullable=column.nullable, bits=column_int_bits(column.type), no_nul=not binary)
                if binary:
                    _as_base64(properties[name])
        return json_schema

    return classmethod(hook)


def _as_base64(schema: dict) -> None:
    """A bytes field's schema saying base64 text, as the answers' does (pydantic's own says raw bytes)."""
    for alternative in schema.get("anyOf", [schema]):
        if alternative.get("type") == "string":
            alternative["contentEncoding"] = "base64"


@cache
def _checked(schema, model_class):
    """`schema` refusing, field by field, what its table's columns cannot hold."""
    table = getattr(model_class, "__table__", None)
    columns = table.columns if table is not None else {}
    ruled = {name: columns[name] for name in schema.model_fields if name in columns}
    if not ruled:
        return schema
    rules = {name: _column_rule(column) for name, column in ruled.items()}

    def validate(cls, value, info):
        return rules[info.field_name](value)

    # Built through its metaclass, as a class statement would: `create_model` takes no hook beside a base.
    return type(schema)(
        schema.__name__,
        (schema,),
        {
            "__module__": schema.__module__,
            "__qualname__": schema.__qualname__,
            "__get_pydantic_json_schema__": _published(schema, ruled),
            "column_rules": field_validator(*rules)(validate),
        },
    )


@cache
def _text_fields(response_class) -> tuple:
    """Fields declared BigInteger: 64-bit keys are answered as text, as the query route lists them,
    so a JavaScript client keeps every digit."""
    return tuple(get_class_fields_with_sa_type(response_class, BigInteger)[1])


@cache
def _bytes_fields(response_class) -> tuple:
    return tuple(name for name, field in response_class.model_fields.items() if field.annotation in (bytes, Optional[bytes]))


# pydantic writes base64 in the URL-safe alphabet; the answers use the standard one, as their
# JSON Schema (`contentEncoding: base64`) says.
_STANDARD_ALPHABET = str.maketrans("-_", "+/")


def record_answer(data, response_class=None):
    """The success envelope of one record, its 64-bit keys as text, its bytes as base64."""
    if not hasattr(data, "model_dump"):
        return ResponseUtil.success(data=data)
    record = data.model_dump(mode="json")
    for name in _text_fields(response_class or type(data)):
        if record.get(name) is not None:
            record[name] = str(record[name])
    for name in _bytes_fields(type(data)):
        if isinstance(record.get(name), str):
            record[name] = record[name].translate(_STANDARD_ALPHABET)
    return ResponseUtil.success(data=record)


@cache
def answer_model(response_class):
    """The envelope of `record_answer` as the OpenAPI document shows it."""
    fields = response_class.model_fields
    texts = {
        name: (str, ...) if fields[name].is_required() else (Optional[str], None) for name in _text_fields(response_class)
    }
    record = create_model(f"{response_class.__name__}Data", __base__=response_class, **texts)
    return create_model(f"{response_class.__name__}Answer", __base__=DataResponse, data=(Optional[record], None))


def _base64_text(value: bytes) -> str:
    return base64.b64encode(value).decode("ascii")


@cache
def _holds_bytes(model_class) -> bool:
    """Whether the rows a query of `model_class` answers can hold bytes: its columns, or those of the
    classes its relationships reach (a tree's children)."""
    seen, waiting = set(), [model_class]
    while waiting:
        mapper = sqlalchemy_inspect(waiting.pop(), raiseerr=False)
        if mapper is None or mapper in seen:
            continue
        seen.add(mapper)
        if any(isinstance(column.type, LargeBinary) for column in mapper.columns):
            return True
        waiting.extend(relationship.mapper.class_ for relationship in mapper.relationships)
    return False


def _bytes_as_base64(found):
    """A query's answer with its bytes as base64 text, as `BaseResponse` writes a record's: the
    shaped rows are plain mappings, which the response encoder would write as UTF-8 text."""
    if isinstance(found, Paging):
        return found.model_copy(update={"rows": jsonable_encoder(found.rows, custom_encoder={bytes: _base64_text})})
    return jsonable_encoder(found, custom_encoder={bytes: _base64_text})


async def query_answer(db, request, *, model_class, response_class):
    """`DataService.query`, with what the client got wrong (the query builder's, the field checks' and
    the tree shaping's refusals) answered as invalid input (422). Any other error, a model's own
    ValueError or KeyError included, stays the server's."""
    try:
        return await DataService.query(db, request, model_class=model_class, response_class=response_class)
    except _Refusal as refusal:
        message = str(refusal)
    raise_request_validation_error(loc_type="body", msg=message)


def _key_columns(model_class) -> Optional[list]:
    """The columns of the table's own primary key, None for a class without table metadata. A table
    without a key has none: its model names its columns as the key only so the ORM can track a row."""
    table = getattr(model_class, "__table__", None)
    return list(table.primary_key.columns) if table is not None else None


def _path_type(column):
    """The path parameter of one key column: its own type, integers held to the column's width."""
    bits = column_int_bits(column.type)
    if bits:
        return Annotated[int, Path(ge=-(2 ** (bits - 1)), le=2 ** (bits - 1) - 1)]
    return Annotated[column.type.python_type, Path()]


_KEPT_PATH, _UNSEEN = "korvell_core.segments_kept", object()


def _segments_kept(scope) -> Optional[str]:
    """The request's path as the client sent it, each segment decoded once with a "/" inside it
    encoded again ("%2F", and "%" as "%25"); None where that is the path the server gave. Servers
    decode the path before routing (some twice), so a key holding a "/" that the client sent
    encoded would otherwise spell further segments."""
    raw = scope.get("raw_path")
    if not raw or b"%" not in raw:  # nothing was encoded: the server's path is the client's
        return None
    # Each route of the table routers asks while the request is routed: worked out once.
    kept = scope.get(_KEPT_PATH, _UNSEEN)
    if kept is _UNSEEN:
        segments = [unquote_to_bytes(segment).decode("utf-8", "replace") for segment in raw.split(b"/")]
        if not any("/" in segment for segment in segments) and "/".join(segments) == scope["path"]:
            kept = None
        else:
            kept = "/".join(segment.replace("%", "%25").replace("/", "%2F") for segment in segments)
        scope[_KEPT_PATH] = kept
    return kept


class KeyRoute(APIRoute):
    """A route of the table router: each path parameter is one segment of the path as the client
    sent it, so a text key reaches its row whatever it holds, percent-encoded by the client."""

    def matches(self, scope):
        path = _segments_kept(scope) if scope["type"] == "http" else None
        if path is None:
            return super().matches(scope)
        match, child_scope = super().matches({**scope, "path": path})
        if child_scope:
            params = child_scope["path_params"]
            for name in self.param_convertors:
                params[name] = unquote(params[name])
            # The router's permission rules take one segment for each parameter of the path they search.
            child_scope["path"] = path
        return match, child_scope


def _key_route(path: str, model_class, endpoint):
    """(path, endpoint) taking the table's key in the path, typed as its columns are: one column as
    `primary_id`, several in order under their own names. The endpoint gets the key value (a tuple
    for several columns) as `primary_id`."""
    columns = _key_columns(model_class)
    if columns is None:
        names, types = ["primary_id"], [PrimaryId]
    else:
        mapper = model_class.__mapper__
        names = ["primary_id"] if len(columns) == 1 else [mapper.get_property_by_column(c).key for c in columns]
        types = [_path_type(c) for c in columns]
    key = [inspect.Parameter(n, inspect.Parameter.KEYWORD_ONLY, annotation=t) for n, t in zip(names, types)]
    rest = [p.replace(kind=inspect.Parameter.KEYWORD_ONLY) for p in inspect.signature(endpoint).parameters.values()
            if p.name != "primary_id"]

    async def route(**given):
        values = tuple(given.pop(n) for n in names)
        return await endpoint(primary_id=values[0] if len(values) == 1 else values, **given)

    route.__signature__ = inspect.Signature(key + rest)
    route.__name__ = endpoint.__name__
    return path + "".join("/{%s}" % n for n in names), route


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
            route_class=KeyRoute,
        )
        # Closed once the route's answer is built, before its body is sent: a client that reads a long
        # list slowly holds no session of the pool.
        session = Depends(router.get_async_session, scope="function")
        create_schema, update_schema = _checked(create_schema, model_class), _checked(update_schema, model_class)
        answer = answer_model(response_schema)

        keys = _key_columns(model_class)

        if _enabled(create_router):

            @router.post("/create", auth_act="create", summary=f"新增 {obj}", response_model=answer)
            async def create(body: create_schema, db: AsyncSession = session):
                try:
                    created = await DataService.create(
                        db, model_class=model_class, create_model=body, response_class=response_schema
                    )
                except FlushError:
                    # A table without a key is tracked by all its values: nulls only give a row no
                    # identity, and nothing was written. That is the client's row to change.
                    if keys != []:
                        raise
                    await db.rollback()
                    raise_request_validation_error(loc_type="body", msg="无主键的表不能新增全部字段为空的记录")
                return record_answer(created, response_schema)

        # A table without a key has no route by key: a value of its columns may name several rows.
        if keys == []:
            update_router = delete_router = RouterConfig(enabled=False)

        async def read(primary_id, db: AsyncSession = session):
            return record_answer(
                await DataService.read(db, primary_id, model_class=model_class, response_class=response_schema),
                response_schema,
            )

        async def update(primary_id, body: update_schema, db: AsyncSession = session):
            return record_answer(
                await DataService.update(
                    db, primary_id, model_class=model_class, update_model=body, response_class=response_schema
                ),
                response_schema,
            )

        async def delete(primary_id, db: AsyncSession = session):
            return record_answer(await DataService.delete(db, primary_id, model_class=model_class))

        if keys != []:
            path, endpoint = _key_route("/read", model_class, read)
            router.get(path, auth_act="read", summary=f"按主键读取 {obj}", response_model=answer)(endpoint)

        if _enabled(update_router):
            path, endpoint = _key_route("/update", model_class, update)
            router.put(path, auth_act="update", summary=f"按主键修改 {obj}", response_model=answer)(endpoint)

        if _enabled(delete_router):
            path, endpoint = _key_route("/delete", model_class, delete)
            router.delete(path, auth_act="delete", summary=f"按主键删除 {obj}")(endpoint)

        @router.post("/query", auth_act="query", summary=f"条件查询 {obj}（列表、分页或树）")
        async def query(request: QueryRequest, db: AsyncSession = session):
            found = await query_answer(db, request, model_class=model_class, response_class=response_schema)
            return record_answer(_bytes_as_base64(found) if _holds_bytes(model_class) else found)

        return router
