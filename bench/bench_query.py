"""Query builder: compile a request (three-level condition tree, five fields, two sort items) and
shape 10k records as a list and as a tree with child collections, against a plain-Python
reference of the same algorithms, in alternating rounds of the same run.

Run from the repository root: .venv/bin/python bench/bench_query.py [--records N] [--rounds R] [--quick]
"""

import argparse
import gc
import re
import statistics
import time
from datetime import date, datetime, time as time_of_day, timedelta
from decimal import Decimal
from typing import List, Optional

import example_config  # noqa: F401

from sqlalchemy import BigInteger, DateTime, Numeric, create_engine, false, true  # noqa: E402
from sqlalchemy.orm import selectinload  # noqa: E402
from sqlmodel import AutoString, Field, Relationship, Session, SQLModel, and_, or_, select  # noqa: E402

from korvell_core.schemas.query_request import QueryLogicOperation, QueryRequest, QuerySimpleCondition  # noqa: E402
from korvell_core.tools.bramock import get_class_fields_with_sa_type  # noqa: E402
from korvell_core.tools.skellan import TenantManager  # noqa: E402
from korvell_core.tools.tandrel import QueryBuilder  # noqa: E402

import harness  # noqa: E402


class BenchItem(SQLModel, table=True):
    __tablename__ = "bench_item"
    id: int = Field(primary_key=True, sa_type=BigInteger)
    parent_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    name: str
    code: Optional[str] = None
    amount: Optional[Decimal] = Field(default=None, sa_type=Numeric(12, 2))
    created_at: Optional[datetime] = Field(default=None, sa_type=DateTime)
    day: Optional[date] = None
    active: Optional[bool] = None
    parts: List["BenchPart"] = Relationship()


class BenchPart(SQLModel, table=True):
    __tablename__ = "bench_part"
    id: int = Field(primary_key=True)
    item_id: int = Field(foreign_key="bench_item.id", sa_type=BigInteger)
    pid: Optional[int] = None
    label: str


# ---- the plain-Python reference: the same algorithms, step for step ------------------------------

FIELD_EXPR = re.compile(r"^(\w+)(?:\s+as\s+(\w+))?$", re.IGNORECASE)
ISO = re.compile(r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})")
TRUTH = {"true": True, "1": True, "yes": True, "on": True, "false": False, "0": False, "no": False, "off": False,
         "": False}
COMPARE = {"=": "__eq__", "!=": "__ne__", ">": "__gt__", ">=": "__ge__", "<": "__lt__", "<=": "__le__"}


def mapped_column(model_class, field):
    mapper = getattr(model_class, "__mapper__", None)
    if mapper is None or not isinstance(field, str) or field not in mapper.column_attrs:
        raise ValueError(f"{model_class.__name__}中没有'{field}'字段")
    return getattr(model_class, field)


class PyQueryBuilder:
    @classmethod
    def build_list(cls, request_fields, items, model_class, response_class=None):
        field_class = response_class if response_class is not None else model_class
        declared, big = get_class_fields_with_sa_type(field_class, BigInteger)
        names, aliases = cls._get_result_fields(request_fields, declared)
        by_position = bool(request_fields)
        if by_position:
            for name in names:
                mapped_column(model_class, name)
        big = set(big)
        result = []
        for row in items:
            values = row if by_position else vars(row)
            if not by_position and "_sa_instance_state" not in values:
                raise KeyError("_sa_instance_state")
            item = {}
            for i, name in enumerate(names):
                value = values[i] if by_position else values[name]
                if name in big and value is not None:
                    value = str(value)
                item[aliases[i]] = cls._format_datetime(value)
            result.append(item)
        return result

    @classmethod
    def _get_result_fields(cls, request_fields, result_fields):
        if not request_fields:
            return result_fields, list(result_fields)
        pairs = [cls._get_fields_and_alias(expr) for expr in request_fields]
        return [p[0] for p in pairs], [p[1] for p in pairs]

    @classmethod
    def _format_datetime(cls, value):
        if isinstance(value, datetime):
            match = ISO.match(value.isoformat())
            return "{}-{}-{} {}:{}:{}".format(*match.groups())
        if isinstance(value, (date, time_of_day)):
            return value.isoformat()
        return value

    @staticmethod
    def get_order_by(query, model_class):
        ordering = []
        for item in query.orderby:
            column = mapped_column(model_class, item.field)
            ordering.append(column.desc() if item.order.lower() == "desc" else column)
        return ordering

    @classmethod
    def get_fields(cls, query, model_class):
        return [mapped_column(model_class, cls._get_fields_and_alias(expr)[0]) for expr in query.fields]

    @staticmethod
    def _get_fields_and_alias(expr):
        trimmed = expr.strip()
        match = FIELD_EXPR.match(trimmed)
        if match is None:
            raise ValueError("无法解析字段表达式: " + trimmed)
        return match.group(1), match.group(2) or match.group(1)

    @classmethod
    def get_where(cls, condition, model_class):
        return TenantManager.apply_tenant_condition(db_model=model_class,
                                                    conditions=cls._get_where(condition, model_class))

    @staticmethod
    def _get_where(condition, model_class):
        if isinstance(condition, QuerySimpleCondition):
            return PyQueryBuilder._build_simple_condition(condition, model_class)
        if isinstance(condition, QueryLogicOperation):
            return PyQueryBuilder._build_logic_operation(condition, model_class)
        raise ValueError(f"未知的条件类型: {type(condition)}")

    @classmethod
    def _build_simple_condition(cls, condition, model_class):
        column = mapped_column(model_class, condition.field)
        value = cls.get_condition_python_value(condition.field, column.type, condition.val)
        op = condition.op.upper()
        if op in COMPARE:
            if isinstance(value, list):
                raise ValueError(f'运算符"{op}"的值不能是list类型')
            return getattr(column, COMPARE[op])(value)
        if op in ("LIKE", "ILIKE"):
            return (column.like if op == "LIKE" else column.ilike)(f"%{value}%")
        if op in ("IN", "NOT_IN"):
            if not isinstance(value, list):
                raise ValueError(f'运算符"{op}"的值必须是list类型')
            return column.in_(value) if op == "IN" else column.not_in(value)
        if op == "IS_NULL":
            return column.is_(None)
        if op == "IS_NOT_NULL":
            return column.is_not(None)
        raise ValueError("不支持运算符: " + op)

    @staticmethod
    def get_condition_python_value(field, field_type, field_value):
        if isinstance(field_type, AutoString):
            target = str
        else:
            try:
                target = field_type.python_type
            except (NotImplementedError, AttributeError):
                target = str

        def one(value):
            if value is None or isinstance(value, target):
                return value
            try:
                if target is bool:
                    if isinstance(value, str):
                        if value.lower() not in TRUTH:
                            raise ValueError(f"不能将'{value}'转成bool")
                        return TRUTH[value.lower()]
                    return bool(value)
                if target is datetime:
                    if not isinstance(value, str):
                        raise TypeError("expected a text")
                    return datetime.fromisoformat(
                        value.replace(" ", "T", 1) if ("T" in value or " " in value) else value + "T00:00:00")
                if target is date:
                    if not isinstance(value, str):
                        raise TypeError("expected a text")
                    return date.fromisoformat(value)
                if target is int and isinstance(value, float) and not value.is_integer():
                    raise ValueError("a fraction cannot become an integer")
                if target is Decimal and isinstance(value, float):
                    return Decimal(str(value))
                return target(value)
            except (ValueError, TypeError, ArithmeticError) as error:
                raise ValueError(f"不能将'{value}'(type {type(value).__name__})转换为'{field}'"
                                 f"type {target.__name__}") from error

        if isinstance(field_value, list):
            return [one(v) for v in field_value]
        return one(field_value)

    @staticmethod
    def _build_logic_operation(operation, model_class):
        built = [PyQueryBuilder._get_where(c, model_class) for c in operation.conditions or []]
        kind = operation.type.upper() if isinstance(operation.type, str) else None
        if kind not in ("AND", "OR"):
            raise ValueError(f"不支持逻辑运算符: {operation.type}")
        if not built:
            return true() if kind == "AND" else false()
        return (and_ if kind == "AND" else or_)(*built)

    @classmethod
    def _build_tree_convert_dict(cls, items, *, field_children, tag, model_class):
        if len(items) == 0:
            return items
        names, big = get_class_fields_with_sa_type(model_class, BigInteger)
        big = set(big)
        nodes = []
        for record in items:
            mapping = vars(record)
            if "_sa_instance_state" not in mapping:
                raise KeyError("_sa_instance_state")
            node = {"tag": tag} if tag else {}
            for name in names:
                value = mapping[name]
                if name in big and value is not None:
                    value = str(value)
                node[name] = cls._format_datetime(value)
            if field_children:
                node[field_children] = mapping[field_children]
            nodes.append(node)
        return nodes

    @classmethod
    def _build_tree_by_pid(cls, dict_items, field_id, field_pid, tag, fields):
        if len(dict_items) == 0:
            return dict_items
        if field_id is None or field_pid is None:
            for node in dict_items:
                cls.method_name(fields, node, tag)
            return list(dict_items)
        index = {node[field_id]: i for i, node in enumerate(dict_items)}
        parent = []
        for node in dict_items:
            pid = node[field_pid]
            parent.append(index.get(pid, -1) if pid is not None else -1)
        state = [0] * len(parent)
        for start in range(len(parent)):
            if state[start]:
                continue
            path, j = [], start
            while j >= 0 and not state[j]:
                state[j] = 1
                path.append(j)
                j = parent[j]
            if j >= 0 and state[j] == 1:
                parent[min(path[path.index(j):])] = -1
            for p in path:
                state[p] = 2
        roots = []
        for i, node in enumerate(dict_items):
            if parent[i] < 0:
                cls.method_name(fields, node, tag)
                roots.append(node)
                continue
            owner = dict_items[parent[i]]
            if "children" not in owner:
                owner["children"] = []
            cls.method_name(fields, node, tag)
            owner["children"].append(node)
        return roots

    @classmethod
    def method_name(cls, fields, item, tag):
        if item["tag"] != tag or not fields:
            return
        aliases = {}
        for expr in fields:
            name, alias = cls._get_fields_and_alias(expr)
            aliases[name] = alias
        for key in list(item):
            if key in aliases:
                item[aliases[key]] = item.pop(key)
            elif key in ("children", "tag"):
                item[key] = item.pop(key)
            else:
                del item[key]

    @classmethod
    def build_tree(cls, items, *, query, model_class, response_class):
        tree = query.tree
        nodes = cls._build_tree_convert_dict(items, field_children=tree.field_children, tag=tree.field_tag,
                                             model_class=response_class if response_class is not None else model_class)
        if isinstance(tree.field_children, str) and tree.field_children:
            target = getattr(model_class, tree.field_children).mapper.class_
            for node in nodes:
                collection = node.pop(tree.field_children)
                if not collection:
                    continue
                sub = cls._build_tree_convert_dict(collection, field_children=None, tag=tree.children_tag,
                                                   model_class=target)
                node["children"] = cls._build_tree_by_pid(sub, tree.children_id, tree.children_pid, tree.children_tag,
                                                          tree.children_fields)
        return cls._build_tree_by_pid(nodes, tree.field_id, tree.field_pid, tree.field_tag, query.fields)

    @classmethod
    def check_query_request(cls, query):
        # The request check is glue on a handful of attributes; the delivered one is used as is.
        QueryBuilder.check_query_request(query)


# ---- data ---------------------------------------------------------------------------------------

def load_data(records):
    engine = create_engine("sqlite://")
    SQLModel.metadata.create_all(engine, tables=[BenchItem.__table__, BenchPart.__table__])
    start = datetime(2024, 1, 2, 3, 4, 5, 678901)
    with Session(engine) as session:
        for i in range(1, records + 1):
            session.add(BenchItem(id=2**60 + i, parent_id=(2**60 + i // 3) if i > 2 else None, name=f"item {i}",
                                  code=f"C{i % 97}", amount=Decimal(i) / 100, created_at=start + timedelta(minutes=i),
                                  day=date(2024, 1, 1) + timedelta(days=i % 365), active=i % 2 == 0))
            session.add(BenchPart(id=2 * i, item_id=2**60 + i, pid=None, label=f"p{2 * i}"))
            session.add(BenchPart(id=2 * i + 1, item_id=2**60 + i, pid=2 * i, label=f"p{2 * i + 1}"))
        session.commit()
    session = Session(engine)
    rows = session.exec(select(BenchItem.id, BenchItem.name, BenchItem.created_at, BenchItem.amount,
                               BenchItem.day)).all()
    records = session.exec(select(BenchItem).options(selectinload(BenchItem.parts)).order_by(BenchItem.id)).all()
    return session, rows, records


REQUEST = {
    "type": "and",
    "conditions": [
        {"field": "name", "op": "like", "val": "item"},
        {"type": "or", "conditions": [
            {"field": "amount", "op": ">=", "val": 0.5},
            {"field": "created_at", "op": "<", "val": "2024-03-01 00:00:00"},
            {"type": "and", "conditions": [
                {"field": "active", "op": "=", "val": "yes"},
                {"field": "code", "op": "in", "val": ["C1", "C2", 3]},
                {"field": "day", "op": "!=", "val": "2024-05-01"},
            ]},
        ]},
        {"field": "parent_id", "op": "is_not_null"},
    ],
    "fields": ["id", "name as title", "created_at", "amount as price", "day"],
    "orderby": [{"field": "name", "order": "desc"}, {"field": "id"}],
    "page": 1,
}
TREE = {"tree": {"field_tag": "item", "field_id": "id", "field_pid": "parent_id", "field_children": "parts",
                 "children_tag": "part", "children_id": "id", "children_pid": "pid", "children_fields": ["label"]},
        "fields": ["id", "parent_id", "name as title", "created_at"]}


def compile_request(builder, queries):
    for query in queries:
        builder.check_query_request(query)
        builder.get_where(query, BenchItem)
        builder.get_fields(query, BenchItem)
        builder.get_order_by(query, BenchItem)


def shape_list(builder, rows):
    return builder.build_list(REQUEST["fields"], rows, BenchItem)


def shape_tree(builder, records, query):
    return builder.build_tree(records, query=query, model_class=BenchItem, response_class=None)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=9)
    args = harness.parse(parser, quick={"records": 200, "rounds": 1})
    session, rows, records = load_data(args.records)
    tree_query = QueryRequest.model_validate(TREE)
    QueryBuilder.check_query_request(tree_query)
    assert shape_list(QueryBuilder, rows) == shape_list(PyQueryBuilder, rows)
    assert shape_tree(QueryBuilder, records, tree_query) == shape_tree(PyQueryBuilder, records, tree_query)
    # (prepare, run): requests are parsed outside the timed part, the same for both sides
    phases = {
        "compile x20": (lambda: [QueryRequest.model_validate(REQUEST) for _ in range(20)], compile_request),
        f"build_list {args.records}": (lambda: rows, shape_list),
        f"build_tree {args.records}": (lambda: records, lambda b, r: shape_tree(b, r, tree_query)),
    }
    contestants = {"C++": QueryBuilder, "Python": PyQueryBuilder, "Python (control)": PyQueryBuilder}
    times = {(phase, name): [] for phase in phases for name in contestants}
    # The 30k loaded records would make every full collection slow for whichever side triggers it.
    gc.collect()
    gc.freeze()
    for _ in range(args.rounds):
        for phase, (prepare, run) in phases.items():
            for name, builder in contestants.items():
                data = prepare()
                gc.collect()
                started = time.perf_counter()
                run(builder, data)
                times[(phase, name)].append(time.perf_counter() - started)
    print(f"{'phase':<16}{'C++ ms':>10}{'Python ms':>11}{'control ms':>12}{'speed-up':>10}{'control':>9}")
    totals = {name: 0.0 for name in contestants}
    for phase in phases:
        median = {name: statistics.median(times[(phase, name)]) for name in contestants}
        for name in contestants:
            totals[name] += median[name]
        print(f"{phase:<16}{median['C++'] * 1e3:>10.2f}{median['Python'] * 1e3:>11.2f}"
              f"{median['Python (control)'] * 1e3:>12.2f}{median['Python'] / median['C++']:>9.2f}x"
              f"{median['Python'] / median['Python (control)']:>8.2f}x")
    print(f"{'whole':<16}{totals['C++'] * 1e3:>10.2f}{totals['Python'] * 1e3:>11.2f}"
          f"{totals['Python (control)'] * 1e3:>12.2f}{totals['Python'] / totals['C++']:>9.2f}x"
          f"{totals['Python'] / totals['Python (control)']:>8.2f}x   (target: >= 3x)")
    session.close()


if __name__ == "__main__":
    main()
