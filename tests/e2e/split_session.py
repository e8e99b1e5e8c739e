#!/usr/bin/python3
"""A short session of a client that writes the XML declaration and the stream
header in two writes (loudmouth_client or purple_client).

The client logs in as user a through the proxy; its partner b is a raw client
straight to the server, subscribed to a's presence beforehand, so that only
the client's own connection is inspected. The client sets a status, sends b a
message, and receives one from b. Prints one JSON object with what each side
received; exits non-zero when a step failed. check() judges the result and
the analyser's records for run_e2e.py.

usage: split_session.py CONFIG_JSON    (config key "client": path of the client)
"""
import sys

from gloox_session import Gloox as LineClient
from raw_xmpp import NS_CLIENT, RawClient, XmppError, escape, q
from session_script import record_failure, run_script
from texts import DOMAIN, MASK_WORD, masked, plan

# The executable of each client, by session label; each session's users
# (a: the client, b: its partner) are named after its label.
CLIENTS = {"loudmouth": "e2e_loudmouth_client", "purple": "e2e_purple_client"}


def users_of(label):
    return {"a": label + "-a", "b": label + "-b"}


PASSWORDS = {user: user + "-pw-e2e" for label in CLIENTS for user in users_of(label).values()}


def texts(label):
    p = plan(label)
    return {"status": p["status"], "body": p["body"],
            "reply": "Bring the %s tarts too (%s)" % (MASK_WORD, label)}


def presence_from(bare, predicate):
    return lambda s: (s.tag == q(NS_CLIENT, "presence") and s.get("from", "").split("/")[0] == bare
                      and predicate(s))


def subscribe(config, a_jid, b):
    """Makes b a subscriber of a's presence, with a raw a online meanwhile."""
    users = config["users"]
    setup = RawClient(config["direct"], DOMAIN, a_jid.split("@")[0], users["a"][1], "setup", False).connect()
    try:
        b.send("<presence to='%s' type='subscribe'/>" % a_jid)
        b_bare = b.jid.split("/")[0]
        setup.wait(presence_from(b_bare, lambda s: s.get("type") == "subscribe"), "the subscription request")
        setup.send("<presence to='%s' type='subscribed'/>" % b_bare)
        b.wait(presence_from(a_jid, lambda s: s.get("type") == "subscribed"), "the subscription approval")
    finally:
        setup.close()


def session(config):
    t = texts(config["label"])
    users = config["users"]
    a_jid, b_jid = users["a"][0], users["b"][0]
    steps = []
    result = {"steps": steps}
    a = None
    b = RawClient(config["direct"], DOMAIN, b_jid.split("@")[0], users["b"][1], "partner", False)
    try:
        b.connect()
        subscribe(config, a_jid, b)
        steps.append("subscribed")

        a = LineClient(config["client"], config["proxy"], a_jid + "/" + config["label"], users["a"][1], ())
        a.wait(lambda e: e[0] == "CONNECTED", "login")
        steps.append("connected")

        a.command("status", t["status"])
        got = b.wait(presence_from(a_jid, lambda s: s.findtext(q(NS_CLIENT, "status")) is not None),
                     "the status presence")
        result["status"] = got.findtext(q(NS_CLIENT, "status"))
        steps.append("status")

        a.command("message", b_jid, t["body"])
        got = b.wait(lambda s: s.tag == q(NS_CLIENT, "message") and s.findtext(q(NS_CLIENT, "body")),
                     "the message")
        result["body"] = got.findtext(q(NS_CLIENT, "body"))
        steps.append("sent")

        b.send("<message to='%s' type='chat'><body>%s</body></message>"
               % (a_jid + "/" + config["label"], escape(t["reply"])))
        got = a.wait(lambda e: e[0] == "MESSAGE" and len(e) == 3, "the reply")
        result["reply"] = got[2]
        steps.append("received")
        result["ok"] = True
    except (XmppError, OSError, AttributeError) as error:
        record_failure(result, error)
    finally:
        if a is not None:
            result["client_stderr"] = a.stop_and_tell()
        b.close()
    return result


def check(checker, say, label, result, records):
    """What the partner and the client received, and what the analyser saw
    on the client's connection: the client's texts leave it in direction 1,
    the reply reaches it in direction 2."""
    t = texts(label)
    say("session %s: %s" % (label, "ok" if result.get("ok") else "FAILED " + str(result.get("error"))))
    checker.check(result.get("ok"), "%s: the session ran all its steps (%s; %s; %s)"
                  % (label, result.get("steps"), result.get("error"), result.get("client_stderr")))
    for key in ("body", "reply"):
        checker.check(result.get(key) == masked(t[key]), "%s: the recipient got the masked %s (%r)"
                      % (label, key, result.get(key)))
    checker.check(result.get("status") == t["status"], "%s: the status arrived unchanged (%r)"
                  % (label, result.get("status")))
    seen = {}
    for record in records:
        for item in record["items"]:
            seen.setdefault((item["caption"], item["text"], record["direction"]), []).append(item)
    for caption, key, direction, replaced in (("Status title", "status", 1, False),
                                              ("Message Body", "body", 1, True),
                                              ("Message Body", "reply", 2, True)):
        hits = seen.get((caption, t[key], direction), [])
        checker.check(hits, "%s: analyser saw %r under %r in direction %d" % (label, t[key], caption, direction))
        if replaced:
            checker.check(any(item.get("replacement") == masked(t[key]) for item in hits),
                          "%s: the analyser replaced %r in the %s" % (label, MASK_WORD, key))


if __name__ == "__main__":
    sys.exit(run_script(session))
