"""Route declarations on the authorising router: the dependencies each route gets, the rules it
records, the class-wide permission map, and finding a request's rule."""

import inspect
import re
from dataclasses import dataclass, field
from types import SimpleNamespace
from typing import Callable

import pytest
from fastapi import Depends
from fastapi.params import Depends as DependsMarker

from korvell_core.auth.brackwin import AuthDataRule
from korvell_core.auth.sindrel import AuthRouter, get_data_rule_from_request
from korvell_core.services.corbish import AuthService


async def handler():
    return {}


def extra():
    return 1


def kinds(router, route):
    """The route's dependencies by what they are."""
    names = []
    for marker in route.dependencies:
        call = marker.dependency
        if call == AuthService.get_current_user:
            names.append("user")
        elif call == router._role_checker:
            names.append("role")
        elif call == router._permission_checker:
            names.append("perm")
        else:
            names.append(call.__name__)
    return names


def rule_rows(router):
    return [(r.method, r.pattern.pattern, r.data_role, r.data_act, r.data_obj) for r in router.data_rules]


def declare(router, verb, path, **options):
    getattr(router, verb)(path, **options)(handler)


@dataclass
class Declarations:
    id: str
    router: dict  # constructor keywords
    steps: list  # (verb, path, keywords)
    deps: list  # per route, the dependency kinds
    rules: list  # (method, pattern, role, act, obj)
    after: tuple  # router's (auth_role, auth_obj, auth_act) after the steps
    permission_rules: dict = field(default_factory=dict)


P = "/x$"
CASES = [
    Declarations("router action and object, routes without action: no permission check",
                 dict(auth_obj="o", auth_act="a"), [("get", "/x", {}), ("post", "/x", {})],
                 [["user"], ["user"]], [], (None, "o", None)),
    Declarations("router role, routes without role: no role check",
                 dict(auth_role="r"), [("get", "/x", {})], [["user"]], [], ("r", None, None)),
    Declarations("role and object stick; action is replaced",
                 {}, [("get", "/x", dict(auth_role="r", auth_obj="o")), ("put", "/x", dict(auth_act="write")),
                      ("delete", "/x", {})],
                 [["user", "role"], ["user", "perm"], ["user"]],
                 [("GET", P, "r", None, "o"), ("PUT", P, "r", "write", "o")], ("r", "o", None)),
    Declarations("the constructor's role only goes into rules recorded while it stands",
                 dict(auth_role="r0", auth_obj="o"), [("patch", "/x", dict(auth_act="a"))],
                 [["user", "perm"]], [("PATCH", P, "r0", "a", "o")], ("r0", "o", "a")),
    Declarations("auth false: nothing added or recorded, values still copied",
                 {}, [("get", "/x", dict(auth=False, auth_role="r", auth_obj="o", auth_act="a")), ("get", "/y", {})],
                 [[], ["user"]], [], ("r", "o", None)),
    Declarations("auth false replaces the action with nothing",
                 dict(auth_obj="o", auth_act="a"), [("get", "/x", dict(auth=False)), ("get", "/y", {})],
                 [[], ["user"]], [], (None, "o", None)),
    Declarations("empty texts: role and object kept, action replaced",
                 dict(auth_role="r0", auth_obj="o0", auth_act="a0"),
                 [("get", "/x", dict(auth_role="", auth_obj="", auth_act=""))], [["user"]], [], ("r0", "o0", "")),
    Declarations("both checks: two equal rules",
                 {}, [("post", "/x", dict(auth_role="r", auth_obj="o", auth_act="a"))], [["user", "role", "perm"]],
                 [("POST", P, "r", "a", "o")] * 2, ("r", "o", "a")),
    Declarations("default role collects object and action once, in first-declaration order",
                 dict(default_role="d"),
                 [("get", "/x", dict(auth_obj="o", auth_act="read")), ("put", "/x", dict(auth_act="write")),
                  ("get", "/y", dict(auth_role="r", auth_act="read")), ("get", "/z", dict(auth_obj="p", auth_act="read"))],
                 [["user", "perm"], ["user", "perm"], ["user", "role", "perm"], ["user", "perm"]],
                 [("GET", P, None, "read", "o"), ("PUT", P, None, "write", "o"), ("GET", "/y$", "r", "read", "o"),
                  ("GET", "/y$", "r", "read", "o"), ("GET", "/z$", "r", "read", "p")],
                 ("r", "p", "read"), {"d": {"o": ["read", "write"], "p": ["read"]}}),
    Declarations("no default role: rules recorded, map untouched",
                 {}, [("get", "/x", dict(auth_obj="o", auth_act="read"))], [["user", "perm"]],
                 [("GET", P, None, "read", "o")], (None, "o", "read")),
    Declarations("a role check alone does not reach the map",
                 dict(default_role="d", auth_obj="o"), [("get", "/x", dict(auth_role="r"))], [["user", "role"]],
                 [("GET", P, "r", None, "o")], ("r", "o", None)),
    Declarations("the prefix at declaration goes into the pattern",
                 dict(prefix="/orders"), [("get", "/{id}", dict(auth_role="r"))], [["user", "role"]],
                 [("GET", "/orders/(?P<id>[^/]+)$", "r", None, None)], ("r", None, None)),
    Declarations("caller's dependencies come first",
                 {}, [("get", "/x", dict(dependencies=[Depends(extra)], auth_role="r")),
                      ("get", "/y", dict(dependencies=(Depends(extra),))), ("get", "/z", dict(dependencies=None))],
                 [["extra", "user", "role"], ["extra", "user"], ["user"]], [("GET", P, "r", None, None)], ("r", None, None)),
]


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_declarations(case, permission_rules):
    router = AuthRouter(**case.router)
    for verb, path, options in case.steps:
        declare(router, verb, path, **options)
    assert [kinds(router, route) for route in router.routes] == case.deps
    assert rule_rows(router) == case.rules
    assert (router.auth_role, router.auth_obj, router.auth_act) == case.after
    assert permission_rules == case.permission_rules


def test_two_routers_share_one_map(permission_rules):
    class Sub(AuthRouter):
        pass

    for router in (AuthRouter(default_role="d", auth_obj="o"), Sub(default_role="d", auth_obj="o")):
        declare(router, "get", "/x", auth_act="read")
    declare(Sub(default_role="e"), "get", "/y", auth_obj="p", auth_act="list")
    assert permission_rules == {"d": {"o": ["read"]}, "e": {"p": ["list"]}}
    assert "permission_rules" not in Sub.__dict__


def test_constructor():
    router = AuthRouter("d", "r", "o", "a", "Demo", prefix="/p", tags=["t"])
    assert (router.default_role, router.auth_role, router.auth_obj, router.auth_act, router.db_config) == ("d", "r", "o", "a", "Demo")
    assert (router.prefix, router.tags, router.data_rules) == ("/p", ["t"], [])
    # One positional argument is the default role, not the base's prefix.
    assert (AuthRouter("admin").default_role, AuthRouter("admin").prefix) == ("admin", "")
    assert AuthRouter().data_rules is not AuthRouter().data_rules
    for bad in (dict(default_role=1), dict(auth_role=b"r"), dict(auth_obj=["o"]), dict(auth_act=True), dict(db_config_name=0)):
        with pytest.raises(TypeError, match=next(iter(bad))):
            AuthRouter(**bad)


def test_dependencies_are_copied_and_markers_made_per_route():
    mine = [Depends(extra)]
    router = AuthRouter()
    declare(router, "get", "/x", dependencies=mine, auth_role="r")
    assert len(mine) == 1
    assert router.routes[0].dependencies[0] is mine[0]
    assert all(isinstance(m, DependsMarker) for m in router.routes[0].dependencies)


def test_api_route_methods_and_case():
    router = AuthRouter()
    router.api_route("/x", methods=["GET", "POST"], auth_role="r")(handler)
    router.api_route("/y", methods=["get"], auth_role="r")(handler)
    router.api_route("/z", auth=False)(handler)  # no rule to record: no methods needed
    router.api_route("/w", auth_obj="o")(handler)  # no action: no check
    assert [r.method for r in router.data_rules] == ["GET", "get"]
    assert [route.path for route in router.routes] == ["/x", "/y", "/z", "/w"]


def test_inherited_verbs_pass_no_dependencies():
    router = AuthRouter()
    for verb in ("head", "options", "trace"):
        getattr(router, verb)("/" + verb)(handler)
    assert [(sorted(r.methods), kinds(router, r)) for r in router.routes] == [
        (["HEAD"], ["user"]), (["OPTIONS"], ["user"]), (["TRACE"], ["user"])]


def test_subclass_api_route_is_used_by_the_shortcuts():
    seen = []

    class Logged(AuthRouter):
        def api_route(self, path, **kwargs):
            seen.append((path, list(kwargs)))
            return super().api_route(path, **kwargs)

    Logged().get("/x", auth_role="r", tags=["t"])(handler)
    assert seen == [("/x", ["auth", "auth_role", "methods", "auth_obj", "auth_act", "tags"])]


def failing(router, call):
    """Runs a declaration that must fail; returns the error and what it left behind."""
    with pytest.raises(Exception) as caught:
        call(router)
    return caught.value, (router.auth_role, router.auth_obj, router.auth_act), rule_rows(router), len(router.routes)


@pytest.mark.parametrize(
    "call, error, after",
    [
        pytest.param(lambda r: r.get(1), TypeError, ("r0", "o0", "a0"), id="path not text"),
        pytest.param(lambda r: r.get("/x", auth_role=1), TypeError, ("r0", "o0", "a0"), id="role not text"),
        pytest.param(lambda r: r.post("/x", auth_obj=b"o"), TypeError, ("r0", "o0", "a0"), id="object not text"),
        pytest.param(lambda r: r.api_route("/x", auth_act=1), TypeError, ("r0", "o0", "a0"), id="action not text"),
        pytest.param(lambda r: r.add_brackwin(None, methods=["GET"]), TypeError, ("r0", "o0", "a0"), id="add_brackwin path"),
        pytest.param(lambda r: r.get("/x", methods=["POST"]), TypeError, ("r0", "o0", "a0"), id="shortcut given methods"),
        pytest.param(lambda r: r.get("/x", auth_role="r", dependencies=5), TypeError, ("r", "o0", None), id="dependencies not iterable"),
        pytest.param(lambda r: r.api_route("/x", auth_role="r"), TypeError, ("r", "o0", None), id="no methods"),
        pytest.param(lambda r: r.api_route("/x", methods=[], auth_act="a"), IndexError, ("r0", "o0", "a"), id="empty methods"),
        pytest.param(lambda r: r.api_route("/x", methods=5, auth_act="a"), TypeError, ("r0", "o0", "a"), id="methods not indexable"),
        pytest.param(lambda r: r.get("/{id}/{id}", auth_role="r"), re.error, ("r", "o0", None), id="template does not compile"),
    ],
)
def test_failed_declarations(call, error, after, permission_rules):
    router = AuthRouter(default_role="d", auth_role="r0", auth_obj="o0", auth_act="a0")
    raised, attrs, rules, routes = failing(router, call)
    assert type(raised) is error or isinstance(raised, error)
    assert (attrs, rules, routes, permission_rules) == (after, [], 0, {})


def test_rules_recorded_before_the_decorator_is_applied(permission_rules):
    router = AuthRouter(default_role="d")
    router.get("/x", auth_obj="o", auth_act="a")  # never applied
    assert (len(router.data_rules), router.routes, permission_rules) == (1, [], {"d": {"o": ["a"]}})


def test_add_brackwin_directly_reads_only_methods():
    router = AuthRouter(auth_role="r", prefix="/p")
    assert router.add_brackwin("/q", methods=("DELETE",), tags=["ignored"]) is None
    assert rule_rows(router) == [("DELETE", "/p/q$", "r", None, None)]


def test_check_signatures_share_their_markers():
    a, b = AuthRouter(), AuthRouter()
    role, perm = inspect.signature(a._role_checker), inspect.signature(b._permission_checker)
    assert list(role.parameters) == list(perm.parameters) == ["request", "permission_service", "user"]
    assert role.parameters["permission_service"].default is perm.parameters["permission_service"].default
    assert role.parameters["user"].default is perm.parameters["user"].default
    assert role.parameters["user"].default.dependency == AuthService.get_current_user
    assert role.parameters["permission_service"].default.dependency == AuthService.get_permission
    assert inspect.iscoroutinefunction(a._role_checker) and inspect.iscoroutinefunction(a._permission_checker)
    assert inspect.isasyncgenfunction(a.get_async_session)


# ---- finding a request's rule ----

def request(method, path, route_path=None):
    """A stand-in with what the lookup reads; `route_path` plays the route that answered."""
    scope = {} if route_path is None else {"route": SimpleNamespace(path=route_path)}
    return SimpleNamespace(method=method, url=SimpleNamespace(path=path), scope=scope)


def overlapping_router(prefix=""):
    router = AuthRouter(prefix=prefix)
    declare(router, "get", "/{id}", auth_role="user")
    declare(router, "get", "/admin/all", auth_role="admin")
    declare(router, "get", "/x/{id}", auth_role="x")
    declare(router, "post", "/{id}", auth_role="poster")
    return router


@pytest.mark.parametrize(
    "method, path, route_path, role",
    [
        # Without a route, the first rule of the method whose pattern matches the path: a search by pattern alone.
        ("GET", "/admin/all", None, "user"),
        ("GET", "/7", None, "user"),
        ("POST", "/7", None, "poster"),
        ("PUT", "/7", None, None),
        ("GET", "/7/", None, None),
        # With the answering route (its path is the router's prefix and the declared path, however the
        # router is mounted), only the rules recorded for that template.
        ("GET", "/admin/all", "/admin/all", "admin"),
        ("GET", "/v1/admin/all", "/admin/all", "admin"),
        ("GET", "/7", "/{id}", "user"),
        ("GET", "/v2/7", "/{id}", "user"),
        ("GET", "/x/7", "/x/{id}", "x"),
        ("GET", "/v1/x/7", "/x/{id}", "x"),
        ("POST", "/7", "/{id}", "poster"),
        ("PUT", "/7", "/{id}", None),
        ("GET", "/elsewhere", "/elsewhere", None),  # no rule of this router for that route
        ("GET", "/admin/all", "/x/{id}", None),  # the route's own pattern must still be found
    ],
)
def test_lookup(method, path, route_path, role):
    router = overlapping_router()
    found = get_data_rule_from_request(request=request(method, path, route_path), data_rules=router.data_rules)
    assert (found and found.data_role) == role
    if found:
        assert any(found is rule for rule in router.data_rules)


def test_lookup_edges():
    pattern = AuthDataRule.convert_path_to_regex("/x")
    first, second = AuthDataRule("GET", pattern, "a", None, None), AuthDataRule("GET", pattern, "a", None, None)
    assert get_data_rule_from_request(request=request("GET", "/x"), data_rules=[first, second]) is first
    assert get_data_rule_from_request(request=request("GET", "/x"), data_rules=[]) is None
    # Rules made by hand have no route of their own: tried for every route.
    assert get_data_rule_from_request(request=request("GET", "/x", "/x"), data_rules=[first]) is first
    # Only url.path and method are needed.
    bare = SimpleNamespace(method="GET", url=SimpleNamespace(path="/x"))
    assert get_data_rule_from_request(request=bare, data_rules=[first]) is first


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda r: get_data_rule_from_request(request=r, data_rules=None), id="rules None"),
        pytest.param(lambda r: get_data_rule_from_request(request=r, data_rules=()), id="rules tuple"),
        pytest.param(lambda r: get_data_rule_from_request(request=r, data_rules=type("L", (list,), {})()), id="list subclass"),
        pytest.param(lambda r: get_data_rule_from_request(r, []), id="positional"),
        pytest.param(lambda r: get_data_rule_from_request(data_rules=[]), id="no request"),
        pytest.param(lambda r: get_data_rule_from_request(request=r), id="no rules"),
    ],
)
def test_lookup_arguments(call):
    with pytest.raises(TypeError):
        call(request("GET", "/x"))

