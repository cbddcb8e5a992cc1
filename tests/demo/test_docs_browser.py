"""The served demo's docs page in headless Chromium, with no outside network: Swagger UI loads from
the server, "Authorize" logs in as admin/admin through the token envelope, and "Try it out" on an
item route answers with the item, sent with that token. Skipped with the reason where Chromium or
its driver is missing (scripts/packages.sh installs them from Debian's packages)."""

import os
import shutil
import subprocess
import time

import httpx
import pytest

from demo.served import free_port

CHROMIUM = "/usr/bin/chromium"
# Without the background-networking flags Chromium keeps dialling out, and a closed network refuses
# its connections.
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--window-size=1280,2000"]
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"  # the W3C WebDriver key of an element reference


class Browser:
    """A W3C WebDriver session on chromedriver, spoken over plain HTTP."""

    def __init__(self, driver_url: str, user_data_dir: str):
        self.http = httpx.Client(base_url=driver_url, timeout=60)
        options = {"binary": CHROMIUM, "args": FLAGS + [f"--user-data-dir={user_data_dir}"]}
        session = self.http.post("/session", json={"capabilities": {"alwaysMatch": {
            "browserName": "chrome", "goog:chromeOptions": options}}})
        assert session.status_code == 200, session.text
        self.session = session.json()["value"]["sessionId"]

    def command(self, method, path, body=None):
        answer = self.http.request(method, f"/session/{self.session}{path}", json=body)
        assert answer.status_code == 200, answer.text
        return answer.json()["value"]

    def go(self, url):
        self.command("POST", "/url", {"url": url})

    def script(self, source, *args):
        return self.command("POST", "/execute/sync", {"script": source, "args": list(args)})

    def wait(self, source, *args, timeout=30):
        """The first true result of the script `source`, polled until `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            result = self.script(source, *args)
            if result or time.monotonic() > deadline:
                return result
            time.sleep(0.2)

    def type(self, css, text):
        """Types `text` into the field `css` as keys, again while the page renders the field anew."""
        for _ in range(5):
            found = self.command("POST", "/element", {"using": "css selector", "value": css})
            self.command("POST", f"/element/{found[ELEMENT]}/value", {"text": text})
            time.sleep(0.3)
            if self.script("const el = document.querySelector(arguments[0]); return el && el.value", css) == text:
                return
            self.script("const el = document.querySelector(arguments[0]); if (el) el.value = ''", css)
        raise AssertionError(f"{css} does not keep what is typed")

    def click(self, css):
        """A real click, as a user's: React's handlers see it whole (a script's click misses some)."""
        found = self.command("POST", "/element", {"using": "css selector", "value": css})
        self.command("POST", f"/element/{found[ELEMENT]}/click", {})

    def close(self):
        self.http.delete(f"/session/{self.session}")
        self.http.close()


@pytest.fixture
def browser(tmp_path):
    driver = shutil.which("chromedriver")
    if not (os.access(CHROMIUM, os.X_OK) and driver):
        reason = "Chromium or chromedriver is not installed (scripts/packages.sh installs them as root)"
        print(reason)
        pytest.skip(reason)
    port = free_port()
    # The browser is no process of ours: a sanitizer run's preloaded runtime stays out of it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    process = subprocess.Popen([driver, f"--port={port}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=env)
    try:
        url = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 30
        while True:
            try:
                if httpx.get(f"{url}/status", timeout=2).json()["value"]["ready"]:
                    break
            except httpx.HTTPError:
                pass
            assert time.monotonic() < deadline, "chromedriver did not start"
            time.sleep(0.1)
        made = Browser(url, str(tmp_path / "profile"))
        try:
            yield made
        finally:
            made.close()
    finally:
        process.terminate()
        process.wait(timeout=30)


ITEM_ROUTE = "/api/items/{item_id}"
OPERATION = f'.opblock-get:has(.opblock-summary-path[data-path="{ITEM_ROUTE}"])'
COUNT_OPERATIONS = "return document.querySelectorAll('.opblock').length"
AUTHORISED = "return [...document.querySelectorAll('.auth-container button')].some(b => b.textContent.trim() === 'Logout')"
ANSWER = (f"const op = document.querySelector('{OPERATION}');"
          "const code = op && op.querySelector('.live-responses-table .response .response-col_status');"
          "const body = op && op.querySelector('.live-responses-table .response .microlight');"
          "return code && body ? [code.textContent.trim(), body.textContent] : null")


def test_docs_page_authorises_and_tries_an_item_route_offline(demo, browser):
    token = demo.login()
    item = httpx.post(f"{demo.url}/api/items", json={"name": "browser-pear", "quantity": 2},
                      headers={"Authorization": f"Bearer {token}"}).json()["data"]

    browser.go(f"{demo.url}/docs")
    assert browser.wait(COUNT_OPERATIONS) >= 5, "Swagger UI did not render the operations"
    assert browser.script("return typeof SwaggerUIBundle") == "function"
    # every script, style sheet and icon came from the demo itself
    sources = browser.script("return [...document.querySelectorAll('script[src], link[href]')]"
                             ".map(e => e.src || e.href)")
    assert sources and all(s.startswith(demo.url + "/docs/swagger-ui/") for s in sources), sources

    # "Authorize": user name and password in the password flow's dialog
    browser.click(".auth-wrapper .authorize")
    assert browser.wait("return !!document.querySelector('#oauth_username')")
    browser.type("#oauth_username", "admin")
    browser.type("#oauth_password", "admin")
    browser.click(".auth-btn-wrapper .authorize")
    assert browser.wait(AUTHORISED), browser.script("return document.querySelector('.modal-ux').innerText")
    browser.click(".auth-btn-wrapper .btn-done")

    # "Try it out" on GET /api/items/{item_id}, sent with the token the dialog got
    browser.click(f"{OPERATION} .opblock-summary-control")
    assert browser.wait(f"return !!document.querySelector('{OPERATION} .try-out__btn')")
    browser.click(f"{OPERATION} .try-out__btn")
    assert browser.wait(f"return !!document.querySelector('{OPERATION} input[placeholder=\"item_id\"]')")
    browser.type(f'{OPERATION} input[placeholder="item_id"]', str(item["id"]))
    browser.click(f"{OPERATION} .execute")
    answer = browser.wait(ANSWER)
    assert answer, browser.script(f"return document.querySelector('{OPERATION}').innerText")
    status, body = answer
    assert status == "200" and '"success": true' in body and "browser-pear" in body, answer
    curl = browser.script(f"const c = document.querySelector('{OPERATION} .curl-command'); return c && c.textContent")
    assert curl and "Authorization: Bearer ey" in curl, curl
