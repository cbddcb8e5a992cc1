"""A real FastAPI application built from C++ coroutines, async generators and context managers."""

import asyncio

import httpx
import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient

from korvell_probes import _async_probe as probe


@pytest.fixture
def app():
    probe.events.clear()
    app = FastAPI(lifespan=probe.lifespan)
    app.get("/items")(probe.endpoint)
    app.add_exception_handler(probe.ProbeError, probe.handle_probe_error)
    app.middleware("http")(probe.stamp)
    return app


def test_lifespan_is_a_cpp_async_context_manager(app):
    with TestClient(app):
        assert probe.events == ["startup"]
        assert app.state.ready is True
    assert probe.events == ["startup", "shutdown"]


def test_endpoint_with_async_and_yield_dependencies_behind_middleware(app):
    with TestClient(app) as client:
        response = client.get("/items", headers={"x-user": "ana"})
    assert response.status_code == 200
    assert response.json() == {"user": "ana", "session": "session-1", "path": "/items"}
    assert response.headers["x-stamped"] == "yes"
    assert probe.events == ["startup", "session open", "session closed", "shutdown"]


def test_handler_error_reaches_the_yield_dependency_and_the_exception_handler(app):
    with TestClient(app) as client:
        response = client.get("/items", params={"fail": "1"})
    assert response.status_code == 418
    assert response.json() == {"error": "endpoint failed"}
    assert response.headers["x-stamped"] == "yes"
    errors = [e for e in probe.events if isinstance(e, probe.ProbeError)]
    assert len(errors) == 2 and errors[0] is errors[1]  # the dependency and the handler saw one object
    assert probe.events.index(errors[0]) < probe.events.index("session closed")


async def test_concurrent_requests_through_the_asgi_transport(app):
    transport = httpx.ASGITransport(app=app)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
        responses = await asyncio.gather(*(client.get("/items", headers={"x-user": f"u{i}"}) for i in range(5)))
    assert [r.json()["user"] for r in responses] == [f"u{i}" for i in range(5)]
    assert probe.events.count("session open") == probe.events.count("session closed") == 5
