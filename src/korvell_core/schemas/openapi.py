"""The published contract: the OpenAPI document as the wire carries it, and a docs page whose
"Authorize" dialog understands the token envelope."""

import json

from fastapi import FastAPI
from fastapi.openapi.docs import get_swagger_ui_html
from fastapi.responses import HTMLResponse
from pydantic.json_schema import models_json_schema
from starlette.routing import Route
from starlette.staticfiles import StaticFiles

from .response import DataResponse, ErrorResponse

try:
    from swagger_ui_bundle import swagger_ui_path
except ImportError:  # the docs page then loads Swagger UI from the CDN, as FastAPI's own page does
    swagger_ui_path = None

# Swagger UI's own files, served from the installed package below the docs page: the page needs
# no network. Only what the page loads: the package also holds a demo page and its initializer.
SWAGGER_UI_FILES = "/swagger-ui"
PAGE_FILES = {"js": "swagger-ui-bundle.js", "css": "swagger-ui.css", "favicon": "favicon-32x32.png"}

# Every answer is HTTP 200 (see `ResponseUtil`): FastAPI's 422 body is never sent.
_NEVER_SENT = ("HTTPValidationError", "ValidationError")

# Date-times are answered in ISO form as stored: naive columns give no offset, which
# `format: date-time` (RFC 3339) would demand.
DATE_TIME = {
    "type": "string",
    "pattern": r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})?$",
    "description": "ISO 8601 date-time; the offset only where the stored value has one",
}

ENVELOPE_DESCRIPTION = (
    "Always HTTP 200. Success: success=true, code 200, data. "
    "Failure: success=false, code (the HTTP meaning: 401, 403, 404, 422, 500...), message, error, name."
)

# Swagger UI's password flow reads `access_token` from the top of the token answer; ours sits in
# the envelope's `data`, and a refused login is HTTP 200 too. Only the token URLs are rewritten.
INTERCEPTOR = """responseInterceptor: (response) => {
        const tokenPaths = %s;
        if (!tokenPaths.includes(new URL(response.url, window.location.href).pathname)) return response;
        const envelope = response.body;
        if (!envelope || typeof envelope !== "object" || !("success" in envelope)) return response;
        const token = envelope.success && envelope.data && envelope.data.access_token
            ? envelope.data
            : {error: envelope.name || "login_failed", error_description: envelope.message};
        response.body = token;
        response.obj = token;
        response.data = response.text = JSON.stringify(token);
        return response;
    },
    """


def publish(app: FastAPI) -> None:
    """Serves the document as sent, and puts the docs page in place of FastAPI's own at the app's
    `docs_url`; the app's settings stay as they are."""
    app.openapi = lambda: app.openapi_schema or _as_sent(FastAPI.openapi(app))
    if app.openapi_url and app.docs_url:
        _replace_docs_page(app)


def _replace_docs_page(app: FastAPI) -> None:
    async def docs(request):
        return _docs_page(app, request)

    app.router.routes[:] = [route for route in app.router.routes
                            if not (isinstance(route, Route) and route.path == app.docs_url)]
    app.add_route(app.docs_url, docs, include_in_schema=False)
    if swagger_ui_path is not None:
        app.mount(app.docs_url + SWAGGER_UI_FILES, _PageFiles(directory=str(swagger_ui_path)), name="swagger-ui")


class _PageFiles(StaticFiles):
    """The package's files that the docs page loads; any other name is not found."""

    def lookup_path(self, path: str):
        if path not in PAGE_FILES.values():
            return "", None
        return super().lookup_path(path)


def _as_sent(document: dict) -> dict:
    schemas = document.setdefault("components", {}).setdefault("schemas", {})
    for name in _NEVER_SENT:
        schemas.pop(name, None)
    _, envelopes = models_json_schema([(DataResponse, "serialization"), (ErrorResponse, "serialization")],
                                      ref_template="#/components/schemas/{model}")
    schemas.update(envelopes["$defs"])
    for operation in _operations(document):
        responses = operation.setdefault("responses", {})
        responses.pop("422", None)
        answer = responses.setdefault("200", {})
        content = answer.setdefault("content", {}).setdefault("application/json", {})
        success = content.get("schema") or {"$ref": "#/components/schemas/DataResponse"}
        content["schema"] = {"anyOf": [success, {"$ref": "#/components/schemas/ErrorResponse"}]}
        answer["description"] = ENVELOPE_DESCRIPTION
    _declare_date_times(document)
    _exact_bounds(document)
    _declare_examples(document)
    return document


def _operations(document: dict):
    for path in document.get("paths", {}).values():
        for method, operation in path.items():
            if method in ("get", "put", "post", "delete", "options", "head", "patch", "trace"):
                yield operation


def _declare_date_times(node) -> None:
    if isinstance(node, dict):
        if node.get("format") == "date-time":
            del node["format"]
            node.update(DATE_TIME)
        for value in node.values():
            _declare_date_times(value)
    elif isinstance(node, list):
        for value in node:
            _declare_date_times(value)


_BOUNDS = ("minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum")


def _exact_bounds(node) -> None:
    """FastAPI's document model turns every bound into a float: a whole one is written back as the
    integer it was (1000000000, not 1000000000.0)."""
    if isinstance(node, dict):
        for key in _BOUNDS:
            value = node.get(key)
            if isinstance(value, float) and value.is_integer():
                node[key] = int(value)
        for value in node.values():
            _exact_bounds(value)
    elif isinstance(node, list):
        for value in node:
            _exact_bounds(value)


def _declare_examples(document: dict) -> None:
    """A body model's first example becomes its operation's example: what "Try it out" offers."""
    schemas = document.get("components", {}).get("schemas", {})
    for operation in _operations(document):
        media = operation.get("requestBody", {}).get("content", {}).get("application/json")
        if not media or "example" in media or "examples" in media:
            continue
        ref = media.get("schema", {}).get("$ref", "")
        examples = schemas.get(ref.rpartition("/")[2], {}).get("examples") if ref.startswith("#/components/") else None
        if examples:
            media["example"] = examples[0]


# ---- what the server refuses, declared where JSON Schema can say it ------------------------------

# Schema keys that describe a field rather than one of its alternatives.
_FIELD_KEYS = ("title", "description", "default", "examples")


def int_bounds(bits: int) -> tuple[int, int]:
    return -(2 ** (bits - 1)), 2 ** (bits - 1) - 1


def _numerals_up_to(limit: int) -> str:
    """A regular expression of the decimal numerals 0..`limit`, without leading zeros (ASCII digits:
    some validators read `\\d` as any Unicode digit, which the server does not take)."""
    digits = str(limit)
    n = len(digits)
    alternatives = ["0"]
    if n > 1:
        alternatives.append(f"[1-9][0-9]{{0,{n - 2}}}" if n > 2 else "[1-9]")
    for i, high in enumerate(digits):
        low, high = (1 if i == 0 else 0), int(high)
        if high > low:
            rest = n - i - 1
            below = str(low) if high - 1 == low else f"[{low}-{high - 1}]"
            alternatives.append(digits[:i] + below + {0: "", 1: "[0-9]"}.get(rest, f"[0-9]{{{rest}}}"))
    alternatives.append(digits)
    return "|".join(dict.fromkeys(alternatives))


def int_text_pattern(bits: int) -> str:
    """Decimal text of a signed `bits`-bit integer (a sign and leading zeros allowed)."""
    low, high = int_bounds(bits)
    return rf"^(?:\+?0*(?:{_numerals_up_to(high)})|-0*(?:{_numerals_up_to(-low)}))$"


def int_schemas(bits: int, base: dict | None = None) -> list:
    """The alternatives of an integer held in `bits` bits; a 64-bit one may come as decimal text too,
    as it is answered (JavaScript numbers lose its digits)."""
    low, high = int_bounds(bits)
    number = dict(base or {"type": "integer"})
    number["minimum"] = max(number.get("minimum", low), low)
    if number.get("maximum", high + 1) > high:
        number.pop("maximum", None)
        # FastAPI's document model holds bounds as floats, where 2^63 - 1 has no value of its own
        if float(high) == high:
            number["maximum"] = high
        else:
            number["exclusiveMaximum"] = high + 1
    if bits < 64:
        return [number]
    return [number, {"type": "string", "pattern": int_text_pattern(bits),
                     "description": f"decimal text of an integer from {low} to {high}"}]


# Text without NUL, which PostgreSQL cannot store and the server refuses in every stored text.
NO_NUL = r"^[^\x00]*$"


def narrow(schema: dict, *, nullable: bool = True, bits: int | None = None, no_nul: bool = False) -> dict:
    """Edits one field's schema in place: no null alternative unless `nullable`, integers within
    `bits` bits, with `no_nul` no NUL in free text (a text of a pattern or format keeps its own: a
    64-bit key's digits, a date-time). Pydantic's form of an optional field is an `anyOf` with a null
    branch."""
    field = {key: schema.pop(key) for key in _FIELD_KEYS if key in schema}
    alternatives = schema.pop("anyOf", None) or [dict(schema)]
    schema.clear()
    kept = []
    for alternative in alternatives:
        if alternative.get("type") == "null":
            if nullable:
                kept.append(alternative)
        elif bits and alternative.get("type") == "integer":
            kept.extend(int_schemas(bits, alternative))
        elif no_nul and alternative.get("type") == "string" and not {"pattern", "format"} & alternative.keys():
            kept.append({**alternative, "pattern": NO_NUL})
        else:
            kept.append(alternative)
    if not nullable and "default" in field and field["default"] is None:
        del field["default"]  # left out, the field keeps its value: null is no default it can take
    schema.update(field)
    if len(kept) == 1:
        schema.update(kept[0])
    else:
        schema["anyOf"] = kept
    return schema


def non_null(schema: dict) -> None:
    """`json_schema_extra` of an optional field whose value may be left out but never be null."""
    narrow(schema, nullable=False)


def stored_text(schema: dict) -> None:
    """`json_schema_extra` of a text field the server refuses with a NUL in it."""
    narrow(schema, no_nul=True)


def non_null_text(schema: dict) -> None:
    """`json_schema_extra` of a text field that may be left out but never be null, nor hold a NUL."""
    narrow(schema, nullable=False, no_nul=True)


def token_paths(document: dict) -> list:
    """The token URLs of the document's password flows."""
    schemes = document.get("components", {}).get("securitySchemes", {}).values()
    return sorted({scheme["flows"]["password"]["tokenUrl"] for scheme in schemes
                   if "password" in scheme.get("flows", {})})


def _docs_page(app: FastAPI, request) -> HTMLResponse:
    root_path = request.scope.get("root_path", "").rstrip("/")
    files = root_path + app.docs_url + SWAGGER_UI_FILES
    served = {} if swagger_ui_path is None else {
        f"swagger_{kind}_url": f"{files}/{name}" for kind, name in PAGE_FILES.items()}
    redirect = app.swagger_ui_oauth2_redirect_url
    page = get_swagger_ui_html(
        openapi_url=root_path + app.openapi_url,
        title=f"{app.title} - Swagger UI",
        **served,
        oauth2_redirect_url=root_path + redirect if redirect else None,
        init_oauth=app.swagger_ui_init_oauth,
        swagger_ui_parameters=app.swagger_ui_parameters,
    )
    paths = [root_path + path for path in token_paths(app.openapi())]
    html = page.body.decode().replace("presets: [", INTERCEPTOR % json.dumps(paths) + "presets: [", 1)
    return HTMLResponse(html)
