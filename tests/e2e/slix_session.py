#!/usr/bin/python3
"""A plain (uncompressed) chat session between two slixmpp clients.

Alice and Bob connect through the proxy, Carol straight to the server. They
exchange everything the analyser should see: roster names, a vCard, presence
with status, a message with subject and body, a MUC invitation with a reason,
a software version reply and a message of about 20 KB. Prints one JSON object
with what Bob and Alice received; exits non-zero when a step failed.

usage: slix_session.py CONFIG_JSON
"""
import asyncio
import logging
import sys
import xml.etree.ElementTree as ET

import slixmpp

from session_script import record_failure, run_script
from texts import plan as make_plan

STEP_TIMEOUT = 20


class Client(slixmpp.ClientXMPP):
    def __init__(self, jid, password, version=None):
        super().__init__(jid, password)
        self.register_plugin("xep_0030")
        self.register_plugin("xep_0045")
        self.register_plugin("xep_0054")
        if version:
            self.register_plugin("xep_0092", pconfig={"software_name": version[0], "version": version[1],
                                                       "os": version[2]})
        else:
            self.register_plugin("xep_0092")
        self.ready = asyncio.get_event_loop().create_future()
        self.gone = asyncio.get_event_loop().create_future()
        self.messages = asyncio.Queue()
        self.presences = asyncio.Queue()
        self.invites = asyncio.Queue()
        self.add_event_handler("session_start", self._started)
        self.add_event_handler("disconnected", self._gone)
        self.add_event_handler("message", lambda m: self.messages.put_nowait(m))
        self.add_event_handler("presence_available", lambda p: self.presences.put_nowait(p))
        self.add_event_handler("groupchat_invite", lambda m: self.invites.put_nowait(m))
        self.add_event_handler("failed_auth", lambda *_: self._fail("authentication failed"))

    def _started(self, _):
        self.send_presence()
        if not self.ready.done():
            self.ready.set_result(True)

    def _gone(self, _):
        if not self.gone.done():
            self.gone.set_result(True)
        if not self.ready.done():
            self.ready.set_exception(RuntimeError("disconnected before the session started"))

    def _fail(self, why):
        if not self.ready.done():
            self.ready.set_exception(RuntimeError(why))


async def wait_for(queue, predicate, what):
    async def loop():
        while True:
            item = await queue.get()
            if predicate(item):
                return item
    try:
        return await asyncio.wait_for(loop(), STEP_TIMEOUT)
    except asyncio.TimeoutError:
        raise RuntimeError("timed out waiting for " + what)


async def roster_get(client):
    # A roster request without a version, so that the server answers with
    # the whole roster in a result.
    iq = client.make_iq_get(queryxmlns="jabber:iq:roster")
    result = await iq.send(timeout=STEP_TIMEOUT)
    return {item.get("jid"): item.get("name")
            for item in result.xml.iter("{jabber:iq:roster}item")}


async def session(config):
    p = make_plan(config["label"])
    proxy = tuple(config["proxy"])
    direct = tuple(config["direct"])
    users = config["users"]
    a = Client(users["a"][0] + "/pc", users["a"][1], (p["version_name"], p["version_version"], p["version_os"]))
    b = Client(users["b"][0] + "/phone", users["b"][1])
    c = Client(users["c"][0] + "/direct", users["c"][1])
    steps = []
    result = {"steps": steps}
    tls = config.get("tls")  # {"ca": FILE, "direct": bool}: a and b insist on TLS
    try:
        for client in (a, b):
            if tls:
                # Connecting by address, slixmpp sends no server name and
                # checks none unless told the domain.
                client.ca_certs = tls["ca"]
                client.default_domain = client.boundjid.domain
                client.connect(proxy, use_ssl=tls["direct"], force_starttls=not tls["direct"],
                               disable_starttls=tls["direct"])
            else:
                client.connect(proxy, force_starttls=False, disable_starttls=True)
        c.connect(direct, force_starttls=False, disable_starttls=True)
        for client in (a, b, c):
            await asyncio.wait_for(client.ready, STEP_TIMEOUT)
        result["tls"] = [client.transport.get_extra_info("ssl_object") is not None for client in (a, b)]
        steps.append("connected")

        await a.update_roster(users["b"][0], name=p["roster_name_for_b"], timeout=STEP_TIMEOUT)
        await b.update_roster(users["a"][0], name=p["roster_name_for_a"], timeout=STEP_TIMEOUT)
        result["alice_roster"] = await roster_get(a)
        result["bob_roster"] = await roster_get(b)
        steps.append("roster")

        vcard = a["xep_0054"].make_vcard()
        vcard["FN"] = p["vcard_fn"]
        vcard["NICKNAME"] = p["vcard_nick"]
        vcard["DESC"] = p["vcard_desc"]
        await a["xep_0054"].publish_vcard(vcard, timeout=STEP_TIMEOUT)
        got = await b["xep_0054"].get_vcard(a.boundjid.bare, cached=False, timeout=STEP_TIMEOUT)
        result["vcard_fn"] = got["vcard_temp"]["FN"]
        steps.append("vcard")

        a.send_presence(pto=b.boundjid.full, pstatus=p["status"])
        got = await wait_for(b.presences, lambda x: x["status"] == p["status"], "the status presence")
        result["status"] = got["status"]
        steps.append("presence")

        a.send_message(mto=b.boundjid.full, msubject=p["subject"], mbody=p["body"], mtype="normal")
        got = await wait_for(b.messages, lambda m: m["subject"] == p["subject"], "the message with subject")
        result["body"] = got["body"]
        result["subject"] = got["subject"]
        c.send_message(mto=b.boundjid.full, mbody=p["direct_body"], mtype="chat")
        got = await wait_for(b.messages, lambda m: m["from"].bare == users["c"][0], "the direct message")
        result["direct_body"] = got["body"]
        steps.append("messages")

        await a["xep_0045"].join_muc_wait(p["room"], "alice", timeout=STEP_TIMEOUT)
        owner = a.make_iq_set(ito=p["room"])
        query = ET.Element("{http://jabber.org/protocol/muc#owner}query")
        ET.SubElement(query, "{jabber:x:data}x", type="submit")
        owner.append(query)
        await owner.send(timeout=STEP_TIMEOUT)
        a["xep_0045"].invite(p["room"], b.boundjid.bare, reason=p["invite_reason"])
        got = await wait_for(b.invites, lambda m: True, "the room invitation")
        result["invite_reason"] = got["muc"]["invite"]["reason"]
        steps.append("invite")

        got = await b["xep_0092"].get_version(a.boundjid.full, timeout=STEP_TIMEOUT)
        version = got["software_version"]
        result["version"] = [version["name"], version["version"], version["os"]]
        steps.append("version")

        a.send_message(mto=b.boundjid.full, mbody=p["big_body"], mtype="chat")
        got = await wait_for(b.messages, lambda m: m["body"].startswith("lorem0000"), "the big message")
        result["big_body_length"] = len(got["body"])
        result["big_body_tail"] = got["body"][-60:]
        steps.append("big")

        # Both sessions still work after all of it.
        b.send_message(mto=a.boundjid.full, mbody="done " + p["label"], mtype="chat")
        await wait_for(a.messages, lambda m: m["body"] == "done " + p["label"], "the closing message")
        steps.append("alive")
        result["ok"] = True
    except Exception as error:  # noqa: BLE001 - reported to the runner
        record_failure(result, error)
    finally:
        for client in (a, b, c):
            client.disconnect(wait=1.0)
        try:
            await asyncio.wait_for(asyncio.gather(a.gone, b.gone, c.gone, return_exceptions=True), 10)
        except asyncio.TimeoutError:
            result["disconnect"] = "timed out"
    return result


def run_session(config):
    logging.basicConfig(level=logging.ERROR)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    return loop.run_until_complete(asyncio.wait_for(session(config), 180))


if __name__ == "__main__":
    sys.exit(run_script(run_session))
