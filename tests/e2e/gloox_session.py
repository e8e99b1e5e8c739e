#!/usr/bin/python3
"""A zlib-compressed session between a gloox client and a raw client.

Frank runs gloox_client (it negotiates zlib compression by itself), Grace a
raw client that compresses too, both through the proxy; Carol connects
straight to the server. The roster name Frank's client fetches at login was
stored in an earlier direct session. Prints one JSON object in the form of
slix_session.py; exits non-zero when a step failed.

usage: gloox_session.py CONFIG_JSON    (config key "gloox": path of gloox_client)
"""
import queue
import subprocess
import sys
import threading
import time

from raw_xmpp import NS_CLIENT, RawClient, XmppError, escape, q
from session_script import record_failure, run_script
from texts import DOMAIN, plan as make_plan

STEP_TIMEOUT = 20


class Gloox:
    def __init__(self, path, address, jid, password, version, tls_ca=None):
        extra = [tls_ca] if tls_ca else []
        self.process = subprocess.Popen([path, address[0], str(address[1]), jid, password] + list(version) + extra,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.events = queue.Queue()
        self.backlog = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.events.put(line.rstrip("\n").split("\t"))
        self.events.put(["EOF"])

    def command(self, *fields):
        self.process.stdin.write("\t".join(fields) + "\n")
        self.process.stdin.flush()

    def wait(self, predicate, what, timeout=STEP_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self.backlog):
                if predicate(event):
                    return self.backlog.pop(i)
            left = deadline - time.monotonic()
            if left <= 0:
                raise XmppError("gloox: timed out waiting for " + what)
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if event[0] in ("EOF", "DISCONNECTED") and not predicate(event):
                raise XmppError("gloox: %s while waiting for %s (before: %s)" % (event, what, self.backlog[-3:]))
            self.backlog.append(event)

    def stop(self):
        if self.process.poll() is None:
            try:
                self.command("quit")
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)

    def stop_and_tell(self):
        """Stops the client; the end of what it wrote on standard error."""
        self.stop()
        return self.process.stderr.read()[-500:] if self.process.stderr else ""


def session(config):
    p = make_plan(config["label"])
    users = config["users"]
    a_jid, b_jid, c_jid = users["a"][0], users["b"][0], users["c"][0]
    steps = []
    result = {"steps": steps}
    a = None
    tls_ca = (config.get("tls") or {}).get("ca")  # both clients through the proxy insist on TLS
    b = RawClient(config["proxy"], DOMAIN, b_jid.split("@")[0], users["b"][1], "tablet", True, tls_ca=tls_ca)
    c = RawClient(config["direct"], DOMAIN, c_jid.split("@")[0], users["c"][1], "direct", False)
    try:
        # Frank's roster entry for Grace, stored beforehand so that his
        # client's own roster request at login returns it.
        setup = RawClient(config["direct"], DOMAIN, a_jid.split("@")[0], users["a"][1], "setup", False).connect()
        setup.iq("<query xmlns='jabber:iq:roster'><item jid='%s' name='%s'/></query>"
                 % (b_jid, escape(p["roster_name_for_b"])), "set", what="roster set")
        setup.close()

        b.connect()
        c.connect()
        b.iq("<query xmlns='jabber:iq:roster'><item jid='%s' name='%s'/></query>"
             % (a_jid, escape(p["roster_name_for_a"])), "set", what="roster set")
        reply = b.iq("<query xmlns='jabber:iq:roster'/>", what="roster")
        result["bob_roster"] = {i.get("jid"): i.get("name") for i in reply.iter("{jabber:iq:roster}item")}

        a = Gloox(config["gloox"], config["proxy"], a_jid + "/gloox", users["a"][1],
                  (p["version_name"], p["version_version"], p["version_os"]), tls_ca)
        connected = a.wait(lambda e: e[0] == "CONNECTED", "login")
        roster = {}
        while True:
            event = a.wait(lambda e: e[0] in ("ROSTER", "ROSTERDONE"), "the roster")
            if event[0] == "ROSTERDONE":
                break
            roster[event[1]] = event[2]
        result["alice_roster"] = roster
        result["compressed"] = [connected[1] == "1", b.compressed]
        result["tls"] = [connected[2] == "1", b.tls]
        a_full = a_jid + "/gloox"
        steps.append("connected")
        steps.append("roster")

        a.command("vcard", p["vcard_fn"], p["vcard_nick"], p["vcard_desc"])
        a.wait(lambda e: e[0] == "VCARDSTORED", "the vCard stored")
        reply = b.iq("<vCard xmlns='vcard-temp'/>", "get", to=a_jid, what="vCard")
        fn = reply.find(".//{vcard-temp}FN")
        result["vcard_fn"] = fn.text if fn is not None else None
        steps.append("vcard")

        a.command("presence", b.jid, p["status"])
        got = b.wait(lambda s: s.tag == q(NS_CLIENT, "presence") and s.findtext(q(NS_CLIENT, "status")) == p["status"],
                     "the status presence")
        result["status"] = got.findtext(q(NS_CLIENT, "status"))
        steps.append("presence")

        a.command("message", b.jid, p["subject"], p["body"])
        got = b.wait(lambda s: s.tag == q(NS_CLIENT, "message") and s.findtext(q(NS_CLIENT, "subject")),
                     "the message with subject")
        result["body"] = got.findtext(q(NS_CLIENT, "body"))
        result["subject"] = got.findtext(q(NS_CLIENT, "subject"))
        c.send("<message to='%s' type='chat'><body>%s</body></message>" % (b.jid, escape(p["direct_body"])))
        got = b.wait(lambda s: s.tag == q(NS_CLIENT, "message") and s.get("from", "").startswith(c_jid),
                     "the direct message")
        result["direct_body"] = got.findtext(q(NS_CLIENT, "body"))
        steps.append("messages")

        # Grace opens the room and invites Frank: gloox reads the invitation.
        room = p["room"]
        b.send("<presence to='%s/grace'><x xmlns='http://jabber.org/protocol/muc'/></presence>" % room)
        b.wait(lambda s: s.tag == q(NS_CLIENT, "presence") and s.get("from") == room + "/grace", "room presence")
        b.iq("<query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' type='submit'/></query>",
             "set", to=room, what="room configuration")
        b.send("<message to='%s'><x xmlns='http://jabber.org/protocol/muc#user'><invite to='%s'>"
               "<reason>%s</reason></invite></x></message>" % (room, a_jid, escape(p["invite_reason"])))
        got = a.wait(lambda e: e[0] == "INVITE", "the room invitation")
        result["invite_reason"] = got[2]
        steps.append("invite")

        # gloox answers version queries itself.
        reply = b.iq("<query xmlns='jabber:iq:version'/>", "get", to=a_full, what="software version")
        result["version"] = [reply.findtext(".//{jabber:iq:version}" + n) for n in ("name", "version", "os")]
        steps.append("version")

        a.command("message", b.jid, "", p["big_body"])
        got = b.wait(lambda s: s.tag == q(NS_CLIENT, "message") and
                     (s.findtext(q(NS_CLIENT, "body")) or "").startswith("lorem0000"), "the big message")
        body = got.findtext(q(NS_CLIENT, "body"))
        result["big_body_length"] = len(body)
        result["big_body_tail"] = body[-60:]
        steps.append("big")

        b.send("<message to='%s' type='chat'><body>done %s</body></message>" % (a_full, p["label"]))
        a.wait(lambda e: e[0] == "MESSAGE" and e[3] == "done " + p["label"], "the closing message")
        steps.append("alive")
        result["ok"] = True
    except (XmppError, OSError, AttributeError) as error:
        record_failure(result, error)
    finally:
        if a is not None:
            result["gloox_stderr"] = a.stop_and_tell()
        for client in (b, c):
            client.close()
    return result


if __name__ == "__main__":
    sys.exit(run_script(session))
