import contextvars
import inspect
from datetime import date, datetime, time
from typing import Any, Optional

import pytest
from fastapi import HTTPException
from fastapi.exceptions import RequestValidationError
from sqlalchemy import Column, Date, DateTime, Time
from sqlalchemy.sql.elements import BooleanClauseList
from sqlalchemy.types import UserDefinedType
from sqlalchemy.orm import registry
from sqlmodel import Field, SQLModel

from korvell_core.app.lindrow import UserInfo, get_current_user_info
from korvell_core.exception.ferrisk import PermissionException
from korvell_core.tools.skellan import TenantManager

UNBOUND = ("http", 401, "多租户模式:未设置用户或租户信息 (租户源自登录用户，多租户模式下 auth=false 的路由也会该异常)")
NO_TENANT = (
    "validation",
    [{"loc": ("query", "tenant_enabled"), "msg": "多租户模式下，tenant_id = null", "type": "value_error"}],
)
OTHER_TENANT = ("permission", 403, "PermissionError", "无权操作其他租户数据", "当前用户的租户与数据的租户信息不一致")


class Base(SQLModel, registry=registry()):
    """Tables of this module only, kept out of the shared metadata."""


class Opaque(UserDefinedType):
    """A column type that names no value class."""

    cache_ok = True

    def get_col_spec(self, **kw):
        return "BLOB"

    @property
    def python_type(self):
        raise NotImplementedError()


class Scoped(Base, table=True):
    __tablename__ = "skellan_scoped"
    id: Optional[int] = Field(default=None, primary_key=True)
    tenant_id: Optional[int] = None
    create_by: Optional[str] = None
    update_by: Optional[str] = None
    update_at: Optional[datetime] = Field(default=None, sa_type=DateTime)


class Plain(Base, table=True):
    __tablename__ = "skellan_plain"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: Optional[str] = None


class Dated(Base, table=True):
    __tablename__ = "skellan_dated"
    id: Optional[int] = Field(default=None, primary_key=True)
    update_at: Optional[date] = Field(default=None, sa_type=Date)


class Timed(Base, table=True):
    __tablename__ = "skellan_timed"
    id: Optional[int] = Field(default=None, primary_key=True)
    update_at: Optional[time] = Field(default=None, sa_type=Time)


class Texted(Base, table=True):
    __tablename__ = "skellan_texted"
    id: Optional[int] = Field(default=None, primary_key=True)
    update_at: Optional[str] = None


class Renamed(Base, table=True):
    """update_at is the attribute, but its column is called otherwise."""

    __tablename__ = "skellan_renamed"
    id: Optional[int] = Field(default=None, primary_key=True)
    tenant_id: Optional[int] = None
    create_by: Optional[str] = None
    update_by: Optional[str] = None
    update_at: Optional[datetime] = Field(default=None, sa_column=Column("updated", DateTime))


class Untyped(Base, table=True):
    __tablename__ = "skellan_untyped"
    id: Optional[int] = Field(default=None, primary_key=True)
    tenant_id: Optional[int] = None
    create_by: Optional[str] = None
    update_by: Optional[str] = None
    update_at: Optional[Any] = Field(default=None, sa_type=Opaque)


# The contexts every rule is tried in; the configuration has tenancy off in these tests.
CONTEXTS = {
    "unbound": lambda: None,
    "tenant 0": lambda: TenantManager.set_from_token(user_name="ann", tenant_id=0, tenant_enabled=True),
    "tenant 7": lambda: TenantManager.set_from_token(user_name="ann", tenant_id=7, tenant_enabled=True),
    "disable": lambda: TenantManager.disable(),
    "tenancy off": lambda: TenantManager.set(user_name="ann", tenant_id=7),
}


@pytest.fixture(autouse=True)
def tenancy_off(tenancy):
    tenancy(False)


def outcome(context, fn):
    """Binds the named context in a fresh execution context, then runs fn: its result, or the
    failure it raised in the shape of UNBOUND, NO_TENANT or OTHER_TENANT."""

    def run():
        CONTEXTS[context]()
        try:
            return fn()
        except HTTPException as e:
            return ("http", e.status_code, e.detail)
        except RequestValidationError as e:
            return ("validation", e.errors())
        except PermissionException as e:
            return ("permission", e.code, e.name, e.message, e.errors)

    return contextvars.Context().run(run)


def same_as(expected):
    return lambda result: result is expected


def filter_on(model, tenant_id):
    return lambda result: result is not None and result.compare(model.tenant_id == tenant_id)


# --- Binding ---------------------------------------------------------------------------

BINDINGS = [
    ("set, tenancy on", True, lambda: TenantManager.set(user_name="ann", tenant_id=7), ("ann", 7, True)),
    ("set, tenancy off drops the tenant", False, lambda: TenantManager.set(user_name="ann", tenant_id=7),
     ("ann", None, False)),
    ("token without flag, tenancy on", True,
     lambda: TenantManager.set_from_token(user_name="ann", tenant_id=7), ("ann", 7, True)),
    ("token without flag, tenancy off", False,
     lambda: TenantManager.set_from_token(user_name="ann", tenant_id=7, tenant_enabled=None), ("ann", None, False)),
    ("token flag wins", False,
     lambda: TenantManager.set_from_token(user_name="ann", tenant_id=7, tenant_enabled=True), ("ann", 7, True)),
    # With tenancy on in the configuration, no flag in a token turns it off.
    *((f"token flag {flag!r}, tenancy on", True,
       lambda flag=flag: TenantManager.set_from_token(user_name="ann", tenant_id=7, tenant_enabled=flag), ("ann", 7, True))
      for flag in (False, 0, [])),
    ("token flag off, tenancy off", False,
     lambda: TenantManager.set_from_token(user_name="ann", tenant_id=7, tenant_enabled=False), ("ann", None, False)),
    ("disable", True, lambda: TenantManager.disable(), (None, None, False)),
]


@pytest.mark.parametrize("configured, bind, expected", [b[1:] for b in BINDINGS], ids=[b[0] for b in BINDINGS])
def test_binding(tenancy, configured, bind, expected):
    tenancy(configured)

    def run():
        assert bind() is None
        info = get_current_user_info()
        assert type(info) is UserInfo
        return (info.user_name, info.tenant_id, info.tenant_enabled)

    assert contextvars.Context().run(run) == expected


@pytest.mark.parametrize(
    "bind",
    [
        lambda: TenantManager.set_from_token(user_name="bob", tenant_id="7"),
        lambda: TenantManager.set_from_token(user_name="bob", tenant_id=True, tenant_enabled=True),
        lambda: TenantManager.set(user_name=7, tenant_id=8),
        lambda: TenantManager.set(user_name="bob", tenant_id=8.0),
    ],
)
def test_refused_binding_keeps_the_earlier_one(bind):
    def run():
        TenantManager.set_from_token(user_name="ann", tenant_id=7, tenant_enabled=True)
        earlier = get_current_user_info()
        with pytest.raises(TypeError, match="has incorrect type"):
            bind()
        return get_current_user_info() is earlier

    assert contextvars.Context().run(run)


def test_each_binding_replaces_the_last():
    def run():
        TenantManager.set_from_token(user_name="ann", tenant_id=7, tenant_enabled=True)
        first = get_current_user_info()
        TenantManager.set_from_token(user_name="ann", tenant_id=7, tenant_enabled=True)
        second = get_current_user_info()
        return first is not second and vars(first) == vars(second)

    assert contextvars.Context().run(run)


def test_context_functions_are_looked_up_when_called(monkeypatch):
    from korvell_core.tools import skellan

    bound = []
    given = UserInfo("patched", 5, True)
    monkeypatch.setattr(skellan, "set_current_user_info", bound.append)
    monkeypatch.setattr(skellan, "get_current_user_info", lambda: given)

    def run():
        TenantManager.set_from_token(user_name="ann", tenant_id=7, tenant_enabled=True)
        return TenantManager._check_enable()

    assert contextvars.Context().run(run) is given
    assert [(b.user_name, b.tenant_id) for b in bound] == [("ann", 7)]


# --- Filters and the common first step -------------------------------------------------

CONDITION = Scoped.id > 3
PLAIN_CONDITION = Plain.id > 3

# (context, model, expected): a check on the result, or the failure
APPLY = [
    *[(context, Plain, same_as(PLAIN_CONDITION)) for context in CONTEXTS],
    ("unbound", Scoped, UNBOUND),
    ("tenant 0", Scoped, NO_TENANT),
    ("tenant 7", Scoped, "and"),
    ("disable", Scoped, same_as(CONDITION)),
    ("tenancy off", Scoped, same_as(CONDITION)),
]


@pytest.mark.parametrize("context, model, expected", APPLY)
def test_apply_tenant_condition(context, model, expected):
    condition = PLAIN_CONDITION if model is Plain else CONDITION
    result = outcome(context, lambda: TenantManager.apply_tenant_condition(db_model=model, conditions=condition))
    if expected == "and":
        # The tenant comparison first, the condition passed second and untouched.
        assert isinstance(result, BooleanClauseList)
        assert str(result) == "skellan_scoped.tenant_id = :tenant_id_1 AND skellan_scoped.id > :id_1"
        first, second = result.clauses
        assert first.compare(Scoped.tenant_id == 7)
        assert second is condition
        assert result.compile().params == {"tenant_id_1": 7, "id_1": 3}
    elif callable(expected):
        assert expected(result)
    else:
        assert result == expected


GET = [
    *[(context, Plain, None) for context in CONTEXTS],
    ("unbound", Scoped, UNBOUND),
    ("tenant 0", Scoped, NO_TENANT),
    ("tenant 7", Scoped, filter_on(Scoped, 7)),
    ("disable", Scoped, None),
    ("tenancy off", Scoped, None),
]


@pytest.mark.parametrize("context, model, expected", GET)
def test_get_tenant_condition(context, model, expected):
    result = outcome(context, lambda: TenantManager.get_tenant_condition(db_model=model))
    if callable(expected):
        assert expected(result)
    else:
        assert result == expected


@pytest.mark.parametrize(
    "context, expected",
    [
        ("unbound", UNBOUND),
        ("tenant 0", NO_TENANT),
        ("tenant 7", ("ann", 7, True)),
        ("disable", (None, None, False)),
        ("tenancy off", ("ann", None, False)),
    ],
)
def test_check_enable(context, expected):
    def step():
        info = TenantManager._check_enable()
        assert info is get_current_user_info()
        return (info.user_name, info.tenant_id, info.tenant_enabled)

    assert outcome(context, step) == expected


class Failing:
    def __init__(self, error):
        self.error = error

    def __get__(self, obj, owner=None):
        raise self.error


def test_only_attribute_error_means_unscoped():
    class Hidden:
        tenant_id = Failing(AttributeError("tenant_id"))

    class Broken:
        tenant_id = Failing(RuntimeError("broken descriptor"))

    # Counted as absent: no context needed.
    assert outcome("unbound", lambda: TenantManager.apply_tenant_condition(db_model=Hidden, conditions=CONDITION)) is CONDITION
    assert outcome("unbound", lambda: TenantManager.get_tenant_condition(db_model=Hidden)) is None
    for operation in (
        lambda: TenantManager.apply_tenant_condition(db_model=Broken, conditions=CONDITION),
        lambda: TenantManager.get_tenant_condition(db_model=Broken),
        lambda: TenantManager.check_permission(Broken()),
        lambda: TenantManager.set_field_with_user_and_tenant(Broken()),
    ):
        with pytest.raises(RuntimeError, match="broken descriptor"):
            outcome("tenant 7", operation)


# --- Stamping --------------------------------------------------------------------------

# (context, model, fields before, fields after or the failure)
STAMPS = {
    "new record gets tenant and users": ("tenant 7", Scoped, {}, dict(tenant_id=7, create_by="ann", update_by="ann")),
    "tenant 0 counts as none": ("tenant 7", Scoped, dict(tenant_id=0), dict(tenant_id=7, create_by="ann", update_by="ann")),
    "own tenant passes, creator kept": (
        "tenant 7", Scoped, dict(tenant_id=7, create_by="carol", update_by="dave"),
        dict(tenant_id=7, create_by="carol", update_by="ann"),
    ),
    "empty creator replaced": ("tenant 7", Scoped, dict(create_by=""), dict(tenant_id=7, create_by="ann", update_by="ann")),
    "other tenant refused": ("tenant 7", Scoped, dict(tenant_id=8, create_by="carol"), OTHER_TENANT),
    "tenancy off leaves no tenant": ("tenancy off", Scoped, {}, dict(tenant_id=None, create_by="ann", update_by="ann")),
    "tenancy off, tenant 0 becomes none": (
        "tenancy off", Scoped, dict(tenant_id=0), dict(tenant_id=None, create_by="ann", update_by="ann"),
    ),
    "tenancy off stamps another tenant": (
        "tenancy off", Scoped, dict(tenant_id=8), dict(tenant_id=8, create_by="ann", update_by="ann"),
    ),
    "disable sets no updater": (
        "disable", Scoped, dict(tenant_id=8, create_by="carol", update_by="dave"),
        dict(tenant_id=8, create_by="carol", update_by=None),
    ),
    "unbound": ("unbound", Scoped, {}, UNBOUND),
    "unbound, record without any stamp": ("unbound", Plain, {}, UNBOUND),
    "tenant 0 context": ("tenant 0", Scoped, dict(tenant_id=7), NO_TENANT),
    "tenant 0 context, record without any stamp": ("tenant 0", Plain, {}, NO_TENANT),
    "record without any stamp": ("tenant 7", Plain, dict(name="x"), dict(name="x")),
}


@pytest.mark.parametrize("context, model, before, after", STAMPS.values(), ids=STAMPS.keys())
def test_stamping(context, model, before, after):
    record = model(**before)
    untouched = record.model_dump()
    result = outcome(context, lambda: TenantManager.set_field_with_user_and_tenant(record))
    if isinstance(after, tuple):
        assert result == after
        assert record.model_dump() == untouched
    else:
        assert result is None
        stamped = record.model_dump()
        assert {name: stamped[name] for name in after} == after
        if "update_at" in stamped:
            assert isinstance(stamped["update_at"], datetime)


def test_update_at_follows_the_column_type():
    records = {"datetime": Scoped(), "date": Dated(), "time": Timed(), "text": Texted(update_at="kept")}
    before = datetime.now()
    for record in records.values():
        outcome("tenant 7", lambda: TenantManager.set_field_with_user_and_tenant(db_model=record))
    after = datetime.now()

    stamp = records["datetime"].update_at
    assert type(stamp) is datetime and stamp.tzinfo is None and before <= stamp <= after
    assert type(records["date"].update_at) is date and before.date() <= records["date"].update_at <= after.date()
    clock = records["time"].update_at
    assert type(clock) is time and clock.tzinfo is None
    if before.date() == after.date():
        assert before.time() <= clock <= after.time()
    assert records["text"].update_at == "kept"


@pytest.mark.parametrize("model, error", [(Renamed, KeyError), (Untyped, NotImplementedError)])
def test_update_at_failure_comes_after_the_other_stamps(model, error):
    record = model(create_by="")

    def stamp():
        with pytest.raises(error):
            TenantManager.set_field_with_user_and_tenant(record)

    outcome("tenant 7", stamp)
    assert (record.tenant_id, record.create_by, record.update_by, record.update_at) == (7, "ann", "ann", None)


# --- Reads by primary key ---------------------------------------------------------------

# (context, record, failure or None)
PERMISSIONS = [
    ("tenant 7", Scoped(tenant_id=7), None),
    ("tenant 7", Scoped(tenant_id=8), OTHER_TENANT),
    ("tenant 7", Scoped(), OTHER_TENANT),
    ("tenant 7", Plain(), None),
    ("tenant 7", None, None),
    # Tenancy off: the check follows the flag as the filters do.
    ("tenancy off", Scoped(tenant_id=8), None),
    ("tenancy off", Scoped(), None),
    ("disable", Scoped(tenant_id=8), None),
    ("disable", Scoped(), None),
    ("unbound", None, UNBOUND),
    ("unbound", Plain(), UNBOUND),
    ("tenant 0", Plain(), NO_TENANT),
    ("tenant 0", Scoped(tenant_id=0), NO_TENANT),
]


@pytest.mark.parametrize("context, record, expected", PERMISSIONS)
def test_check_permission(context, record, expected):
    assert outcome(context, lambda: TenantManager.check_permission(record)) == expected
    assert outcome(context, lambda: TenantManager.check_permission(db_model=record)) == expected


def test_check_permission_with_tenancy_from_configuration(tenancy):
    tenancy(True)
    record = Scoped(tenant_id=8)
    assert outcome("tenancy off", lambda: TenantManager.check_permission(record)) == OTHER_TENANT
    tenancy(False)
    assert outcome("tenancy off", lambda: TenantManager.check_permission(record)) is None


# --- Declarations ---------------------------------------------------------------------

KW = inspect.Parameter.KEYWORD_ONLY
EITHER = inspect.Parameter.POSITIONAL_OR_KEYWORD
REQUIRED = inspect.Parameter.empty

SIGNATURES = {
    "disable": [],
    "set": [("user_name", KW, REQUIRED), ("tenant_id", KW, REQUIRED)],
    "set_from_token": [("user_name", KW, REQUIRED), ("tenant_id", KW, REQUIRED), ("tenant_enabled", KW, None)],
    "apply_tenant_condition": [("db_model", KW, REQUIRED), ("conditions", KW, REQUIRED)],
    "get_tenant_condition": [("db_model", KW, REQUIRED)],
    "set_field_with_user_and_tenant": [("db_model", EITHER, REQUIRED)],
    "check_permission": [("db_model", EITHER, REQUIRED)],
    "_check_enable": [],
}


def test_operations_in_declaration_order():
    declared = [name for name in vars(TenantManager) if not name.startswith("__")]
    assert declared == list(SIGNATURES)
    for name in declared:
        assert isinstance(vars(TenantManager)[name], classmethod)


@pytest.mark.parametrize("name, params", SIGNATURES.items())
def test_signature(name, params):
    signature = inspect.signature(getattr(TenantManager, name))
    assert [(p.name, p.kind, p.default) for p in signature.parameters.values()] == params


@pytest.mark.parametrize(
    "call",
    [
        lambda: TenantManager.set(user_name="ann"),
        lambda: TenantManager.set("ann", 7),
        lambda: TenantManager.set_from_token(user_name="ann", tenant_id=7, tenant=7),
        lambda: TenantManager.apply_tenant_condition(Scoped, CONDITION),
        lambda: TenantManager.get_tenant_condition(Scoped),
        lambda: TenantManager.check_permission(None, None),
        lambda: TenantManager.set_field_with_user_and_tenant(),
        lambda: TenantManager.disable(True),
    ],
)
def test_wrong_arguments_are_refused(call):
    with pytest.raises(TypeError):
        outcome("tenant 7", call)
