"""The application object: banner and summary, callbacks, the run sequence, router discovery with
its tags and prefixes, and the lifespan's order and failures (with the engine unload replaced, so the
process's engines stay usable)."""

import asyncio
import itertools
import logging
import sys
import textwrap

import pytest
from fastapi import APIRouter, FastAPI
from fastapi.testclient import TestClient

from korvell_core.app.morvish import Application
from korvell_core.auth.sindrel import AuthRouter
from korvell_core.config.schemas.routers import RouterConfigSetting
from korvell_core.config.selvath import AppConfig
from korvell_core.logger.logging_ import logging as package_logger

_counter = itertools.count()


def plain(message: str) -> str:
    message = message.removeprefix("❗").removesuffix(" ❗").removeprefix("❌ ").removesuffix(" ❌")
    return message.removeprefix("[WARN] ").removeprefix("[ERROR] ")


@pytest.fixture
def logged():
    """(level, message) of every line the package logger writes during the test, markers removed."""
    package_logger._setup_logging()
    lines = []

    class Keep(logging.Handler):
        def emit(self, record):
            lines.append((record.levelname, plain(record.getMessage())))

    keep = Keep(level=logging.DEBUG)
    welkara = logging.getLogger("Welkara")
    welkara.addHandler(keep)
    yield lines
    welkara.removeHandler(keep)


def messages(lines, level=None):
    return [m for lv, m in lines if level is None or lv == level]


@pytest.fixture
def application(capsys):
    made = Application()
    capsys.readouterr()
    return made


# ---- construction, banner, summary, callbacks ----


def test_construction_state_and_own_lists(application):
    other = Application()
    assert application.fastapi is None
    assert application._startup_handlers == [] and application._shutdown_handlers == []
    assert application._startup_handlers is not other._startup_handlers
    assert application._shutdown_handlers is not other._shutdown_handlers
    assert Application.__mro__[1].__name__ == "ABC" and not Application.__abstractmethods__


def test_banner_is_three_boxed_lines(capsys):
    Application._init_print_banner()
    out = capsys.readouterr().out
    top, title, bottom = out.split("\n")[:3]
    assert out.endswith("┘ \n")
    assert top == "┌" + "─" * 80 + "┐"
    assert len(title) == 78 and title[0] == "│" and title[-1] == "│"
    inner = title[1:-1]
    text = inner.strip()
    left = len(inner) - len(inner.lstrip(" "))
    assert left == (76 - len(text)) // 2  # the extra blank of an odd padding goes right at 76
    assert bottom == "└" + "─" * 80 + "┘ "


@pytest.mark.parametrize(
    "name, expected",
    [
        ("abcd", " " * 17 + "启动应用: abcd " + " " * 17),
        ("abcde", " " * 17 + "启动应用: abcde " + " " * 16),
        ("n" * 40, "启动应用: " + "n" * 40 + " "),
    ],
)
def test_summary_title_centred_in_45(monkeypatch, logged, name, expected):
    monkeypatch.setattr(AppConfig.webapp, "name", name)
    Application._init_environment()
    assert messages(logged, "INFO")[1] == expected


@pytest.mark.parametrize(
    "reload, workers, expected",
    [(True, 4, "工作进程: 1 个 - 自动重启"), (False, 4, "工作进程: 4 个 "), (False, 1, "工作进程: 1 个 ")],
)
def test_summary_lines(monkeypatch, logged, reload, workers, expected):
    monkeypatch.setattr(AppConfig.webapp, "reload", reload)
    monkeypatch.setattr(AppConfig.webapp, "workers", workers)
    monkeypatch.setattr(AppConfig.environment, "model_desc", "开发")
    Application._init_environment()
    info = messages(logged, "INFO")
    assert [lv for lv, _ in logged] == ["INFO"] * 8
    assert info[0] == info[2] == "-" * 60
    assert info[3].startswith("工作目录: /")
    assert info[4] == f"环境配置: {AppConfig.environment.model}「开发」"
    assert info[5] == f"日志级别: {AppConfig.environment.logging_level}「{AppConfig.environment.logging_level_desc}」"
    assert info[6] == f"软件版本: {AppConfig.webapp.version}"
    assert info[7] == expected


def test_callbacks_return_what_they_get_and_serve_as_decorators(application):
    def first(app):
        pass

    assert application.startup(first) is first
    assert application.startup(func=first) is first
    assert application.shutdown(first) is first

    @application.shutdown
    async def closing():
        pass

    assert closing.__name__ == "closing"
    assert application._startup_handlers == [first, first]
    assert application._shutdown_handlers == [first, closing]
    with pytest.raises(TypeError):
        application.startup()
    application.startup(42)  # nothing is checked when stored
    assert application._startup_handlers[-1] == 42


# ---- run ----


class Recording(Application):
    """Records the run steps and leaves the real ones out."""

    def __init__(self):
        super().__init__()
        self.steps = []

    def _init_fastapi(self):
        self.steps.append("fastapi")
        return FastAPI()

    def _event_startup(self):
        self.steps.append("startup")

    def _init_engine(self):
        self.steps.append("engine")

    def _init_router(self):
        self.steps.append("router")

    def _init_exception(self):
        self.steps.append("exception")


def test_run_calls_each_step_through_the_object(capsys):
    made = Recording()
    made.run()
    assert made.steps == ["fastapi", "startup", "engine", "router", "exception"]
    assert isinstance(made.fastapi, FastAPI)


def test_run_stops_at_a_failing_step_and_keeps_the_web_application(capsys):
    class Failing(Recording):
        def _init_engine(self):
            raise RuntimeError("engine down")

    made = Failing()
    with pytest.raises(RuntimeError, match="engine down"):
        made.run()
    assert made.steps == ["fastapi", "startup"]
    assert isinstance(made.fastapi, FastAPI)


def test_web_application_settings(application, logged):
    app = application._init_fastapi()
    assert application.fastapi is None  # built, not stored
    assert (app.title, app.description, app.version, app.root_path) == (
        AppConfig.webapp.name,
        f"{AppConfig.webapp.name}接口文档",
        AppConfig.webapp.version,
        "",
    )
    assert messages(logged) == ["-" * 60, "FastAPI 初始化..."]


def test_web_application_keeps_the_frameworks_other_settings(application, monkeypatch):
    from korvell_core.app import morvish

    keywords = []

    class Recording(FastAPI):
        def __init__(self, *args, **kwargs):
            keywords.append((args, sorted(kwargs)))
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(morvish, "FastAPI", Recording)
    app = application._init_fastapi()
    assert keywords == [((), ["description", "lifespan", "root_path", "title", "version"])]
    default = FastAPI()
    settings = ("docs_url", "redoc_url", "openapi_url", "swagger_ui_oauth2_redirect_url", "debug")
    assert [getattr(app, name) for name in settings] == [getattr(default, name) for name in settings]
    # The docs page stands in the framework's own place: one route at its URL.
    assert [route.path for route in app.router.routes].count(app.docs_url) == 1


def test_startup_walk(application, recwarn):
    calls = []

    def late(app):
        calls.append(("late", app))

    def first(app):
        calls.append(("first", app))
        application.startup(late)

    async def never(app):
        calls.append(("never", app))

    def replaces(app):
        calls.append(("replaces", app))
        application.fastapi = "replaced"

    application.fastapi = "web"
    for callback in (first, never, replaces, first):
        application.startup(callback)
    application._event_startup()
    assert calls == [
        ("first", "web"),
        ("replaces", "web"),
        ("first", "replaced"),
        ("late", "replaced"),
        ("late", "replaced"),
    ]


def test_full_run_on_the_example_configuration(application, logged):
    started = []
    application.startup(started.append)
    application.run()
    assert started == [application.fastapi]
    debug = messages(logged, "DEBUG")
    assert debug[debug.index("加载: .yaml - routers "):][:2] == ["加载: .yaml - routers ", "name -> korvell_core - prefix:  - tags: []"]
    assert debug[-1] == "加载: 全局异常处理 "
    # the handlers are in place: an unknown path answers with the envelope
    answer = TestClient(application.fastapi).get("/no/such/path").json()
    assert answer["success"] is False and answer["code"] == 404


# ---- routers ----


@pytest.fixture
def packages(tmp_path, monkeypatch):
    """Writes packages of router modules to a temporary directory: {package: {module: source}}."""
    monkeypatch.syspath_prepend(str(tmp_path))
    written = []

    def write(spec):
        names = {}
        for package, modules in spec.items():
            name = f"{package}_{next(_counter)}"
            names[package] = name
            written.append(name)
            for module, source in {"__init__": "", **modules}.items():
                path = tmp_path / name / f"{module}.py"
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(textwrap.dedent(source).replace("PKG", name), encoding="utf-8")
        return names

    yield write
    for module in [m for m in sys.modules if m.split(".")[0] in written]:
        del sys.modules[module]


ROUTES = """
from korvell_core.auth.sindrel import AuthRouter
router = AuthRouter(prefix="/{name}", tags={tags})
@router.get("/one", auth=False, tags=["single"])
async def one():
    return 1
@router.get("/two", auth=False)
async def two():
    return 2
"""


def routes_module(name, tags=None):
    return ROUTES.format(name=name, tags=tags)


class Mounting(Application):
    """Records what would be mounted instead of mounting it."""

    def _router_load(self, controllers):
        self.mounted = list(controllers)


def mount(monkeypatch, entries):
    monkeypatch.setattr(AppConfig, "routers", [RouterConfigSetting(**e) for e in entries])
    made = Mounting()
    made.fastapi = FastAPI()
    made._init_router()
    return made


def app_records(made, prefix="/p"):
    """(mount prefix, tags of each route) of the records of routers with that prefix."""
    return [(r["prefix"], [route.tags for route in r["router"].routes]) for r in made.mounted if r["router"].prefix == prefix]


@pytest.mark.parametrize(
    "entry_tags, router_tags, expected",
    [
        (["admin"], ["users"], ["admin"]),
        ([], ["users"], ["users"]),
        (None, ["users"], ["users"]),
        ([], None, []),
        ("admin", None, ["admin"]),
    ],
)
def test_route_tags(monkeypatch, capsys, packages, entry_tags, router_tags, expected):
    names = packages({"tagged": {"controller": routes_module("p", router_tags)}})
    made = mount(monkeypatch, [{"name": names["tagged"], "tags": entry_tags}])
    [(_, tags)] = app_records(made)
    assert tags == [expected, expected]
    routes = next(r["router"] for r in made.mounted if r["router"].prefix == "/p").routes
    assert routes[0].tags is not routes[1].tags  # each route its own copy


def test_override_tags_of_routes_that_have_them():
    router = APIRouter(tags=["own"])
    router.add_api_route("/x", lambda: 1, tags=["route"])
    router.routes.append(object())  # a route without tags is left alone
    shared = ["t"]
    Application._router_override_tags(router, shared)
    assert router.routes[0].tags == ["t"] and router.routes[0].tags is not shared
    Application._router_override_tags(router=router, new_tags="single")
    assert router.routes[0].tags == ["single"]


@pytest.mark.parametrize("prefix, expected", [(None, ""), ("", ""), ("/v1", "/v1"), ("v1/", "v1/")])
def test_mount_prefix(monkeypatch, capsys, packages, prefix, expected):
    names = packages({"prefixed": {"controller": routes_module("p")}})
    made = mount(monkeypatch, [{"name": names["prefixed"], "prefix": prefix}])
    assert [r[0] for r in app_records(made)] == [expected]
    record = next(r for r in made.mounted if r["router"].prefix == "/p")
    assert set(record) == {"router", "prefix"}


def test_which_packages_are_searched_and_the_log(monkeypatch, logged, packages):
    names = packages(
        {
            "on": {"controller": routes_module("p1"), "again": "from .controller import router\n"},
            "off": {"controller": "raise RuntimeError('must not be imported')\n"},
            "empty": {},
        }
    )
    made = mount(
        monkeypatch,
        [
            {"name": "korvell_core", "enabled": False, "prefix": "/core"},
            {"name": names["off"], "enabled": False},
            {"name": names["on"], "prefix": "/a", "tags": ["x"]},
            {"name": names["empty"]},
            {"name": names["on"], "prefix": "/b"},
        ],
    )
    assert names["off"] not in sys.modules and f"{names['off']}.controller" not in sys.modules
    mine = [(r["router"].prefix, r["prefix"]) for r in made.mounted if r["router"].prefix == "/p1"]
    # the router held by two modules is found twice per search; two entries search twice
    assert mine == [("/p1", "/a")] * 2 + [("/p1", "/b")] * 2
    # the core package comes first; the entry named like it changes nothing
    core = [r for r in made.mounted if r["router"].prefix != "/p1"]
    assert made.mounted[: len(core)] == core and all(r["prefix"] == "" for r in core)
    warnings = messages(logged, "WARNING")
    assert warnings == [
        "name -> korvell_core - 默认加载项，无需配置 ",
        f"router 禁用 name: {names['off']} 如需启用，请设置 enabled: true ",
    ]
    debug = messages(logged, "DEBUG")
    start = debug.index("加载: .yaml - routers ")
    assert debug[start + 1] == "name -> korvell_core - prefix:  - tags: []"
    assert debug[start + 3 :] == [
        f"name -> {names['on']} - prefix: /a - tags: ['x']",
        "发现 2 个 router ",
        f"name -> {names['empty']} - prefix:  - tags: []",
        "发现 0 个 router ",
        f"name -> {names['on']} - prefix: /b - tags: []",
        "发现 2 个 router ",
        "注册 -> include_router ...",
    ]
    assert debug[start + 2] == f"发现 {len(core)} 个 router "


def test_router_load_mounts_auth_routers_and_warns_about_others(application, logged):
    application.fastapi = FastAPI()
    auth = AuthRouter(prefix="/r")

    @auth.get("/x", auth=False)
    async def x():
        return 1

    plain_router = APIRouter(prefix="/plain")
    application._router_load(
        [{"router": auth, "prefix": "/m", "tags": ["t"]}, {"router": plain_router, "prefix": "/q", "tags": ["u"]}]
    )
    paths = application.fastapi.openapi()["paths"]
    assert list(paths) == ["/m/r/x"] and paths["/m/r/x"]["get"]["tags"] == ["t"]
    assert messages(logged, "WARNING") == ["忽略 基于「APIRouter」路由 ['u'] - /q/plain - 请修改为「AuthRouter」路由。"]
    with pytest.raises(TypeError):
        application._router_load([{"router": plain_router}])
    with pytest.raises(AttributeError):
        Application()._router_load([{"router": auth, "prefix": ""}])  # no web application yet


# ---- lifespan ----


class Lifespan(Application):
    """Records the lifespan's steps; the real development steps, permissions and unload are left out."""

    def __init__(self, fail=None):
        super().__init__()
        self.steps = []
        self.fail = fail

    def _step(self, name):
        self.steps.append(name)
        if self.fail == name:
            raise RuntimeError(name)

    async def _lifespan_check_database(self):
        self._step("database")

    async def _lifespan_check_admin_user(self):
        self._step("admin")

    async def _service_permission(self):
        self._step("permission")

    async def _service_persistence(self):
        self._step("persistence")

    async def _unload_engine(self):
        self._step("unload")


def run_lifespan(made, app=None, inside=None):
    async def main():
        async with made._lifespan(app if app is not None else FastAPI(title="T")):
            made.steps.append("serving")
            if inside:
                inside()

    asyncio.run(main())


def test_lifespan_order_and_log(capsys, logged):
    made = Lifespan()
    called = []

    def a():
        called.append("A")

    async def b():
        await asyncio.sleep(0)
        called.append("B")

    def c():
        called.append("C")
        made.shutdown(lambda: called.append("late"))  # not called in this stop

    def returns_awaitable():
        called.append("D")
        return b()  # dropped, never awaited

    for callback in (a, b, returns_awaitable, c):
        made.shutdown(callback)
    with pytest.warns(RuntimeWarning, match="never awaited"):
        run_lifespan(made)
        import gc

        gc.collect()
    assert made.steps == ["database", "admin", "permission", "persistence", "serving", "unload"]
    assert called == ["C", "D", "B", "A"]
    assert messages(logged, "DEBUG") == ["-" * 60, "启动结束: T", "-" * 60, "-" * 60, "应用正在关闭...", "-" * 60]


@pytest.mark.parametrize("step", ["database", "admin", "permission", "persistence"])
def test_a_failing_start_step_still_stops(capsys, logged, step):
    made = Lifespan(fail=step)
    made.shutdown(lambda: made.steps.append("callback"))
    with pytest.raises(RuntimeError, match=step):
        run_lifespan(made)
    assert "serving" not in made.steps
    assert made.steps[-2:] == ["callback", "unload"]
    assert not any(m.startswith("启动结束") for m in messages(logged))
    assert "应用正在关闭..." in messages(logged)


def test_an_error_while_serving_passes_through_after_the_stop(capsys):
    made = Lifespan()

    def boom():
        raise KeyError("served")

    with pytest.raises(KeyError, match="served"):
        run_lifespan(made, inside=boom)
    assert made.steps[-2:] == ["serving", "unload"]


def test_a_failing_shutdown_callback_skips_the_earlier_ones_and_the_unload(capsys):
    made = Lifespan()
    made.shutdown(lambda: made.steps.append("first"))

    async def failing():
        raise ValueError("callback")

    made.shutdown(failing)
    with pytest.raises(ValueError, match="callback"):
        run_lifespan(made)
    assert made.steps[-1] == "serving"


def test_start_up_objects_are_frozen_while_serving_and_handed_back_at_the_stop(capsys):
    import gc

    made = Lifespan()
    built = ["made at start-up"]
    seen = {}

    def serving():
        served = ["made while serving"]
        tracked = {id(o) for o in gc.get_objects()}
        seen.update(frozen=gc.get_freeze_count(), built=id(built) in tracked, served=id(served) in tracked)

    run_lifespan(made, inside=serving)
    # Full passes while serving skip what start-up built, not what requests make.
    assert seen["frozen"] > 0 and not seen["built"] and seen["served"]
    assert gc.get_freeze_count() == 0 and id(built) in {id(o) for o in gc.get_objects()}


@pytest.mark.parametrize("step", ["database", "serving"])
def test_a_failed_start_or_serve_leaves_nothing_frozen(capsys, step):
    import gc

    def boom():
        raise KeyError(step)

    with pytest.raises((RuntimeError, KeyError)):
        run_lifespan(Lifespan(fail=step), inside=boom)
    assert gc.get_freeze_count() == 0


def test_persistence_may_give_nothing_to_gather(capsys):
    class NoPersistence(Lifespan):
        def _service_persistence(self):
            self.steps.append("persistence")
            return None

    made = NoPersistence()
    run_lifespan(made)
    assert made.steps == ["database", "admin", "permission", "persistence", "serving", "unload"]


def test_title_missing_from_the_web_application(capsys, logged):
    class Untitled:
        pass

    run_lifespan(Lifespan(), app=Untitled())
    assert "启动结束: None" in messages(logged)


def test_lifespan_is_a_context_manager_factory_the_web_framework_drives(capsys):
    made = Lifespan()
    made.fastapi = FastAPI(lifespan=made._lifespan)
    with TestClient(made.fastapi):
        assert made.steps[-1] == "persistence"
    assert made.steps[-1] == "unload"


@pytest.mark.parametrize("model", ["Dev", "DEV", "", "prod", " dev"])
def test_development_steps_only_for_exactly_dev(monkeypatch, logged, model):
    monkeypatch.setattr(AppConfig.environment, "model", model)

    def refuse(*args, **kwargs):
        raise AssertionError("no session outside dev")

    from korvell_core.services.ravolt import DBEngineService

    monkeypatch.setattr(DBEngineService, "get_auth_async_session", refuse)

    async def main():
        await Application._lifespan_check_database()
        await Application._lifespan_check_admin_user()

    asyncio.run(main())
    assert logged == []
