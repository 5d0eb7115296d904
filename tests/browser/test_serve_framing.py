"""The host's page framed by another site, in a real browser: the frame stays empty, and a
click over it reaches nothing of the host's.

A page of another origin lays the host's page in a nearly invisible frame over a decoy
button, where the host's Stop button would be, while the user's own tab runs a session.
"""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

expect = pytest.importorskip(
    "playwright.sync_api", reason="the playwright package is not installed"
).expect

from testkit.served_page import fill_money, wait_until

DECOY = """<!doctype html><html><head><meta charset="utf-8"><title>win a prize</title>
<style>
  body { margin: 0; }
  #prize { position: absolute; left: LEFTpx; top: TOPpx; width: 160px; height: 40px; }
  iframe { position: absolute; left: 0; top: 0; width: 900px; height: 1200px; border: 0;
           opacity: 0.01; z-index: 2; }
</style></head><body>
<button id="prize" onclick="window.clicks = (window.clicks || 0) + 1">Claim your prize</button>
<iframe name="host" src=TARGET onload="window.framed = true"></iframe>
</body></html>"""


@pytest.fixture
def decoy_site():
    """Serves one decoy page (set by the test) from another origin."""
    pages = {}

    class Decoy(BaseHTTPRequestHandler):
        def do_GET(self):
            body = pages["decoy"].encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, format, *args):
            pass

    site = ThreadingHTTPServer(("127.0.0.1", 0), Decoy)
    thread = threading.Thread(target=site.serve_forever, daemon=True)
    thread.start()
    yield pages, f"http://127.0.0.1:{site.server_address[1]}/"
    site.shutdown()
    site.server_close()


def test_a_click_over_the_framed_page_reaches_nothing_of_the_host(page, server, decoy_site):
    # The user's own tab runs a session, which waits for the options; Stop shows.
    fill_money(page)
    page.click("#start_button")
    wait_until(page, "waiting")
    stop = page.locator("#stop_button")
    expect(stop).to_be_enabled()
    box = stop.bounding_box()  # the page's own tab is 900 px wide, as the frame is
    x, y = box["x"] + box["width"] / 2, box["y"] + box["height"] / 2

    pages, address = decoy_site
    pages["decoy"] = (
        DECOY.replace("TARGET", json.dumps(server.url))
        .replace("LEFT", str(int(x - 80)))
        .replace("TOP", str(int(y - 20)))
    )
    seen = len(server.lines)
    decoy = page.context.new_page()
    decoy.set_viewport_size({"width": 900, "height": 1200})
    decoy.goto(address)
    decoy.wait_for_function("window.framed === true")
    # The browser refused to show the host's page in the frame: nothing of it is there.
    framed = decoy.frame(name="host")
    assert framed.url != server.url
    assert framed.locator("#stop_button").count() == 0
    decoy.mouse.click(x, y)
    # The click went into the empty frame: it pressed no button of the host's, which still
    # runs the session, and the host was asked for nothing but the refused frame's page.
    state = server.state()
    assert (state["session"]["id"], state["session"]["status"]) == (1, "waiting")
    assert [line for line in server.lines[seen:] if "/api/" in line] == []
    decoy.close()
    expect(page.locator("#session_status")).to_contain_text("Waiting for the options")
