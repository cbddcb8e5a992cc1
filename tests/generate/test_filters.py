"""The column filters of TemplateBuilder: field declarations for the table, base and response
models, relationship lines, and the re-flow of long declarations."""

import ast

import pydantic
import pytest

from korvell_core.generate.jarnish import MetaColumn
from korvell_core.generate.strovel import MetaForeignColumn
from korvell_core.generate.vostrel import TemplateBuilder


@pytest.fixture(autouse=True)
def table_switch(monkeypatch):
    monkeypatch.setattr(TemplateBuilder, "default_factory", True)


def column(name, type_, *, nullable=False, default=None, is_primary=False, comment="", sa_type=None, **extra):
    return MetaColumn(name, type_, sa_type, nullable, default, is_primary, comment, **extra)


def relation(constrained_column="customer_id", alias_index="", constrained_name="shop_order", constrained_class="ShopOrder",
             referred_class="ShopCustomer", referred_table="shop_customer", referred_column="customer_id",
             constrained_table=None, referred_schema=None):
    return MetaForeignColumn("", alias_index, constrained_table or constrained_name, constrained_class, constrained_column,
                             constrained_name, referred_table, referred_class, referred_column, referred_table,
                             referred_schema)


CUSTOMER = column("customer_id", "int", sa_type="BigInteger", nullable=True, comment="Customer who placed the order",
                  foreign_key=relation())

# The worked examples: (record, table declaration, base declaration, response declaration); None: not checked.
EXAMPLES = [
    (column("order_id", "int", sa_type="BigInteger", is_primary=True, comment="Order number"),
     "order_id: int = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger,\n"
     + " " * 26 + 'description="Order number")',
     None,
     'order_id: int = Field(description="Order number", sa_type=BigInteger)'),
    (column("title", "str", nullable=True, max_length=120, comment="Short title shown in lists"),
     "title: Optional[str] = Field(default=None, max_length=120, nullable=True,\n"
     + " " * 33 + 'description="Short title shown in lists")',
     'title: Optional[str] = Field(default=None, max_length=120, description="Short title shown in lists")',
     'title: Optional[str] = Field(description="Short title shown in lists", default=None)'),
    (CUSTOMER,
     "customer_id: Optional[int] = Field(\n"
     + " " * 8 + 'default=None, nullable=True, sa_type=BigInteger, description="Customer who placed the order",\n'
     + " " * 8 + 'foreign_key=f"{get_foreign_schema()}shop_customer.customer_id")',
     'customer_id: Optional[int] = Field(default=None, sa_type=BigInteger, description="Customer who placed the order")',
     'customer_id: Optional[int] = Field(description="Customer who placed the order", default=None, sa_type=BigInteger)'),
    # a reflected nullable date-time is NULL when left out: the current time is only for a NOT NULL one
    (column("placed_at", "datetime", nullable=True, comment="Time the order was placed", filled="null"),
     'placed_at: Optional[datetime] = Field(default=None, nullable=True, description="Time the order was placed")',
     'placed_at: Optional[datetime] = Field(default=None, description="Time the order was placed")',
     None),
    (column("placed_at", "datetime", comment="Time the order was placed", filled="clock"),
     'placed_at: datetime = Field(default_factory=lambda: datetime.now(), description="Time the order was placed")',
     'placed_at: datetime = Field(default=None, description="Time the order was placed")',
     'placed_at: datetime = Field(description="Time the order was placed")'),
    (column("amount", "Decimal", sa_type="Numeric", precision=12, scale=2, comment="Total amount"),
     'amount: Decimal = Field(max_digits=12, decimal_places=2, sa_type=Numeric, description="Total amount")',
     'amount: Decimal = Field(max_digits=12, decimal_places=2, description="Total amount")',
     'amount: Decimal = Field(description="Total amount")'),
    (column("sort_order", "int", default="10", comment="Display order"),
     'sort_order: int = Field(default=10, description="Display order")',
     'sort_order: int = Field(default=10, description="Display order")',
     'sort_order: int = Field(description="Display order")'),
    (column("parent_code", "str", default="-1", max_length=8),
     'parent_code: str = Field(default="-1", max_length=8)',
     'parent_code: str = Field(default="-1", max_length=8)',
     "parent_code: str"),
    (column("k", "str", nullable=True, is_primary=True),
     "k: Optional[str] = Field(default_factory=get_primary_id, primary_key=True, nullable=True)", None, None),
    (column("note", "str"), "note: str", "note: str", "note: str"),
]


@pytest.mark.parametrize("record, table, base, response", EXAMPLES)
def test_declarations(record, table, base, response):
    assert TemplateBuilder.format_column_table(record) == table
    assert TemplateBuilder.format_column(record) == table
    if base is not None:
        assert TemplateBuilder.format_column_base(record) == base
    if response is not None:
        assert TemplateBuilder.format_column_response(record) == response


# Records that say nothing of who fills them, as plain records: a date or time column takes the
# current time, nullable or not, key or not, in a table or a view; the base and response models
# write no factory. (record, table declaration, base declaration, response declaration)
PLAIN_DATES = [
    (column("t", "time"), "t: time = Field(default_factory=lambda: datetime.now().time())", "t: time", "t: time"),
    (column("d", "date"), "d: date = Field(default_factory=lambda: datetime.now().date())", "d: date", "d: date"),
    (column("at", "datetime"), "at: datetime = Field(default_factory=lambda: datetime.now())", "at: datetime",
     "at: datetime"),
    (column("placed_at", "datetime", nullable=True, comment="Time the order was placed"),
     "placed_at: Optional[datetime] = Field(default_factory=lambda: datetime.now(), nullable=True,\n"
     + " " * 42 + 'description="Time the order was placed")',
     'placed_at: Optional[datetime] = Field(default=None, description="Time the order was placed")',
     'placed_at: Optional[datetime] = Field(description="Time the order was placed", default=None)'),
    # a key keeps its own factory: one field takes one default_factory, so no generated id
    (column("d", "date", is_primary=True, sa_type="Date"),
     "d: date = Field(primary_key=True, default_factory=lambda: datetime.now().date(), sa_type=Date)", "d: date", "d: date"),
    (column("t", "time", is_primary=True, nullable=True),
     "t: Optional[time] = Field(primary_key=True, default_factory=lambda: datetime.now().time(), nullable=True)",
     "t: Optional[time] = Field(default=None)", "t: Optional[time] = Field(default=None)"),
]


@pytest.mark.parametrize("switch", [True, False], ids=["table", "view"])
@pytest.mark.parametrize("record, table, base, response", PLAIN_DATES)
def test_unmarked_date_and_time_take_the_current_time(monkeypatch, switch, record, table, base, response):
    monkeypatch.setattr(TemplateBuilder, "default_factory", switch)
    assert record.filled is None
    assert TemplateBuilder.format_column_table(record) == table
    assert TemplateBuilder.format_column_base(record) == base
    assert TemplateBuilder.format_column_response(record) == response


def test_view_key_reads_the_switch_at_call_time(monkeypatch):
    key = column("k", "str", nullable=True, is_primary=True)
    monkeypatch.setattr(TemplateBuilder, "default_factory", False)
    assert TemplateBuilder.format_column(key) == "k: Optional[str] = Field(default=None, primary_key=True, nullable=True)"

    class Sub(TemplateBuilder):
        default_factory = True

    assert "default_factory=get_primary_id" in Sub.format_column_table(key)


def test_table_filter_forwards_through_its_class():
    class Sub(TemplateBuilder):
        @classmethod
        def format_column(cls, column):
            return "custom " + column.name

        @classmethod
        def _format_line_output(cls, source_text, prefix_length):
            return f"{prefix_length}|{source_text}"

    assert Sub.format_column_table(column("x", "int")) == "custom x"
    assert Sub.format_column_base(column("title", "str", nullable=True)) == "33|title: Optional[str] = Field(default=None)"


@pytest.mark.parametrize(
    "record, table",
    [
        (column("n", "int", default="10"), "n: int = Field(default=10)"),
        (column("n", "str", default="10"), 'n: str = Field(default="10")'),
        (column("n", "bool", default="10"), 'n: bool = Field(default="10")'),
        (column("n", "Decimal", default="10"), 'n: Decimal = Field(default="10")'),
        (column("n", "int", default=""), "n: int"),
        (column("n", "int", default="", nullable=True), "n: Optional[int] = Field(default=None, nullable=True)"),
        (column("n", "int", default="-1", nullable=True, is_primary=True),
         "n: Optional[int] = Field(default=-1, default_factory=get_primary_id, primary_key=True, nullable=True)"),
        # The current time only where the column must hold a value and the database has no DEFAULT.
        (column("d", "date", nullable=True, filled="null"), "d: Optional[date] = Field(default=None, nullable=True)"),
        (column("d", "date", filled="clock"), "d: date = Field(default_factory=lambda: datetime.now().date())"),
        (column("t", "time", filled="clock"), "t: time = Field(default_factory=lambda: datetime.now().time())"),
        (column("at", "datetime", filled="database"),
         'at: datetime = Field(default=None, sa_column_kwargs={"server_default": FetchedValue()})'),
        # A date or time key never takes the generated id.
        (column("at", "datetime", is_primary=True), "at: datetime = Field(primary_key=True, default_factory=lambda: datetime.now())"),
        (column("at", "datetime", is_primary=True, filled="clock"),
         "at: datetime = Field(primary_key=True, default_factory=lambda: datetime.now())"),
        (column("at", "time", is_primary=True, filled="client"), "at: time = Field(primary_key=True)"),
        (column("t", "time", nullable=True, filled="null"), "t: Optional[time] = Field(default=None, nullable=True)"),
        (column("t", "time", filled="generated"),
         't: time = Field(default=None, sa_column_kwargs={"server_default": FetchedValue()})'),
        # Only the database writes it: left out of every insert and update.
        (column("total", "Decimal", filled="generated"),
         'total: Decimal = Field(default=None, sa_column_kwargs={"server_default": FetchedValue()})'),
        (column("n", "int", nullable=True, filled="generated"),
         'n: Optional[int] = Field(default=None, nullable=True, sa_column_kwargs={"server_default": FetchedValue()})'),
        (column("a", "Decimal", sa_type="Numeric", precision=0, scale=2), "a: Decimal = Field(decimal_places=2, sa_type=Numeric)"),
        (column("a", "int", sa_type="SmallInteger"), "a: int = Field(sa_type=SmallInteger)"),
        (column("a", "str", sa_type="Text"), "a: str = Field(sa_type=Text)"),
        (column("a", "dict", sa_type="JSON"), "a: dict = Field(sa_type=JSON)"),
        # Who fills a column a create leaves out: the database (left out of the insert), the data
        # layer's stamp, or for a key the client (no generated id).
        (column("s", "str", filled="database"),
         's: str = Field(default=None, sa_column_kwargs={"server_default": FetchedValue()})'),
        (column("s", "str", nullable=True, filled="database"),
         's: Optional[str] = Field(default=None, nullable=True, sa_column_kwargs={"server_default": FetchedValue()})'),
        (column("n", "int", default="-1", filled="database"),
         'n: int = Field(default=-1, sa_column_kwargs={"server_default": FetchedValue()})'),
        (column("id", "int", is_primary=True, filled="database", sa_type="BigInteger"),
         "id: int = Field(default=None, primary_key=True, sa_type=BigInteger,\n"
         + " " * 20 + 'sa_column_kwargs={"server_default": FetchedValue()})'),
        (column("from", "int", filled="database"),
         'from_: int = Field(default=None, sa_column_kwargs={"name": "from", "server_default": FetchedValue()})'),
        (column("tenant_id", "int", filled="stamp"), "tenant_id: int = Field(default=None)"),
        (column("code", "str", is_primary=True, filled="client"), "code: str = Field(primary_key=True)"),
        # a key whose DEFAULT is no sequence: the client's value when sent, the database's otherwise
        (column("id", "UUID", is_primary=True, filled="default"),
         'id: UUID = Field(default=None, primary_key=True, sa_column_kwargs={"server_default": FetchedValue()})'),
        (column("email", "str", sa_type="CITEXT"), "email: str = Field(sa_type=CITEXT)"),
        (column("metadata", "str", nullable=True),
         'metadata_: Optional[str] = Field(default=None, nullable=True, sa_column_kwargs={"name": "metadata"})'),
        (column("model_config", "str"), 'model_config_: str = Field(sa_column_kwargs={"name": "model_config"})'),
        # names of the models' other methods work as fields and keep their own
        (column("json", "str"), "json: str"),
        (column("model_id", "int"), "model_id: int"),
    ],
)
def test_table_declaration_options(record, table):
    assert TemplateBuilder.format_column(record) == table


@pytest.mark.parametrize(
    "record, base, response",
    [
        (column("d", "datetime", nullable=True), "d: Optional[datetime] = Field(default=None)",
         "d: Optional[datetime] = Field(default=None)"),
        (column("a", "int", sa_type="SmallInteger"), "a: int", "a: int"),
        (column("a", "str", sa_type="Text", default="x"), 'a: str = Field(default="x")', "a: str"),
        (column("a", "int", sa_type="BigInteger"), "a: int = Field(sa_type=BigInteger)", "a: int = Field(sa_type=BigInteger)"),
        (column("k", "int", is_primary=True, nullable=True), "k: Optional[int] = Field(default=None)",
         "k: Optional[int] = Field(default=None)"),
        # may be left out of a create: the database's DEFAULT or the current time fills it
        (column("d", "date", filled="clock"), "d: date = Field(default=None)", "d: date"),
        (column("d", "date", filled="database"), "d: date = Field(default=None)", "d: date"),
        (column("path", "str", is_primary=True, filled="default"), "path: str = Field(default=None)", "path: str"),
    ],
)
def test_base_and_response_options(record, base, response):
    assert TemplateBuilder.format_column_base(record) == base
    assert TemplateBuilder.format_column_response(record) == response


def test_line_limit_boundary():
    # Example 3's base declaration is exactly 113 characters and stays whole; one more moves its last option.
    base = TemplateBuilder.format_column_base(CUSTOMER)
    assert len(base) == 113 and "\n" not in base
    longer = column("customer_id", "int", sa_type="BigInteger", nullable=True, comment="Customer who placed the orders")
    head = "customer_id: Optional[int]"
    assert TemplateBuilder.format_column_base(longer) == (
        f"{head} = Field(default=None, sa_type=BigInteger,\n" + " " * (len(head) + 13)
        + 'description="Customer who placed the orders")')


def test_long_description_stands_alone():
    comment = "x" * 150
    text = TemplateBuilder.format_column(column("n", "str", nullable=True, comment=comment))
    assert text.split("\n") == ["n: Optional[str] = Field(default=None, nullable=True,", " " * 29 + f'description="{comment}")']


@pytest.mark.parametrize(
    "source, prefix, expected",
    [
        ("a,b,,  c\n\n x", 4, "a, b, , c\n\n    x"),
        ("", 20, ""),
        (None, 20, ""),
        ("abc\n", 20, "abc\n"),
        ("abc\n   \nx", 0, "abc\n\nx"),
        ("   lead,  trail   ", 20, "lead, trail"),
        ("a,   b", 20, "a, b"),
        # Commas, blanks and escaped quotes inside a literal are left alone.
        ('f(x="a,   b", y="q\\",  r")', 20, 'f(x="a,   b", y="q\\",  r")'),
        ('f(\nx="1,\\n2")', 8, 'f(\n        x="1,\\n2")'),
    ],
)
def test_format_line_output(source, prefix, expected):
    assert TemplateBuilder._format_line_output(source, prefix) == expected


def test_format_line_output_limits():
    segment = "a" * 9 + ","
    text = segment * 12  # 120 characters
    for prefix, limit in [(11, 113), (10, 110), (4, 110)]:
        lines = TemplateBuilder._format_line_output(text, prefix).split("\n")
        assert lines[0] == " ".join([segment] * ((limit + 1) // 11))
        assert all(line.startswith(" " * prefix) for line in lines[1:])
    with pytest.raises(TypeError, match="Argument 'prefix_length' has incorrect type"):
        TemplateBuilder._format_line_output("a", True)


HOSTILE = 'He said "hi", then \\ left {now}\nNew line\ttab\x01'


def test_literals_are_escaped_and_kept_whole():
    fk = relation(referred_table='odd"{t}', referred_column="c\\1")
    record = column("v", "str", nullable=True, default='1"0', comment=HOSTILE, foreign_key=fk)
    text = TemplateBuilder.format_column(record)
    assert text.startswith("v: Optional[str] = Field(\n")
    call = ast.parse("Field(" + text.split("= Field(", 1)[1].strip(), mode="eval").body
    options = {k.arg: k.value for k in call.keywords}
    assert ast.literal_eval(options["default"]) == '1"0'
    assert ast.literal_eval(options["description"]) == HOSTILE
    assert isinstance(options["foreign_key"], ast.JoinedStr)
    schema = "s."
    assert eval(ast.unparse(options["foreign_key"]), {"get_foreign_schema": lambda: schema}) == 's.odd"{t}.c\\1'
    for f in (TemplateBuilder.format_column_base, TemplateBuilder.format_column_response):
        call = ast.parse(f(record).split("= ", 1)[1], mode="eval").body
        assert ast.literal_eval({k.arg: k.value for k in call.keywords}["description"]) == HOSTILE


def test_plain_comment_with_commas_stays_one_literal():
    record = column("v", "str", comment="a,b,   c, " + "w" * 100)
    text = TemplateBuilder.format_column(record)
    assert f'description="a,b,   c, {"w" * 100}"' in text


def test_names_that_cannot_stand_in_source():
    record = column("order-date", "str", nullable=True, comment="When")
    assert TemplateBuilder.format_column(record) == (
        'order_date: Optional[str] = Field(default=None, nullable=True, description="When",\n'
        + " " * 38 + 'sa_column_kwargs={"name": "order-date"})')
    assert TemplateBuilder.format_column_response(record) == 'order_date: Optional[str] = Field(description="When", default=None)'
    assert TemplateBuilder.format_column(column("_hidden", "int")) == 'f_hidden: int = Field(sa_column_kwargs={"name": "_hidden"})'
    assert TemplateBuilder.format_column(column("class", "int")).startswith("class_: int")


@pytest.mark.parametrize("name", ["metadata", "registry"] + [n for n in dir(pydantic.BaseModel) if n.startswith("model_")])
def test_every_name_a_table_class_reserves_gets_the_safe_name(name):
    assert TemplateBuilder.format_column(column(name, "int")) == f'{name}_: int = Field(sa_column_kwargs={{"name": "{name}"}})'


def test_key_into_another_schema_names_it():
    fk = relation(referred_schema="hr", referred_table="t_user", referred_column="user_id")
    text = TemplateBuilder.format_column(column("user_id", "int", foreign_key=fk))
    assert text == 'user_id: int = Field(\n        foreign_key="hr.t_user.user_id")'


@pytest.mark.parametrize(
    "record, child, parent",
    [
        (relation(),
         'customer: "ShopCustomer" = Relationship(back_populates="shop_orders")',
         'shop_orders: list["ShopOrder"] = Relationship(back_populates="customer")'),
        (relation(constrained_column="backup_customer_id", alias_index="2"),
         'backup_customer: "ShopCustomer" = Relationship(back_populates="shop_orders2", '
         'sa_relationship_kwargs={"foreign_keys": "[ShopOrder.backup_customer_id]"})',
         'shop_orders2: list["ShopOrder"] = Relationship(back_populates="backup_customer", '
         'sa_relationship_kwargs={"foreign_keys": "[ShopOrder.backup_customer_id]"})'),
        # Without "_id" the property would replace the column itself.
        (relation(constrained_column="created_by", alias_index="1"),
         'created_by_ref: "ShopCustomer" = Relationship(back_populates="shop_orders1", '
         'sa_relationship_kwargs={"foreign_keys": "[ShopOrder.created_by]"})',
         'shop_orders1: list["ShopOrder"] = Relationship(back_populates="created_by_ref", '
         'sa_relationship_kwargs={"foreign_keys": "[ShopOrder.created_by]"})'),
        (relation(constrained_column="_id"),
         'f_id_ref: "ShopCustomer" = Relationship(back_populates="shop_orders")',
         'shop_orders: list["ShopOrder"] = Relationship(back_populates="f_id_ref")'),
        (relation(constrained_column="parent_id", constrained_name="t_menu", constrained_class="TMenu", referred_class="TMenu",
                  referred_table="t_menu", referred_column="menu_id"),
         'parent: "TMenu" = Relationship(back_populates="menus", '
         'sa_relationship_kwargs={"remote_side": "[TMenu.menu_id]"})',
         'menus: list["TMenu"] = Relationship(back_populates="parent")'),
        # named like a dict method, a relationship would break every create of its class
        (relation(constrained_name="item", constrained_class="Item"),
         'customer: "ShopCustomer" = Relationship(back_populates="items_")',
         'items_: list["Item"] = Relationship(back_populates="customer")'),
        (relation(constrained_name="item", constrained_class="Item", alias_index="1"),
         'customer: "ShopCustomer" = Relationship(back_populates="items1", '
         'sa_relationship_kwargs={"foreign_keys": "[Item.customer_id]"})',
         'items1: list["Item"] = Relationship(back_populates="customer", '
         'sa_relationship_kwargs={"foreign_keys": "[Item.customer_id]"})'),
    ],
)
def test_relationship_lines(record, child, parent):
    assert TemplateBuilder.format_column_child(record) == child
    assert TemplateBuilder.format_column_parent(record) == parent


@pytest.mark.parametrize("name", [n for n in dir(dict) if not n.startswith("_")])
def test_a_relationship_named_like_a_dict_method_gets_the_safe_name(name):
    record = relation(constrained_column=f"{name}_id")
    assert TemplateBuilder.format_column_child(record) == (
        f'{name}_: "ShopCustomer" = Relationship(back_populates="shop_orders")')
    assert TemplateBuilder.format_column_parent(record) == (
        f'shop_orders: list["ShopOrder"] = Relationship(back_populates="{name}_")')


def test_filters_raise_on_wrong_kinds():
    with pytest.raises(TypeError):
        TemplateBuilder.format_column(column("n", 5, nullable=True))
    with pytest.raises(TypeError):
        TemplateBuilder.format_column_parent(relation(alias_index=2))
    with pytest.raises(TypeError):
        TemplateBuilder.format_column_child(relation(constrained_column=None))
    for f in (TemplateBuilder.format_column, TemplateBuilder.format_column_base, TemplateBuilder.format_column_response):
        with pytest.raises(TypeError, match="must be str, not int"):
            f(column(5, "int"))
    with pytest.raises(TypeError, match="must be str, not NoneType"):
        TemplateBuilder.format_column_child(relation(referred_column=None, constrained_table="t", referred_table="t"))
