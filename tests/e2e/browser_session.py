#!/usr/bin/python3
"""A real browser client through the proxy: Converse.js (from the npm
registry) in Debian's headless Chromium, driven by browser_session.mjs.

The page is served from a local folder; the client logs in over WebSocket
or BOSH (config key "transport") through the proxy, sets a presence status,
sends a message with the masked word to a raw client connected straight to
the server over TCP, and gives a room of its own a subject. Prints one JSON object with what the recipient got;
exits non-zero when a step failed.

usage: browser_session.py CONFIG_JSON   (keys "http", "direct", "users", "transport", "path", "web_dir", "tls")
"""
import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import threading
import urllib.parse

from raw_xmpp import NS_CLIENT, RawClient, q
from session_script import record_failure, run_script
from texts import DOMAIN, MASK_WORD, MUC_DOMAIN

HERE = os.path.dirname(os.path.abspath(__file__))


def texts(label):
    return {
        "body": "A browser note about %s pastries (%s)" % (MASK_WORD, label),
        "status": "Browsing the fountain %s" % label,
        "room": "%s@%s" % (label, MUC_DOMAIN),
        "subject": "Fountain pens and picnics %s" % label,
    }


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


def session(config):
    users = config["users"]
    (jid, password), (peer_jid, peer_password) = users["a"], users["b"]
    t = texts(config["label"])
    result = {"steps": []}
    web_dir = config["web_dir"]  # holds node_modules with converse.js and playwright-core
    site = os.path.join(web_dir, "site")
    os.makedirs(site, exist_ok=True)
    shutil.copy(os.path.join(HERE, "web", "converse.html"), site)
    shutil.copy(os.path.join(HERE, "web", "browser_session.mjs"), web_dir)
    dist = os.path.join(site, "dist")
    if not os.path.exists(dist):
        os.symlink(os.path.join(web_dir, "node_modules", "converse.js", "dist"), dist)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=site))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    peer = RawClient(config["direct"], DOMAIN, peer_jid.split("@")[0], peer_password, "direct", False)
    try:
        peer.connect()
        host, port = config["http"]
        secure = bool(config.get("tls"))
        websocket = config["transport"] == "websocket"
        scheme = ("wss" if secure else "ws") if websocket else ("https" if secure else "http")
        # Over HTTPS the browser reaches the proxy by the chat domain's name.
        service = "%s://%s:%d%s" % (scheme, DOMAIN if secure else host, port, config["path"])
        query = urllib.parse.urlencode({"ws" if websocket else "bosh": service, "jid": jid + "/browser",
                                        "password": password})
        url = "http://127.0.0.1:%d/converse.html?%s" % (server.server_address[1], query)
        driver = {"chromium": shutil.which("chromium"), "url": url, "peer": peer_jid, "body": t["body"],
                  "status": t["status"], "room": t["room"], "subject": t["subject"], "insecure": secure,
                  "domain": DOMAIN}
        done = subprocess.run(["node", os.path.join(web_dir, "browser_session.mjs"), json.dumps(driver)],
                              capture_output=True, text=True, timeout=150, cwd=web_dir)
        lines = done.stdout.strip().splitlines()
        browser = json.loads(lines[-1]) if lines else {"ok": False, "error": done.stderr[-800:]}
        result["browser"] = browser
        if not browser.get("ok"):
            raise RuntimeError("the browser session failed: %s (%s)" % (browser.get("error"), done.stderr[-600:]))
        result["steps"].append("browser")
        got = peer.wait(lambda s: s.tag == q(NS_CLIENT, "message") and s.get("from", "").split("/")[0] == jid
                        and s.find(q(NS_CLIENT, "body")) is not None, "the browser's message")
        result["body"] = got.find(q(NS_CLIENT, "body")).text
        result["ok"] = True
    except Exception as error:  # noqa: BLE001 - any failure ends the session with its reason
        record_failure(result, error)
    finally:
        server.shutdown()
        peer.close()
    return result


if __name__ == "__main__":
    sys.exit(run_script(session))
