"""Starting and stopping the real programs of the end-to-end test: a private
ejabberd (with its own epmd), the jabber-inspect proxy and tcpdump. Every wait
is bounded; every process is started in its own process group and ended by
that group's id."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from texts import DOMAIN, MUC_DOMAIN


class Skip(Exception):
    """The environment cannot run the test (not a failure of the product)."""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def wait_for_port(port, timeout, process=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def stop_group(process, timeout=10, sig=signal.SIGTERM):
    """Ends a process started with start_new_session, and its children."""
    if process is None or process.poll() is not None:
        return process.returncode if process else None
    try:
        os.killpg(process.pid, sig)
    except ProcessLookupError:
        pass
    try:
        return process.wait(timeout)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        return process.wait(5)


EJABBERD_CONFIG = """\
hosts:
  - "{domain}"
loglevel: info
log_rotate_count: 0
certfiles: {certfiles}
listen:{tls_listeners}
  -
    port: {port}
    ip: "127.0.0.1"
    module: ejabberd_c2s
    starttls: false
    zlib: true
    max_stanza_size: 262144
    access: c2s
auth_method: internal
# Channel binding (the -PLUS mechanisms) binds the login to the TLS session
# with the server, which a proxy that terminates TLS replaces by its own.
disable_sasl_mechanisms: ["SCRAM-SHA-1-PLUS", "SCRAM-SHA-256-PLUS", "SCRAM-SHA-512-PLUS"]
acl:
  local:
    user_regexp: ""
access_rules:
  local:
    allow: local
  c2s:
    allow: all
  announce:
    deny: all
shaper_rules: {{}}
modules:
  mod_roster:
    versioning: false
  mod_vcard: {{}}
  mod_disco: {{}}
  mod_version: {{}}
  mod_bosh: {{}}
  mod_muc:
    host: "{muc}"
    access_create: all
    default_room_options:
      persistent: false
"""


TLS_LISTENERS = """
  -
    port: {starttls_port}
    ip: "127.0.0.1"
    module: ejabberd_c2s
    starttls: true
    starttls_required: true
    zlib: true
    max_stanza_size: 262144
    access: c2s
  -
    port: {direct_port}
    ip: "127.0.0.1"
    module: ejabberd_c2s
    tls: true
    max_stanza_size: 262144
    access: c2s"""


# XMPP over WebSocket (/ws) and BOSH (/bosh) on plain HTTP, for web clients.
HTTP_LISTENER = """
  -
    port: {port}
    ip: "127.0.0.1"
    module: ejabberd_http
    request_handlers:
      "/ws": ejabberd_http_ws
      "/bosh": mod_bosh"""

# The same over HTTPS (wss:// and https BOSH).
HTTPS_LISTENER = """
  -
    port: {port}
    ip: "127.0.0.1"
    module: ejabberd_http
    tls: true
    request_handlers:
      "/ws": ejabberd_http_ws
      "/bosh": mod_bosh"""

# Where a client may send more than 16 MiB between two stanzas (blanks), which
# the usual listener's stanza size limit refuses.
UNLIMITED_LISTENER = """
  -
    port: {port}
    ip: "127.0.0.1"
    module: ejabberd_c2s
    starttls: false
    zlib: true
    max_stanza_size: infinity
    access: c2s"""


class Ejabberd:
    """Debian's ejabberd in the foreground, from a private folder owned by its
    own user, with a private Erlang node name, cookie and epmd port. With tls
    ({"pem": certificate and key, "starttls_port": P, "direct_port": Q}) it
    also listens where STARTTLS is required and where TLS starts at once
    (and with "https_port", XMPP over WebSocket and BOSH on HTTPS);
    with unlimited_port, also where stanzas have no size limit; with
    http_port, XMPP over WebSocket and BOSH there."""

    def __init__(self, port, log, tls=None, unlimited_port=None, http_port=None):
        self.port = port
        self.log = log
        self.tls = tls
        self.unlimited_port = unlimited_port
        self.http_port = http_port
        self.dir = None
        self.epmd = None
        self.server = None
        self.env = None

    def _ctl(self, *args, timeout=60):
        command = ["ejabberdctl", "--config-dir", self.dir + "/conf", "--config", self.dir + "/conf/ejabberd.yml",
                   "--ctl-config", self.dir + "/conf/ejabberdctl.cfg", "--logs", self.dir + "/logs",
                   "--spool", self.dir + "/spool"] + list(args)
        return subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=timeout)

    def start(self, timeout=60):
        if shutil.which("ejabberdctl") is None:
            raise Skip("ejabberdctl is not installed")
        if os.geteuid() != 0:
            raise Skip("ejabberd is started as its own user, which needs root")
        try:
            import pwd
            user = pwd.getpwnam("ejabberd")
        except KeyError:
            raise Skip("there is no ejabberd user")
        self.dir = tempfile.mkdtemp(prefix="e2e-ejabberd-", dir="/tmp")
        os.chmod(self.dir, 0o755)
        for sub in ("conf", "logs", "spool"):
            os.mkdir(os.path.join(self.dir, sub))
        epmd_port = free_port()
        node = "e2e%d@localhost" % os.getpid()
        cookie = "e2e-%d-%d" % (os.getpid(), int(time.time()))
        certfiles, listeners = "[]", ""
        if self.tls:
            shutil.copy(self.tls["pem"], self.dir + "/conf/server.pem")
            certfiles = '["%s/conf/server.pem"]' % self.dir
            listeners = TLS_LISTENERS.format(**self.tls)
            if self.tls.get("https_port"):
                listeners += HTTPS_LISTENER.format(port=self.tls["https_port"])
        if self.unlimited_port:
            listeners += UNLIMITED_LISTENER.format(port=self.unlimited_port)
        if self.http_port:
            listeners += HTTP_LISTENER.format(port=self.http_port)
        with open(self.dir + "/conf/ejabberd.yml", "w") as f:
            f.write(EJABBERD_CONFIG.format(domain=DOMAIN, port=self.port, muc=MUC_DOMAIN, certfiles=certfiles,
                                           tls_listeners=listeners))
        with open(self.dir + "/conf/ejabberdctl.cfg", "w") as f:
            f.write('ERLANG_NODE=%s\nERL_OPTIONS="-setcookie %s"\n' % (node, cookie))
        with open(self.dir + "/conf/inetrc", "w") as f:
            f.write("{lookup, [file, native]}.\n")
        for base, dirs, files in os.walk(self.dir):
            for name in dirs + files + [""]:
                os.chown(os.path.join(base, name), user.pw_uid, user.pw_gid)
        self.env = dict(os.environ, ERL_EPMD_PORT=str(epmd_port), ERL_EPMD_ADDRESS="127.0.0.1", HOME=self.dir)
        epmd = shutil.which("epmd") or "/usr/bin/epmd"
        self.epmd = subprocess.Popen([epmd, "-port", str(epmd_port), "-address", "127.0.0.1"],
                                     stdout=self.log, stderr=self.log, start_new_session=True, env=self.env)
        if not wait_for_port(epmd_port, 10, self.epmd):
            raise Skip("epmd did not start")
        command = ["ejabberdctl", "--config-dir", self.dir + "/conf", "--config", self.dir + "/conf/ejabberd.yml",
                   "--ctl-config", self.dir + "/conf/ejabberdctl.cfg", "--logs", self.dir + "/logs",
                   "--spool", self.dir + "/spool", "foreground"]
        self.server = subprocess.Popen(command, cwd=self.dir, env=self.env, stdout=self.log, stderr=self.log,
                                       stdin=subprocess.DEVNULL, start_new_session=True)
        if not wait_for_port(self.port, timeout, self.server):
            tail = self.log_tail()
            self.stop()
            raise Skip("ejabberd did not open its port within %d s:\n%s" % (timeout, tail))
        deadline = time.monotonic() + timeout
        while True:
            status = self._ctl("status", timeout=30)
            if status.returncode == 0:
                break
            if time.monotonic() > deadline:
                raise Skip("ejabberdctl status keeps failing: %s" % (status.stdout + status.stderr))
            time.sleep(0.5)

    def register(self, user, password):
        done = self._ctl("register", user, DOMAIN, password, timeout=60)
        if done.returncode != 0:
            raise RuntimeError("ejabberdctl register %s failed: %s" % (user, done.stdout + done.stderr))

    def log_tail(self, lines=30):
        try:
            with open(self.dir + "/logs/ejabberd.log", errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return "(no ejabberd log)"

    def stop(self):
        if self.server is not None and self.server.poll() is None:
            try:
                self._ctl("stop", timeout=30)
            except subprocess.TimeoutExpired:
                pass
            try:
                self.server.wait(20)
            except subprocess.TimeoutExpired:
                pass
        stop_group(self.server)
        stop_group(self.epmd)
        self.server = self.epmd = None

    def remove(self):
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None


class Proxy:
    """jabber-inspect proxy between the clients and the server."""

    def __init__(self, inspect, listen_port, server_port, mask_file, records, log, read_size=None, extra=()):
        self.listen_port = listen_port
        self.records = records
        command = [inspect, "proxy", "--listen", "127.0.0.1:%d" % listen_port,
                   "--connect", "127.0.0.1:%d" % server_port, "--mask", mask_file, "--json", "--output", records,
                   "--verbose"]
        if read_size:
            command += ["--read-size", str(read_size)]
        command += list(extra)
        self.log_path = log
        self.log = open(log, "w")
        self.process = subprocess.Popen(command, stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL,
                                        start_new_session=True)
        if not wait_for_port(listen_port, 15, self.process):
            self.stop()
            raise RuntimeError("the proxy did not start:\n" + open(log).read()[-2000:])

    def stop(self, timeout=15):
        """SIGTERM, as a user's Ctrl-C would; returns the exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                stop_group(self.process, sig=signal.SIGKILL)
                self.log.close()
                return "hung"
        self.log.close()
        return self.process.returncode


def make_certificates(folder, domain):
    """A CA and, signed by it, a certificate for domain for the server (key
    and certificate in one file) and one for the proxy; made with openssl."""
    paths = {name: os.path.join(folder, name) for name in
             ("ca.pem", "ca.key", "server.pem", "proxy.pem", "proxy.key", "san.ext")}
    with open(paths["san.ext"], "w") as f:
        f.write("subjectAltName=DNS:%s,DNS:*.%s\n" % (domain, domain))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    steps = [["openssl", "req", "-x509"] + ec + ["-keyout", paths["ca.key"], "-out", paths["ca.pem"], "-days", "2",
                                                  "-subj", "/CN=e2e test CA"]]
    for name in ("server", "proxy"):
        key, csr, cert = (os.path.join(folder, name + ext) for ext in (".key", ".csr", ".crt"))
        steps += [["openssl", "req"] + ec + ["-keyout", key, "-out", csr, "-subj", "/CN=" + domain],
                  ["openssl", "x509", "-req", "-in", csr, "-CA", paths["ca.pem"], "-CAkey", paths["ca.key"],
                   "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", paths["san.ext"]]]
    for step in steps:
        done = subprocess.run(step, capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(step[:3]), done.stderr[-500:]))
    with open(paths["server.pem"], "w") as f:
        for part in ("server.crt", "server.key"):
            f.write(open(os.path.join(folder, part)).read())
    shutil.copy(os.path.join(folder, "proxy.crt"), paths["proxy.pem"])
    return paths


class Tcpdump:
    def __init__(self, path, port, log):
        tcpdump = shutil.which("tcpdump") or "/usr/bin/tcpdump"
        # Immediate mode: a short session's packets are written before it is stopped.
        self.process = subprocess.Popen([tcpdump, "-i", "lo", "-U", "--immediate-mode", "-s", "0", "-w", path,
                                         "tcp port %d" % port],
                                        stdout=log, stderr=log, start_new_session=True)
        time.sleep(1.0)  # tcpdump says nothing when it is ready

    def stop(self):
        time.sleep(0.5)
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            stop_group(self.process, sig=signal.SIGKILL)


PROSODY_CONFIG = """\
run_as_root = true
pidfile = "{dir}/prosody.pid"
data_path = "{dir}/data"
certificates = "{dir}/certs"
log = {{ {{ levels = {{ min = "info" }}, to = "file", filename = "{dir}/prosody.log" }} }}
interfaces = {{ "127.0.0.1" }}
c2s_ports = {{ {port} }}
c2s_direct_tls_ports = {{ }}
legacy_ssl_ports = {{ }}
s2s_ports = {{ }}
c2s_require_encryption = false
allow_unencrypted_plain_auth = true
authentication = "internal_plain"
modules_enabled = {{ "roster", "saslauth", "disco", "vcard_legacy", "version", "ping"{web_modules} }}
modules_disabled = {{ "s2s", "tls" }}
{web}VirtualHost "{domain}"
Component "{muc}" "muc"
"""


# XMPP over WebSocket and BOSH on plain HTTP, for web clients.
PROSODY_WEB = """\
http_ports = {{ {http_port} }}
http_interfaces = {{ "127.0.0.1" }}
https_ports = {{ }}
consider_websocket_secure = true
consider_bosh_secure = true
cross_domain_websocket = true
cross_domain_bosh = true
"""


class Prosody:
    """Debian's Prosody in the foreground from a private folder (no stream
    compression: Prosody no longer has it). With http_port it also serves
    XMPP over WebSocket (/xmpp-websocket) and BOSH (/http-bind) there."""

    def __init__(self, port, log, http_port=None):
        self.port = port
        self.http_port = http_port
        self.log = log
        self.dir = None
        self.server = None

    def _config(self):
        return os.path.join(self.dir, "prosody.cfg.lua")

    def start(self, timeout=30):
        if shutil.which("prosody") is None or shutil.which("prosodyctl") is None:
            raise Skip("prosody is not installed")
        self.dir = tempfile.mkdtemp(prefix="e2e-prosody-", dir="/tmp")
        for sub in ("data", "certs"):
            os.mkdir(os.path.join(self.dir, sub))
        with open(self._config(), "w") as f:
            web = PROSODY_WEB.format(http_port=self.http_port) if self.http_port else ""
            web_modules = ', "websocket", "bosh"' if self.http_port else ""
            f.write(PROSODY_CONFIG.format(dir=self.dir, port=self.port, domain=DOMAIN, muc=MUC_DOMAIN, web=web,
                                          web_modules=web_modules))
        self.server = subprocess.Popen(["prosody", "--config", self._config(), "-F"], cwd=self.dir,
                                       stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL,
                                       start_new_session=True)
        if not wait_for_port(self.port, timeout, self.server):
            self.stop()
            raise Skip("prosody did not open its port within %d s" % timeout)

    def register(self, user, password):
        done = subprocess.run(["prosodyctl", "--config", self._config(), "register", user, DOMAIN, password],
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError("prosodyctl register %s failed: %s" % (user, done.stdout + done.stderr))

    def stop(self):
        stop_group(self.server)
        self.server = None

    def remove(self):
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None
