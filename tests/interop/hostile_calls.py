"""Public operations called with hostile values, each call in a child process of its own.

Run as a script: the package is imported once, then every (operation, value) pair runs in a
forked child with a time limit (`hostile_calls.py <text> [<value text>]`: only the operations, and
values, whose names contain the texts). A child passes when it ends normally, with a result or with any
Python exception but SystemError. The script prints one JSON line per failing pair and exits 0.
"""

import asyncio
import functools
import gc
import json
import os
import signal
import sys
import types
import weakref
from datetime import datetime
from decimal import Decimal
from pathlib import Path
from typing import List, Optional

# The example configuration, as the test suite loads it, unless one is named.
os.environ.setdefault("KORVELL_CONFIG", str(Path(__file__).resolve().parents[2] / "examples" / "config" / "selvath.yaml"))

from fastapi.exceptions import RequestValidationError
from sqlalchemy import BigInteger, Boolean, Date, DateTime, Integer, Numeric, String
from sqlmodel import Field, Relationship, SQLModel

from korvell_core.app.morvish import Application
from korvell_core.enum import tessivan
from korvell_core.enum.nixwell import LabelEnum
from korvell_core.exception import dunvane, ferrisk
from korvell_core.generate import drevik, strovel, vostrel
from korvell_core.schemas.query_request import (
    QueryLogicOperation,
    QueryRequest,
    QuerySimpleCondition,
    SortItem,
    TreeOptions,
)
from korvell_core.services import ormeth, pellorn
from korvell_core.services.corbish import AuthService
from korvell_core.services.pellorn import DataService
from korvell_core.tools import bramock, skellan, tandrel
from korvell_core.tools.skellan import TenantManager
from korvell_core.tools.tulvane import ClassScanner
from korvell_core.tools.tandrel import QueryBuilder
from korvell_core.utils.gordell import ResponseUtil

CALL_SECONDS = 20
AT_ONCE = min(8, os.cpu_count() or 1)


class T(SQLModel, table=True):
    __tablename__ = "hostile_t"
    id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    pid: Optional[int] = Field(default=None, sa_type=BigInteger)
    name: Optional[str] = None
    price: Optional[Decimal] = Field(default=None, sa_type=Numeric(10, 2))
    at: Optional[datetime] = Field(default=None, sa_type=DateTime)
    parts: List["P"] = Relationship(back_populates="t")


class P(SQLModel, table=True):
    __tablename__ = "hostile_p"
    id: Optional[int] = Field(default=None, primary_key=True)
    t_id: Optional[int] = Field(default=None, foreign_key="hostile_t.id")
    t: Optional[T] = Relationship(back_populates="parts")


class Level(LabelEnum):
    LOW = 0, "低"
    HIGH = 1, "高"


# ---- hostile values ------------------------------------------------------------------------------


class Boom(Exception):
    pass


def boom(*_args, **_kwargs):
    raise Boom("hostile")


class Raises:
    """Every protocol a C++ caller might use raises."""

    __str__ = __repr__ = __eq__ = __ne__ = __lt__ = __hash__ = __bool__ = __len__ = boom
    __iter__ = __index__ = __int__ = __float__ = __getitem__ = __contains__ = boom


def raising(*names):
    return type("Raising_" + "_".join(names), (), {name: boom for name in names})()


class Lies:
    """Answers of the wrong type or value from every protocol."""

    def __str__(self):
        return 1

    __repr__ = __str__

    def __eq__(self, other):
        return "yes"

    def __hash__(self):
        return 10**30

    def __bool__(self):
        return 2

    def __len__(self):
        return -1

    def __iter__(self):
        return 5

    def __index__(self):
        return "i"

    def __getitem__(self, key):
        return self


class IntSub(int):
    __str__ = __repr__ = __eq__ = __hash__ = __format__ = boom


class StrSub(str):
    __str__ = __repr__ = __eq__ = __hash__ = boom

    def upper(self):
        return 1

    lower = strip = upper


class FloatSub(float):
    __str__ = __repr__ = boom


class DictSub(dict):
    __getitem__ = __contains__ = __iter__ = keys = items = get = __len__ = boom


class ListSub(list):
    __getitem__ = __iter__ = __len__ = __contains__ = append = boom


class Clears:
    """An item that empties the container holding it whenever Python code asks it anything."""

    def __init__(self, owner):
        self.owner = owner

    def _clear(self, *args):
        self.owner.clear()
        return "x"

    __str__ = __repr__ = __format__ = _clear

    def __eq__(self, other):
        self.owner.clear()
        return False

    def __hash__(self):
        return 7

    def __getattr__(self, name):
        self.owner.clear()
        raise AttributeError(name)


def cleared_list():
    owner = []
    owner.extend([Clears(owner), (Clears(owner),), {"id": Clears(owner)}, Clears(owner)])
    return owner


def cleared_dict():
    owner = {}
    owner.update({"id": Clears(owner), "tag": Clears(owner), "children": [Clears(owner)], "pid": Clears(owner)})
    return owner


def nested_list(depth=100_000):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def nested_dict(depth=100_000):
    value = {}
    for _ in range(depth):
        value = {"children": [value], "tag": "t", "id": 1}
    return value


def fake_attribute_mapping():
    """A record whose __dict__ is no dict at all."""
    return type("FakeRecord", (), {"__dict__": property(lambda self: ["_sa_instance_state", "id"])})()


VALUES = {
    "none": lambda: None,
    "object": object,
    "raises everywhere": Raises,
    "raising __str__": lambda: raising("__str__", "__repr__"),
    "raising __eq__": lambda: raising("__eq__", "__ne__"),
    "raising __hash__": lambda: raising("__hash__"),
    "raising __bool__": lambda: raising("__bool__"),
    "raising __len__": lambda: raising("__len__"),
    "raising __iter__": lambda: raising("__iter__"),
    "raising __index__": lambda: raising("__index__"),
    "raising __getattr__": lambda: raising("__getattr__"),
    "lies": Lies,
    "int subclass": lambda: IntSub(3),
    "str subclass": lambda: StrSub("id"),
    "float subclass": lambda: FloatSub(1.5),
    "dict subclass": lambda: DictSub(id=1, tag="t"),
    "list subclass": lambda: ListSub([1, 2]),
    "huge int": lambda: 10**5000,
    "huge negative int": lambda: -(10**5000),
    "2**63": lambda: 2**63,
    "lone surrogate": lambda: "\ud800",
    "NUL": lambda: "a\x00b",
    "empty str": lambda: "",
    "bytes": lambda: b"id",
    "nan": lambda: float("nan"),
    "bool": lambda: True,
    "exception instance": lambda: Boom("x"),
    "exception class": lambda: Boom,
    "list of hostile": lambda: [Raises(), raising("__str__"), 10**5000],
    "tuple of hostile": lambda: (Raises(), 10**5000),
    "dict of hostile": lambda: {Lies(): Raises(), "id": Raises()},
    "list cleared by its items": cleared_list,
    "dict cleared by its items": cleared_dict,
    "deep list": nested_list,
    "deep dict": nested_dict,
    "__dict__ not a dict": fake_attribute_mapping,
    "type": lambda: type,
    "sqlalchemy type": lambda: BigInteger(),
}


# ---- objects that strike from their hooks --------------------------------------------------------------
#
# Each hook a C++ caller may run (`__str__`, `__eq__`, `__hash__`, `__index__`, the metaclass's
# `__getattribute__` and `__getattr__`, a `__del__`) reaches the caller's own containers through
# gc.get_referrers and empties them, or empties and refills them, or swaps the object's class for
# another and frees the old one; the memory freed is then reused. A caller that reads what it holds
# borrowed (an item, a value of its keywords, the object's class) after such a hook reads freed memory.

STRIKES = 3  # per object: enough to reach a caller's later reads, few enough to end


def holders_of(anchor, depth=3):
    """The lists, dicts and sets holding `anchor`, directly or through tuples, lists and dicts that
    hold it; never a module's or a class's namespace."""
    found, level, seen = [], [anchor], {id(anchor)}
    for _ in range(depth):
        above = []
        for x in level:
            for holder in gc.get_referrers(x):
                if id(holder) in seen or holder is level or holder is above or holder is found:
                    continue
                if isinstance(holder, dict) and ("__name__" in holder or "__module__" in holder):
                    continue
                if isinstance(holder, (list, dict, set, tuple)):
                    seen.add(id(holder))
                    above.append(holder)
                    if not isinstance(holder, tuple):
                        found.append(holder)
        level = above
    return found


def fresh():
    """A value held by its container alone (the allocator reuses its memory at once when freed)."""
    return Marker()


def strike(anchor, deed):
    if deed == "free its class":
        free_class_of(anchor)
        return
    for holder in holders_of(anchor):
        if deed == "refill" and isinstance(holder, dict):
            keys = list(holder)
            holder.clear()
            gc.collect()
            overwrite_freed_blocks()
            holder.update((key, fresh()) for key in keys)
        elif deed == "refill" and isinstance(holder, list):
            size = len(holder)
            holder.clear()
            gc.collect()
            overwrite_freed_blocks()
            holder.extend(fresh() for _ in range(size))
        else:
            holder.clear()
    gc.collect()
    overwrite_freed_blocks()


class Swapped:
    """The class a striking object is given in place of its own."""

    def __str__(self):
        return "id"


def free_class_of(instance):
    """instance.__class__ = Swapped, then the old class (held by nothing else) is collected."""
    if instance is None or isinstance(instance, (Swapped, SwappedText)):
        return
    instance.__class__ = Swapped if not isinstance(instance, str) else SwappedText
    gc.collect()
    overwrite_freed_blocks()


class SwappedText(str):
    pass


def counted(cls):
    """True while the class has strikes left (read past any metaclass hook)."""
    left = type.__getattribute__(cls, "_strikes")
    if left <= 0:
        return False
    type.__setattr__(cls, "_strikes", left - 1)
    return True


def anchor_of(cls):
    ref = type.__getattribute__(cls, "_anchor")
    return ref() if ref is not None else None


class DyingText(str):
    """A hook's answer whose __del__ strikes: the caller drops it, the anchor's holders go."""

    def __del__(self):
        strike(self.anchor, self.deed)


class DyingInt(int):
    def __del__(self):
        strike(self.anchor, self.deed)


class DyingAnswer:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value

    def __del__(self):
        strike(self.anchor, self.deed)


def dying(kind, value, anchor, deed):
    answer = kind(value)
    answer.anchor, answer.deed = anchor, deed
    return answer


def striking(hook, deed):
    """An object whose `hook` does `deed`; a text ("id") for the text hooks, so keyword names and
    field names take it, a plain object otherwise."""
    text = hook in ("__str__", "__eq__", "__hash__", "__del__")

    def act(cls):
        return counted(cls) and anchor_of(cls) is not None

    def on_str(self):
        if hook == "__del__":
            return dying(DyingText, str.__str__(self), self, deed) if act(type(self)) else str.__str__(self)
        if act(type(self)):
            strike(self, deed)
        return str.__str__(self)

    def on_eq(self, other):
        if hook == "__del__":
            return dying(DyingAnswer, self is other, self, deed) if act(type(self)) else self is other
        if act(type(self)):
            strike(self, deed)
        return str.__eq__(self, other)

    def on_hash(self):
        if hook == "__del__":
            return dying(DyingInt, str.__hash__(self), self, deed) if act(type(self)) else str.__hash__(self)
        if act(type(self)):
            strike(self, deed)
        return str.__hash__(self)

    def on_index(self):
        if act(type(self)):
            strike(self, deed)
        return 1

    namespace = {"_strikes": STRIKES, "_anchor": None}
    if hook in ("__str__", "__del__"):
        namespace.update(__str__=on_str, __repr__=on_str, __format__=lambda self, spec: on_str(self))
    if hook in ("__eq__", "__del__"):
        namespace.update(__eq__=on_eq, __ne__=lambda self, other: not on_eq(self, other))
    if hook in ("__hash__", "__del__"):
        namespace["__hash__"] = on_hash
    elif hook == "__eq__":
        namespace["__hash__"] = str.__hash__
    if hook == "__index__":
        namespace.update(__index__=on_index, __int__=on_index)
    meta = type
    if hook == "metaclass __getattribute__":

        class Meta(type):
            def __getattribute__(cls, name):
                if name.startswith("_") and name in ("_strikes", "_anchor"):
                    return type.__getattribute__(cls, name)
                try:
                    answer, found = type.__getattribute__(cls, name), True
                except AttributeError:
                    answer, found = None, False
                if act(cls):
                    anchor = anchor_of(cls)
                    del cls  # this frame's reference: the class may now go
                    strike(anchor, deed)
                    if deed == "free its class":
                        raise AttributeError(name)  # the fallback then gets the freed class
                if not found:
                    raise AttributeError(name)
                return answer

            def __getattr__(cls, name):
                raise AttributeError(name)

        meta = Meta
    elif hook == "metaclass __getattr__":

        class Meta(type):
            def __getattr__(cls, name):
                if act(cls):
                    anchor = anchor_of(cls)
                    del cls
                    strike(anchor, deed)
                raise AttributeError(name)

        meta = Meta
    cls = meta("Striking", (str,) if text else (), namespace)
    instance = cls("id") if text else cls()
    type.__setattr__(cls, "_anchor", weakref.ref(instance))
    return instance


HOOKS = ("__str__", "__eq__", "__hash__", "__index__", "metaclass __getattribute__", "metaclass __getattr__",
         "__del__")
DEEDS = ("empty", "refill", "free its class")

DOINGS = {"empty": "empties its holders", "refill": "refills its holders", "free its class": "frees its class"}

VALUES.update({f"{hook} {DOINGS[deed]}": (lambda hook=hook, deed=deed: striking(hook, deed))
               for hook in HOOKS for deed in DEEDS})

# ---- operations ------------------------------------------------------------------------------------


def cond(field="name", op="=", val="x"):
    return QuerySimpleCondition.model_construct(field=field, op=op, val=val)


def group(type_="AND", conditions=None):
    return QueryLogicOperation.model_construct(type=type_, conditions=conditions)


def deep_group(depth=100_000):
    node = cond()
    for _ in range(depth):
        node = group("AND", [node])
    return node


def query(**fields):
    base = dict(type=None, conditions=None, format=None, page=None, size=None, fields=None, orderby=None, tree=None)
    base.update(fields)
    return QueryRequest.model_construct(**base)


def tree_query(**tree):
    options = dict(field_tag="t", field_id="id", field_pid="pid", field_children=None, children_tag=None,
                   children_id=None, children_pid=None, children_fields=None)
    options.update(tree)
    return query(format="tree", tree=TreeOptions.model_construct(**options), page=1, size=10)


def node(**extra):
    base = {"id": 1, "pid": None, "tag": "t", "name": "n"}
    base.update(extra)
    return base


def record(**values):
    return T(**values)


Q = QueryBuilder
S = DataService

OPERATIONS = {
    # the query builder
    "build_list fields": lambda v: Q.build_list(v, [(1,)], T),
    "build_list rows": lambda v: Q.build_list(["id"], v, T),
    "build_list row": lambda v: Q.build_list(["id"], [v], T),
    "build_list value": lambda v: Q.build_list(["id"], [(v,)], T),
    "build_list record": lambda v: Q.build_list([], [v], T),
    "build_list record value": lambda v: Q.build_list([], [record(id=1, name=v)], T),
    "build_list record id": lambda v: Q.build_list([], [record(id=v)], T),
    "build_list model": lambda v: Q.build_list(["id"], [(1,)], v),
    "_get_result_fields request": lambda v: Q._get_result_fields(v, ["id"]),
    "_get_result_fields result": lambda v: Q._get_result_fields([], v),
    "_format_datetime": lambda v: Q._format_datetime(v),
    "get_order_by": lambda v: Q.get_order_by(query(orderby=[SortItem.model_construct(field=v, order="desc")]), T),
    "get_order_by order": lambda v: Q.get_order_by(query(orderby=[SortItem.model_construct(field="id", order=v)]), T),
    "get_order_by list": lambda v: Q.get_order_by(query(orderby=v), T),
    "get_fields": lambda v: Q.get_fields(query(fields=[v]), T),
    "get_fields list": lambda v: Q.get_fields(query(fields=v), T),
    "_get_fields_and_alias": lambda v: Q._get_fields_and_alias(v),
    "get_where condition": lambda v: Q.get_where(v, T),
    "get_where field": lambda v: Q.get_where(cond(field=v), T),
    "get_where op": lambda v: Q.get_where(cond(op=v), T),
    "get_where value": lambda v: Q.get_where(cond(val=v), T),
    "get_where id value": lambda v: Q.get_where(cond(field="id", val=v), T),
    "get_where price value": lambda v: Q.get_where(cond(field="price", val=v), T),
    "get_where in values": lambda v: Q.get_where(cond(field="id", op="in", val=[v, 1]), T),
    "get_where date-time value": lambda v: Q.get_where(cond(field="at", val=v), T),
    "get_where date-time values": lambda v: Q.get_where(cond(field="at", op="in", val=[v, "2024-01-02T03:04:05Z"]), T),
    "get_where group type": lambda v: Q.get_where(group(v, [cond()]), T),
    "get_where group members": lambda v: Q.get_where(group("OR", v), T),
    "get_where member": lambda v: Q.get_where(group("OR", [v]), T),
    "get_condition_python_value": lambda v: Q.get_condition_python_value("f", BigInteger(), v),
    "get_condition_python_value list": lambda v: Q.get_condition_python_value("f", Integer(), [v, "1"]),
    "get_condition_python_value decimal": lambda v: Q.get_condition_python_value("f", Numeric(), v),
    "get_condition_python_value text": lambda v: Q.get_condition_python_value("f", String(), v),
    "get_condition_python_value bool": lambda v: Q.get_condition_python_value("f", Boolean(), v),
    "get_condition_python_value datetime": lambda v: Q.get_condition_python_value("f", DateTime(), v),
    "get_condition_python_value date": lambda v: Q.get_condition_python_value("f", Date(), v),
    "get_condition_python_value type": lambda v: Q.get_condition_python_value("f", v, "1"),
    "_build_logic_operation": lambda v: Q._build_logic_operation(group("AND", v), T),
    "_build_tree_convert_dict items": lambda v: Q._build_tree_convert_dict(v, field_children=None, tag="t", model_class=T),
    "_build_tree_convert_dict item": lambda v: Q._build_tree_convert_dict([v], field_children=None, tag="t", model_class=T),
    "_build_tree_convert_dict model": lambda v: Q._build_tree_convert_dict([record(id=1)], field_children=None, tag="t", model_class=v),
    "_build_tree_by_pid items": lambda v: Q._build_tree_by_pid(v, "id", "pid", "t", ["id"]),
    "_build_tree_by_pid item": lambda v: Q._build_tree_by_pid([node(), v], "id", "pid", "t", ["id"]),
    "_build_tree_by_pid ids": lambda v: Q._build_tree_by_pid([node(id=v), node(id=2, pid=v)], "id", "pid", "t", ["id"]),
    "_build_tree_by_pid field": lambda v: Q._build_tree_by_pid([node(), node(id=2, pid=1)], v, "pid", "t", ["id"]),
    "_build_tree_by_pid tag": lambda v: Q._build_tree_by_pid([node(), node(id=2, pid=1)], "id", "pid", v, ["id"]),
    "_build_tree_by_pid fields": lambda v: Q._build_tree_by_pid([node(), node(id=2, pid=1)], "id", "pid", "t", v),
    "_build_tree_by_pid children": lambda v: Q._build_tree_by_pid([node(children=v), node(id=2, pid=1)], "id", "pid", "t", ["id"]),
    "method_name fields": lambda v: Q.method_name(v, node(), "t"),
    "method_name node": lambda v: Q.method_name(["id"], v, "t"),
    "method_name tag": lambda v: Q.method_name(["id"], node(), v),
    "method_name key": lambda v: Q.method_name(["id"], {v: 1, "tag": "t"}, "t"),
    "build_tree items": lambda v: Q.build_tree(v, query=tree_query(), model_class=T, response_class=None),
    "build_tree item": lambda v: Q.build_tree([v], query=tree_query(), model_class=T, response_class=None),
    "build_tree query": lambda v: Q.build_tree([record(id=1)], query=tree_query(field_tag=v), model_class=T, response_class=None),
    "build_tree children": lambda v: Q.build_tree([record(id=1)], query=tree_query(field_children=v, children_tag="c"), model_class=T, response_class=None),
    "_reset_select_fields_with_tag items": lambda v: Q._reset_select_fields_with_tag(v, "t", ["id"]),
    "_reset_select_fields_with_tag item": lambda v: Q._reset_select_fields_with_tag([v], "t", ["id"]),
    "_reset_select_fields_with_tag tag": lambda v: Q._reset_select_fields_with_tag([node()], v, ["id"]),
    "_reset_select_fields_with_tag fields": lambda v: Q._reset_select_fields_with_tag([node()], "t", v),
    "_result_select_fields keys": lambda v: Q._result_select_fields(node(), v, ["id"], {}),
    "_result_select_fields item": lambda v: Q._result_select_fields(v, ["id"], ["id"], {}),
    "_result_select_fields result": lambda v: Q._result_select_fields(node(), ["id"], ["id"], v),
    "check_query_request": lambda v: Q.check_query_request(v),
    "check_query_request page": lambda v: Q.check_query_request(query(page=v)),
    "check_query_request size": lambda v: Q.check_query_request(query(size=v, format="list")),
    "check_query_request tree": lambda v: Q.check_query_request(query(format="tree", tree=v)),
    "_get_response_class_from_items_0": lambda v: Q._get_response_class_from_items_0(v),
    # the query builder's helpers
    "get_class_fields_with_sa_type class": lambda v: bramock.get_class_fields_with_sa_type(v, BigInteger),
    "get_class_fields_with_sa_type type": lambda v: bramock.get_class_fields_with_sa_type(T, v),
    "get_class_fields_with_sa_type mro": lambda v: bramock.get_class_fields_with_sa_type(
        type("M", (type,), {"__mro__": property(lambda cls: v)})("X", (), {}), BigInteger),
    "get_class_fields_with_sa_type fields": lambda v: bramock.get_class_fields_with_sa_type(
        type("F", (), {"metadata": 1, "model_fields": DictWith(v)}), BigInteger),
    "convert_datetime_iso_to_standard": lambda v: bramock.convert_datetime_iso_to_standard(v),
    # the data service and tenancy
    "_get_select query": lambda v: S._get_select(v, model_class=T),
    "_get_select condition": lambda v: S._get_select(query(type="AND", conditions=[cond(val=v)]), model_class=T),
    "_get_select fields": lambda v: S._get_select(query(fields=v, format="list"), model_class=T),
    "_get_select page": lambda v: S._get_select(query(page=v, size=10, format="page"), model_class=T),
    "_get_select size": lambda v: S._get_select(query(size=v, format="list"), model_class=T),
    "_get_select tree": lambda v: S._get_select(tree_query(field_children=v, children_tag="c"), model_class=T),
    "_get_select_count": lambda v: S._get_select_count(query(type="OR", conditions=v), T),
    "_get_select_count query": lambda v: S._get_select_count(v, T),
    "get_primary_key_name": lambda v: S.get_primary_key_name(v),
    "_raise_data_not_found_exception": lambda v: S._raise_data_not_found_exception(v, T, "m"),
    "apply_tenant_condition": lambda v: TenantManager.apply_tenant_condition(db_model=T, conditions=v),
    "get_tenant_condition": lambda v: TenantManager.get_tenant_condition(db_model=v),
    "set_field_with_user_and_tenant": lambda v: TenantManager.set_field_with_user_and_tenant(v),
    "check_permission": lambda v: TenantManager.check_permission(v),
    # enum dictionaries
    "tessivan_field data": lambda v: tessivan.tessivan_field(v, "level", Level),
    "tessivan_field value": lambda v: tessivan.tessivan_field({"level": v}, "level", Level),
    "tessivan_field label": lambda v: tessivan.tessivan_field({"level_label": v}, "level", Level),
    "tessivan_field pair": lambda v: tessivan.tessivan_field({"level": 1, "level_label": v}, "level", Level),
    "tessivan_field enum": lambda v: tessivan.tessivan_field({"level": 1}, "level", v),
    # authentication, error envelopes, enum classes, class scanning
    "token_decode": lambda v: AuthService.token_decode(v),
    "token_encode claims": lambda v: AuthService.token_encode(v),
    "token_encode claim": lambda v: AuthService.token_encode({"sub": v, v: 1} if is_hashable(v) else {"sub": v}),
    "format_request_validation_error": lambda v: dunvane.format_request_validation_error(v),
    "format_request_validation_error loc": lambda v: dunvane.format_request_validation_error(
        RequestValidationError([{"loc": v, "msg": "m", "type": "missing"}])),
    "format_request_validation_error entry": lambda v: dunvane.format_request_validation_error(RequestValidationError([v])),
    "format_request_validation_error ctx": lambda v: dunvane.format_request_validation_error(
        RequestValidationError([{"loc": ("body", "f"), "msg": "m", "type": "greater_than", "ctx": v}])),
    "format_pydantic_validation_error": lambda v: dunvane.format_pydantic_validation_error(v),
    "LabelEnum.from_label": lambda v: Level.from_label(v),
    "LabelEnum lookup": lambda v: Level(v),
    "get_property_name": lambda v: strovel.MetaForeignColumn.get_property_name(v),
    "_make_plural_entity": lambda v: strovel.MetaForeignColumn._make_plural_entity(v),
    "find_classes base": lambda v: ClassScanner.find_classes(package_name="korvell_core.schemas", base_class=v, predicate=None),
    "find_classes predicate": lambda v: ClassScanner.find_classes(
        package_name="korvell_core.schemas", base_class=object, predicate=v),
    "find_classes_instances package": lambda v: ClassScanner.find_classes_instances(
        package_name=v, base_class=object, predicate=None),
    # the application and the generator
    "Application.startup handlers": lambda v: Application.startup(types.SimpleNamespace(_startup_handlers=v), print),
    "Application.shutdown handlers": lambda v: Application.shutdown(types.SimpleNamespace(_shutdown_handlers=v), print),
    "MetaTable._get_child_foreign_keys": lambda v: drevik.MetaTable._get_child_foreign_keys(
        types.SimpleNamespace(table_or_view_name="t"), v),
    "MetaTable._get_child_foreign_keys record": lambda v: drevik.MetaTable._get_child_foreign_keys(
        types.SimpleNamespace(table_or_view_name="t"), [v, {"table_name": "t", "x": v}]),
    "TemplateBuilder._get_foreign_keys": lambda v: vostrel.TemplateBuilder._get_foreign_keys(fake_builder(v), "main"),
    "TemplateBuilder._get_foreign_keys cache": lambda v: vostrel.TemplateBuilder._get_foreign_keys(fake_builder([], cache=v), "main"),
    "CachedInspector dialect": lambda v: CACHED_INSPECTOR(types.SimpleNamespace(dialect=v, bind=None)),
    # the response envelope and the package logger
    "ResponseUtil.success data": lambda v: response_util().success(data=v),
    "ResponseUtil.failure data": lambda v: response_util().failure(message="m", data=v),
    "ResponseUtil.error error": lambda v: response_util().error(error=v),
    "logging.info message": lambda v: package_logger().info(v),
    "logging.warning argument": lambda v: package_logger().warning("m %s", v),
    "logging.info keywords": lambda v: package_logger().info("m", **keywords_of(v)),
    # async with, in the coroutine form and the generator form, over the manager a dependency answers
    "PermissionEngine._check_table_exists manager": lambda v: permission_table_checked_over(v),
    "DBEngineService.get_async_session manager": lambda v: service_session_over(v),
    "AuthRouter.get_async_session manager": lambda v: router_session_over(v),
}


class Marker:
    """A value held by its container alone: freed, its memory goes back to the allocator at once, in a
    size class no bytearray object takes, so overwrite_freed_blocks() refills it with zeros."""

    __slots__ = ("a", "b", "c", "d", "e", "f")


def keywords_of(value):
    """Keywords named by `value` and a twin of it (a hook run for the second entry finds what the
    first one's put in), each with a value its keywords alone hold; a value no name can be goes in
    `extra`."""
    if not isinstance(value, str):
        return {"extra": {"k": value}}
    twin = type(value)("twin") if type(value) is not str else "twin"
    return {value: Marker(), twin: Marker()}


def response_util():
    from korvell_core.utils.gordell import ResponseUtil

    return ResponseUtil


def package_logger():
    from korvell_core.logger.logging_ import logging

    return logging


def permission_table_checked_over(manager):
    from korvell_core.engine import wimbrel

    rebind(wimbrel, "inspect", lambda sync_conn: types.SimpleNamespace(has_table=lambda *a, **k: True))
    engine = types.SimpleNamespace(engine=types.SimpleNamespace(connect=lambda: manager))
    return wimbrel.PermissionEngine._check_table_exists(engine)


def service_session_over(manager):
    from korvell_core.services import ravolt

    class Sessions(ravolt.DBEngineService):
        @classmethod
        def get_async_engine(cls, name):
            return name

    rebind(ravolt, "AsyncSession", lambda engine: manager)
    return Sessions.get_async_session("Demo")


def router_session_over(manager):
    from korvell_core.auth import sindrel

    rebind(sindrel, "DBEngineService", types.SimpleNamespace(get_async_engine=lambda name: name))
    rebind(sindrel, "AsyncSession", lambda engine: manager)
    return sindrel.AuthRouter.get_async_session(types.SimpleNamespace(db_config="Demo"))


# The generator's inspector cache, reachable from its builder's closure only.
CACHED_INSPECTOR = next(o for o in gc.get_objects() if isinstance(o, type) and o.__name__ == "CachedInspector")


def is_hashable(value):
    try:
        hash(value)
    except Exception:
        return False
    return True


class DictWith:
    """A model_fields stand-in whose items() yields `value` as an entry."""

    def __init__(self, value):
        self.value = value

    def items(self):
        return [self.value]


def fake_builder(reflected, cache=None):
    inspector = types.SimpleNamespace(get_foreign_keys=lambda table, schema: reflected)
    return types.SimpleNamespace(
        _foreign_keys=[] if cache is None else cache,
        _foreign_keys_schema=None,
        get_table_names=lambda schema_name: ["t"],
        _inspector=inspector,
    )


# ---- cases beyond the table: rebound names and the crashes seen before ------------------------------


def rebind(module, name, value):
    setattr(module, name, value)


def not_found_rebound():
    rebind(pellorn, "DataNotFoundException", lambda *a, **k: 1)
    S._raise_data_not_found_exception(1, T, "")


def validation_returns():
    rebind(tandrel, "raise_request_validation_error", lambda *a, **k: None)
    Q.check_query_request(query(page=-1))


def validation_returns_in_data_service():
    rebind(pellorn, "raise_request_validation_error", lambda *a, **k: None)
    S._get_select(query(size=2**70, format="list"), model_class=T)


def permission_returns():
    from korvell_core.config.selvath import AppConfig

    AppConfig.auth.tenant.enabled = True
    rebind(skellan, "raise_permission_exception", lambda *a, **k: None)
    TenantManager.set(user_name="u", tenant_id=1)
    TenantManager.set_field_with_user_and_tenant(Tenanted(id=1, tenant_id=2))


class Tenanted(SQLModel, table=True):
    __tablename__ = "hostile_tenanted"
    id: Optional[int] = Field(default=None, primary_key=True)
    tenant_id: Optional[int] = None


def year_not_an_int():
    class Now:
        year = 10**100

    rebind(vostrel, "datetime", types.SimpleNamespace(now=lambda: Now()))
    meta = types.SimpleNamespace(schema_name="main", table_or_view_name="t")
    builder = types.SimpleNamespace(output=Path("/nonexistent-hostile"), _output_db_engine_name="Demo",
                                    _save_to_file=lambda *a: None)
    vostrel.TemplateBuilder.save_init_file(builder, meta)


def roles_compare_raising():
    from korvell_core.config.selvath import AppConfig

    class Role(str):
        __eq__ = boom
        __hash__ = str.__hash__

    async def nothing(*args, **kwargs):
        return None

    AppConfig.auth.rebuild_auth_rule = True
    service = types.SimpleNamespace(engine=types.SimpleNamespace(check_table=nothing), add_permission=nothing,
                                    add_role_for_role=nothing, add_role_for_user=nothing, save_policy=nothing)
    return ormeth.PermissionService.initialize(service, {"r": {}, Role("s"): {}})


def permission_exception_rebound():
    async def no_roles(*args):
        return []

    rebind(ormeth, "PermissionException", lambda *a, **k: 1)
    service = types.SimpleNamespace(_enforcer=types.SimpleNamespace(get_implicit_roles_for_user=no_roles))
    return ormeth.PermissionService.has_role(service, "u", "r")


def validation_error_rebound():
    rebind(ferrisk, "RequestValidationError", lambda errors: "not an exception")
    ferrisk.raise_request_validation_error("field", "message")


def exception_class_rebound():
    rebind(ferrisk, "PermissionException", int)
    ferrisk.raise_permission_exception("message", None)


def astimezone_not_a_datetime():
    """The builder read the answer's memory as a datetime's fields (out of bounds under ASan);
    only its TypeError passes: anything else is reported as a SystemError."""
    from datetime import timezone

    class Moment(datetime):
        def astimezone(self, tz=None):
            return (1,)

    try:
        Q.get_where(cond(field="at", val=Moment(2024, 1, 2, tzinfo=timezone.utc)), T)
    except TypeError:
        return
    except Exception as error:  # the old build: "year 16388 is out of range", read from a tuple
        raise SystemError(f"astimezone's answer was read as a datetime: {error}") from None
    raise SystemError("astimezone's answer was read as a datetime")


# ---- mappings changed while they are walked, finalised generators, async exits, raw C++ errors ----------


def raises_only(call, *expected):
    """Runs `call`; an error of another type than `expected` is reported as the harness reports a
    SystemError (a raw C++ message reaching Python, say)."""
    try:
        settle(call())
    except expected:
        pass
    except Exception as e:
        raise SystemError(f"{type(e).__name__}: {e}") from e


class RefillingKey(str):
    """A key whose text methods and hash empty the mapping holding it and fill it anew."""

    def _refill(self):
        owner = self.__dict__.get("owner")
        if owner is not None:
            owner.clear()
            owner.update({f"k{i}": ["x" * 64] for i in range(64)})
            gc.collect()

    def lower(self):
        self._refill()
        return "x"

    def __hash__(self):
        self._refill()
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


def refilled_by_its_key(mapping, key):
    key = RefillingKey(key)
    mapping[key] = ["held only by the mapping"]
    mapping["other"] = ["held only by the mapping"]
    key.owner = mapping
    return mapping


def database_engine_load(connect_args, pool_options=None):
    from korvell_core.engine import grestle

    entry = types.SimpleNamespace(enabled=True, name="hostile", echo=False, connect_args=connect_args,
                                  get_async_url=lambda: "sqlite+aiosqlite://", get_url=lambda: "sqlite://",
                                  get_pool_options=lambda url: {} if pool_options is None else pool_options)
    rebind(grestle, "AppConfig", types.SimpleNamespace(storage=types.SimpleNamespace(database=[entry])))
    grestle.DatabaseEngine._load(types.SimpleNamespace())


def database_engine_load_with_options(options):
    database_engine_load({}, options)


class SelfCopying(dict):
    def copy(self):
        return self


def redis_engine_load(kwargs):
    from korvell_core.engine import bortish

    entry = types.SimpleNamespace(enabled=True, name="hostile", host="127.0.0.1", port=6379, db=0, kwargs=kwargs)
    rebind(bortish, "AppConfig", types.SimpleNamespace(storage=types.SimpleNamespace(redis=[entry])))
    bortish.RedisEngine._load(types.SimpleNamespace())


def permission_rules_emptied_while_awaited():
    from korvell_core.config.selvath import AppConfig

    AppConfig.auth.rebuild_auth_rule = True
    rules = {"r": {"obj": ["read", "write"], "other": ["read"]}, "s": {"obj": ["read"]}}

    async def nothing(*args, **kwargs):
        return None

    async def empty_rules(*args, **kwargs):
        for objects in list(rules.values()):
            for actions in objects.values():
                actions.clear()
            objects.clear()
        rules.clear()
        gc.collect()

    service = types.SimpleNamespace(engine=types.SimpleNamespace(check_table=nothing), add_permission=empty_rules,
                                    add_role_for_role=nothing, add_role_for_user=nothing, save_policy=nothing,
                                    _enforcer=types.SimpleNamespace(get_policy=lambda: [], get_grouping_policy=lambda: []))
    return ormeth.PermissionService.initialize(service, rules)


FILLER = []


def overwrite_freed_memory():
    """Buffers the size of a list of a hundred items, reused from what was just freed, filled with
    what is no pointer."""
    FILLER.extend(bytearray(b"\x41" * n) for n in range(700, 1000, 8) for _ in range(8))


def overwrite_freed_blocks():
    """Small blocks, reused from what was just freed, zeroed: an object read there has no type."""
    FILLER.extend(bytearray(n) for _ in range(4) for n in range(1, 512))


class DroppingKey(str):
    """A keyword whose text, asked for, empties every dict holding it as a key and reuses the memory
    freed: a value read from that dict afterwards is no object any more."""

    def __str__(self):
        for holder in gc.get_referrers(self):
            if isinstance(holder, dict) and self in holder.keys():
                holder.clear()
        gc.collect()
        overwrite_freed_blocks()
        return str.__str__(self)


class ColumnOptions(dict):
    """Options whose copy is a fresh object, held only by the keywords it is put in."""

    def __copy__(self):
        return ColumnOptions()


def config_section_emptied_when_unpacked():
    from korvell_core.config import selvath

    section = {"app_name": "x", DroppingKey("version"): ColumnOptions()}
    rebind(selvath, "ConfigLoader", types.SimpleNamespace(open=lambda: {"Welkara": section}))
    selvath.AppConfigLoader._config_instance = None
    selvath.AppConfigLoader.load_config()


def field_keywords_emptied_when_passed_on():
    from korvell_core.sqlmodel_ext.field import Field as DescribedField

    DescribedField(**{"description": "d", DroppingKey("sa_column_kwargs"): ColumnOptions()})


def error_context_emptied_when_formatted():
    from fastapi.exceptions import RequestValidationError

    ctx = {"x": 1, DroppingKey("gt"): ColumnOptions()}
    entry = {"loc": ("body", "f"), "msg": "m", "type": "greater_than", "ctx": ctx}
    del ctx
    dunvane.format_request_validation_error(RequestValidationError([entry]))


def found_registries_emptied_while_checked():
    """The lifespan's database check awaits each registry of a router's package: the list the found
    mapping's values() answers is emptied (its registries freed) while the first check waits."""
    from korvell_core.app import morvish

    registries = [types.SimpleNamespace(engine_name="hostile", metadata=["x" * 64]) for _ in range(100)]

    class Found:
        def values(self):
            return registries

    async def check(metadata, engine_name):
        if engine_name == "hostile":
            registries.clear()
            gc.collect()
            overwrite_freed_memory()
        return None

    router = types.SimpleNamespace(name="hostile_app", enabled=True)
    rebind(morvish, "AppConfig", types.SimpleNamespace(environment=types.SimpleNamespace(model="dev"), routers=[router]))
    rebind(morvish, "ClassScanner", types.SimpleNamespace(find_classes_instances=lambda *a, **k: Found()))
    rebind(morvish, "DatabaseChecker", types.SimpleNamespace(metadata_to_database=check))
    return Application._lifespan_check_database()


def record_state_dict_not_a_dict():
    """inspect(record).dict answered by something that is no dict: copied as a mapping, or refused."""

    class Service(DataService):
        @classmethod
        def db_insert(cls, db, *, db_model_class, create_model):
            return record(id=1)

    rebind(pellorn, "inspect", lambda record: types.SimpleNamespace(dict=["id", "name"]))
    return Service.create(None, model_class=T, create_model={}, auto_commit=True)


def inspector_dropped_while_read():
    cached = next(o for o in gc.get_objects() if isinstance(o, type) and o.__name__ == "CachedInspector")
    inspector = cached.__new__(cached)

    class Real:
        def __getattr__(self, name):
            del inspector.__dict__["_inspector"]
            gc.collect()
            return ["x" * 64]

    inspector.__dict__["_inspector"] = Real()
    return inspector.anything_forwarded


def generator_finalised_mid_step():
    """A step outlives its generator: the collector finalises the generator (a cycle through what
    it waits on) while a __del__ in the same cycle keeps the step, which is then driven on."""
    from korvell_probes import _async_probe

    kept = []

    class Holder:
        def __del__(self):
            kept.append(self.step)

    pending = []

    class Waiting:
        def __await__(self):
            holder = pending.pop()  # held by this frame alone, which the collector sees
            yield None
            return holder

    class Manager:
        def __aenter__(self):
            return Waiting()

        async def __aexit__(self, *exc):
            return False

    holder = Holder()
    pending.append(holder)
    gen = _async_probe.entered(Manager())
    step = gen.__anext__()
    step.send(None)  # now waits on Waiting, whose frame holds `holder`
    holder.step = step
    holder.gen = gen
    del holder, gen, step
    gc.collect()
    assert kept, "the step was not kept by the collector's finaliser"
    for step in kept:
        for drive in (lambda: step.send(None), lambda: step.throw(Boom("x")), step.close):
            try:
                drive()
            except Exception:
                pass


def async_exit_with(*exit_args):
    """The context manager's __aexit__ given what no `async with` passes."""
    from korvell_probes import _async_probe

    async def run():
        manager = _async_probe.managed([])
        await manager.__aenter__()
        await manager.__aexit__(*exit_args)

    asyncio.run(run())


class FreshAuth:
    """Settings whose `auth` is made anew on every read and held by nobody but the reader."""

    environment = types.SimpleNamespace(model="dev")

    @property
    def auth(self):
        return types.SimpleNamespace(rebuild_auth_rule=True, default_admin_roles=["admin"],
                                     default_admin_password="p", default_admin_users=["u0", "u1"])

    def get_default_tenant_id(self):
        return 1


def expect_users(seen):
    if seen != ["u0", "u1"]:
        raise SystemError(f"the administrators were read as {seen!r}")


def admin_users_of_a_fresh_auth_granted():
    """The rebuild grants every default administrator its roles, reading the list from an `auth`
    that lives only while it is read."""
    granted = []

    async def nothing(*args, **kwargs):
        return None

    async def grant(*, user, role):
        granted.append(user)

    rebind(ormeth, "AppConfig", FreshAuth())
    service = types.SimpleNamespace(engine=types.SimpleNamespace(check_table=nothing), add_permission=nothing,
                                    add_role_for_role=nothing, add_role_for_user=grant, save_policy=nothing,
                                    _enforcer=types.SimpleNamespace(get_policy=lambda: [], get_grouping_policy=lambda: []))
    try:
        asyncio.run(ormeth.PermissionService.initialize(service, {"r": {"o": ["read"]}}))
    except AttributeError as error:  # the old build: the list asked of the freed `auth`
        raise SystemError(f"the administrators were read from a freed object: {error}") from None
    expect_users(granted)


def admin_accounts_of_a_fresh_auth_checked():
    """The lifespan's account check looks up every default administrator, reading the list from an
    `auth` that lives only while it is read."""
    from korvell_core.app import morvish

    looked_up = []

    async def nothing(*args, **kwargs):
        return None

    class Sessions:
        async def __anext__(self):
            return types.SimpleNamespace(commit=nothing)

        async def aclose(self):
            return None

    async def existing(db, *, model_class, condition):
        looked_up.append(condition.right.value)
        return [1]

    rebind(morvish, "AppConfig", FreshAuth())
    rebind(morvish, "DBEngineService", types.SimpleNamespace(get_auth_async_session=Sessions))
    rebind(morvish, "TenantManager", types.SimpleNamespace(set=lambda **kwargs: None))
    rebind(morvish, "DataService", types.SimpleNamespace(query_columns=existing))
    try:
        asyncio.run(Application._lifespan_check_admin_user())
    except AttributeError as error:  # the old build: the list asked of the freed `auth`
        raise SystemError(f"the administrators were read from a freed object: {error}") from None
    expect_users(looked_up)


def disk_path_leaving_storage(child_path):
    import tempfile

    from korvell_core.engine import amblor

    engine = types.SimpleNamespace(_pools={"d": Path(tempfile.mkdtemp())})
    amblor.DiskEngine.get_path(engine, "d", child_path)


def password_workers_for_cpu_count(count):
    """The auth service sizes its password workers from os.cpu_count() when it is imported: at most four."""
    import importlib

    os.cpu_count = lambda: count
    del sys.modules["korvell_core.services.corbish"]
    try:
        workers = importlib.import_module("korvell_core.services.corbish")._password_workers._max_workers
    except Exception as error:  # the old build: pybind11's "Unable to cast ... to C++ type"
        raise SystemError(f"the import failed: {type(error).__name__}: {error}") from None
    if workers != (4 if count > 0 else 1):
        raise SystemError(f"{workers} password workers for os.cpu_count() = {count}")


def drop_from_lists(item):
    """Empties every list holding `item` and reuses the memory freed: an item read from such a
    list by a borrowed pointer afterwards is no object any more."""
    for holder in gc.get_referrers(item):
        if isinstance(holder, list):
            holder.clear()
    gc.collect()
    overwrite_freed_blocks()


def generated_columns_dropped_when_named():
    """The generator's columns, each asked its name while the key columns are matched, empty the
    list they are held in by asking."""
    from sqlalchemy import Integer

    class Column:
        def __init__(self, name, *rest):
            self._name = name
            self.comment = None

        @property
        def name(self):
            drop_from_lists(self)
            return self._name

    rebind(drevik, "MetaColumn", Column)
    entries = [{"name": f"c{i}_id", "type": Integer(), "nullable": True, "comment": None} for i in range(3)]
    inspector = types.SimpleNamespace(get_columns=lambda table, schema: entries,
                                      get_pk_constraint=lambda table, schema: {"constrained_columns": ["c0_id"]})
    meta = types.SimpleNamespace(inspector=inspector, table_or_view_name="t", schema_name=None,
                                 _child_foreign_keys=[], get_sa_type=lambda column_type, is_primary: None)
    drevik.MetaTable.get_columns(meta)


def router_settings_dropped_when_named():
    """The core router's setting, made by the application and held only by the list of enabled
    routers, empties that list when asked its name."""
    from korvell_core.app import morvish

    class Setting:
        def __init__(self, name):
            self._name = name
            self.prefix, self.tags, self.enabled = "", [], True

        @property
        def name(self):
            drop_from_lists(self)
            return self._name

    loaded = []
    rebind(morvish, "RouterConfigSetting", Setting)
    rebind(morvish, "AppConfig", types.SimpleNamespace(routers=[]))
    rebind(morvish, "ClassScanner", types.SimpleNamespace(find_classes_instances=lambda **kwargs: {}))
    app = types.SimpleNamespace(_router_override_tags=lambda *args: None, _router_load=loaded.append)
    try:
        Application._init_router(app)
    except AttributeError as error:  # the old build: the setting's prefix read from freed memory
        raise SystemError(f"the router setting was read after it was freed: {error}") from None
    if loaded != [[]]:
        raise SystemError(f"routers loaded: {loaded!r}")


def lifespan_task_dropped_when_tested():
    """The persistence step's result, held only by the lifespan's list of tasks, empties that list
    when asked whether it is true (silent without the sanitizer)."""

    class Step:
        def __bool__(self):
            drop_from_lists(self)
            return True

        def __await__(self):
            return iter(())

    async def nothing():
        return None

    return Application._lifespan_services(types.SimpleNamespace(_service_permission=nothing, _service_persistence=Step))


def read_lists_holding(item, depth=2):
    """Reads every list that holds `item` (or, at depth 2, holds a container holding it), as Python
    code may: a list still being filled answers an empty slot as no object."""
    level = [item]
    for _ in range(depth):
        level = [holder for x in level for holder in gc.get_referrers(x) if isinstance(holder, (list, dict, tuple))]
        for holder in level:
            if isinstance(holder, list):
                [type(x) for x in holder]


class Reading:
    """The first value of a call, then one that reads every list holding the first when asked."""

    def __init__(self, *args):
        if args:
            read_lists_holding(FIRST[0], 1)


FIRST = [Reading()]


class ReadingInt(int):
    def __str__(self):
        read_lists_holding(FIRST[0])
        return "7"


class ReadingNode(dict):
    def __getitem__(self, key):
        read_lists_holding(FIRST[0], 1)
        return dict.__getitem__(self, key)


def flat_nodes_read_while_selected():
    FIRST[0] = node()
    return Q._build_tree_by_pid([FIRST[0], ReadingNode(node(id=2))], None, "pid", "t", ["id"])


# ---- classes freed while they are read, inner coroutines outliving their callers, names made where nothing
# may fail, awaitables that fail without an exception ----------------------------------------------------


class Swapping(type):
    """A metaclass whose look-up of one name moves the instance to another class, drops the class it
    was asked on and collects it; with `fail`, that look-up then raises AttributeError, so that
    __getattr__ runs with the class it was asked on."""

    def __getattribute__(cls, name):
        state = type.__getattribute__(cls, "_state")
        if state["done"] or name != state["name"]:
            return type.__getattribute__(cls, name)
        state["done"] = True
        value = None if state["fail"] else type.__getattribute__(cls, name)
        state["instance"].__class__ = state["other"]
        del cls  # the caller's reference to the class is its last one
        gc.collect()
        overwrite_freed_memory()
        if value is None:
            raise AttributeError(name)
        return value

    def __getattr__(cls, name):
        return type.__getattribute__(cls, "__dict__").get(name, "fallback")


def swapping_instance(name, fail=False, **namespace):
    """An instance whose class frees itself when `name` is looked up on it (see Swapping)."""
    other = Swapping("Other", (), {**namespace, "_state": {"name": None, "done": True}})
    state = {"name": name, "done": False, "fail": fail, "other": other}
    instance = Swapping("Freed", (), {**namespace, "_state": state})()
    state["instance"] = instance
    return instance


async def entered(*args):
    return types.SimpleNamespace(run_sync=lambda *a: None)


async def left(*args):
    return False


def swapping_manager():
    return swapping_instance("__aexit__", __aenter__=entered, __aexit__=left)


def manager_class_freed_when_entered():
    from korvell_core.engine.wimbrel import PermissionEngine

    manager = swapping_manager()
    engine = types.SimpleNamespace(connect=lambda: manager)
    return PermissionEngine._check_table_exists(types.SimpleNamespace(engine=engine))


def session_class_freed_when_entered():
    from korvell_core.services import ravolt

    manager = swapping_manager()
    rebind(ravolt, "AsyncSession", lambda engine: manager)

    class Service(ravolt.DBEngineService):
        @classmethod
        def get_async_engine(cls, name):
            return None

    async def first():
        sessions = Service.get_async_session("hostile")
        await sessions.__anext__()
        await sessions.aclose()

    return first()


def cached_inspector_of_a_freed_dialect_class():
    cached = next(o for o in gc.get_objects() if isinstance(o, type) and o.__name__ == "CachedInspector")
    cached(types.SimpleNamespace(dialect=swapping_instance("get_multi_columns", fail=True)))


class Refilling(str):
    """A keyword whose text, asked for once, empties every dict holding it as a key and fills it
    anew with keywords that, asked for their text, empty it again (see DroppingKey): a value read
    from that dict before its key's text is then held by nothing."""

    def __str__(self):
        if not self.__dict__.get("done"):
            self.done = True
            for holder in gc.get_referrers(self):
                if isinstance(holder, dict) and any(key is self for key in list(holder)):
                    holder.clear()
                    holder.update({DroppingKey(f"k{i}"): "x" * 300 + str(i) for i in range(8)})
            gc.collect()
            overwrite_freed_blocks()
        return str.__str__(self)


def log_keywords_refilled_when_named():
    from korvell_core.logger.logging_ import logging

    logging.info("m", **{Refilling("extra"): {"x" * 8: ["held by the keywords alone"]}})


class Pause:
    """Awaited, yields once; resumed, runs `hook` and answers `value`."""

    def __init__(self, value, hook):
        self.value, self.hook = value, hook

    def __await__(self):
        yield None
        self.hook()
        return self.value


def inner_coroutine_alone(outer, owner, method):
    """Starts `outer` (its inner coroutine pauses), then drives that inner coroutine alone: on its
    way it drives the outer, which ends ("already executing"), and `method` is deleted from `owner`,
    freeing what its coroutines were made from. The inner one then goes on."""
    holder = [outer]
    holder[0].send(None)
    inner = next(r for r in gc.get_referents(holder[0]) if type(r) is type(holder[0]))

    def end_the_outer():
        try:
            holder[0].send(None)
        except BaseException:
            pass
        holder.clear()
        delattr(owner, method)
        gc.collect()
        overwrite_freed_blocks()

    PAUSE_HOOKS.append(end_the_outer)
    try:
        while True:
            inner.send(None)
    except BaseException:
        pass


PAUSE_HOOKS = []


def paused(value):
    return Pause(value, lambda: PAUSE_HOOKS.pop()())


def admin_accounts_checked_alone():
    from korvell_core.app import morvish

    async def nothing(*args, **kwargs):
        return None

    class Sessions:
        async def __anext__(self):
            return types.SimpleNamespace(commit=nothing)

        async def aclose(self):
            return None

    class Auth:
        environment = types.SimpleNamespace(model="dev")
        auth = types.SimpleNamespace(default_admin_password=None, default_admin_users=["u0", "u1"])

        def get_default_tenant_id(self):
            return 1

    rebind(morvish, "AppConfig", Auth())
    rebind(morvish, "DBEngineService", types.SimpleNamespace(get_auth_async_session=Sessions))
    rebind(morvish, "TenantManager", types.SimpleNamespace(set=lambda **kwargs: None))
    rebind(morvish, "DataService", types.SimpleNamespace(query_columns=lambda *a, **k: paused([1])))
    inner_coroutine_alone(Application._lifespan_check_admin_user(), Application, "_lifespan_check_admin_user")


def login_password_checked_alone():
    db = types.SimpleNamespace(in_transaction=lambda: False, new=[], dirty=[], deleted=[],
                               rollback=lambda: paused(None))
    login = types.SimpleNamespace(user_name="no\0one", pass_word="p")
    inner_coroutine_alone(AuthService.login(db=db, auth_login=login), AuthService, "login")


def forwarded_while_memory_fails(exc):
    """The first throw (or close) a coroutine forwards into what it awaits, while every allocation
    fails."""
    import _testcapi

    from korvell_probes import _async_probe

    class Waiting:
        def __await__(self):
            yield None

    coroutine = _async_probe.await_it(Waiting())
    coroutine.send(None)
    fail, restore = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
    fail(0)
    try:
        coroutine.throw(exc)
    except BaseException:
        pass
    finally:
        restore()


# ---- callables let go by their only holder during their own call, class cells emptied in super(),
# containers seen by Python code before they are full ----------------------------------------------------


def let_go(replace):
    """Runs `replace` (which drops what a holder held), collects and reuses the memory freed."""
    replace()
    gc.collect()
    overwrite_freed_blocks()


def static_method_reinitialised_in_its_call():
    """Application._init_engine called through its staticmethod object, which calls what it wraps
    without a reference of its own; the first engine re-initialises the staticmethod."""
    from korvell_core.app import morvish

    method = Application.__dict__["_init_engine"]
    rebind(morvish, "RedisEngine", lambda: let_go(lambda: method.__init__(print)))
    for name in ("DatabaseEngine", "DiskEngine", "PermissionEngine"):
        rebind(morvish, name, lambda: None)
    method()


def partial_reset_in_its_call():
    """AuthService.verify_password through a functools.partial, its only holder once the classmethod
    is re-initialised; bcrypt's check resets the partial (__setstate__), then refuses the text."""
    from korvell_core.services import corbish

    method = AuthService.__dict__["verify_password"]
    call = functools.partial(method.__func__, AuthService)
    method.__init__(print)

    def checkpw(password, hashed):
        let_go(lambda: call.__setstate__((print, (), {}, None)))
        raise ValueError("refused")

    rebind(corbish, "bcrypt", types.SimpleNamespace(checkpw=checkpw))
    call("secret", "hash")


def property_reinitialised_in_its_get():
    """Application._init_exception as the getter of a property, its only holder once the class lets it
    go; the logger's debug line, the getter's first step, re-initialises the property."""
    from korvell_core.app import morvish

    getter = Application.__dict__["_init_exception"]
    delattr(Application, "_init_exception")
    step = property(getter)
    del getter
    rebind(morvish, "logging", types.SimpleNamespace(debug=lambda message: let_go(lambda: step.__init__(print))))
    rebind(morvish, "register_exception_handlers", lambda app: None)
    type("Holder", (), {"step": step, "fastapi": None})().step


def class_cell_emptied_in_super():
    """LoginException.__init__ called on an object whose __class__ property (read by super()) empties
    the method's class cell and frees the class, every other holder let go first, then makes classes
    of its size: super() must go on with the class it was given, never with one made where it was."""
    gc.unfreeze()
    cls = ferrisk.LoginException
    init = cls.__dict__["__init__"]
    cell = next(c for c in gc.get_referents(init) if isinstance(c, types.CellType))
    for holder in gc.get_referrers(cls):
        if isinstance(holder, dict):
            for key in [key for key, value in holder.items() if value is cls]:
                del holder[key]
    del cls, holder

    class After:
        def __init__(self, *args, **kwargs):
            raise SystemError("super() went on with a class made where the freed one was")

    class Impostor:
        @property
        def __class__(self):
            del cell.cell_contents
            gc.collect()
            return type("Answer", (*[type(f"Made{i}", (), {}) for i in range(64)], After), {})

    init(Impostor(), message="m")


def read_every_container():
    """Reads each item of every list and tuple the collector tracks, as Python code may: an empty
    slot in one is no object."""
    for container in gc.get_objects():
        if type(container) in (list, tuple):
            for _ in container:
                pass


def token_algorithm_read_with_every_container():
    """token_decode of a subclass whose TOKEN_ALGORITHM (a metaclass property) reads every list."""

    class Meta(type):
        @property
        def TOKEN_ALGORITHM(cls):
            read_every_container()
            return "HS256"

    Meta("Sub", (AuthService,), {}).token_decode("a.b.c")


def keyword_names_made_while_an_allocation_fails():
    """A first call naming its keywords (raise_permission_exception's message and errors) with one
    allocation failing, each in turn, in a child of its own: no half-made keyword tuple stays behind
    for Python code to read."""
    import _testcapi

    for k in range(16):
        pid = os.fork()
        if pid == 0:
            _testcapi.set_nomemory(k, k + 1)
            try:
                ferrisk.raise_permission_exception(message="m")
            except BaseException:
                pass
            _testcapi.remove_mem_hooks()
            read_every_container()
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        if status != 0:
            raise SystemError(f"allocation {k} failing: {outcome(status, '') or 'exit status'}")


def answers_system_error(call):
    """Runs `call`, which awaits a failure that set no exception: it must end in the SystemError
    `await` gives for that. (The harness reports a SystemError left over as a failure.)"""
    try:
        settle(call())
    except SystemError as error:
        if "without exception" in str(error):
            return
        raise
    raise SystemError("a failure without an exception was taken for a result")


def silent_failure_awaited(yields):
    from korvell_probes import _async_probe

    return _async_probe.await_it(_async_probe.silent_failure(yields))


def manager_entered_by_silent_failure():
    from korvell_core.engine.wimbrel import PermissionEngine
    from korvell_probes import _async_probe

    class Manager:
        def __aenter__(self):
            return _async_probe.silent_failure(0)

        async def __aexit__(self, *exc):
            return False

    engine = types.SimpleNamespace(connect=lambda: Manager())
    return PermissionEngine._check_table_exists(types.SimpleNamespace(engine=engine))


CASES = {
    "build_list of a huge BigInteger id": lambda: Q.build_list(["id"], [(10**5000,)], T),
    "build_list of a float subclass whose __str__ raises": lambda: Q.build_list(["price"], [(FloatSub(1.5),)], T),
    "get_condition_python_value of a float subclass into Decimal": lambda: Q.get_condition_python_value(
        "f", Numeric(), FloatSub(1.5)),
    "deeply nested condition groups": lambda: Q.get_where(deep_group(), T),
    "deeply nested groups through the data service count": lambda: S._get_select_count(
        query(type="AND", conditions=[deep_group()]), T),
    "deeply nested children in _reset_select_fields_with_tag": lambda: Q._reset_select_fields_with_tag(
        [nested_dict()], "t", ["id"]),
    "rebound DataNotFoundException returns a plain object": not_found_rebound,
    "raise_request_validation_error returns (query builder)": validation_returns,
    "raise_request_validation_error returns (data service)": validation_returns_in_data_service,
    "raise_permission_exception returns": permission_returns,
    "the year of the generator's clock is no C long": year_not_an_int,
    "permission roles whose comparison raises": roles_compare_raising,
    "PermissionException rebound to a function returning 1": permission_exception_rebound,
    "RequestValidationError rebound to a function returning a text": validation_error_rebound,
    "PermissionException rebound to a class that is no exception": exception_class_rebound,
    # the query builder's own rows
    "astimezone of a datetime subclass answers no datetime": astimezone_not_a_datetime,
    # mappings changed by Python code while they are walked or unpacked
    "connect_args whose key refills them when logged": lambda: database_engine_load(refilled_by_its_key({}, "password")),
    "connect_args with a lone-surrogate key": lambda: raises_only(
        lambda: database_engine_load({"\ud800": 1}), TypeError, ValueError),
    "engine pool options whose key refills them when unpacked": lambda: database_engine_load_with_options(
        refilled_by_its_key({}, "pool_size")),
    "redis options whose key refills them when unpacked": lambda: redis_engine_load(
        refilled_by_its_key(SelfCopying(), "socket_timeout")),
    "permission rules emptied while a rule is added": permission_rules_emptied_while_awaited,
    "cached inspector dropped while its attribute is read": inspector_dropped_while_read,
    "configuration section emptied by its key when unpacked": config_section_emptied_when_unpacked,
    "Field keywords emptied by a key when passed on": field_keywords_emptied_when_passed_on,
    "error context emptied by its key when formatted": error_context_emptied_when_formatted,
    "found registries emptied while the lifespan checks them": found_registries_emptied_while_checked,
    "inspect(record).dict that is no dict": record_state_dict_not_a_dict,
    # generators finalised with a step in progress; async exits given what is no exception
    "generator step driven after the collector finalised its generator": generator_finalised_mid_step,
    "__aexit__ with a value that is no exception": lambda: raises_only(
        lambda: async_exit_with(ValueError, 5, None), TypeError),
    "__aexit__ with a type that is no exception class": lambda: raises_only(
        lambda: async_exit_with(int, None, None), TypeError),
    "__aexit__ with a traceback that is none": lambda: raises_only(
        lambda: async_exit_with(Boom, Boom("x"), "not a traceback"), TypeError, Boom),
    # sizes past what a C++ container holds
    "_format_line_output with a prefix of 2**62": lambda: raises_only(
        lambda: vostrel.TemplateBuilder._format_line_output("a, b", 2**62), MemoryError, OverflowError),
    "a child path with a surrogate-escaped byte leaving the disk storage": lambda: raises_only(
        lambda: disk_path_leaving_storage("../\udcff"), ValueError),
    "os.cpu_count() past a C long when the auth service is imported": lambda: password_workers_for_cpu_count(2**64),
    "os.cpu_count() past a negative C long when the auth service is imported": lambda: password_workers_for_cpu_count(
        -(2**64)),
    # settings read through a chain of attributes, the one before the last made anew on every read
    "default administrators of an auth made anew per read (permission rebuild)": admin_users_of_a_fresh_auth_granted,
    "default administrators of an auth made anew per read (lifespan accounts)": admin_accounts_of_a_fresh_auth_checked,
    # lists of our own, walked by borrowed items while their items run Python code
    "generated columns that empty their list when named": generated_columns_dropped_when_named,
    "the core router setting empties the enabled list when named": router_settings_dropped_when_named,
    "the persistence step empties the lifespan's tasks when tested": lifespan_task_dropped_when_tested,
    # lists being filled, read by Python code run for a later item
    "build_list rows read while shaped": lambda: Q.build_list(
        ["id", "name"], [(1, FIRST[0]), (ReadingInt(2), "b")], T),
    "_build_tree_convert_dict nodes read while converted": lambda: Q._build_tree_convert_dict(
        [record(id=1, name=FIRST[0]), record(id=ReadingInt(2))], field_children=None, tag="t", model_class=T),
    "_build_tree_by_pid flat nodes read while selected": flat_nodes_read_while_selected,
    "get_condition_python_value list read while converted": lambda: Q.get_condition_python_value(
        "f", types.SimpleNamespace(python_type=Reading), [FIRST[0], "x"]),
    # classes freed by a metaclass hook while they are read
    "async with a manager whose class frees itself on __aexit__ (coroutine form)": manager_class_freed_when_entered,
    "async with a session whose class frees itself on __aexit__ (generator form)": session_class_freed_when_entered,
    "ResponseUtil.success of data whose class frees itself on __name__": lambda: (
        ResponseUtil.success(data=swapping_instance("__name__", fail=True))),
    "get_condition_python_value of a value whose class frees itself on __name__": lambda: raises_only(
        lambda: Q.get_condition_python_value("id", BigInteger(), swapping_instance("__name__", fail=True)),
        ValueError),
    "CachedInspector of a dialect whose class frees itself": cached_inspector_of_a_freed_dialect_class,
    # keyword dicts refilled while they are unpacked
    "log keywords refilled by a key's text": log_keywords_refilled_when_named,
    # inner coroutines driven alone after their caller and its method are gone
    "the lifespan's account creation driven after its caller is gone": admin_accounts_checked_alone,
    "login's password check driven after its caller is gone": login_password_checked_alone,
    # names a coroutine step needs, first made while every allocation fails
    "throw forwarded into an awaited object while memory fails": lambda: forwarded_while_memory_fails(Boom("x")),
    "close forwarded into an awaited object while memory fails": lambda: forwarded_while_memory_fails(GeneratorExit()),
    # awaitables that fail without setting an exception
    "an awaitable failing at once without an exception": lambda: answers_system_error(
        lambda: silent_failure_awaited(0)),
    "an awaitable failing after a yield without an exception": lambda: answers_system_error(
        lambda: silent_failure_awaited(1)),
    "async with a manager whose __aenter__ fails without an exception": lambda: answers_system_error(
        manager_entered_by_silent_failure),
    # callables let go by their only holder during their own call
    "a static method called directly and re-initialised in its call": static_method_reinitialised_in_its_call,
    "a functools.partial reset (__setstate__) in its call": partial_reset_in_its_call,
    "a property re-initialised in its getter's call": property_reinitialised_in_its_get,
    # a class cell emptied while super() reads the instance's __class__
    "a class cell emptied and its class freed in super()": class_cell_emptied_in_super,
    # containers read by Python code before they are full
    "a list read by the collector's walk while token_decode fills it": token_algorithm_read_with_every_container,
    "keyword names made while an allocation fails": keyword_names_made_while_an_allocation_fails,
}


# ---- running ------------------------------------------------------------------------------------------


def settle(result):
    """Drives an awaitable result to its end, as an application would await it; an async generator
    to its first item, then closes it."""
    if hasattr(result, "__anext__") and not hasattr(result, "__await__"):

        async def first():
            try:
                await result.__anext__()
            finally:
                await result.aclose()

        asyncio.run(first())
    elif hasattr(result, "__await__"):

        async def wait():
            return await result

        asyncio.run(wait())


def child(call, report):
    signal.alarm(CALL_SECONDS)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    if "KORVELL_HOSTILE_STDERR" not in os.environ:
        os.dup2(devnull, 2)
    code = 0
    try:
        settle(call())
    except SystemError as e:
        os.write(report, f"SystemError: {e}"[:500].encode("utf-8", "replace"))
        code = 3
    except BaseException:
        pass
    gc.collect()
    os._exit(code)


def outcome(status, message):
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        return "timed out" if sig == signal.SIGALRM else f"killed by {signal.Signals(sig).name}"
    code = os.WEXITSTATUS(status)
    if code == 0:
        return None
    if code == 3:
        return message or "SystemError"
    return f"exit status {code}"


def calls():
    for op_name, op in OPERATIONS.items():
        for value_name, make in VALUES.items():
            yield op_name, value_name, (lambda op=op, make=make: op(make()))
    for case_name, case in CASES.items():
        yield case_name, "", case


def run(selected=None, value_selected=None):
    failures = []
    running = {}

    def reap():
        pid, status = os.wait()
        op_name, value_name, read_end = running.pop(pid)
        message = os.read(read_end, 1000).decode("utf-8", "replace")
        os.close(read_end)
        problem = outcome(status, message)
        if problem:
            failures.append({"operation": op_name, "value": value_name, "outcome": problem})

    for op_name, value_name, call in calls():
        if selected and selected not in op_name:
            continue
        if value_selected and value_selected not in value_name:
            continue
        while len(running) >= AT_ONCE:
            reap()
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            child(call, write_end)
        os.close(write_end)
        running[pid] = (op_name, value_name, read_end)
    while running:
        reap()
    return failures


if __name__ == "__main__":
    gc.collect()
    gc.freeze()
    count = sum(1 for _ in calls())
    for failure in run(sys.argv[1] if len(sys.argv) > 1 else None, sys.argv[2] if len(sys.argv) > 2 else None):
        print(json.dumps(failure, ensure_ascii=False))
    print(json.dumps({"calls": count}))
