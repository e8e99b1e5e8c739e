#!/usr/bin/python3
"""A session of what today's clients send besides bodies.

Ann connects through the proxy, Ben straight to the server. Ann sends Ben a
reaction, an out-of-band link (its URL also the body), a spoiler hint and an
OMEMO-shaped message without a body; then she creates a room under a nick
holding the masked word and submits its configuration form, which a server
may refuse. Ben asks the room for its name. Prints one JSON object with what
Ben received and what the room made of Ann's nick and form; exits non-zero
when a step failed.

usage: modern_session.py CONFIG_JSON
"""
import sys

from raw_xmpp import NS_CLIENT, RawClient, XmppError, escape, q
from session_script import record_failure, run_script
from texts import DOMAIN, MASK_WORD, MUC_DOMAIN

NS_MUC_USER = "http://jabber.org/protocol/muc#user"
NS_OMEMO = "eu.siacs.conversations.axolotl"
ROOM_FORM = "http://jabber.org/protocol/muc#roomconfig"


def texts(label):
    return {
        "reaction": "\U0001F370 a %s reaction (%s)" % (MASK_WORD, label),
        "url": "https://files.%s/%s/cake-%s.jpg" % (DOMAIN, MASK_WORD, label),
        "desc": "A photo of the %s cake (%s)" % (MASK_WORD, label),
        "spoiler": "the %s is a lie (%s)" % (MASK_WORD, label),
        "payload": "CCCC",
        "room": "modern-%s@%s" % (label, MUC_DOMAIN),
        "nick": "cook-%s-%s" % (MASK_WORD, label),
        "room_name": "The %s kitchen %s" % (MASK_WORD, label),
        "room_desc": "Where the cakes of %s are planned" % label,
        "max_users": "30",
    }


def room_form(t):
    fields = [("FORM_TYPE", ROOM_FORM), ("muc#roomconfig_roomname", t["room_name"]),
              ("muc#roomconfig_roomdesc", t["room_desc"]), ("muc#roomconfig_publicroom", "1"),
              ("muc#roomconfig_maxusers", t["max_users"])]
    return ("<query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' type='submit'>%s</x>"
            "</query>" % "".join("<field var='%s'><value>%s</value></field>" % (var, escape(value))
                                 for var, value in fields))


def child(stanza, ns, name):
    return stanza.find(".//" + q(ns, name))


def message_with(bare, ns, name):
    def test(stanza):
        return (stanza.tag == q(NS_CLIENT, "message") and stanza.get("from", "").split("/")[0] == bare
                and child(stanza, ns, name) is not None)
    return test


def self_presence(room):
    def test(stanza):
        return (stanza.tag == q(NS_CLIENT, "presence") and stanza.get("from", "").split("/")[0] == room
                and any(s.get("code") == "110" for s in stanza.iter(q(NS_MUC_USER, "status"))))
    return test


def session(config):
    t = texts(config["label"])
    users = config["users"]
    ann_jid, ben_jid = users["a"][0], users["b"][0]
    ann = RawClient(config["proxy"], DOMAIN, ann_jid.split("@")[0], users["a"][1], "phone")
    ben = RawClient(config["direct"], DOMAIN, ben_jid.split("@")[0], users["b"][1], "desk")
    steps = []
    result = {"steps": steps}
    got = {}
    try:
        ann.connect()
        ben.connect()
        steps.append("connected")

        # One message at a time, each in a packet (and so a record) of its own.
        chat = "<message to='%s' type='chat' id='%%s'>%%s</message>" % ben_jid
        for ident, ns, name, inner in (
                ("r1", "urn:xmpp:reactions:0", "reaction",
                 "<reactions xmlns='urn:xmpp:reactions:0' id='m0'><reaction>%s</reaction></reactions>"
                 "<store xmlns='urn:xmpp:hints'/>" % escape(t["reaction"])),
                ("o1", "jabber:x:oob", "url", "<body>%s</body><x xmlns='jabber:x:oob'><url>%s</url><desc>%s</desc></x>"
                 % (escape(t["url"]), escape(t["url"]), escape(t["desc"]))),
                ("s1", "urn:xmpp:spoiler:0", "spoiler",
                 "<body>the ending</body><spoiler xmlns='urn:xmpp:spoiler:0'>%s</spoiler>" % escape(t["spoiler"])),
                ("e1", NS_OMEMO, "payload",
                 "<encrypted xmlns='%s'><header sid='1'><key rid='2'>AAAA</key><iv>BBBB</iv></header>"
                 "<payload>%s</payload></encrypted><encryption xmlns='urn:xmpp:eme:0' namespace='%s' name='OMEMO'/>"
                 "<store xmlns='urn:xmpp:hints'/>" % (NS_OMEMO, t["payload"], NS_OMEMO))):
            ann.send(chat % (ident, inner))
            got[name] = ben.wait(message_with(ann_jid, ns, name), "the message " + ident)
        result["reaction"] = child(got["reaction"], "urn:xmpp:reactions:0", "reaction").text
        result["oob_body"] = got["url"].find(q(NS_CLIENT, "body")).text
        result["oob_url"] = child(got["url"], "jabber:x:oob", "url").text
        result["oob_desc"] = child(got["url"], "jabber:x:oob", "desc").text
        result["spoiler"] = child(got["spoiler"], "urn:xmpp:spoiler:0", "spoiler").text
        result["payload"] = child(got["payload"], NS_OMEMO, "payload").text
        result["payload_body"] = got["payload"].find(q(NS_CLIENT, "body")) is not None
        steps.append("messages")

        ann.send("<presence to='%s/%s'><x xmlns='http://jabber.org/protocol/muc'/></presence>"
                 % (t["room"], escape(t["nick"])))
        echo = ann.wait(self_presence(t["room"]), "the room's presence of Ann herself")
        result["room_nick"] = echo.get("from").split("/", 1)[1]
        steps.append("joined")

        try:
            ann.iq(room_form(t), "set", to=t["room"], what="the room configuration")
            result["configured"] = True
        except XmppError as error:  # a server may refuse one of the fields
            result["configured"] = False
            result["config_error"] = str(error)
        if result["configured"]:
            reply = ben.iq("<query xmlns='http://jabber.org/protocol/disco#info'/>", to=t["room"],
                           what="the room's disco#info")
            identity = child(reply, "http://jabber.org/protocol/disco#info", "identity")
            result["room_name"] = identity.get("name") if identity is not None else None
            steps.append("configured")
        result["ok"] = True
    except Exception as error:  # noqa: BLE001 - any failure ends the session with its reason
        record_failure(result, error)
    finally:
        for client in (ann, ben):
            client.close()
    return result


if __name__ == "__main__":
    sys.exit(run_script(session))
