"""A small XMPP client on a plain socket, with zlib stream compression.

It speaks just enough of the protocol for the tests: SASL PLAIN, stream
compression with the zlib module, resource binding, sending stanzas as text
and waiting for stanzas that match a test. Every wait has a deadline.
"""
import base64
import socket
import ssl
import time
import xml.etree.ElementTree as ET
import zlib

NS_STREAM = "http://etherx.jabber.org/streams"
NS_SASL = "urn:ietf:params:xml:ns:xmpp-sasl"
NS_BIND = "urn:ietf:params:xml:ns:xmpp-bind"
NS_SESSION = "urn:ietf:params:xml:ns:xmpp-session"
NS_COMPRESS_FEATURE = "http://jabber.org/features/compress"
NS_COMPRESS = "http://jabber.org/protocol/compress"
NS_CLIENT = "jabber:client"
NS_TLS = "urn:ietf:params:xml:ns:xmpp-tls"


def q(ns, name):
    return "{%s}%s" % (ns, name)


def escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace("'", "&apos;").replace('"', "&quot;"))


class XmppError(Exception):
    pass


class RawClient:
    def __init__(self, address, domain, user, password, resource, compress=False, timeout=20.0,
                 version=None, tls_ca=None):
        self.address = tuple(address)
        self.domain = domain
        self.user = user
        self.password = password
        self.resource = resource
        self.want_compress = compress
        self.tls_ca = tls_ca  # with a CA file: STARTTLS, trusting only that CA
        self.timeout = timeout
        self.version = version  # (name, version, os) answered to version queries
        self.sock = None
        self.compressor = None
        self.decompressor = None
        self.parser = None
        self.depth = 0
        self.root = None
        self.backlog = []
        self.closed = False
        self.jid = None
        self.compressed = False
        self.tls = False
        self.next_id = 0
        self.bytes_in = 0

    # -- transport -------------------------------------------------------

    def send(self, text):
        data = text.encode("utf-8")
        if self.compressor:
            data = self.compressor.compress(data) + self.compressor.flush(zlib.Z_SYNC_FLUSH)
        self.sock.sendall(data)

    def _new_parser(self):
        self.parser = ET.XMLPullParser(events=("start", "end"))
        self.depth = 0
        self.root = None

    def _open_stream(self):
        self._new_parser()
        self.send("<?xml version='1.0'?><stream:stream to='%s' xmlns='jabber:client' "
                  "xmlns:stream='http://etherx.jabber.org/streams' version='1.0' xml:lang='en'>" % self.domain)

    def _read_once(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise XmppError("timed out")
        self.sock.settimeout(remaining)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            raise XmppError("timed out")
        if not data:
            self.closed = True
            raise XmppError("the server closed the connection")
        self.bytes_in += len(data)
        if self.decompressor:
            data = self.decompressor.decompress(data)
        self.parser.feed(data)
        for event, element in self.parser.read_events():
            if event == "start":
                self.depth += 1
                if self.depth == 1:
                    self.root = element
            else:
                self.depth -= 1
                if self.depth == 1:
                    if self.root is not None:
                        self.root.remove(element)
                    self._arrived(element)
                elif self.depth == 0:
                    self.closed = True

    def _arrived(self, stanza):
        # Answer what a client must answer, keep the rest for the waits.
        if stanza.tag == q(NS_CLIENT, "iq") and stanza.get("type") in ("get", "set"):
            query = stanza.find(q("jabber:iq:version", "query"))
            if query is not None and stanza.get("type") == "get" and self.version:
                name, version, os_name = self.version
                self.send("<iq type='result' to='%s' id='%s'><query xmlns='jabber:iq:version'><name>%s</name>"
                          "<version>%s</version><os>%s</os></query></iq>"
                          % (escape(stanza.get("from", "")), escape(stanza.get("id", "")), escape(name),
                             escape(version), escape(os_name)))
            elif stanza.find(q("jabber:iq:roster", "query")) is not None and stanza.get("type") == "set":
                self.send("<iq type='result' id='%s'/>" % escape(stanza.get("id", "")))
        self.backlog.append(stanza)

    def wait(self, predicate, what, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            for i, stanza in enumerate(self.backlog):
                if predicate(stanza):
                    del self.backlog[i]
                    return stanza
            try:
                self._read_once(deadline)
            except XmppError as error:
                raise XmppError("%s: %s while waiting for %s" % (self.user, error, what))

    def new_id(self):
        self.next_id += 1
        return "%s-%d" % (self.resource, self.next_id)

    def send_iq(self, body, type_="get", to=None):
        ident = self.new_id()
        to_attr = " to='%s'" % escape(to) if to else ""
        self.send("<iq type='%s' id='%s'%s>%s</iq>" % (type_, ident, to_attr, body))
        return ident

    def iq(self, body, type_="get", to=None, what="an iq result"):
        return self.iq_result(self.send_iq(body, type_, to), what)

    def iq_result(self, ident, what):
        reply = self.wait(lambda s: s.tag == q(NS_CLIENT, "iq") and s.get("id") == ident
                          and s.get("type") in ("result", "error"), what)
        if reply.get("type") == "error":
            raise XmppError("%s: error reply to %s: %s" % (self.user, what, ET.tostring(reply)[:300]))
        return reply

    # -- session ---------------------------------------------------------

    def connect(self):
        self.sock = socket.create_connection(self.address, timeout=self.timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._open_stream()
        self.wait(lambda s: s.tag == q(NS_STREAM, "features"), "stream features")
        if self.tls_ca:
            self._start_tls()
        token = base64.b64encode(("\0%s\0%s" % (self.user, self.password)).encode()).decode()
        self.send("<auth xmlns='%s' mechanism='PLAIN'>%s</auth>" % (NS_SASL, token))
        reply = self.wait(lambda s: s.tag in (q(NS_SASL, "success"), q(NS_SASL, "failure")), "SASL outcome")
        if reply.tag != q(NS_SASL, "success"):
            raise XmppError("%s: authentication failed" % self.user)
        self._open_stream()
        features = self.wait(lambda s: s.tag == q(NS_STREAM, "features"), "stream features after SASL")
        if self.want_compress:
            offered = [m.text for m in features.iter(q(NS_COMPRESS_FEATURE, "method"))]
            if "zlib" not in offered:
                raise XmppError("%s: the server offers no zlib compression (%s)" % (self.user, offered))
            self.send("<compress xmlns='%s'><method>zlib</method></compress>" % NS_COMPRESS)
            self.wait(lambda s: s.tag == q(NS_COMPRESS, "compressed"), "the compression confirmation")
            self.compressor = zlib.compressobj()
            self.decompressor = zlib.decompressobj()
            self.compressed = True
            self._open_stream()
            features = self.wait(lambda s: s.tag == q(NS_STREAM, "features"), "stream features after compression")
        reply = self.iq("<bind xmlns='%s'><resource>%s</resource></bind>" % (NS_BIND, escape(self.resource)),
                        "set", what="resource binding")
        self.jid = reply.find(".//" + q(NS_BIND, "jid")).text
        if features.find(q(NS_SESSION, "session")) is not None:
            self.iq("<session xmlns='%s'/>" % NS_SESSION, "set", what="session")
        self.send("<presence/>")
        return self

    def _start_tls(self):
        self.send("<starttls xmlns='%s'/>" % NS_TLS)
        reply = self.wait(lambda s: s.tag in (q(NS_TLS, "proceed"), q(NS_TLS, "failure")), "the STARTTLS answer")
        if reply.tag != q(NS_TLS, "proceed"):
            raise XmppError("%s: the server refused STARTTLS" % self.user)
        context = ssl.create_default_context(cafile=self.tls_ca)
        self.sock = context.wrap_socket(self.sock, server_hostname=self.domain)
        self.tls = True
        self._open_stream()
        self.wait(lambda s: s.tag == q(NS_STREAM, "features"), "stream features after STARTTLS")

    def close(self):
        if self.sock is None:
            return
        try:
            self.send("</stream:stream>")
            deadline = time.monotonic() + 5
            while not self.closed:
                self._read_once(deadline)
            if self.tls:
                # Answer the close_notify rather than leave it unread, which
                # would reset the connection.
                self.sock.settimeout(5)
                self.sock.unwrap()
        except (XmppError, OSError, ValueError):
            pass
        finally:
            self.sock.close()
            self.sock = None


def bad_tls_handshake(address, domain, timeout=15.0):
    """Asks for STARTTLS and then sends what is no TLS hello; returns whether
    the other end closed the connection (rather than leaving it hanging)."""
    sock = socket.create_connection(tuple(address), timeout=timeout)
    try:
        sock.sendall(("<?xml version='1.0'?><stream:stream to='%s' xmlns='jabber:client' "
                      "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>"
                      "<starttls xmlns='%s'/>" % (domain, NS_TLS)).encode())
        got = b""
        while b"<proceed" not in got:
            data = sock.recv(65536)
            if not data:
                return False
            got += data
        sock.sendall(b"GET / HTTP/1.1\r\nHost: not-a-tls-hello\r\n\r\n")
        while True:
            try:
                data = sock.recv(65536)
            except ConnectionResetError:
                return True
            if not data:
                return True
    except socket.timeout:
        return False
    finally:
        sock.close()
