"""The docs page: at the app's own docs URL, in place of the framework's page, with Swagger UI's
files served from the installed package (no network), and the token envelope read by "Authorize"."""

import json
import re

import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient

from helpers import run_snippet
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


# Only what the page loads is served; the package's other files (its own demo page, whose
# initializer points at a public example API, the source maps, the other builds) are not.
@pytest.mark.parametrize("name, status", [
    ("swagger-ui-bundle.js", 200),
    ("swagger-ui.css", 200),
    ("favicon-32x32.png", 200),
    ("", 404),
    ("index.html", 404),
    ("swagger-initializer.js", 404),
    ("index.css", 404),
    ("swagger-ui.js", 404),
    ("swagger-ui-bundle.js.map", 404),
    ("swagger-ui-standalone-preset.js", 404),
    ("oauth2-redirect.html", 404),
    ("favicon-16x16.png", 404),
    ("./swagger-ui.css", 200),
    ("x/../index.html", 404),
])
def test_only_the_files_the_page_loads_are_served(name, status):
    client = TestClient(published())
    assert client.get(f"/docs/swagger-ui/{name}").status_code == status
    assert client.head(f"/docs/swagger-ui/{name}").status_code == status


# Where the package is missing, the application still imports, and its docs page loads Swagger UI
# from the CDN, as FastAPI's own page does.
WITHOUT_THE_PACKAGE = """
import json, re, sys
sys.modules["swagger_ui_bundle"] = None  # import swagger_ui_bundle raises ImportError
from fastapi.testclient import TestClient
from korvell_core.app.morvish import Application

client = TestClient(Application()._init_fastapi())
page = client.get("/docs")
print(json.dumps({
    "page": page.status_code,
    "interceptor": "responseInterceptor" in page.text,
    "sources": re.findall(r'(?:src|href)="([^"]+)"', page.text),
    "document": client.get("/openapi.json").status_code,
    "files": client.get("/docs/swagger-ui/swagger-ui-bundle.js").headers["content-type"],
}))
"""


def test_without_the_swagger_ui_package_the_page_loads_it_from_the_cdn():
    done = run_snippet(WITHOUT_THE_PACKAGE, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    got = json.loads(done.stdout.strip().splitlines()[-1])
    assert (got["page"], got["interceptor"], got["document"]) == (200, True, 200), got
    assert got["sources"] and all(source.startswith("https://") for source in got["sources"]), got
    assert any(source.endswith("/swagger-ui-bundle.js") for source in got["sources"]), got
    assert "javascript" not in got["files"], got  # nothing served below the page
