"""The data service's operations called as handlers call them, on SQLite sessions: statements per
request format, not-found errors, commits, protected fields, refused updates, shaping."""

import inspect

import pytest
from fastapi.exceptions import RequestValidationError
from sqlalchemy import Column, Integer, MetaData, Table, event
from sqlalchemy.exc import InvalidRequestError, PendingRollbackError
from sqlmodel import Field, SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from auth_support import package_log  # noqa: F401
from data_service_app import Article, DocIn, DocOut, Remark, Ledger, database, postgres_url, seed, sqlite_url, stored
from korvell_core.exception.ferrisk import DataNotFoundException, PermissionException
from korvell_core.schemas.query_request import QueryRequest
from korvell_core.services.pellorn import DataService
from korvell_core.tools.skellan import TenantManager


class KeyPair(SQLModel, table=True):
    __tablename__ = "ds_pair"
    a: int = Field(primary_key=True)
    b: int = Field(primary_key=True)


class NoKey:
    __name__ = "NoKey"
    __table__ = Table("ds_no_key", MetaData(), Column("x", Integer))


@pytest.fixture
async def engine(tmp_path):
    async with database(sqlite_url(tmp_path)) as e:
        yield e


@pytest.fixture
def tenant(tenancy):
    tenancy(True)
    TenantManager.set_from_token(user_name="alice", tenant_id=1)


def request(**body):
    return QueryRequest.model_validate(body)


def test_operations_kinds_and_parameters():
    coroutines = {"create", "db_get", "read", "db_update", "update", "db_delete", "delete", "query_columns", "query"}
    for name in coroutines | {"db_insert", "_get_select", "_get_select_count", "get_primary_key_name",
                              "_reset_schema", "_raise_data_not_found_exception"}:
        assert inspect.iscoroutinefunction(getattr(DataService, name)) == (name in coroutines), name
    assert isinstance(inspect.getattr_static(DataService, "_reset_schema"), staticmethod)
    assert str(inspect.signature(DataService.read)).startswith("(db: sqlmodel.ext.asyncio.session.AsyncSession, "
                                                               "primary_id: Union[int, str, uuid.UUID, tuple], "
                                                               "*, model_class")
    assert list(inspect.signature(DataService.query).parameters) == ["db", "query", "model_class", "response_class"]


@pytest.mark.parametrize("primary_id", [None, "5", True, 5.0])
async def test_primary_id_is_exactly_an_int_before_the_session_is_touched(primary_id):
    for operation in ("db_get", "read", "db_update", "update", "db_delete", "delete"):
        kwargs = {"db_model_class": Article} if operation.startswith("db_") else {"model_class": Article}
        if "update" in operation:
            kwargs = {"model_class": Article, "update_model": {}}
        with pytest.raises(TypeError, match="primary_id"):
            await getattr(DataService, operation)(object(), primary_id, **kwargs)


# (request, offset, limit) as the rows' statement carries them
STATEMENT_CASES = [
    (dict(page=3, size=10), 20, 10),
    (dict(page=1), 0, 20),
    (dict(format="list"), None, 20),
    (dict(format="list", page=2, size=5), 5, 5),
    (dict(format="list", page=0), None, 20),
    (dict(tree={"field_tag": "d"}, page=5), None, 100),
    (dict(tree={"field_tag": "d"}, size=30), None, 30),
]


@pytest.mark.parametrize("body, offset, limit", STATEMENT_CASES)
def test_offset_and_limit_per_format(body, offset, limit, tenant):
    _, statement = DataService._get_select(request(**body), model_class=Article)
    compiled = statement.compile()
    assert (statement._offset, statement._limit) == (offset, limit)
    assert "ORDER BY" not in str(compiled)
    count = DataService._get_select_count(request(**body), Article)
    assert "LIMIT" not in str(count.compile()) and "tenant_id" in str(count.compile())


async def test_one_selected_column_comes_back_as_rows(engine, tenant):
    await seed(engine, [dict(title="one", tenant_id=1), dict(title="two", tenant_id=1), dict(title="x", tenant_id=2)])
    columns, _ = DataService._get_select(request(fields=["title"]), model_class=Article)
    assert len(columns) == 1
    async with AsyncSession(engine) as db:
        rows = await DataService.query(db, request(fields=["title as t"], orderby=[{"field": "id"}]), model_class=Article,
                                       response_class=None)
    assert rows == [{"t": "one"}, {"t": "two"}]


NOT_FOUND = "「Article」,请确认 primary_id 真实存在"


@pytest.mark.parametrize("operation, kwargs, prefix", [
    ("read", {}, "要读取的数据不存在"),
    ("update", {"update_model": {"title": "x"}}, "要更新的数据不存在"),
    ("delete", {}, "要删除的数据不存在"),
])
async def test_missing_record(engine, tenant, operation, kwargs, prefix):
    async with AsyncSession(engine) as db:
        with pytest.raises(DataNotFoundException) as caught:
            await getattr(DataService, operation)(db, 404, model_class=Article, **kwargs)
    error = caught.value
    assert (error.code, error.name, error.message) == (404, "DataNotFoundError", prefix + NOT_FOUND)
    assert list(error.errors.items()) == [("model_class", "Article"), ("primary_field", "id"), ("primary_id", 404)]


@pytest.mark.parametrize("model_class, message, text, field", [
    (Article, "", "数据不存在" + NOT_FOUND, "id"),
    (KeyPair, "没有", "没有「KeyPair」,请确认 primary_id 真实存在", ["a", "b"]),
    (NoKey, "没有", "没有「NoKey」,请确认 primary_id 真实存在", None),
])
def test_not_found_error_per_key_shape(model_class, message, text, field):
    with pytest.raises(DataNotFoundException) as caught:
        DataService._raise_data_not_found_exception(7, model_class, message)
    assert caught.value.message == text and caught.value.errors["primary_field"] == field
    with pytest.raises(TypeError, match="message"):
        DataService._raise_data_not_found_exception(7, Article, None)


async def test_missing_record_without_raising_and_without_context(engine, tenant):
    async with AsyncSession(engine) as db:
        assert await DataService.db_get(db, 5, db_model_class=Article) is None
        assert await DataService.db_update(db, 5, model_class=Article, update_model=object()) is None
        assert await DataService.db_delete(db, 5, db_model_class=Article) is False


async def test_a_subclass_step_changes_every_operation(engine, tenant):
    class Quiet(DataService):
        @classmethod
        def _raise_data_not_found_exception(cls, primary_id, model_class, message):
            raise LookupError(message)

    async with AsyncSession(engine) as db:
        for operation, kwargs in [("read", {}), ("update", {"update_model": {}}), ("delete", {})]:
            with pytest.raises(LookupError):
                await getattr(Quiet, operation)(db, 1, model_class=Article, **kwargs)


async def test_create_and_read_conversions(engine, tenant):
    async with AsyncSession(engine) as db:
        same = await DataService.create(db, model_class=Article, create_model={"title": "a"}, response_class=Article)
        assert type(same) is Article and same.tenant_id == 1 and same.create_by == "alice"
        assert same in db  # the tracked record itself
        plain = await DataService.create(db, model_class=Ledger, create_model={"name": "p"}, response_class=Ledger)
        assert plain in db
        for operation, kwargs in [("read", {}), ("update", {"update_model": {"name": "q"}})]:
            copy = await getattr(DataService, operation)(db, plain.id, model_class=Ledger, response_class=Ledger, **kwargs)
            assert type(copy) is Ledger and copy is not plain and copy not in db and copy.model_dump() == plain.model_dump()
        out = await DataService.create(db, model_class=Article, create_model=DocIn(title="b"), response_class=DocOut)
        assert type(out) is DocOut and out.score == 0


@pytest.mark.parametrize("auto_commit", [True, False])
async def test_auto_commit(engine, tenant, auto_commit):
    (kept,) = await seed(engine, [dict(title="kept", tenant_id=1)])
    async with AsyncSession(engine) as db:
        made = await DataService.create(db, model_class=Article, create_model={"title": "new"}, auto_commit=auto_commit)
        assert (made.id is not None) == auto_commit  # refreshed after a commit; still pending without
        await DataService.update(db, kept, model_class=Article, update_model={"score": 9}, auto_commit=auto_commit)
        assert len(await stored(engine)) == (2 if auto_commit else 1)
        assert await DataService.delete(db, kept, model_class=Article, auto_commit=auto_commit) is True
        rows = await stored(engine)
        assert (kept in rows) == (not auto_commit)
        if not auto_commit:
            assert rows[kept]["score"] == 0
            await db.commit()
    assert [r["title"] for r in (await stored(engine)).values()] == ["new"]


async def test_update_with_a_model_or_a_mapping(engine, tenant):
    (doc,) = await seed(engine, [dict(title="t", score=3, note="n", tenant_id=1)])
    async with AsyncSession(engine) as db:
        await DataService.update(db, doc, model_class=Article, update_model=DocIn(score=4))
        await DataService.update(db, doc, model_class=Article, update_model={"note": None})
    row = (await stored(engine))[doc]
    assert (row["title"], row["score"], row["note"], row["update_by"]) == ("t", 4, None, "alice")
    assert row["update_at"] is not None


LOCKED = "该字段不允许修改"


@pytest.mark.parametrize("data, field", [
    ({"id": 999}, "id"),
    ({"title": "moved", "create_by": "mallory"}, "create_by"),
    ({"create_by": None}, "create_by"),
])
async def test_key_and_creator_are_kept(engine, tenant, data, field):
    (doc,) = await seed(engine, [dict(title="t", tenant_id=1, create_by="bob")])
    before = await stored(engine)
    async with AsyncSession(engine) as db:
        with pytest.raises(RequestValidationError) as caught:
            await DataService.update(db, doc, model_class=Article, update_model=data)
        assert caught.value.errors() == [{"loc": ("query", field), "msg": LOCKED, "type": "value_error"}]
        await db.commit()
        # The stored values themselves pass.
        await DataService.update(db, doc, model_class=Article, update_model={"id": doc, "create_by": "bob", "score": 2})
    after = await stored(engine)
    assert after[doc]["score"] == 2 and after[doc]["create_by"] == "bob"
    assert {**after[doc], "score": 0, "update_at": None, "update_by": None} == before[doc]


async def test_a_refused_update_leaves_nothing_for_the_next_commit(engine, tenant):
    (doc,) = await seed(engine, [dict(title="t", score=1, tenant_id=1, update_by="bob")])
    before = await stored(engine)
    async with AsyncSession(engine) as db:
        with pytest.raises(PermissionException):
            await DataService.db_update(db, doc, model_class=Article, update_model={"title": "gone", "tenant_id": 2})
        record = await db.get(Article, doc)
        assert (record.title, record.tenant_id, record.update_by) == ("t", 1, "bob")
        await db.commit()
    assert await stored(engine) == before


async def test_a_shaped_record_is_read_and_updated_again_in_its_session(engine, tenant):
    (doc,) = await seed(engine, [dict(title="t", tenant_id=1)])
    async with AsyncSession(engine) as db:
        listed = await DataService.query(db, request(format="list"), model_class=Article, response_class=DocOut)
        assert listed == [{"id": doc, "title": "t", "score": 0, "day": None, "tenant_id": 1}]
        again = await DataService.read(db, doc, model_class=Article)
        assert again.title == "t"
        await DataService.update(db, doc, model_class=Article, update_model={"title": "u"})
    assert (await stored(engine))[doc]["title"] == "u"


async def test_response_class_hides_fields_everywhere_in_a_request(engine, tenant):
    await seed(engine, [dict(title="t", secret="hash", tenant_id=1)])
    hidden = [
        dict(fields=["title", "secret as s"]),
        dict(conditions=[{"type": "or", "conditions": [{"field": "title", "op": "=", "val": "x"},
                                                       {"conditions": [{"field": "secret", "op": "like", "val": "h"}]}]}]),
        dict(orderby=[{"field": "secret"}]),
        dict(page=1, orderby=[{"field": "title"}, {"field": "secret", "order": "desc"}]),
    ]
    async with AsyncSession(engine) as db:
        for body in hidden:
            with pytest.raises(ValueError, match="^Article中没有'secret'字段$"):
                await DataService.query(db, request(**body), model_class=Article, response_class=DocOut)
            # Without a response class the table's own columns are all there is.
            await DataService.query(db, request(**body), model_class=Article, response_class=None)


async def test_tree_children_must_be_a_relationship(engine, tenant):
    ids = await seed(engine, [dict(title="t", tenant_id=1)], [dict(doc=0, text="a", tenant_id=1),
                                                               dict(doc=0, text="b", tenant_id=2)])
    tree = {"field_tag": "doc", "children_tag": "note"}
    async with AsyncSession(engine) as db:
        for name in ("title", "nothing", "metadata"):
            with pytest.raises(ValueError, match=f"^Article中没有'{name}'字段$"):
                DataService._get_select(request(tree={**tree, "field_children": name}), model_class=Article)
        nodes = await DataService.query(db, request(tree={**tree, "field_children": "notes"}, fields=["id", "title"]),
                                        model_class=Article, response_class=None)
    assert [n["id"] for n in nodes] == ids
    assert [c["text"] for c in nodes[0]["children"]] == ["a"]


async def test_conditions_without_a_type_are_joined_with_and(engine, tenant):
    await seed(engine, [dict(title="a", score=1, tenant_id=1), dict(title="a", score=2, tenant_id=1),
                        dict(title="b", score=1, tenant_id=1)])
    query = request(page=1, conditions=[{"field": "title", "op": "=", "val": "a"},
                                        {"field": "score", "op": "=", "val": 1}])
    query.type = None
    async with AsyncSession(engine) as db:
        page = await DataService.query(db, query, model_class=Article, response_class=DocOut)
    assert page.total == 1 and page.rows[0]["score"] == 1


async def test_query_columns(engine, tenant):
    await seed(engine, [dict(title="a", score=1, tenant_id=1), dict(title="a", score=2, tenant_id=2),
                        dict(title="b", score=2, tenant_id=1)])
    async with AsyncSession(engine) as db:
        found = await DataService.query_columns(db, model_class=Article, condition=Article.score == 2)
        assert found.title == "b"
        found = await DataService.query_columns(db, model_class=Article, condition=[Article.title == "a", Article.score > 0])
        assert (found.score, found.tenant_id) == (1, 1)
        assert await DataService.query_columns(db, model_class=Article, condition=(Article.title == "zzz",)) is None


async def test_tables_without_tenant_need_no_context(engine):
    await seed(engine, plains=[dict(name="p")])
    async with AsyncSession(engine) as db:
        page = await DataService.query(db, request(page=1), model_class=Ledger, response_class=None)
        assert page.total == 1
        assert (await DataService.query_columns(db, model_class=Ledger, condition=Ledger.id > 0)).name == "p"


@pytest.fixture
def schema_of_doc():
    saved = Article.__table__.schema, Remark.__table__.schema
    yield
    Article.__table__.schema, Remark.__table__.schema = saved


@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
async def test_reset_schema_only_on_sqlite(backend, tmp_path, request, schema_of_doc, tenant):
    url = sqlite_url(tmp_path) if backend == "sqlite" else postgres_url(request.getfixturevalue("postgres_database"))
    async with database(url) as e:
        Article.__table__.schema = "elsewhere"
        async with AsyncSession(e) as db:
            if backend == "sqlite":
                assert await DataService.db_get(db, 1, db_model_class=Article) is None
            else:
                DataService._reset_schema(db, Article)
        assert Article.__table__.schema == (None if backend == "sqlite" else "elsewhere")


async def test_a_subclass_count_builder_gives_the_page_total(engine, tenant):
    await seed(engine, [dict(title="a", tenant_id=1), dict(title="b", tenant_id=1)])

    class Counted(DataService):
        @classmethod
        def _get_select_count(cls, query, model_class):
            return super()._get_select_count(query, model_class).where(model_class.title == "a")

    async with AsyncSession(engine) as db:
        assert (await DataService.query(db, request(page=1), model_class=Article, response_class=None)).total == 2
        assert (await Counted.query(db, request(page=1), model_class=Article, response_class=None)).total == 1


def terminate_backends(name):
    import psycopg2

    admin = psycopg2.connect(host="127.0.0.1", user="postgres", dbname="postgres")
    admin.autocommit = True
    with admin.cursor() as cursor:
        cursor.execute(
            "select pg_terminate_backend(pid) from pg_stat_activity where datname = %s and pid <> pg_backend_pid()", (name,)
        )
    admin.close()


@pytest.mark.parametrize("operation", ["create", "update"])
async def test_a_committed_write_is_answered_when_its_refresh_loses_the_connection(
    postgres_database, tenant, package_log, operation
):
    # The connection dies right after the commit (no pre-ping on this engine): the write is stored,
    # so it is answered as done, with the values it was committed with and the key the database gave.
    async with database(postgres_url(postgres_database)) as engine:
        (kept,) = await seed(engine, [dict(title="kept", tenant_id=1)])
        db = AsyncSession(engine)
        event.listen(db.sync_session, "after_commit", lambda _: terminate_backends(postgres_database))
        if operation == "create":
            answer = await DataService.create(db, model_class=Article, create_model={"title": "new"}, response_class=DocOut)
        else:
            answer = await DataService.update(db, kept, model_class=Article, update_model={"score": 9}, response_class=DocOut)
        await db.close()
        rows = await stored(engine)
    stored_row = rows[answer.id]
    assert answer.model_dump() == {k: stored_row[k] for k in ("id", "title", "score", "day", "tenant_id")}
    assert len(rows) == (2 if operation == "create" else 1) and stored_row["score"] == (0 if operation == "create" else 9)
    assert any("数据已提交，重新读取失败" in line for line in package_log.lines("WARNING"))


class RefreshFailing(AsyncSession):
    """A session whose refresh after the commit fails with `error`."""

    error = None

    async def refresh(self, instance, *args, **kwargs):
        raise self.error


@pytest.mark.parametrize("error, answer", [
    # What SQLAlchemy raises for a row that is no longer there: the one failure read as not found.
    (InvalidRequestError("Could not refresh instance"), DataNotFoundException),
    (PendingRollbackError("This Session's transaction has been rolled back"), PendingRollbackError),
    (type("OtherRequestError", (InvalidRequestError,), {})("misuse"), InvalidRequestError),
])
async def test_only_a_row_that_is_gone_reads_as_not_found_after_the_refresh(engine, tenant, error, answer):
    (kept,) = await seed(engine, [dict(title="kept", tenant_id=1)])
    RefreshFailing.error = error
    async with RefreshFailing(engine) as db:
        with pytest.raises(answer):
            await DataService.update(db, kept, model_class=Article, update_model={"score": 9}, response_class=DocOut)
