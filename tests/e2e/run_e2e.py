#!/usr/bin/python3
"""End-to-end test: real ejabberd, real clients, the plug-in in between.

Starts a private ejabberd on loopback, puts jabber-inspect's proxy (with a
word mask) between it and the clients, runs a plain slixmpp session and a
zlib-compressed raw session through it, once with the proxy reading whatever
arrives and once reading in small pieces, then loudmouth and libpurple
clients (which write the XML declaration alone); then clients that insist on
TLS through a proxy that terminates it (STARTTLS, which the server requires,
and TLS from the first byte), with a bad handshake on the side; and checks:
  - every client step succeeded (no session broken by the proxy),
  - the recipient got the masked bodies and every other text unchanged,
  - the analyser's records hold every text under its caption, the roster
    names in the display texts, and the replacement of the masked word,
  - a reaction, a link, a spoiler hint and a room nick reach the peer and the
    room masked, an encrypted message without body is recorded as such, and
    a room configuration form gives its texts and none of its tokens,
  - the TLS sessions ran encrypted on both legs and the plug-in saw their
    plaintext, and the bad handshake closed only its own connection,
  - the proxy stopped cleanly on SIGTERM.

Exit codes: 0 passed, 1 failed, 77 skipped (the machine cannot run it).

usage: run_e2e.py --source DIR --build DIR [--keep]
       run_e2e.py --source DIR --build DIR --record CAPTURE   (writes the sample capture)
       run_e2e.py --source DIR --build DIR --record-split CAPTURE
       run_e2e.py --source DIR --build DIR --record-web CAPTURE
           (writes the sample of a WebSocket and a BOSH client on port 5280)
           (writes the sample of clients that write the XML declaration alone)
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree

from raw_xmpp import bad_tls_handshake  # noqa: E402
from servers import Ejabberd, Prosody, Proxy, Skip, Tcpdump, free_port, make_certificates, port_free  # noqa: E402
from texts import DOMAIN, MASK_WORD, masked, plan  # noqa: E402
import hostile_session  # noqa: E402
import modern_session  # noqa: E402
import browser_session  # noqa: E402
import web_session  # noqa: E402
import split_session  # noqa: E402

SKIP = 77
PYTHON = "/usr/bin/python3"
USERS = {"alice": "alice-pw-e2e", "bob": "bob-pw-e2e", "carol": "carol-pw-e2e",
         "dave": "dave-pw-e2e", "erin": "erin-pw-e2e", "frank": "frank-pw-e2e", "grace": "grace-pw-e2e",
         "victim": "victim-pw-e2e", "mallory": "mallory-pw-e2e", "webby": "webby-pw-e2e", "boshy": "boshy-pw-e2e",
         "chrome": "chrome-pw-e2e", "ann": "ann-pw-e2e", "ben": "ben-pw-e2e"}
SLIX_USERS = {"a": "alice", "b": "bob", "c": "carol"}
RAW_USERS = {"a": "dave", "b": "erin", "c": "carol"}
GLOOX_USERS = {"a": "frank", "b": "grace", "c": "carol"}
HOSTILE_USERS = {"a": "victim", "b": "mallory"}
MODERN_USERS = {"a": "ann", "b": "ben"}
WEB_USERS = {"a": "webby", "b": "boshy", "c": "carol"}
BROWSER_USERS = {"a": "chrome", "b": "carol"}
# The browser client and its driver, from the npm registry.
BROWSER_PACKAGES = ["converse.js@14", "playwright-core@1"]
USERS.update(split_session.PASSWORDS)


def say(text):
    print(text, flush=True)


def ensure_prerequisites(source, build):
    """Installs the Debian packages (scripts/setup host e2e) and builds the
    host when it is missing; raises Skip when that is impossible here."""
    setup = os.path.join(source, "scripts", "setup")
    try:
        done = subprocess.run([setup, "host", "e2e"], capture_output=True, text=True, timeout=900)
    except subprocess.TimeoutExpired:
        raise Skip("scripts/setup host e2e timed out")
    if done.returncode != 0:
        raise Skip("scripts/setup host e2e failed (%s)" % (done.stdout + done.stderr)[-800:])
    inspect = os.path.join(build, "bin", "jabber-inspect")
    gloox = os.path.join(build, "bin", "e2e_gloox_client")
    programs = [inspect, gloox] + [os.path.join(build, "bin", name) for name in split_session.CLIENTS.values()]
    if not all(os.path.exists(program) for program in programs):
        # The packages were installed after this tree was configured.
        for command in (["cmake", build],
                        ["cmake", "--build", build, "--target", "jabber-inspect", "e2e_gloox_client"] +
                        list(split_session.CLIENTS.values())):
            done = subprocess.run(command, capture_output=True, text=True, timeout=900)
            if done.returncode != 0:
                raise RuntimeError("building the host and the test clients failed:\n" +
                                   (done.stdout + done.stderr)[-3000:])
    for program in programs:
        if not os.path.exists(program):
            raise RuntimeError("no %s in %s" % (os.path.basename(program), build))
    check = subprocess.run([PYTHON, "-c", "import slixmpp"], capture_output=True, text=True, timeout=60)
    if check.returncode != 0:
        raise Skip("python3-slixmpp is not importable: " + check.stderr[-300:])
    return inspect, gloox


def run_split_session(build, label, proxy_port, direct_port):
    """A session of a client that writes the XML declaration alone."""
    return run_session("split_session.py", label, proxy_port, direct_port, split_session.users_of(label),
                       extra={"client": os.path.join(build, "bin", split_session.CLIENTS[label])})


def run_session(script, label, proxy_port, direct_port, users, compress=None, extra=None):
    config = {"label": label, "proxy": ["127.0.0.1", proxy_port], "direct": ["127.0.0.1", direct_port],
              "users": {k: ["%s@%s" % (v, DOMAIN), USERS[v]] for k, v in users.items()}}
    if compress is not None:
        config["compress"] = compress
    config.update(extra or {})
    try:
        done = subprocess.run([PYTHON, "-B", os.path.join(HERE, script), json.dumps(config)], capture_output=True,
                              text=True, timeout=240, cwd=HERE)
    except subprocess.TimeoutExpired:
        return {"ok": False, "error": "the session did not finish within 240 s"}
    try:
        result = json.loads(done.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        result = {"ok": False, "error": "no result; stderr: " + done.stderr[-1500:]}
    if not result.get("ok"):
        result.setdefault("stderr", done.stderr[-1500:])
    return result


class Checker:
    def __init__(self):
        self.failures = []
        self.passed = 0

    def check(self, condition, what):
        if condition:
            self.passed += 1
        else:
            self.failures.append(what)
            say("  FAIL: " + what)


def load_records(path):
    records = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                records.append(json.loads(line))
    return records


def check_session(checker, label, result, records, users, expect_compressed, expect_tls=False):
    p = plan(label)
    say("session %s: %s" % (label, "ok" if result.get("ok") else "FAILED " + str(result.get("error"))))
    checker.check(result.get("ok"), "%s: the session ran all its steps (%s; %s)"
                  % (label, result.get("steps"), result.get("error")))
    if expect_compressed:
        checker.check(result.get("compressed") == [True, True], "%s: both streams were compressed" % label)
    if expect_tls:
        checker.check(result.get("tls") == [True, True], "%s: both clients ran TLS (%s)" % (label, result.get("tls")))
    # What the recipient got: bodies masked, everything else as sent.
    checker.check(result.get("body") == masked(p["body"]), "%s: recipient got the masked body (%r)"
                  % (label, result.get("body")))
    checker.check(result.get("direct_body") == masked(p["direct_body"]),
                  "%s: recipient got the masked body of a sender outside the proxy (%r)"
                  % (label, result.get("direct_body")))
    checker.check(result.get("big_body_length") == len(p["big_body"]) and
                  result.get("big_body_tail") == masked(p["big_body"])[-60:],
                  "%s: recipient got the 20 KB body whole, masked" % label)
    for key in ("subject", "status", "invite_reason", "vcard_fn"):
        expected = p[key] if key != "vcard_fn" else p["vcard_fn"]
        checker.check(result.get(key) == expected, "%s: %s arrived unchanged (%r)" % (label, key, result.get(key)))
    checker.check(result.get("version") == [p["version_name"], p["version_version"], p["version_os"]],
                  "%s: the version reply arrived unchanged" % label)

    # What the analyser saw.
    seen = {}
    for record in records:
        for item in record["items"]:
            seen.setdefault((item["caption"], item["text"]), []).append((record, item))
    expected = [
        ("Message Body", p["body"], 1),
        ("Message Subject", p["subject"], None),
        ("Status title", p["status"], None),
        ("Contact Name", p["roster_name_for_b"], 2),
        ("Contact Name", p["roster_name_for_a"], 2),
        ("User info - FN", p["vcard_fn"], 2),
        ("User info - NICKNAME", p["vcard_nick"], None),
        ("User info - DESC", p["vcard_desc"], None),
        ("Inviting reason", p["invite_reason"], None),
        ("Client info - name", p["version_name"], None),
        ("Client info - version", p["version_version"], None),
        ("Client info - os", p["version_os"], None),
        ("Message Body", p["direct_body"], 2),
        ("Message Body", p["big_body"], 1),
    ]
    for caption, text, direction in expected:
        hits = seen.get((caption, text), [])
        if direction:
            hits = [h for h in hits if h[0]["direction"] == direction]
        checker.check(hits, "%s: analyser saw %r under %r%s" % (label, text[:60], caption,
                                                              " in direction %d" % direction if direction else ""))
    for caption, text in (("Message Body", p["body"]), ("Message Body", p["direct_body"]),
                          ("Message Body", p["big_body"])):
        hits = seen.get((caption, text), [])
        checker.check(any(item.get("replacement") == masked(text) for _, item in hits),
                      "%s: the analyser replaced %r in %r" % (label, MASK_WORD, text[:40]))
    # Roster names show up in the display texts once the roster result passed.
    b_jid = "%s@%s" % (users["b"], DOMAIN)
    a_jid = "%s@%s" % (users["a"], DOMAIN)
    named_b = '"%s" %s' % (p["roster_name_for_b"], b_jid)
    named_a = '"%s" %s' % (p["roster_name_for_a"], a_jid)
    body_records = [r for r, _ in seen.get(("Message Body", p["body"]), [])] + \
                   [r for r, _ in seen.get(("Message Body", masked(p["body"])), [])]
    checker.check(any(r["recipient"] == named_b for r in body_records),
                  "%s: the message's recipient is shown as %s" % (label, named_b))
    checker.check(any(r["sender"] == named_a for r in body_records),
                  "%s: the message's sender is shown as %s" % (label, named_a))


def check_hostile(checker, label, result, records, expect_compressed, expect_comment):
    """A contact's spoofed roster names nobody, and neither a comment nor a
    flood of compressed blanks switches inspection off."""
    t = hostile_session.texts(label)
    say("session %s: %s" % (label, "ok" if result.get("ok") else "FAILED " + str(result.get("error"))))
    checker.check(result.get("ok"), "%s: the session ran all its steps (%s; %s)"
                  % (label, result.get("steps"), result.get("error")))
    checker.check(result.get("compressed") == expect_compressed, "%s: compression as expected" % label)
    money = [r for r in records if any(i["text"] == t["money"] for i in r["items"])]
    checker.check(money, "%s: the analyser saw the request for money" % label)
    checker.check(all(t["boss"] not in r["sender"] for r in money),
                  "%s: the request's sender is not shown as %r (%s)" % (label, t["boss"], [r["sender"] for r in money]))
    checker.check(not any(t["boss"] in r["sender"] or t["boss"] in r["recipient"] for r in records),
                  "%s: no record shows the spoofed name" % label)
    keys = (["comment_body"] if expect_comment else []) + (["after_blanks"] if expect_compressed else [])
    for key in keys:
        checker.check(result.get(key) == masked(t[key]), "%s: %s arrived masked (%r)" % (label, key, result.get(key)))


def check_modern(checker, label, result, records):
    """Reactions, links, spoilers, an encrypted message and a room: the peer
    gets the masked texts, the records the new rows and no protocol tokens."""
    t = modern_session.texts(label)
    say("session %s: %s" % (label, "ok" if result.get("ok") else "FAILED " + str(result.get("error"))))
    checker.check(result.get("ok"), "%s: the session ran all its steps (%s; %s)"
                  % (label, result.get("steps"), result.get("error")))
    for key, sent in (("reaction", t["reaction"]), ("oob_body", t["url"]), ("oob_url", t["url"]),
                      ("oob_desc", t["desc"]), ("spoiler", t["spoiler"]), ("room_nick", t["nick"])):
        checker.check(result.get(key) == masked(sent), "%s: %s arrived masked (%r)" % (label, key, result.get(key)))
    checker.check(result.get("payload") == t["payload"] and result.get("payload_body") is False,
                  "%s: the encrypted message arrived as sent, without a body" % label)
    ann = "%s@%s" % (MODERN_USERS["a"], DOMAIN)
    mine = [r for r in records if r["direction"] == 1 and ann in r["sender"]]
    for caption, text, flag in (("Reaction", t["reaction"], 0), ("Link URL", t["url"], 1),
                                ("Message Body", t["url"], 0), ("Link Description", t["desc"], 0),
                                ("Spoiler hint", t["spoiler"], 0), ("Room Nickname", t["nick"], 1)):
        hits = [i for r in mine for i in r["items"] if i["caption"] == caption and i["text"] == text]
        checker.check(any(i["flag"] == flag and i.get("replacement") == masked(text) for i in hits),
                      "%s: analyser saw %r under %r, flag %d, and masked it (%s)" % (label, text, caption, flag, hits))
    # The encrypted message is a packet of its own: its record has no body.
    payloads = [r["items"] for r in mine if any(i["caption"] == "Encrypted payload - OMEMO" for i in r["items"])]
    checker.check([{"caption": "Encrypted payload - OMEMO", "flag": 1, "text": t["payload"]}] in payloads,
                  "%s: analyser saw the OMEMO payload of the message without body (%s)" % (label, payloads))
    if not result.get("configured"):
        say("  %s: the server refused the room configuration: %s" % (label, result.get("config_error")))
        return
    say("  %s: the server took the room configuration" % label)
    room = [i for r in mine if t["room"] in r["recipient"] for i in r["items"]]
    for var, text in (("roomname", t["room_name"]), ("roomdesc", t["room_desc"])):
        checker.check(any(i["caption"] == "Settings Value - muc#roomconfig_" + var and i["text"] == text for i in room),
                      "%s: analyser saw the room's %s as a setting (%s)" % (label, var, room))
    tokens = [i for i in room if i["text"] in ("1", t["max_users"], modern_session.ROOM_FORM)]
    checker.check(room and not tokens, "%s: no protocol token of the room form is an item (%s)" % (label, tokens))
    checker.check(result.get("room_name") == masked(t["room_name"]),
                  "%s: the room is named masked (%r)" % (label, result.get("room_name")))


def browser_folder(build):
    """A folder holding the browser client's npm packages, installed once
    into the build tree; raises Skip where that cannot be."""
    folder = os.path.join(build, "e2e-browser")
    if not shutil.which("chromium") or not shutil.which("node") or not shutil.which("npm"):
        raise Skip("chromium, node or npm is missing")
    if not os.path.exists(os.path.join(folder, "node_modules", "converse.js", "dist", "converse.min.js")):
        os.makedirs(folder, exist_ok=True)
        done = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--prefix", folder] + BROWSER_PACKAGES,
                              capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            raise Skip("npm install failed: " + (done.stdout + done.stderr)[-600:])
    return folder


def run_browser(checker, name, build, port, direct_port, records_path, paths, tls=None):
    """Converse.js in headless Chromium, over WebSocket and over BOSH,
    through the proxy on port: its message arrives masked and its body and
    status are recorded from the user."""
    try:
        folder = browser_folder(build)
    except Skip as why:
        say("browser %s: not run (%s)" % (name, why))
        checker.check(False, "%s: the browser client can run (%s)" % (name, why))
        return []
    results = []
    for transport in ("websocket", "bosh"):
        label = "%s-browser-%s" % (name, transport)
        result = run_session("browser_session.py", label, port, direct_port, BROWSER_USERS,
                             extra={"http": ["127.0.0.1", port], "transport": transport, "path": paths[transport],
                                    "web_dir": folder, "tls": tls})
        results.append((label, result))
    return results


def check_browser(checker, results, records):
    for label, result in results:
        t = browser_session.texts(label)
        say("session %s: %s" % (label, "ok" if result.get("ok") else "FAILED " + str(result.get("error"))))
        checker.check(result.get("ok"), "%s: the browser session ran all its steps (%s; %s)"
                      % (label, result.get("steps"), result.get("error")))
        checker.check(result.get("body") == masked(t["body"]),
                      "%s: the browser's message arrived masked (%r)" % (label, result.get("body")))
        user = "%s@%s" % (BROWSER_USERS["a"], DOMAIN)
        bodies = [r for r in records for i in r["items"] if i["text"] == t["body"]]
        checker.check(any(r["sender"] == '"[myself]" %s' % user and r["direction"] == 1 for r in bodies),
                      "%s: the analyser saw the browser's body from %s (%s)" % (label, user,
                                                                              [r["sender"] for r in bodies]))
        checker.check(any(i["text"] == t["status"] for r in records for i in r["items"]),
                      "%s: the analyser saw the browser's presence status" % label)
        subjects = [r for r in records for i in r["items"] if i["text"] == t["subject"] and r["direction"] == 1]
        checker.check(any(r["sender"] == '"[myself]" %s' % user and t["room"] in r["recipient"] for r in subjects),
                      "%s: the analyser saw the room subject from %s to %s (%s)"
                      % (label, user, t["room"], [(r["sender"], r["recipient"]) for r in subjects]))


def check_web(checker, label, result, records):
    """Web clients over WebSocket and BOSH: their texts are recorded with
    their senders, masked on the way, and the offer of deflate is gone."""
    say("session %s: %s" % (label, "ok" if result.get("ok") else "FAILED " + str(result.get("error"))))
    checker.check(result.get("ok"), "%s: the session ran all its steps (%s; %s)"
                  % (label, result.get("steps"), result.get("error")))
    checker.check(result.get("websocket_extensions") is None,
                  "%s: no WebSocket extension was agreed (%r)" % (label, result.get("websocket_extensions")))
    for kind, user in (("websocket", WEB_USERS["a"]), ("bosh", WEB_USERS["b"])):
        t = web_session.texts(label + "-" + kind)
        checker.check(result.get(kind + "_body") == masked(t["body"]),
                      "%s: the %s message arrived masked (%r)" % (label, kind, result.get(kind + "_body")))
        bodies = [(r, i) for r in records for i in r["items"] if i["text"] == t["body"]]
        checker.check(bodies and all(r["direction"] == 1 for r, _ in bodies),
                      "%s: the analyser saw the %s body from the client" % (label, kind))
        checker.check(any(i.get("replacement") == masked(t["body"]) for _, i in bodies),
                      "%s: the analyser replaced %r in the %s body" % (label, MASK_WORD, kind))
        checker.check(any(r["sender"] == '"[myself]" %s@%s' % (user, DOMAIN) for r, _ in bodies),
                      "%s: the %s body's sender is the user (%s)" % (label, kind, [r["sender"] for r, _ in bodies]))
        checker.check(any(i["text"] == t["status"] for r in records for i in r["items"]),
                      "%s: the analyser saw the %s presence status" % (label, kind))


def check_proxy(checker, name, proxy, code, allowed=None):
    """allowed: a part of the log lines that may show one of the faults."""
    log = open(proxy.log_path, errors="replace").read()
    checker.check(code == 0, "%s: the proxy stopped cleanly on SIGTERM (exit %r)" % (name, code))
    checker.check("stopped;" in log, "%s: the proxy said it stopped" % name)
    for bad in (" write: ", " read: ", "cannot reach the server", "names no peer"):
        lines = [l for l in log.splitlines() if bad in l and not (allowed and allowed in l)]
        checker.check(not lines, "%s: proxy log has no %r (%s)" % (name, bad.strip(), lines[:2]))


def run_tls(checker, inspect, gloox, work, mask_file, server_port, certs, tls):
    """STARTTLS sessions of slixmpp and gloox through a proxy that terminates
    TLS, a bad handshake beside them, and a session with TLS from the first
    byte; the proxies trust only the test's CA for the server."""
    proxies = []
    tls_args = ["--tls-cert", certs["proxy.pem"], "--tls-key", certs["proxy.key"], "--tls-ca", certs["ca.pem"]]
    runs = [("tls", tls["starttls_port"], [], [("slix_session.py", "tls-slix", SLIX_USERS, False),
                                                ("gloox_session.py", "tls-gloox", GLOOX_USERS, True)]),
            ("direct-tls", tls["direct_port"], ["--direct-tls"], [("slix_session.py", "direct-slix", SLIX_USERS,
                                                                   False)])]
    try:
        for name, upstream, extra, sessions in runs:
            records = os.path.join(work, "records-%s.jsonl" % name)
            port = free_port()
            proxy = Proxy(inspect, port, upstream, mask_file, records, os.path.join(work, "proxy-%s.log" % name),
                          extra=tls_args + extra)
            proxies.append(proxy)
            direct = bool(extra)
            bad = {}
            if not direct:
                # A client that botches its handshake while the others chat.
                thread = threading.Thread(target=lambda: bad.update(closed=bad_tls_handshake(
                    ("127.0.0.1", port), DOMAIN)))
                thread.start()
            results = [run_session(script, label, port, server_port, users,
                                   extra={"gloox": gloox, "tls": {"ca": certs["ca.pem"], "direct": direct}})
                       for script, label, users, _ in sessions]
            if not direct:
                thread.join(30)
            code = proxy.stop()
            all_records = load_records(records)
            say("proxy %s: %d records" % (name, len(all_records)))
            for (script, label, users, compressed), result in zip(sessions, results):
                check_session(checker, label, result, all_records, users, compressed, expect_tls=True)
            check_proxy(checker, name, proxy, code)
            log = open(proxy.log_path, errors="replace").read()
            checker.check("TLS handshake with the server failed" not in log,
                          "%s: the proxy accepted the server's certificate" % name)
            if not direct:
                checker.check(bad.get("closed") is True, "%s: the bad handshake's connection was closed" % name)
                checker.check("TLS handshake with the client failed" in log,
                              "%s: the proxy said the bad handshake failed" % name)
    finally:
        for proxy in proxies:
            proxy.stop()


def run_test(args, inspect, gloox, work):
    checker = Checker()
    server_port = free_port()
    log = open(os.path.join(work, "servers.log"), "w")
    certs = make_certificates(work, DOMAIN)
    tls = {"pem": certs["server.pem"], "starttls_port": free_port(), "direct_port": free_port(),
           "https_port": free_port()}
    unlimited_port = free_port()
    http_port = free_port()
    server = Ejabberd(server_port, log, tls, unlimited_port, http_port)
    proxies = []
    started = time.monotonic()
    try:
        server.start()
        say("ejabberd up on 127.0.0.1:%d after %.1f s" % (server_port, time.monotonic() - started))
        for user, password in USERS.items():
            server.register(user, password)
        mask_file = os.path.join(work, "mask.txt")
        with open(mask_file, "w") as f:
            f.write("# words the analyser hides\n%s\n" % MASK_WORD)

        # Two proxies: one reads whatever arrives, one reads in pieces of
        # 1000 bytes, so that stanzas and zlib blocks reach the plug-in cut
        # at arbitrary places.
        runs = [("whole", None, ["plain", "zlib", "gloox"]),
                ("pieces", 1000, ["plain-pieces", "zlib-pieces", "gloox-pieces"])]
        for name, read_size, labels in runs:
            records = os.path.join(work, "records-%s.jsonl" % name)
            port = free_port()
            proxy = Proxy(inspect, port, server_port, mask_file, records, os.path.join(work, "proxy-%s.log" % name),
                          read_size)
            proxies.append(proxy)
            results = [
                run_session("slix_session.py", labels[0], port, server_port, SLIX_USERS),
                run_session("raw_session.py", labels[1], port, server_port, RAW_USERS, True),
                run_session("gloox_session.py", labels[2], port, server_port, GLOOX_USERS, extra={"gloox": gloox}),
            ]
            code = proxy.stop()
            all_records = load_records(records)
            say("proxy %s: %d records" % (name, len(all_records)))
            check_session(checker, labels[0], results[0], all_records, SLIX_USERS, False)
            check_session(checker, labels[1], results[1], all_records, RAW_USERS, True)
            check_session(checker, labels[2], results[2], all_records, GLOOX_USERS, True)
            check_proxy(checker, name, proxy, code)

        # What an attacker tries, through a proxy of its own.
        records = os.path.join(work, "records-hostile.jsonl")
        port = free_port()
        proxy = Proxy(inspect, port, unlimited_port, mask_file, records, os.path.join(work, "proxy-hostile.log"))
        proxies.append(proxy)
        result = run_session("hostile_session.py", "hostile", port, unlimited_port, HOSTILE_USERS, True)
        code = proxy.stop()
        check_hostile(checker, "hostile", result, load_records(records), True, True)
        check_proxy(checker, "hostile", proxy, code)

        # What today's clients send besides bodies, and a room.
        records = os.path.join(work, "records-modern.jsonl")
        port = free_port()
        proxy = Proxy(inspect, port, server_port, mask_file, records, os.path.join(work, "proxy-modern.log"))
        proxies.append(proxy)
        result = run_session("modern_session.py", "modern", port, server_port, MODERN_USERS)
        code = proxy.stop()
        check_modern(checker, "modern", result, load_records(records))
        check_proxy(checker, "modern", proxy, code)

        # Web clients, through a proxy in front of ejabberd's HTTP listener.
        records = os.path.join(work, "records-web.jsonl")
        port = free_port()
        proxy = Proxy(inspect, port, http_port, mask_file, records, os.path.join(work, "proxy-web.log"))
        proxies.append(proxy)
        result = run_session("web_session.py", "web", port, server_port, WEB_USERS,
                             extra={"http": ["127.0.0.1", port], "websocket_path": "/ws", "bosh_path": "/bosh"})
        browsers = run_browser(checker, "ejabberd", args.build, port, server_port, records,
                               {"websocket": "/ws", "bosh": "/bosh"})
        code = proxy.stop()
        check_web(checker, "web", result, load_records(records))
        check_browser(checker, browsers, load_records(records))
        check_proxy(checker, "web", proxy, code)

        # Clients that write the XML declaration alone. Whether the proxy
        # reads the declaration alone depends on timing; the replay of their
        # sample capture always hands it over alone.
        records = os.path.join(work, "records-split.jsonl")
        port = free_port()
        proxy = Proxy(inspect, port, server_port, mask_file, records, os.path.join(work, "proxy-split.log"))
        proxies.append(proxy)
        results = {label: run_split_session(args.build, label, port, server_port) for label in split_session.CLIENTS}
        code = proxy.stop()
        all_records = load_records(records)
        say("proxy split: %d records" % len(all_records))
        for label, result in results.items():
            split_session.check(checker, say, label, result, all_records)
        # These clients close their socket right after their closing tag, so
        # the proxy may fail to write the server's to them.
        check_proxy(checker, "split", proxy, code, allowed="closed (client ")

        run_tls(checker, inspect, gloox, work, mask_file, server_port, certs, tls)

        # Web clients over HTTPS, through a proxy that terminates TLS from the first byte.
        records = os.path.join(work, "records-web-tls.jsonl")
        port = free_port()
        proxy = Proxy(inspect, port, tls["https_port"], mask_file, records, os.path.join(work, "proxy-web-tls.log"),
                      extra=["--tls-cert", certs["proxy.pem"], "--tls-key", certs["proxy.key"], "--tls-ca",
                             certs["ca.pem"], "--direct-tls"])
        proxies.append(proxy)
        web_tls = {"ca": certs["ca.pem"]}
        result = run_session("web_session.py", "web-tls", port, server_port, WEB_USERS,
                             extra={"http": ["127.0.0.1", port], "websocket_path": "/ws", "bosh_path": "/bosh",
                                    "tls": web_tls})
        browsers = run_browser(checker, "ejabberd-tls", args.build, port, server_port, records,
                               {"websocket": "/ws", "bosh": "/bosh"}, web_tls)
        code = proxy.stop()
        check_web(checker, "web-tls", result, load_records(records))
        check_browser(checker, browsers, load_records(records))
        check_proxy(checker, "web-tls", proxy, code)

        # A second server, plain sessions only (Prosody has no compression).
        prosody_port = free_port()
        prosody_http_port = free_port()
        prosody = Prosody(prosody_port, log, prosody_http_port)
        try:
            prosody.start()
        except Skip as why:
            say("prosody: not run (%s)" % why)
            prosody = None
        if prosody is not None:
            try:
                for user, password in USERS.items():
                    prosody.register(user, password)
                records = os.path.join(work, "records-prosody.jsonl")
                port = free_port()
                proxy = Proxy(inspect, port, prosody_port, mask_file, records,
                              os.path.join(work, "proxy-prosody.log"))
                proxies.append(proxy)
                results = [run_session("slix_session.py", "prosody-slix", port, prosody_port, SLIX_USERS),
                           run_session("raw_session.py", "prosody-raw", port, prosody_port, RAW_USERS, False),
                           run_session("hostile_session.py", "prosody-hostile", port, prosody_port, HOSTILE_USERS,
                                       False, extra={"comment": False}),
                           run_session("modern_session.py", "prosody-modern", port, prosody_port, MODERN_USERS)]
                code = proxy.stop()
                all_records = load_records(records)
                say("proxy prosody: %d records" % len(all_records))
                check_session(checker, "prosody-slix", results[0], all_records, SLIX_USERS, False)
                check_session(checker, "prosody-raw", results[1], all_records, RAW_USERS, False)
                check_hostile(checker, "prosody-hostile", results[2], all_records, False, False)
                check_modern(checker, "prosody-modern", results[3], all_records)
                check_proxy(checker, "prosody", proxy, code)

                # Web clients, through a proxy in front of Prosody's HTTP port.
                records = os.path.join(work, "records-prosody-web.jsonl")
                port = free_port()
                proxy = Proxy(inspect, port, prosody_http_port, mask_file, records,
                              os.path.join(work, "proxy-prosody-web.log"))
                proxies.append(proxy)
                result = run_session("web_session.py", "prosody-web", port, prosody_port, WEB_USERS,
                                     extra={"http": ["127.0.0.1", port]})
                browsers = run_browser(checker, "prosody", args.build, port, prosody_port, records,
                                       {"websocket": "/xmpp-websocket", "bosh": "/http-bind"})
                code = proxy.stop()
                check_web(checker, "prosody-web", result, load_records(records))
                check_browser(checker, browsers, load_records(records))
                check_proxy(checker, "prosody-web", proxy, code)
            finally:
                prosody.stop()
                if not checker.failures and not args.keep:
                    prosody.remove()
    finally:
        for proxy in proxies:
            proxy.stop()
        server.stop()
        if checker.failures or args.keep:
            say("kept the work folder %s and ejabberd's folder %s" % (work, server.dir))
        else:
            server.remove()
        log.close()
    say("e2e took %.1f s" % (time.monotonic() - started))
    say("%d passed, %d failed" % (checker.passed, len(checker.failures)))
    return 1 if checker.failures else 0


def record_sample(args, gloox, work):
    """The sample of slixmpp, raw zlib and gloox sessions."""
    return record_capture(args.record, work, lambda: [
        run_session("slix_session.py", "plain", 5222, 5222, SLIX_USERS),
        run_session("raw_session.py", "zlib", 5222, 5222, RAW_USERS, True),
        run_session("gloox_session.py", "gloox", 5222, 5222, GLOOX_USERS, extra={"gloox": gloox})])


def record_split_sample(args, work):
    """The sample of clients that write the XML declaration alone."""
    return record_capture(args.record_split, work, lambda: [
        run_split_session(args.build, label, 5222, 5222) for label in split_session.CLIENTS])


def record_web_sample(args, work):
    """The sample of a WebSocket and a BOSH client on ejabberd's port 5280."""
    return record_capture(args.record_web, work, lambda: [
        run_session("web_session.py", "sample-web", 5280, 5222, WEB_USERS,
                    extra={"http": ["127.0.0.1", 5280], "websocket_path": "/ws", "bosh_path": "/bosh"})], 5280)


def record_capture(path, work, sessions, port=5222):
    """Records a capture of real sessions straight to ejabberd on its
    standard port 5222, or on its HTTP port 5280."""
    for standard in {5222, port}:
        if not port_free(standard):
            raise RuntimeError("port %d is taken; the sample is recorded on the standard port" % standard)
    log = open(os.path.join(work, "servers.log"), "w")
    server = Ejabberd(5222, log, http_port=5280 if port == 5280 else None)
    dump = None
    try:
        server.start()
        for user, password in USERS.items():
            server.register(user, password)
        dump = Tcpdump(path, port, log)
        results = sessions()
        dump.stop()
        dump = None
        for r in results:
            if not r.get("ok"):
                raise RuntimeError("a session failed while recording: %s" % r)
        say("recorded %s (%d bytes)" % (path, os.path.getsize(path)))
        return 0
    finally:
        if dump:
            dump.stop()
        server.stop()
        server.remove()
        log.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--record")
    parser.add_argument("--record-split")
    parser.add_argument("--record-web")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="e2e-run-")
    rc = 1
    try:
        inspect, gloox = ensure_prerequisites(os.path.abspath(args.source), os.path.abspath(args.build))
        args.build = os.path.abspath(args.build)
        if args.record:
            rc = record_sample(args, gloox, work)
        elif args.record_split:
            rc = record_split_sample(args, work)
        elif args.record_web:
            rc = record_web_sample(args, work)
        else:
            rc = run_test(args, inspect, gloox, work)
        return rc
    except Skip as why:
        say("SKIPPED: %s" % why)
        rc = SKIP
        return rc
    finally:
        # The logs and records stay for a failed run.
        if rc in (0, SKIP) and not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
