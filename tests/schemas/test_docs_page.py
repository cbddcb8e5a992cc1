"""The docs page: at the app's own docs URL, in place of the framework's page, with Swagger UI's
files served from the installed package (no network), and the token envelope read by "Authorize"."""

import re

import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient

from korvell_core.schemas.openapi import publish


def published(**settings) -> FastAPI:
    app = FastAPI(**settings)
    publish(app)

    @app.post("/auth/token")
    async def token():
        return {}

    return app


def test_the_page_loads_swagger_ui_from_the_server_itself():
    client = TestClient(published())
    page = client.get("/docs")
    assert page.status_code == 200 and "SwaggerUIBundle" in page.text and "responseInterceptor" in page.text
    sources = re.findall(r'(?:src|href)="([^"]+)"', page.text)
    assert sources and all(source.startswith("/docs/swagger-ui/") for source in sources), sources
    assert "//" not in "".join(sources)  # nothing from another host
    for source, kind in zip(sources, ("text/css", "image/png", "javascript")):
        answer = client.get(source)
        assert answer.status_code == 200 and kind in answer.headers["content-type"], source
    redirect = client.get("/docs/oauth2-redirect")
    assert redirect.status_code == 200 and "oauth2" in redirect.text


@pytest.mark.parametrize("settings, page, files", [
    ({"docs_url": "/manual"}, "/manual", "/manual/swagger-ui/swagger-ui-bundle.js"),
    ({"root_path": "/api/v1"}, "/docs", "/api/v1/docs/swagger-ui/swagger-ui-bundle.js"),
])
def test_the_page_follows_the_apps_settings(settings, page, files):
    client = TestClient(published(**settings))
    text = client.get(page).text
    assert f'src="{files}"' in text and "responseInterceptor" in text


@pytest.mark.parametrize("settings", [{"docs_url": None}, {"openapi_url": None}])
def test_no_page_where_the_app_has_none(settings):
    app = published(**settings)
    assert TestClient(app).get("/docs").status_code == 404
    assert not any(getattr(route, "path", "").endswith("/swagger-ui") for route in app.router.routes)
