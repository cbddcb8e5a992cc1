"""The table router's routes take each path parameter from one segment of the path as the client sent
it: a value holding "/" (or "%", "?", "#", a space) that the client percent-encoded stays one value."""

from urllib.parse import quote

import pytest
from fastapi import APIRouter, FastAPI, Request
from fastapi.testclient import TestClient

from korvell_core.controller.table_controller import KeyRoute


def app_with(root_path=""):
    router = APIRouter(prefix="/shop/node", route_class=KeyRoute)

    @router.get("/read/{a}")
    async def read_one(a: str, request: Request):
        return {"key": [a], "path": request.scope["path"]}

    @router.get("/read/{a}/{b}")
    async def read_two(a: str, b: str, request: Request):
        return {"key": [a, b], "path": request.scope["path"]}

    @router.get("/count/{n}")
    async def count(n: int):
        return {"key": [n]}

    app = FastAPI()
    app.include_router(router, prefix="/api")
    if not root_path:
        return app
    outer = FastAPI()
    outer.mount(root_path, app)
    return outer


def encoded(*key):
    return "/".join(quote(part, safe="") for part in key)


KEYS = [("/1/",), ("/1/2/",), ("a b",), ("50%",), ("a%2Fb",), ("q?x=1#f",), ("é/ü",),
        ("/1/", "/2/"), ("a", "b/c"), ("a/b", "c"), ("%2F", "/"), ("50%", "a b")]


@pytest.mark.parametrize("root_path", ["", "/mounted"])
@pytest.mark.parametrize("key", KEYS)
def test_each_value_is_one_segment_as_sent(key, root_path):
    client = TestClient(app_with(root_path))
    answer = client.get(f"{root_path}/api/shop/node/read/{encoded(*key)}")
    assert answer.status_code == 200, answer.text
    assert answer.json()["key"] == list(key)
    # the path the permission rules search holds one segment per value
    assert answer.json()["path"].count("/") == 4 + len(key) + (root_path != "")


def test_paths_without_an_encoded_slash_route_as_before():
    client = TestClient(app_with())
    assert client.get("/api/shop/node/read/a%20b").json() == {"key": ["a b"], "path": "/api/shop/node/read/a b"}
    assert client.get("/api/shop/node/count/12").json() == {"key": [12]}
    assert client.get("/api/shop/node/count/%2F1").status_code == 422  # "/1" is no integer
    assert client.get("/api/shop/node/read/a/b/c").status_code == 404
    assert client.get("/api/shop%2Fnode/read/a").status_code == 404
