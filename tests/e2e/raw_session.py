#!/usr/bin/python3
"""A chat session between two raw clients, zlib-compressed by default.

The same exchange as slix_session.py: Dave and Erin connect through the
proxy and switch their streams to zlib compression, Carol connects straight
to the server without compression. Prints one JSON object with what Erin and
Dave received; exits non-zero when a step failed.

usage: raw_session.py CONFIG_JSON      (config key "compress": false for plain)
"""
import sys

from raw_xmpp import NS_CLIENT, RawClient, XmppError, escape, q
from session_script import record_failure, run_script
from texts import DOMAIN, plan as make_plan


def message_from(bare, predicate=lambda s: True):
    def test(stanza):
        return (stanza.tag == q(NS_CLIENT, "message") and stanza.get("from", "").split("/")[0] == bare
                and predicate(stanza))
    return test


def text_of(stanza, name):
    element = stanza.find(q(NS_CLIENT, name))
    return element.text if element is not None else None


def session(config):
    p = make_plan(config["label"])
    users = config["users"]
    compress = config.get("compress", True)
    a_jid, b_jid, c_jid = users["a"][0], users["b"][0], users["c"][0]
    a = RawClient(config["proxy"], DOMAIN, a_jid.split("@")[0], users["a"][1], "laptop", compress,
                  version=(p["version_name"], p["version_version"], p["version_os"]))
    b = RawClient(config["proxy"], DOMAIN, b_jid.split("@")[0], users["b"][1], "tablet", compress)
    c = RawClient(config["direct"], DOMAIN, c_jid.split("@")[0], users["c"][1], "direct", False)
    steps = []
    result = {"steps": steps}
    try:
        for client in (a, b, c):
            client.connect()
        result["compressed"] = [a.compressed, b.compressed]
        steps.append("connected")

        a.iq("<query xmlns='jabber:iq:roster'><item jid='%s' name='%s'/></query>"
             % (b_jid, escape(p["roster_name_for_b"])), "set", what="roster set")
        b.iq("<query xmlns='jabber:iq:roster'><item jid='%s' name='%s'/></query>"
             % (a_jid, escape(p["roster_name_for_a"])), "set", what="roster set")
        for who, client in (("alice_roster", a), ("bob_roster", b)):
            # No version attribute: the server answers with the whole roster.
            reply = client.iq("<query xmlns='jabber:iq:roster'/>", what="roster")
            result[who] = {item.get("jid"): item.get("name")
                           for item in reply.iter("{jabber:iq:roster}item")}
        steps.append("roster")

        a.iq("<vCard xmlns='vcard-temp'><FN>%s</FN><NICKNAME>%s</NICKNAME><DESC>%s</DESC></vCard>"
             % (escape(p["vcard_fn"]), escape(p["vcard_nick"]), escape(p["vcard_desc"])), "set", what="vCard set")
        reply = b.iq("<vCard xmlns='vcard-temp'/>", "get", to=a_jid, what="vCard")
        fn = reply.find(".//{vcard-temp}FN")
        result["vcard_fn"] = fn.text if fn is not None else None
        steps.append("vcard")

        a.send("<presence to='%s'><status>%s</status></presence>" % (b.jid, escape(p["status"])))
        got = b.wait(lambda s: s.tag == q(NS_CLIENT, "presence") and text_of(s, "status") == p["status"],
                     "the status presence")
        result["status"] = text_of(got, "status")
        steps.append("presence")

        a.send("<message to='%s' type='normal'><subject>%s</subject><body>%s</body></message>"
               % (b.jid, escape(p["subject"]), escape(p["body"])))
        got = b.wait(message_from(a_jid, lambda s: text_of(s, "subject") is not None), "the message with subject")
        result["body"] = text_of(got, "body")
        result["subject"] = text_of(got, "subject")
        c.send("<message to='%s' type='chat'><body>%s</body></message>" % (b.jid, escape(p["direct_body"])))
        got = b.wait(message_from(c_jid), "the direct message")
        result["direct_body"] = text_of(got, "body")
        steps.append("messages")

        room = p["room"]
        a.send("<presence to='%s/dave'><x xmlns='http://jabber.org/protocol/muc'/></presence>" % room)
        a.wait(lambda s: s.tag == q(NS_CLIENT, "presence") and s.get("from") == room + "/dave", "room presence")
        a.iq("<query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' type='submit'/></query>",
             "set", to=room, what="room configuration")
        a.send("<message to='%s'><x xmlns='http://jabber.org/protocol/muc#user'><invite to='%s'>"
               "<reason>%s</reason></invite></x></message>" % (room, b_jid, escape(p["invite_reason"])))
        got = b.wait(message_from(room), "the room invitation")
        reason = got.find(".//{http://jabber.org/protocol/muc#user}reason")
        result["invite_reason"] = reason.text if reason is not None else None
        steps.append("invite")

        ident = b.send_iq("<query xmlns='jabber:iq:version'/>", "get", to=a.jid)
        # Dave answers the query as it arrives (RawClient does that itself).
        a.wait(lambda s: s.tag == q(NS_CLIENT, "iq") and s.find("{jabber:iq:version}query") is not None,
               "the version query")
        reply = b.iq_result(ident, "software version")
        result["version"] = [reply.findtext(".//{jabber:iq:version}" + n) for n in ("name", "version", "os")]
        steps.append("version")

        a.send("<message to='%s' type='chat'><body>%s</body></message>" % (b.jid, escape(p["big_body"])))
        got = b.wait(message_from(a_jid, lambda s: (text_of(s, "body") or "").startswith("lorem0000")),
                     "the big message")
        body = text_of(got, "body")
        result["big_body_length"] = len(body)
        result["big_body_tail"] = body[-60:]
        steps.append("big")

        b.send("<message to='%s' type='chat'><body>done %s</body></message>" % (a.jid, p["label"]))
        a.wait(message_from(b_jid, lambda s: text_of(s, "body") == "done " + p["label"]), "the closing message")
        steps.append("alive")
        result["ok"] = True
    except (XmppError, OSError, AttributeError) as error:
        record_failure(result, error)
    finally:
        for client in (a, b, c):
            client.close()
    return result


if __name__ == "__main__":
    sys.exit(run_script(session))
