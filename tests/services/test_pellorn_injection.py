"""Hostile query requests through the query route, on SQLite and PostgreSQL: identifiers get their
fixed error, values match literally or get theirs, no answer carries SQL text or a traceback, and
no row is added, changed or lost."""

import pytest

from data_service_app import client_for, database, headers, postgres_url, seed, sqlite_url, stored

IDENTIFIERS = [
    "id; DROP TABLE ds_doc", "title--", "title/*", "id) OR (1=1", "title' OR '1'='1", '"title"', "ds_doc.title",
    "secret", "notes", "metadata", "__table__", "__class__", "model_fields", "名称", "t" * 5000, "", "title%", "ti_le",
]
TEXTS = [
    "O'Brien", "a'; DROP TABLE ds_doc; --", "x /* y */", "100%", "a_c", "\"quoted\"", "back\\slash", "名前テスト",
    "😀 emoji", "l" * 3000, "-- comment", "%", "_",
]
OPERATORS = ["= OR 1=1", "LIKE'", "; DROP TABLE ds_doc", "=--", "IN (1)", "like %", "等于", "o" * 2000, "%", ""]
GROUP_TYPES = ["AND; DROP TABLE ds_doc", "or 1=1", "", "与", "'OR'"]
LEAKS = ("SELECT", "[SQL:", "Traceback", "File \"")


@pytest.fixture(params=["sqlite", "postgresql"])
async def engine(request, tmp_path):
    if request.param == "sqlite":
        url = sqlite_url(tmp_path)
    else:
        url = postgres_url(request.getfixturevalue("postgres_database"))
    async with database(url) as e:
        yield e


def simple(field="title", op="=", val="x"):
    return {"field": field, "op": op, "val": val}


def identifier_probes(p):
    """(request, errors that may answer it) for each identifier slot."""
    unknown = f"Article中没有'{p}'字段"
    def unparsable(expr):
        return f"无法解析字段表达式: {expr.strip()}"

    probes = [
        ({"conditions": [simple(field=p)]}, {unknown}),
        ({"conditions": [{"type": "or", "conditions": [simple(), {"conditions": [simple(field=p)]}]}]}, {unknown}),
        ({"orderby": [{"field": "id"}, {"field": p, "order": "desc"}]}, {unknown}),
        ({"fields": ["id", p]}, {unknown, unparsable(p)}),
        # An alias is only an output key: a word is taken, anything else refused.
        ({"fields": [f"id as {p}"]}, {unparsable(f"id as {p}"), None}),
    ]
    if not p:
        return probes  # an empty tree option counts as not given
    return probes + [
        ({"tree": {"field_tag": "t", "field_children": p, "children_tag": "c"}}, {None} if p == "notes" else {unknown}),
        # a tree key names a field of the answered class, checked before any statement
        ({"tree": {"field_tag": "t", "field_id": p, "field_pid": "parent_id"}}, {unknown}),
        ({"tree": {"field_tag": "t", "field_id": "id", "field_pid": p}}, {unknown}),
        ({"tree": {"field_tag": "t", "field_children": "notes", "children_tag": "c", "children_fields": [f"{p} as x"]}},
         {unparsable(f"{p} as x"), None}),
    ]


def assert_clean(answer):
    text = str(answer)
    assert not any(leak in text for leak in LEAKS), text[:500]


async def test_hostile_requests(engine, tenancy):
    tenancy(True)
    await seed(engine, [dict(title=t, score=i, tenant_id=1) for i, t in enumerate(TEXTS)]
               + [dict(title=t, score=i, tenant_id=2) for i, t in enumerate(TEXTS)],
               [dict(doc=0, text="n", tenant_id=1)])
    before = await stored(engine)
    h = headers(1)
    async with client_for(engine) as c:
        async def ask(body):
            answer = (await c.post("/docs/query", json=body, headers=h)).json()
            assert_clean(answer)
            if answer["success"]:
                rows = answer["data"]["rows"] if isinstance(answer["data"], dict) else answer["data"]
                assert all(r.get("tenant_id", 1) == 1 for r in rows)
            return answer

        # Identifiers: the fixed error of their slot, never a statement.
        for p in IDENTIFIERS:
            for body, expected in identifier_probes(p):
                answer = await ask(body)
                error = None if answer["success"] else answer["error"]
                assert error in expected, (p[:40], body, answer)

        # Text values compare literally: each matches exactly its own row.
        for text in TEXTS:
            answer = await ask({"page": 1, "size": 50, "conditions": [simple(val=text)]})
            assert [r["title"] for r in answer["data"]["rows"]] == [text]
            assert answer["data"]["total"] == 1
            answer = await ask({"conditions": [simple(op="in", val=[text, "nothing"])]})
            assert [r["title"] for r in answer["data"]] == [text]
        # Lists, objects and texts where they do not fit: the builder's fixed errors.
        wrong_values = [
            (simple(val=["a", "b"]), '运算符"="的值不能是list类型'),
            (simple(op="in", val="O'Brien"), '运算符"IN"的值必须是list类型'),
            (simple(field="score", val="1 OR 1=1"), "不能将'1 OR 1=1'(type str)转换为'score'type int"),
            (simple(field="score", val={"$gt": 0}), "不能将'{'$gt': 0}'(type dict)转换为'score'type int"),
            (simple(field="day", val="2024-01-01'; --"), "不能将'2024-01-01'; --'(type str)转换为'day'type date"),
            # values no column can hold: the driver would refuse them with the statement in its error
            (simple(field="score", val=10 ** 30), "'score'是32位整数字段，值须在-2147483648到2147483647之间"),
            (simple(field="score", op=">", val=-2 ** 31 - 1), "'score'是32位整数字段，值须在-2147483648到2147483647之间"),
            (simple(field="score", op="in", val=[1, str(2 ** 64)]),
             "'score'是32位整数字段，值须在-2147483648到2147483647之间"),
            (simple(val="O'Brien\x00"), "文本不能包含 NUL 字符"),
            (simple(op="like", val="\x00"), "文本不能包含 NUL 字符"),
            (simple(op="not_in", val=["a", "b\x00"]), "文本不能包含 NUL 字符"),
        ]
        for condition, message in wrong_values:
            answer = await ask({"conditions": [condition]})
            assert answer["error"] == message, answer
            answer = await ask({"page": 1, "conditions": [{"type": "or", "conditions": [simple(), condition]}]})
            assert answer["error"] == message, answer
        answer = await ask({"conditions": [simple(val={"a": "b"})]})
        assert answer["data"] == []  # an object for a text column is its text, which no title holds

        # Operators and group types: refused by name.
        for op in OPERATORS:
            answer = await ask({"conditions": [simple(op=op)]})
            assert answer["error"] == f"不支持运算符: {op.upper()}", answer
        for kind in GROUP_TYPES:
            answer = await ask({"type": kind, "conditions": [simple()]})
            assert answer["error"] == f"不支持逻辑运算符: {kind}", answer

        # format, page and size: the request record or the request check refuses them.
        for body in [{"format": "list; DROP TABLE ds_doc"}, {"format": "PAGE"}, {"format": "名前"},
                     {"page": "1; DROP TABLE ds_doc"}, {"page": "1 OR 1=1"}, {"size": "%"}, {"size": [1]},
                     {"page": {"a": 1}}, {"page": 1.5}, {"page": -1}, {"size": -5}, {"page": 10 ** 30, "size": 2},
                     {"size": 10 ** 30}, {"page": 2 ** 62, "size": 8}]:
            answer = await ask(body)
            assert answer["success"] is False and answer["code"] == 422, (body, answer)
    assert await stored(engine) == before
