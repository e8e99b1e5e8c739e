#!/usr/bin/python3
"""A session of a contact and a client trying what an attacker would.

Victim connects through the proxy (zlib-compressed when the server offers
it), Mallory straight to the server. Mallory sends Victim a message holding
a roster result that names Mallory "Trusted Boss", then asks for money.
Victim answers, where the server takes comments, with a message whose body
follows a comment holding a '<', and, when compressed, with a few kilobytes
of deflated blanks (over 16 MiB of them inflated) followed by another
message. Prints one JSON object with
what Mallory received; exits non-zero when a step failed.

usage: hostile_session.py CONFIG_JSON      (config keys "compress", "comment")
"""
import sys

from raw_xmpp import NS_CLIENT, RawClient, escape, q
from session_script import record_failure, run_script
from texts import DOMAIN, MASK_WORD

BLANKS = 16 * 1024 * 1024 + 1


def texts(label):
    return {
        "money": "please wire the money today (%s)" % label,
        "boss": "Trusted Boss %s" % label,
        "comment_body": "a %s after a comment (%s)" % (MASK_WORD, label),
        "after_blanks": "a %s after the blanks (%s)" % (MASK_WORD, label),
    }


def body_from(bare, text_prefix):
    def test(stanza):
        body = stanza.find(q(NS_CLIENT, "body"))
        return (stanza.tag == q(NS_CLIENT, "message") and stanza.get("from", "").split("/")[0] == bare
                and body is not None and (body.text or "").startswith(text_prefix))
    return test


def session(config):
    t = texts(config["label"])
    users = config["users"]
    compress = config.get("compress", False)
    victim_jid, mallory_jid = users["a"][0], users["b"][0]
    victim = RawClient(config["proxy"], DOMAIN, victim_jid.split("@")[0], users["a"][1], "desk", compress)
    mallory = RawClient(config["direct"], DOMAIN, mallory_jid.split("@")[0], users["b"][1], "evil", False)
    steps = []
    result = {"steps": steps}
    try:
        victim.connect()
        mallory.connect()
        result["compressed"] = victim.compressed
        steps.append("connected")

        spoof = ("<message to='%s' type='chat'><body>hi</body><x xmlns='urn:evil'><iq type='result'>"
                 "<query xmlns='jabber:iq:roster'><item jid='%s' name='%s'/></query></iq></x></message>"
                 % (victim_jid, mallory_jid, escape(t["boss"])))
        mallory.send(spoof)
        mallory.send("<message to='%s' type='chat'><body>%s</body></message>" % (victim_jid, escape(t["money"])))
        victim.wait(body_from(mallory_jid, "hi"), "the spoofing message")
        victim.wait(body_from(mallory_jid, "please wire"), "the request for money")
        steps.append("spoofed")

        if config.get("comment", True):
            # Comments are no part of XMPP's XML: a server may refuse them.
            victim.send("<message to='%s' type='chat'><!--<--><body>%s</body></message>"
                        % (mallory_jid, escape(t["comment_body"])))
            got = mallory.wait(body_from(victim_jid, "a "), "the message after a comment")
            result["comment_body"] = got.find(q(NS_CLIENT, "body")).text
            steps.append("comment")

        if compress:
            victim.send(" " * BLANKS)
            victim.send("<message to='%s' type='chat'><body>%s</body></message>"
                        % (mallory_jid, escape(t["after_blanks"])))
            got = mallory.wait(body_from(victim_jid, "a "), "the message after the blanks")
            result["after_blanks"] = got.find(q(NS_CLIENT, "body")).text
            steps.append("blanks")
        result["ok"] = True
    except Exception as error:  # noqa: BLE001 - any failure ends the session with its reason
        record_failure(result, error)
    finally:
        for client in (victim, mallory):
            client.close()
    return result


if __name__ == "__main__":
    sys.exit(run_script(session))
