"""Route rule records: templates turned into patterns, and the record's data-class behaviour."""

import dataclasses
import re

import pytest

from korvell_core.auth.brackwin import AuthDataRule

convert = AuthDataRule.convert_path_to_regex

# template, pattern source, paths found, paths not found
TEMPLATES = [
    ("/users/{user_id:int}", "/users/(?P<user_id>[^/]+)$", ["/users/5", "/api/v1/users/5"], ["/users/5/", "/users/5/x", "/users/"]),
    ("/orders/{order_id}", "/orders/(?P<order_id>[^/]+)$", ["/orders/abc"], ["/orders"]),
    ("/a/{x}/b/{y:int}", "/a/(?P<x>[^/]+)/b/(?P<y>[^/]+)$", ["/a/1/b/2"], ["/a/1/b"]),
    ("/x/{id:int}/{name:str}", "/x/(?P<id>[^/]+)/(?P<name>[^/]+)$", ["/x/1/n"], ["/x/1"]),
    # A path converter loses its meaning: one segment only.
    ("/files/{file_path:path}", "/files/(?P<file_path>[^/]+)$", ["/files/a"], ["/files/a/b"]),
    # Nothing is escaped: "." matches any character.
    ("/files/report.csv", "/files/report.csv$", ["/files/report.csv", "/files/reportXcsv"], ["/files/report.csv/"]),
    ("/users/", "/users/$", ["/users/"], ["/users"]),
    ("/users", "/users$", ["/users", "/admin/users"], ["/users/"]),
    ("", "$", ["", "/", "/anything/at/all"], []),
    # Braces that form no placeholder stay literal.
    ("/r/{id:}", "/r/{id:}$", ["/r/{id:}"], ["/r/5"]),
    ("/r/{user-id}", "/r/{user-id}$", ["/r/{user-id}"], ["/r/5"]),
    # The converter ends at the first "}"; only the inner placeholder of "{a{b}}" is one.
    ("/r/{id:[0-9]{3}}", "/r/(?P<id>[^/]+)}$", ["/r/123}"], ["/r/123"]),
    ("/r/{a{b}}", "/r/{a(?P<b>[^/]+)}$", ["/r/{ax}"], ["/r/x"]),
    # \w is Unicode: letters of any script name a group.
    ("/用户/{编号}", "/用户/(?P<编号>[^/]+)$", ["/用户/7"], ["/用户/7/8"]),
    ("/u/{ид:int}", "/u/(?P<ид>[^/]+)$", ["/u/1"], []),
]


@pytest.mark.parametrize("template, source, found, missed", TEMPLATES, ids=[t[0] or "<empty>" for t in TEMPLATES])
def test_templates_become_patterns(template, source, found, missed):
    pattern = convert(template)
    assert isinstance(pattern, re.Pattern)
    assert pattern.pattern == source and pattern.flags == re.UNICODE  # compiled with no flags of its own
    assert [p for p in found if not pattern.search(p)] == []
    assert [p for p in missed if pattern.search(p)] == []


def test_groups_take_the_placeholder_names():
    match = convert("/a/{x}/b/{y:int}").search("/pre/a/1/b/two")
    assert match.groupdict() == {"x": "1", "y": "two"}


@pytest.mark.parametrize(
    "template",
    [
        pytest.param("/a/{id}/b/{id:int}", id="a name twice"),
        pytest.param("/a/{2}", id="a name starting with a digit"),
        pytest.param("/a(/{id}", id="unbalanced parenthesis"),
        pytest.param("/a[/{id}", id="unbalanced bracket"),
    ],
)
def test_templates_that_do_not_compile_raise_the_compile_error(template):
    with pytest.raises(re.error):
        convert(template)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: convert(None), id="None"),
        pytest.param(lambda: convert(b"/x"), id="bytes"),
        pytest.param(lambda: convert(type("Text", (str,), {})("/x")), id="a str subclass"),
        pytest.param(lambda: convert(), id="missing"),
        pytest.param(lambda: convert("/x", "/y"), id="a second argument"),
        pytest.param(lambda: convert(template="/x"), id="another keyword"),
    ],
)
def test_path_must_be_one_text(call):
    with pytest.raises(TypeError):
        call()


def test_static_method_callable_by_keyword_and_on_an_instance():
    rule = AuthDataRule("GET", convert("/x"), "r", "a", "o")
    assert rule.convert_path_to_regex(path="/y/{id}").pattern == "/y/(?P<id>[^/]+)$"
    assert isinstance(AuthDataRule.__dict__["convert_path_to_regex"], staticmethod)


def test_record_is_a_plain_data_class():
    assert dataclasses.is_dataclass(AuthDataRule)
    assert [f.name for f in dataclasses.fields(AuthDataRule)] == ["method", "pattern", "data_role", "data_act", "data_obj"]
    assert all(f.default is dataclasses.MISSING for f in dataclasses.fields(AuthDataRule))
    assert AuthDataRule.__bases__ == (object,)

    pattern = convert("/orders/{id}")
    by_position = AuthDataRule("GET", pattern, "user", "read", "orders")
    by_keyword = AuthDataRule(data_obj="orders", data_act="read", data_role="user", pattern=pattern, method="GET")
    assert by_position == by_keyword
    assert by_position != AuthDataRule("POST", pattern, "user", "read", "orders")
    assert repr(by_position) == (
        "AuthDataRule(method='GET', pattern=re.compile('/orders/(?P<id>[^/]+)$'), "
        "data_role='user', data_act='read', data_obj='orders')"
    )
    with pytest.raises(TypeError):
        hash(by_position)
    # Types are not enforced and records are mutable.
    loose = AuthDataRule("GET", pattern, None, None, None)
    loose.data_role = 3
    assert loose.data_role == 3
    with pytest.raises(TypeError):
        AuthDataRule("GET", pattern, "user", "read")
