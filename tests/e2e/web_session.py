#!/usr/bin/python3
"""Web clients through the proxy: XMPP over WebSocket and over BOSH.

A WebSocket client (offering permessage-deflate, as browsers do) and a BOSH
client log in through the proxy to the server's HTTP port, set a presence
status and send a message with the masked word to a raw client connected
straight to the server over TCP. Prints one JSON object with what the
recipient got and what the web clients saw; exits non-zero when a step
failed.

usage: web_session.py CONFIG_JSON   (config keys "http" [host, port], "direct", "users",
                                     "websocket_path", "bosh_path", "tls" {"ca": CA file})
"""
import base64
import http.client
import os
import socket
import ssl
import struct
import sys
import time
import xml.etree.ElementTree as ET

from raw_xmpp import NS_CLIENT, RawClient, escape, q
from session_script import record_failure, run_script
from texts import DOMAIN, MASK_WORD

NS_FRAMING = "urn:ietf:params:xml:ns:xmpp-framing"
NS_SASL = "urn:ietf:params:xml:ns:xmpp-sasl"
NS_BIND = "urn:ietf:params:xml:ns:xmpp-bind"
NS_HTTPBIND = "http://jabber.org/protocol/httpbind"


def texts(label):
    return {
        "body": "A web note about %s pastries (%s)" % (MASK_WORD, label),
        "status": "Browsing the river %s" % label,
    }


class WebSocketClient:
    """RFC 7395 over a plain socket: masked frames out, frames in."""

    def __init__(self, address, path, context=None, timeout=20.0):
        self.address = tuple(address)
        self.path = path
        self.context = context  # TLS from the first byte, trusting the test's CA
        self.timeout = timeout
        self.sock = None
        self.buffer = b""
        self.extensions = None

    def connect(self):
        self.sock = socket.create_connection(self.address, timeout=self.timeout)
        if self.context:
            self.sock = self.context.wrap_socket(self.sock, server_hostname=DOMAIN)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: Upgrade\r\n"
                           "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
                           "Sec-WebSocket-Protocol: xmpp\r\nOrigin: http://localhost\r\n\r\n"
                           % (self.path, self.address[0], self.address[1], key)).encode())
        while b"\r\n\r\n" not in self.buffer:
            self._read()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        if " 101 " not in lines[0]:
            raise RuntimeError("no upgrade: %s" % lines[0])
        fields = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
        self.extensions = fields.get("sec-websocket-extensions")

    def _read(self):
        data = self.sock.recv(65536)
        if not data:
            raise RuntimeError("the connection closed")
        self.buffer += data

    def send(self, text, opcode=1):
        payload = text.encode() if isinstance(text, str) else text
        key = os.urandom(4)
        head = bytes([0x80 | opcode])
        if len(payload) <= 125:
            head += bytes([0x80 | len(payload)])
        elif len(payload) <= 0xFFFF:
            head += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", len(payload))
        masked = bytes(b ^ key[i & 3] for i, b in enumerate(payload))
        self.sock.sendall(head + key + masked)

    def message(self):
        """The next text message, answering pings on the way."""
        while True:
            while len(self.buffer) < 2:
                self._read()
            b0, b1 = self.buffer[0], self.buffer[1]
            length, at = b1 & 0x7F, 2
            if length == 126:
                while len(self.buffer) < 4:
                    self._read()
                length, at = struct.unpack(">H", self.buffer[2:4])[0], 4
            elif length == 127:
                while len(self.buffer) < 10:
                    self._read()
                length, at = struct.unpack(">Q", self.buffer[2:10])[0], 10
            if b1 & 0x80:
                raise RuntimeError("a server frame was masked")
            while len(self.buffer) < at + length:
                self._read()
            payload, self.buffer = self.buffer[at:at + length], self.buffer[at + length:]
            opcode = b0 & 0x0F
            if opcode == 0x9:
                self.send(payload, 0xA)
            elif opcode == 0x1:
                return payload.decode()

    def wait(self, predicate, what):
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            element = ET.fromstring(self.message())
            if predicate(element):
                return element
        raise RuntimeError("timed out waiting for " + what)

    def login(self, user, password, resource):
        open_ = "<open xmlns='%s' to='%s' version='1.0'/>" % (NS_FRAMING, DOMAIN)
        self.send(open_)
        self.wait(lambda e: e.tag.endswith("features"), "stream features")
        token = base64.b64encode(("\0%s\0%s" % (user, password)).encode()).decode()
        self.send("<auth xmlns='%s' mechanism='PLAIN'>%s</auth>" % (NS_SASL, token))
        reply = self.wait(lambda e: e.tag in (q(NS_SASL, "success"), q(NS_SASL, "failure")), "SASL outcome")
        if reply.tag != q(NS_SASL, "success"):
            raise RuntimeError("authentication failed")
        self.send(open_)
        self.wait(lambda e: e.tag.endswith("features"), "stream features after SASL")
        self.send("<iq xmlns='jabber:client' type='set' id='b1'><bind xmlns='%s'><resource>%s</resource></bind></iq>"
                  % (NS_BIND, resource))
        self.wait(lambda e: e.tag == q(NS_CLIENT, "iq") and e.get("id") == "b1", "the bind result")

    def close(self):
        try:
            self.send("<close xmlns='%s'/>" % NS_FRAMING)
            self.sock.sendall(bytes([0x88, 0x82]) + b"\0\0\0\0" + struct.pack(">H", 1000))
            # The server answers with a close frame and closes: read to the end,
            # so that nothing unread resets the connection.
            self.sock.settimeout(5)
            while self.sock.recv(65536):
                pass
        except OSError:
            pass
        finally:
            self.sock.close()


class DomainHTTPSConnection(http.client.HTTPSConnection):
    """HTTPS to an address, naming the chat domain in the handshake, as a
    client that resolved the domain does."""

    def connect(self):
        http.client.HTTPConnection.connect(self)
        self.sock = self._context.wrap_socket(self.sock, server_hostname=DOMAIN)


class BoshClient:
    """XEP-0206 over one keep-alive HTTP connection, one request at a time."""

    def __init__(self, address, path, context=None, timeout=20.0):
        if context:
            self.connection = DomainHTTPSConnection(address[0], address[1], timeout=timeout, context=context)
        else:
            self.connection = http.client.HTTPConnection(address[0], address[1], timeout=timeout)
        self.path = path
        self.rid = int.from_bytes(os.urandom(3), "big")
        self.sid = None
        self.backlog = []

    def request(self, attributes, stanzas=""):
        self.rid += 1
        sid = " sid='%s'" % self.sid if self.sid else ""
        body = "<body rid='%d'%s %s xmlns='%s' xmlns:xmpp='urn:xmpp:xbosh'>%s</body>" % (
            self.rid, sid, attributes, NS_HTTPBIND, stanzas)
        self.connection.request("POST", self.path, body.encode(), {"Content-Type": "text/xml; charset=UTF-8"})
        response = self.connection.getresponse()
        data = response.read()
        if response.status != 200:
            raise RuntimeError("BOSH answered %d" % response.status)
        element = ET.fromstring(data)
        if self.sid is None:
            self.sid = element.get("sid")
        self.backlog.extend(list(element))
        return element

    def wait(self, predicate, what):
        for _ in range(10):
            for i, element in enumerate(self.backlog):
                if predicate(element):
                    del self.backlog[i]
                    return element
            self.request("")
        raise RuntimeError("no %s" % what)

    def login(self, user, password, resource):
        self.request("to='%s' wait='5' hold='1' ver='1.6' xml:lang='en' xmpp:version='1.0'" % DOMAIN)
        self.wait(lambda e: e.tag.endswith("features"), "stream features")
        token = base64.b64encode(("\0%s\0%s" % (user, password)).encode()).decode()
        self.request("", "<auth xmlns='%s' mechanism='PLAIN'>%s</auth>" % (NS_SASL, token))
        self.wait(lambda e: e.tag == q(NS_SASL, "success"), "SASL success")
        self.request("to='%s' xml:lang='en' xmpp:restart='true'" % DOMAIN)
        self.wait(lambda e: e.tag.endswith("features"), "stream features after SASL")
        self.request("", "<iq xmlns='jabber:client' type='set' id='b1'><bind xmlns='%s'><resource>%s</resource>"
                         "</bind></iq>" % (NS_BIND, resource))
        self.wait(lambda e: e.tag == q(NS_CLIENT, "iq") and e.get("id") == "b1", "the bind result")

    def close(self):
        try:
            self.request("type='terminate'", "<presence xmlns='jabber:client' type='unavailable'/>")
        finally:
            self.connection.close()


def message_from(bare):
    def test(stanza):
        return stanza.tag == q(NS_CLIENT, "message") and stanza.get("from", "").split("/")[0] == bare
    return test


def session(config):
    users = config["users"]
    (ws_jid, ws_password), (bosh_jid, bosh_password), (peer_jid, peer_password) = users["a"], users["b"], users["c"]
    result = {"steps": []}
    peer = RawClient(config["direct"], DOMAIN, peer_jid.split("@")[0], peer_password, "direct", False)
    clients = []
    try:
        peer.connect()
        context = None
        if config.get("tls"):
            # The chain must lead to the test's CA; the name is the chat domain's, not the address's.
            context = ssl.create_default_context(cafile=config["tls"]["ca"])
            context.check_hostname = False
        websocket = WebSocketClient(config["http"], config.get("websocket_path", "/xmpp-websocket"), context)
        bosh = BoshClient(config["http"], config.get("bosh_path", "/http-bind"), context)
        for kind, jid, password, client in (("websocket", ws_jid, ws_password, websocket),
                                            ("bosh", bosh_jid, bosh_password, bosh)):
            t = texts(config["label"] + "-" + kind)
            if kind == "websocket":
                client.connect()
                result["websocket_extensions"] = client.extensions
            client.login(jid.split("@")[0], password, kind)
            clients.append(client)
            presence = "<presence xmlns='jabber:client'><status>%s</status></presence>" % escape(t["status"])
            message = ("<message xmlns='jabber:client' to='%s' type='chat'><body>%s</body></message>"
                       % (peer_jid, escape(t["body"])))
            if kind == "websocket":
                client.send(presence)
                client.send(message)
            else:
                client.request("", presence + message)
            got = peer.wait(message_from(jid), "the %s message" % kind)
            result[kind + "_body"] = got.find(q(NS_CLIENT, "body")).text
            result["steps"].append(kind)
        result["ok"] = True
    except Exception as error:  # noqa: BLE001 - any failure ends the session with its reason
        record_failure(result, error)
    finally:
        for client in clients:
            try:
                client.close()
            except Exception:  # noqa: BLE001
                pass
        peer.close()
    return result


if __name__ == "__main__":
    sys.exit(run_script(session))
