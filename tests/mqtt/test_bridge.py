"""mivo bridge mqtt against a real Mosquitto broker, started here on free loopback ports with a
password file and a TLS listener (certificate made now with openssl), paho as the fleet side.

MIVO and MIVO_SIMBOX name the binaries (ctest sets them). Run one class with
  MIVO=... MIVO_SIMBOX=... python3 test_bridge.py Commands
"""

import getpass
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

MIVO = os.environ.get("MIVO", "mivo")
SIMBOX = os.environ.get("MIVO_SIMBOX", "mivo-simbox")
MOSQUITTO = os.environ.get("MOSQUITTO", shutil.which("mosquitto") or "/usr/sbin/mosquitto")
USER, PASSWORD = "truck7", "s3cret-Pa55"
# Generous: the sanitizer builds are several times slower.
WAIT = 30
# A CAN record's fields: the tool's, and the number of the record on its topic.
CAN_FIELDS = {"seq", "timestamp", "interface", "port", "id", "extended", "rtr", "dlc", "data"}
COUNTER_ID = 0x123  # the simulated vehicle's frame that carries a round counter
# The simulated box's EEC1 (engine speed in bytes 3-4, 0.125 rpm a bit) and its counter frame
# 0x123 (a count in byte 3), and a signal whose name the signals' records use themselves.
SIM_DBC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "dbc",
                       "fixtures", "simulated_box.dbc")
RESERVED_DBC = """VERSION ""
BU_: ECU
BO_ 1 Reserved: 1 ECU
 SG_ seq : 0|8@1+ (1,0) [0|255] "" Vector__XXX
"""
# The one topic the test broker refuses to take from the bridge.
DENIED_TOPIC = "test/test_denied_publishes_are_counted/can/1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def self_signed(name, alt_name, key_path, cert_path):
    """A self-signed certificate for one day, made with openssl."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                    f"/CN={name}", "-addext", f"subjectAltName={alt_name}",
                    "-keyout", key_path, "-out", cert_path],
                   check=True, capture_output=True)


def expired_certificate(cert_path, key_path):
    """A self-signed certificate for 127.0.0.1 that expired yesterday."""
    import datetime
    import ipaddress
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=3))
            .not_valid_after(now - datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.TraditionalOpenSSL,
                                  serialization.NoEncryption()))


class Broker:
    """A mosquitto process; stop() and start() again keep its ports and its saved sessions."""

    def __init__(self, directory):
        self.dir = directory
        self.cert = os.path.join(directory, "broker.pem")
        key = os.path.join(directory, "broker.key")
        self_signed("127.0.0.1", "IP:127.0.0.1", key, self.cert)
        # A client certificate signed by the broker's own, for the listener that asks for one.
        self.client_cert = os.path.join(directory, "client.pem")
        self.client_key = os.path.join(directory, "client.key")
        request = os.path.join(directory, "client.csr")
        subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=truck7",
                        "-keyout", self.client_key, "-out", request],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "x509", "-req", "-in", request, "-CA", self.cert, "-CAkey",
                        key, "-CAcreateserial", "-days", "1", "-out", self.client_cert],
                       check=True, capture_output=True)
        # Certificates a client must refuse: for another host name, and expired.
        self.other_cert = os.path.join(directory, "other.pem")
        other_key = os.path.join(directory, "other.key")
        self_signed("other.example", "DNS:other.example", other_key, self.other_cert)
        self.expired_cert = os.path.join(directory, "expired.pem")
        expired_key = os.path.join(directory, "expired.key")
        expired_certificate(self.expired_cert, expired_key)
        passwords = os.path.join(directory, "passwords")
        with open(passwords, "w") as f:
            f.write(f"{USER}:{PASSWORD}\n")
        subprocess.run(["mosquitto_passwd", "-U", passwords], check=True, capture_output=True)
        # Every topic, but for the ones a test has the broker deny.
        acl = os.path.join(directory, "acl")
        with open(acl, "w") as f:
            f.write(f"user {USER}\ntopic deny {DENIED_TOPIC}\ntopic readwrite #\n")
        self.conf = os.path.join(directory, "mosquitto.conf")
        self.proc = None
        for attempt in range(3):
            # Another program may take a port between free_port() and the broker's bind.
            self.port, self.tls_port, self.mutual_port = free_port(), free_port(), free_port()
            self.other_port, self.expired_port = free_port(), free_port()
            with open(self.conf, "w") as f:
                # As root, mosquitto would change to its own user, who cannot write here.
                # max_queued_messages: high, not 0 (no limit), with which mosquitto 2.0.11
                # drops a client once it has denied it a QoS 1 message.
                f.write(f"""user {getpass.getuser()}
per_listener_settings false
allow_anonymous false
password_file {passwords}
acl_file {acl}
persistence true
persistence_location {directory}/
max_queued_messages 1000000
log_dest file {directory}/broker.log
listener {self.port} 127.0.0.1
listener {self.tls_port} 127.0.0.1
certfile {self.cert}
keyfile {key}
listener {self.mutual_port} 127.0.0.1
certfile {self.cert}
keyfile {key}
cafile {self.cert}
require_certificate true
listener {self.other_port} 127.0.0.1
certfile {self.other_cert}
keyfile {other_key}
listener {self.expired_port} 127.0.0.1
certfile {self.expired_cert}
keyfile {expired_key}
""")
            try:
                self.start()
                return
            except RuntimeError:
                if attempt == 2:
                    raise

    def start(self):
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf])
        deadline = time.monotonic() + WAIT
        waiting = [self.port, self.tls_port, self.mutual_port, self.other_port, self.expired_port]
        while time.monotonic() < deadline:  # until every listener accepts connections
            try:
                socket.create_connection(("127.0.0.1", waiting[0]), timeout=1).close()
                waiting.pop(0)
                # A port another program took is open too, but then the broker ends.
                if not waiting and self.proc.poll() is None:
                    return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.02)
        raise RuntimeError("mosquitto did not start: " + self.log())

    def stop(self):
        self.proc.terminate()  # saves the sessions
        self.proc.wait(timeout=WAIT)

    def log(self):
        try:
            with open(os.path.join(self.dir, "broker.log")) as f:
                return f.read()
        except OSError:
            return ""


class Fleet:
    """The fleet side: a paho client that keeps every message it receives."""

    def __init__(self, broker, topics, client_id="", persistent=False):
        self.messages = []
        self.cond = threading.Condition()
        if persistent:  # the broker keeps its QoS 1 messages while it is away
            self.client = mqtt.Client(client_id=client_id, clean_session=False,
                                      protocol=mqtt.MQTTv311)
        else:
            self.client = mqtt.Client(protocol=mqtt.MQTTv5)
        self.client.username_pw_set(USER, PASSWORD)
        self.client.reconnect_delay_set(1, 1)
        self.topics = topics
        self.subscribed = threading.Event()
        self.client.on_connect = self._connected
        self.client.on_subscribe = lambda *a: self.subscribed.set()
        self.client.on_message = self._message
        self.client.connect("127.0.0.1", broker.port)
        self.client.loop_start()
        if not self.subscribed.wait(WAIT):
            raise RuntimeError("the fleet client did not subscribe")

    def _connected(self, client, userdata, flags, rc, properties=None):
        client.subscribe([(t, 1) for t in self.topics])

    def _message(self, client, userdata, msg):
        with self.cond:
            self.messages.append(msg)
            self.cond.notify_all()

    def wait_for(self, predicate, what, timeout=WAIT):
        """The first message for which predicate holds; fails the test after timeout."""
        deadline = time.monotonic() + timeout
        seen = 0
        with self.cond:
            while True:
                for m in self.messages[seen:]:
                    if predicate(m):
                        return m
                seen = len(self.messages)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {what} within {timeout} s; got "
                                         f"{[m.topic for m in self.messages[-5:]]}")
                self.cond.wait(left)

    def on(self, topic):
        with self.cond:
            return [m for m in self.messages if m.topic == topic]

    def publish(self, topic, payload, correlation=None, retain=False, qos=1):
        props = None
        if correlation is not None:
            props = Properties(PacketTypes.PUBLISH)
            props.CorrelationData = correlation
        info = self.client.publish(topic, payload, qos=qos, retain=retain, properties=props)
        if qos:
            info.wait_for_publish(WAIT)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def payload(m):
    return json.loads(m.payload)


def correlation(m):
    """A message's MQTT 5 correlation data; None without."""
    return getattr(m.properties, "CorrelationData", None)


def credentials_env(user=USER, password=PASSWORD):
    env = dict(os.environ)
    env.update(MIVO_MQTT_USERNAME=user, MIVO_MQTT_PASSWORD=password)
    return env


class BridgeProcess:
    def __init__(self, broker, prefix, *args, env=None, box=("--simulate",), url=None):
        url = url or f"mqtt://127.0.0.1:{broker.port}"
        self.args = [MIVO, "bridge", "mqtt", *box, "--baud", "921600", "--json",
                     "--broker", url, "--prefix", prefix, *args]
        env = dict(env if env is not None else credentials_env())
        if "TSAN_OPTIONS" in env:  # a ThreadSanitizer build: mute what is libmosquitto's own
            env["TSAN_OPTIONS"] += ":suppressions=" + os.path.join(os.path.dirname(
                os.path.abspath(__file__)), "tsan.supp")
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        self.out = None
        self.notes = []  # its standard error, line by line as it comes
        self.noted = threading.Condition()
        self.reader = threading.Thread(target=self._read_notes, daemon=True)
        self.reader.start()

    def _read_notes(self):
        for line in self.proc.stderr:
            with self.noted:
                self.notes.append(line)
                self.noted.notify_all()

    @property
    def err(self):
        with self.noted:
            return "".join(self.notes)

    def wait_for_note(self, text):
        with self.noted:
            if not self.noted.wait_for(lambda: text in "".join(self.notes), WAIT):
                raise AssertionError(f"the bridge never said {text!r}: {self.notes}")

    def end(self, sig=signal.SIGTERM):
        """Stops the bridge; its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.out, rest = self.proc.communicate(timeout=WAIT)
        self.reader.join(WAIT)
        with self.noted:  # what communicate() read before the reader did
            self.notes.append(rest or "")
        return self.proc.returncode

    def stats(self):
        """The bridge's closing line of figures."""
        return json.loads([l for l in self.out.splitlines() if l.startswith("{")][-1])

    def __repr__(self):
        return f"{' '.join(self.args)}\nstdout: {self.out}\nstderr: {self.err}"


class BrokerCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="mivo-mqtt-")
        cls.broker = Broker(cls.dir)

    @classmethod
    def tearDownClass(cls):
        if os.environ.get("BROKER_LOG"):
            sys.stderr.write(cls.broker.log())
        cls.broker.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.prefix = f"test/{self.id().rsplit('.', 1)[-1]}"
        self.bridges = []
        self.fleets = []

    def tearDown(self):
        for b in self.bridges:
            if b.proc.poll() is None:
                b.proc.kill()
                b.proc.communicate()
                b.reader.join(WAIT)
            # ctest shows this only when a test fails: what the bridge said on the way.
            sys.stderr.write(f"{' '.join(b.args[3:])}: exit {b.proc.returncode}\n{b.err}")
        for f in self.fleets:
            f.close()

    def fleet(self, *topics, **kw):
        f = Fleet(self.broker, [f"{self.prefix}/{t}" for t in topics], **kw)
        self.fleets.append(f)
        return f

    def bridge(self, *args, **kw):
        b = BridgeProcess(self.broker, self.prefix, *args, **kw)
        self.bridges.append(b)
        return b

    def ended(self, bridge, code=0, sig=signal.SIGTERM):
        self.assertEqual(bridge.end(sig), code, bridge)
        self.assertNotIn(PASSWORD, bridge.out + bridge.err)
        return bridge

    def topic(self, t):
        return f"{self.prefix}/{t}"

    def result(self, fleet, request_id):
        return fleet.wait_for(lambda m: m.topic == self.topic("cmd/result") and
                              payload(m).get("request_id") == request_id,
                              f"result of {request_id}")

    def status(self, fleet, state, after=0):
        """The first status `state` published after the wall-clock time `after`."""
        return fleet.wait_for(lambda m: m.topic == self.topic("status") and
                              payload(m)["state"] == state and
                              payload(m)["timestamp"] > after, f"status {state}")

    def answers(self, fleet, pid):
        """Raw CAN answers of the vehicle's engine controller for `pid`."""
        return [m for m in fleet.on(self.topic("can/0"))
                if payload(m)["id"] == 0x7E8 and payload(m)["data"][2:6] == f"41{pid:02X}"]

    def restart_broker(self, fleet, away):
        fleet.wait_for(lambda m: m.topic == self.topic("can/0"), "traffic before the outage")
        stopped = time.time()
        self.broker.stop()
        time.sleep(away)  # the bridge buffers meanwhile
        self.broker.start()
        # The bridge is back when it says online again on its second connection (a status the
        # first connection made during the outage may come out of the buffer before that).
        back = fleet.wait_for(lambda m: m.topic == self.topic("status") and
                              payload(m)["state"] == "online" and
                              payload(m)["timestamp"] > stopped and payload(m)["bdseq"] == 2,
                              "online on the second connection after the restart")
        # Records made after the reconnection: the buffer has been sent before them.
        fleet.wait_for(lambda m: m.topic == self.topic("can/0") and
                       payload(m)["timestamp"] > payload(back)["timestamp"] + 0.2,
                       "records after the restart")

    def counters(self, fleet):
        rounds = sorted({int(payload(m)["data"], 16) for m in fleet.on(self.topic("can/0"))
                         if payload(m)["id"] == COUNTER_ID})
        return rounds, set(range(rounds[0], rounds[-1] + 1)) - set(rounds)


def tool_json_keys(*args):
    """The keys of the records `mivo <args> --json` prints: the schema the bridge shares."""
    out = subprocess.run([MIVO, *args, "--simulate", "--baud", "921600", "--json"],
                         capture_output=True, text=True, timeout=WAIT).stdout
    return {frozenset(json.loads(l)) for l in out.splitlines() if l.startswith("{")}


class Mqtt311Only:
    """Stands in for a broker that speaks only MQTT 3.1.1 (Debian's speaks 5 and cannot be told
    not to): refuses an MQTT 5 CONNECT as such a broker does, with the 3.1.1 CONNACK "unacceptable
    protocol version", and passes any other connection through to the real broker."""

    def __init__(self, broker):
        self.broker = broker
        self.levels = []  # the protocol level of each CONNECT
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    @staticmethod
    def _read(sock, n):
        data = b""
        while len(data) < n:
            part = sock.recv(n - len(data))
            if not part:
                raise EOFError
            data += part
        return data

    def _relay(self, client):
        try:
            head = self._read(client, 1)
            length, shift, encoded = 0, 0, b""
            while True:  # the remaining length, 7 bits a byte
                byte = self._read(client, 1)
                encoded += byte
                length |= (byte[0] & 0x7F) << shift
                shift += 7
                if not byte[0] & 0x80:
                    break
            body = self._read(client, length)
        except (EOFError, OSError):
            client.close()
            return
        self.levels.append(body[6])  # after the protocol name "MQTT"
        if body[6] == 5:
            client.sendall(b"\x20\x02\x00\x01")
            client.close()
            return
        upstream = socket.create_connection(("127.0.0.1", self.broker.port))
        upstream.sendall(head + encoded + body)
        threading.Thread(target=self._pipe, args=(client, upstream), daemon=True).start()
        self._pipe(upstream, client)

    @staticmethod
    def _pipe(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        Mqtt311Only._shut(source, sink)

    @staticmethod
    def _shut(*sockets):
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.server.close()


class TakeOver(Mqtt311Only):
    """Stands in for a broker that tells a client when another one took its session: passes the
    connection through, and after a second sends the MQTT 5 DISCONNECT "session taken over"."""

    def _relay(self, client):
        upstream = socket.create_connection(("127.0.0.1", self.broker.port))
        threading.Thread(target=self._pipe, args=(client, upstream), daemon=True).start()
        threading.Timer(1, self._take_over, args=(client, upstream)).start()
        self._pipe(upstream, client)

    @staticmethod
    def _take_over(client, upstream):
        try:
            client.sendall(b"\xe0\x02\x8e\x00")  # reason 0x8E, no properties
        except OSError:
            pass
        TakeOver._shut(client, upstream)


class Records(BrokerCase):
    def test_families_on_their_topics_with_the_tools_fields(self):
        fleet = self.fleet("#")
        bridge = self.bridge("--can", "0", "--j1939", "1", "--sensors")
        online = payload(self.status(fleet, "online"))
        self.assertEqual(online["firmware"], "1.4.2")
        self.assertEqual(online["dropped"], 0)
        can = payload(fleet.wait_for(lambda m: m.topic == self.topic("can/0"), "CAN record"))
        eec1 = fleet.wait_for(lambda m: m.topic == self.topic("j1939/1/61444"), "EEC1")
        acc = fleet.wait_for(lambda m: m.topic == self.topic("sensors/acc"), "accelerometer")
        fleet.wait_for(lambda m: m.topic == self.topic("sensors/gyro"), "gyroscope")
        self.ended(bridge)
        self.assertEqual(set(can), CAN_FIELDS)
        self.assertEqual(can["interface"], "can0")
        self.assertEqual(payload(eec1)["name"], "engine speed")
        self.assertEqual(payload(eec1)["port"], 1)
        for m in fleet.messages:  # a J1939 topic names the record's own port and PGN
            if m.topic.startswith(self.topic("j1939/")):
                _, port, pgn = m.topic.rsplit("/", 2)
                self.assertEqual((int(port), int(pgn)), (payload(m)["port"], payload(m)["pgn"]))
        self.assertEqual((payload(acc)["sensor"], payload(acc)["unit"]), ("acc", "mg"))
        self.assertEqual(len(payload(acc)["data"]), 32)
        self.assertIn(frozenset(payload(eec1)) - {"seq"},
                      tool_json_keys("j1939", "dump", "-n", "2"))
        self.assertIn(frozenset(payload(acc)) - {"seq"},
                      tool_json_keys("sensors", "--acc", "-n", "1"))
        offline = payload(fleet.wait_for(lambda m: m.topic == self.topic("status") and
                                         payload(m)["state"] == "offline", "offline"))
        self.assertEqual(offline["reason"], "stopped")
        self.assertEqual(bridge.stats()["dropped"], 0)

    def test_j1708_and_dead_reckoning(self):
        fleet = self.fleet("j1708", "adr/state")
        bridge = self.bridge("--j1708", "--adr", "1")
        j1708 = payload(fleet.wait_for(lambda m: m.topic == self.topic("j1708"), "J1708"))
        adr = payload(fleet.wait_for(lambda m: m.topic == self.topic("adr/state"), "ADR state"))
        self.ended(bridge)
        self.assertEqual(set(j1708), {"seq", "timestamp", "mid", "priority", "dlc", "data"})
        self.assertEqual(len(j1708["data"]), 2 * j1708["dlc"])
        self.assertEqual((adr["port"], adr["mode"], adr["mode_name"]),
                         (1, 5, "CAN to dead reckoning (J1939)"))

    def test_batches_lose_nothing(self):
        fleet = self.fleet("can/0")
        bridge = self.bridge("--can", "0", "--batch-ms", "200")
        fleet.wait_for(lambda m: len(fleet.on(self.topic("can/0"))) >= 4, "four batches")
        self.ended(bridge)
        records = []
        for m in fleet.on(self.topic("can/0")):
            batch = payload(m)
            self.assertIsInstance(batch, list)
            records += batch
        for r in records:
            self.assertEqual(set(r), CAN_FIELDS)
        rounds = [int(r["data"], 16) for r in records if r["id"] == COUNTER_ID]
        self.assertEqual(rounds, list(range(rounds[0], rounds[0] + len(rounds))))
        self.assertEqual([r["seq"] for r in records], list(range(1, len(records) + 1)))
        self.assertEqual(bridge.stats()["published"], len(records))

    def test_metrics(self):
        fleet = self.fleet("metrics", "can/0")
        bridge = self.bridge("--can", "0", "--metrics", "1")
        first = payload(fleet.wait_for(lambda m: m.topic == self.topic("metrics"), "metrics"))
        second = payload(fleet.wait_for(lambda m: m.topic == self.topic("metrics") and
                                        payload(m)["seq"] == first["seq"] + 1, "more metrics"))
        self.ended(bridge)
        self.assertEqual((second["box"], second["broker"]), ("connected", "connected"))
        self.assertGreater(second["published"], first["published"])
        self.assertGreater(second["rate"], 50)  # the simulated can0: about 230 records a second
        for key in ("dropped", "refused", "limited", "commands", "commands_dropped"):
            self.assertEqual(second[key], 0, key)
        self.assertGreaterEqual(second["queued"], 0)  # in flight at that moment: any number

    def test_qos_by_family_and_publish_filters(self):
        fleet = self.fleet("can/0", "j1939/#")
        bridge = self.bridge("--can", "0", "--j1939", "1", "--qos", "0,j1939=1",
                             "--publish-ids", "123,2A0/7FF", "--publish-pgns", "61444")
        fleet.wait_for(lambda m: len(fleet.on(self.topic("can/0"))) > 20 and
                       len(fleet.on(self.topic("j1939/1/61444"))) > 5, "records of both")
        self.ended(bridge)
        can = fleet.on(self.topic("can/0"))
        j1939 = [m for m in fleet.messages if m.topic.startswith(self.topic("j1939/"))]
        self.assertEqual({payload(m)["id"] for m in can}, {0x123, 0x2A0})
        self.assertEqual({m.topic for m in j1939}, {self.topic("j1939/1/61444")})
        # The fleet subscribed with QoS 1: a message comes with the lower of both.
        self.assertEqual({m.qos for m in can}, {0})
        self.assertEqual({m.qos for m in j1939}, {1})
        self.assertGreater(bridge.stats()["filtered"], 0)

    def test_home_assistant_discovery(self):
        discovery = Fleet(self.broker, ["ha-test/#"])
        self.fleets.append(discovery)
        fleet = self.fleet("status", "cmd/result")
        bridge = self.bridge("--j1939", "1", "--obd2", "0", "--allow-commands",
                             "--ha-discovery", "ha-test")
        self.status(fleet, "online")
        fleet.publish(self.topic("cmd/obd2"), json.dumps({"pid": 12, "request_id": 1}))
        self.result(fleet, 1)
        rpm = discovery.wait_for(lambda m: m.topic.endswith("/j1939_1_61444/config"), "EEC1")
        obd = discovery.wait_for(lambda m: m.topic.endswith("/obd2_0_1_12/config"), "PID 0x0C")
        self.ended(bridge)
        late = Fleet(self.broker, [rpm.topic])  # Home Assistant started later still finds it
        self.fleets.append(late)
        self.assertEqual(late.wait_for(lambda m: m.retain, "the retained config").payload,
                         rpm.payload)
        rpm, obd = payload(rpm), payload(obd)
        self.assertEqual((rpm["state_topic"], rpm["unit_of_measurement"]),
                         (self.topic("j1939/1/61444"), "rpm"))
        self.assertEqual(rpm["availability_topic"], self.topic("status"))
        self.assertEqual(obd["state_topic"], self.topic("obd2"))
        self.assertIn("value_json.pid == 12", obd["value_template"])
        self.assertEqual(rpm["device"], obd["device"])
        self.assertNotEqual(rpm["unique_id"], obd["unique_id"])
        # Each sensor once, whatever the number of records.
        self.assertEqual(len([m for m in discovery.messages if "61444" in m.topic]), 1)

    def test_denied_publishes_are_counted(self):
        self.assertEqual(self.topic("can/1"), DENIED_TOPIC)
        fleet = self.fleet("can/0", "status")
        bridge = self.bridge("--can", "0,1", "--qos", "1")
        refused = payload(fleet.wait_for(lambda m: m.topic == self.topic("status") and
                                         payload(m).get("refused", 0) > 0, "a refusal count"))
        bridge.wait_for_note(f"the broker refused a message on {DENIED_TOPIC} (Not authorized)")
        self.ended(bridge)
        stats = bridge.stats()
        self.assertGreaterEqual(stats["refused"], refused["refused"])
        # Every can/0 record the fleet saw is counted as published, and nothing else is.
        self.assertEqual(stats["published"], len(fleet.on(self.topic("can/0"))))
        self.assertEqual(bridge.err.count("the broker refused"), 1)

    def test_rate_limit_counts_each_identifier_apart(self):
        fleet = self.fleet("can/0", "can/1")
        bridge = self.bridge("--can", "0,1", "--max-rate", "4")
        first = fleet.wait_for(lambda m: m.topic.startswith(self.topic("can/")), "a record")
        fleet.wait_for(lambda m: payload(m)["timestamp"] > payload(first)["timestamp"] + 2,
                       "two seconds of traffic for the limit to thin out")
        self.ended(bridge)
        by_id = {}
        for m in fleet.messages:
            by_id.setdefault((m.topic, payload(m)["id"]), []).append(payload(m))
        # The simulated vehicle sends each of these about 57 times a second; every one of them
        # still comes through, none more than 4 times a second (and the last one held back).
        self.assertEqual(set(by_id), {(self.topic("can/0"), i) for i in
                                      (0x0CF00400, 0x18FEF100, 0x123, 0x2A0)} |
                         {(self.topic("can/1"), i) for i in (0x18FEEE00, 0x3E9, 0x7FF)})
        for key, records in by_id.items():
            with self.subTest(id=hex(key[1])):
                span = records[-1]["timestamp"] - records[0]["timestamp"]
                # The span is read from arrival times, which a loaded machine can bunch up
                # against the limiter's own clock: one second of slack, still far below 57.
                self.assertLessEqual(len(records), 4 * (span + 1) + 2)
                self.assertGreaterEqual(len(records), 4)
                times = [r["timestamp"] for r in records]
                self.assertEqual(times, sorted(times))  # a held-back record never comes late
        self.assertGreater(bridge.stats()["limited"], 0)

    def test_dbc_signals_per_message_with_their_own_rate_limit(self):
        reserved = os.path.join(self.dir, "reserved.dbc")
        with open(reserved, "w") as f:
            f.write(RESERVED_DBC)
        fleet = self.fleet("signals/#", "can/0", "j1939/1/61444")
        started = time.monotonic()
        bridge = self.bridge("--can", "0", "--j1939", "1", "--dbc", SIM_DBC, "--dbc", reserved,
                             "--signal-rate", "5")
        first = fleet.wait_for(lambda m: m.topic.startswith(self.topic("signals/")), "signals")
        fleet.wait_for(lambda m: payload(m)["timestamp"] > payload(first)["timestamp"] + 2,
                       "two seconds of traffic")
        self.ended(bridge)
        # The limit holds to the bridge's clock, which a slow build lets run ahead of the
        # frames' arrival times: bound by the time the bridge ran.
        ran = time.monotonic() - started
        self.assertIn("signal Reserved.seq is left out", bridge.err)
        # The frames each signals record was decoded from: the same arrival time and port.
        frames = {(payload(m)["timestamp"], payload(m)["port"], payload(m)["id"] & 0x1FFFFFFF):
                  bytes.fromhex(payload(m)["data"])
                  for m in fleet.messages if not m.topic.startswith(self.topic("signals/"))}
        signals = {}
        for m in fleet.messages:
            if m.topic.startswith(self.topic("signals/")):
                signals.setdefault((m.topic, payload(m)["port"]), []).append(payload(m))
        # EEC1 from can0's raw frames and can1's J1939 messages; frames without a message
        # in the file publish no signals.
        self.assertEqual(set(signals), {(self.topic("signals/EEC1"), 0),
                                        (self.topic("signals/EEC1"), 1),
                                        (self.topic("signals/Counter"), 0)})
        ids = {"EEC1": 0x0CF00400, "Counter": COUNTER_ID}
        for (topic, port), records in signals.items():
            name = topic.rsplit("/", 1)[1]
            with self.subTest(message=name, port=port):
                for r in records:
                    data = frames[(r["timestamp"], port, ids[name])]
                    expected = ({"EngineSpeed": int.from_bytes(data[3:5], "little") * 0.125}
                                if name == "EEC1" else {"Count": data[3], "Low": data[0] & 3})
                    self.assertEqual({k: v for k, v in r.items()
                                      if k not in ("seq", "timestamp", "port")}, expected)
                self.assertLessEqual(len(records), 5 * ran + 2)  # about 57 a second come
                self.assertGreaterEqual(len(records), 5)
                times = [r["timestamp"] for r in records]
                self.assertEqual(times, sorted(times))  # a held-back record never comes late
        for topic in {t for t, _ in signals}:
            seqs = sorted(payload(m)["seq"] for m in fleet.on(topic))
            self.assertEqual(seqs, list(range(1, len(seqs) + 1)))
        self.assertGreater(bridge.stats()["limited"], 0)

    def test_malformed_dbc_is_refused_before_anything_is_opened(self):
        bad = os.path.join(self.dir, "bad.dbc")
        with open(bad, "w") as f:
            f.write('VERSION ""\nBO_ 1 M: 8 E\n SG_ S : 0|8@1+ (1,0) [0|0] E\n')
        r = subprocess.run([MIVO, "bridge", "mqtt", "--port", "/nonexistent/tty", "--broker",
                            f"mqtt://127.0.0.1:{self.broker.port}", "--dbc", bad],
                           capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("bad.dbc:3:", r.stderr)


class Commands(BrokerCase):
    def test_round_trip(self):
        fleet = self.fleet("can/0", "obd2", "cmd/result", "status")
        bridge = self.bridge("--can", "0", "--obd2", "1", "--allow-commands")
        self.status(fleet, "online")
        fleet.publish(self.topic("cmd/can/0"),
                      json.dumps({"id": 0x7DF, "data": "02010C", "request_id": "rpm"}),
                      correlation=b"corr-1")
        result = self.result(fleet, "rpm")
        self.assertEqual(result.properties.CorrelationData, b"corr-1")
        r = payload(result)
        self.assertEqual((r["result"], r["id"], r["data"], r["extended"]),
                         ("sent", 0x7DF, "02010C", False))
        fleet.wait_for(lambda m: self.answers(fleet, 0x0C), "the vehicle's raw answer")
        fleet.publish(self.topic("cmd/can/0"), "7DF#02010D")  # candump's form
        fleet.wait_for(lambda m: self.answers(fleet, 0x0D), "the answer to 7DF#02010D")
        fleet.publish(self.topic("cmd/obd2"), json.dumps({"port": 1, "pid": 12, "request_id": 7}))
        self.assertEqual(payload(self.result(fleet, 7))["result"], "sent")
        answer = payload(fleet.wait_for(lambda m: m.topic == self.topic("obd2"), "OBD-II"))
        self.assertEqual((answer["port"], answer["pid"], answer["name"]), (1, 12, "engine speed"))
        fleet.publish(self.topic("cmd/j1939/1"),
                      json.dumps({"pgn": 0xEA00, "sa": 0xF9, "data": "EEFE00", "request_id": 8}))
        r = payload(self.result(fleet, 8))
        self.assertEqual((r["result"], r["pgn"], r["priority"], r["dlc"]), ("sent", 0xEA00, 6, 3))
        self.ended(bridge)

    def test_request_ids_come_back_exactly(self):
        fleet = self.fleet("cmd/result", "status")
        bridge = self.bridge("--can", "0", "--allow-commands")
        self.status(fleet, "online")
        for rid in (2**63 - 1, 2**63, 2**64 - 1, -2**63, "\u20ac-7"):
            with self.subTest(request_id=rid):
                fleet.publish(self.topic("cmd/can/0"), json.dumps({"id": 1, "request_id": rid}))
                self.assertEqual(payload(self.result(fleet, rid))["result"], "sent")
        fleet.publish(self.topic("cmd/can/0"), '{"id": 1, "request_id": 18446744073709551616}',
                      correlation=b"too large")
        r = payload(fleet.wait_for(lambda m: m.topic == self.topic("cmd/result") and
                                   correlation(m) == b"too large", "a refusal"))
        self.assertIn("request_id must be a string or an integer", r["error"])
        self.ended(bridge)

    def test_bad_commands_are_refused_and_send_nothing(self):
        fleet = self.fleet("can/0", "cmd/result", "status")
        bridge = self.bridge("--can", "0", "--allow-commands")
        self.status(fleet, "online")
        request = {"id": 0x7DF, "data": "02010C"}  # would draw an answer if it were sent
        bad = [  # (topic, payload, what the error says)
            ("cmd/can/0", "{\"id\": 2015, \"data\":", "bad JSON"),
            ("cmd/can/0", dict(request, colour="red"), "unknown field: colour"),
            ("cmd/can/0", dict(request, id=0x800, extended=False), "id out of range"),
            ("cmd/can/0", dict(request, id=0x800), 'above 0x7FF and needs "extended": true'),
            ("cmd/can/0", dict(request, id=0x20000000), "id out of range"),
            ("cmd/can/0", dict(request, id=-1), "id out of range"),
            ("cmd/can/0", dict(request, data="02010C00000000000000"), "more than 8 bytes"),
            ("cmd/can/0", dict(request, data="02010"), "not hex bytes"),
            ("cmd/can/0", dict(request, dlc=5), "does not match"),
            ("cmd/can/0", dict(request, port=1), "not the topic's port"),
            ("cmd/can/0", dict(request, extended="no"), "must be true or false"),
            ("cmd/can/0", "7DF#02010CX", "not a frame"),
            ("cmd/can/0", "[1, 2]", "must be a JSON object"),
            ("cmd/can/2", request, "no such port"),
            ("cmd/obd2", {"pid": 12, "service": 0}, "service out of range"),
            ("cmd/obd2", {"pid": 12, "service": 0x0B}, "service out of range"),
            ("cmd/obd2", {"service": 1}, "missing field: pid"),
            ("cmd/j1939/0", {"pgn": 0x40000, "sa": 1}, "pgn out of range"),
            ("cmd/j1939/0", {"pgn": 0xF004, "sa": 1, "priority": 8}, "priority out of range"),
            ("cmd/reboot", {}, "no such command"),
        ]
        for n, (topic, body, _) in enumerate(bad):
            if isinstance(body, dict):
                body = json.dumps(dict(body, request_id=f"bad{n}"))
            fleet.publish(self.topic(topic), body, correlation=f"bad{n}".encode())
        fleet.publish(self.topic("cmd/can/0"),
                      json.dumps({"id": 0x7DF, "data": "02010D", "request_id": "good"}))
        self.result(fleet, "good")
        fleet.wait_for(lambda m: self.answers(fleet, 0x0D), "the answer to the good command")
        results = {m.properties.CorrelationData.decode(): payload(m)
                   for m in fleet.on(self.topic("cmd/result"))
                   if hasattr(m.properties, "CorrelationData")}
        for n, (topic, body, error) in enumerate(bad):
            with self.subTest(topic=topic, body=body):
                r = results[f"bad{n}"]
                self.assertEqual(r["result"], "error")
                self.assertIn(error, r["error"])
                if isinstance(body, dict):
                    self.assertEqual(r["request_id"], f"bad{n}")
        self.assertEqual(self.answers(fleet, 0x0C), [])  # none reached the bus
        self.ended(bridge)

    def test_hostile_payloads_are_refused_unread(self):
        deep = '{"id":1,"interface":' + "[" * 60000 + "]" * 60000 + "}"  # 120 kB
        shallow = '{"id":1,"request_id":"s","interface":' + "[" * 1000 + "]" * 1000 + "}"
        for allowed in (False, True):
            with self.subTest(allow_commands=allowed):
                self.prefix = f"test/hostile{int(allowed)}"
                fleet = self.fleet("cmd/result", "status")
                args = ("--allow-commands",) if allowed else ()
                bridge = self.bridge("--can", "0", *args)
                self.status(fleet, "online")
                fleet.publish(self.topic("cmd/can/0"), deep, correlation=b"deep")
                fleet.publish(self.topic("cmd/can/0"), shallow, correlation=b"shallow")
                fleet.publish(self.topic("cmd/can/0"),
                              json.dumps({"id": 0x7DF, "data": "02010D", "request_id": "good"}),
                              correlation=b"good")
                replies = {}
                for name in (b"deep", b"shallow", b"good"):
                    replies[name] = payload(fleet.wait_for(
                        lambda m: m.topic == self.topic("cmd/result") and
                        correlation(m) == name, f"the reply to {name}"))
                if allowed:
                    self.assertIn("4096 bytes at most", replies[b"deep"]["error"])
                    # Named by its kind, not written out.
                    self.assertIn("interface an array is not", replies[b"shallow"]["error"])
                    self.assertEqual(replies[b"shallow"]["request_id"], "s")
                    self.assertEqual(replies[b"good"]["result"], "sent")
                else:
                    for r in replies.values():
                        self.assertIn("--allow-commands", r["error"])
                        self.assertNotIn("request_id", r)  # the payload was not read
                self.assertEqual(bridge.proc.poll(), None)
                self.ended(bridge)

    def test_retained_commands_are_never_executed(self):
        fleet = self.fleet("can/0", "cmd/result", "status")
        # Left on the broker by a server long ago: it would ask the engine controller for 0x0C.
        fleet.publish(self.topic("cmd/can/0"), json.dumps({"id": 0x7DF, "data": "02010C"}),
                      retain=True)
        proxy = Mqtt311Only(self.broker)
        self.addCleanup(proxy.close)
        for url in ("", f"mqtt://127.0.0.1:{proxy.port}"):  # MQTT 5, then 3.1.1
            with self.subTest(url=url):
                online = len([m for m in fleet.on(self.topic("status"))
                              if payload(m)["state"] == "online"])
                bridge = self.bridge("--can", "0", "--allow-commands", url=url or None)
                fleet.wait_for(lambda m: len([m for m in fleet.on(self.topic("status"))
                                              if payload(m)["state"] == "online"]) > online,
                               "online")
                fleet.publish(self.topic("cmd/can/0"),
                              json.dumps({"id": 0x7DF, "data": "02010D", "request_id": url}))
                self.result(fleet, url)
                fleet.wait_for(lambda m: self.answers(fleet, 0x0D), "the answer to 0x0D")
                self.ended(bridge)
        self.assertEqual(self.answers(fleet, 0x0C), [])
        # MQTT 5 leaves the retained command with the broker; 3.1.1 gets it, refused.
        refused = [payload(m) for m in fleet.on(self.topic("cmd/result"))
                   if payload(m)["result"] == "error"]
        self.assertEqual(len(refused), 1, refused)
        self.assertIn("retained command is never executed", refused[0]["error"])
        self.assertEqual(proxy.levels, [5, 4])
        fleet.publish(self.topic("cmd/can/0"), b"", retain=True)  # the broker forgets it

    def test_replies_are_utf8_json_whatever_the_command_holds(self):
        fleet = self.fleet("cmd/result", "status")
        bridge = self.bridge("--can", "0", "--allow-commands")
        self.status(fleet, "online")
        bodies = [b'{"id": 1, "data": "\xff\xfe"}',   # bytes that are no UTF-8
                  b'{"id": 1, "data": "\xc3"}',         # a sequence cut short
                  b'{"id": "\x01\x7f"}',               # control characters
                  b'{"id": 1, "data": "\xe2\x82\xac"}']  # fine UTF-8, quoted back
        for n, body in enumerate(bodies):
            fleet.publish(self.topic("cmd/can/0"), body, correlation=b"%d" % n)
        for n, body in enumerate(bodies):
            with self.subTest(body=body):
                m = fleet.wait_for(lambda m: m.topic == self.topic("cmd/result") and
                                   correlation(m) == b"%d" % n, f"reply {n}")
                r = json.loads(m.payload.decode("utf-8"))  # strict: fails on a stray byte
                self.assertEqual(r["result"], "error")
        self.assertIn("\u20ac", payload(m)["error"])
        self.ended(bridge)

    def test_a_command_flood_is_answered_or_counted(self):
        fleet = self.fleet("cmd/result", "status")
        bridge = self.bridge("--can", "0")
        self.status(fleet, "online")
        sent = 5000
        for n in range(sent):
            fleet.publish(self.topic("cmd/can/0"), '{"id": 1}', qos=0)

        seen = {"answered": 0, "dropped": 0}

        def accounted(m):  # called once for each message, in order
            if m.topic == self.topic("cmd/result"):
                seen["answered"] += 1
            else:
                seen["dropped"] = max(seen["dropped"], payload(m)["commands_dropped"])
            return seen["answered"] + seen["dropped"] >= sent
        fleet.wait_for(accounted, "every command answered or counted")
        self.ended(bridge)
        # Exactly: the bridge's own replies, which come back to it, are not counted as dropped.
        answered = len(fleet.on(self.topic("cmd/result")))
        self.assertEqual(answered + bridge.stats()["commands_dropped"], sent)
        self.assertEqual(bridge.stats()["commands"], answered)

    def test_allow_list_and_write_rate(self):
        fleet = self.fleet("cmd/result", "status")
        bridge = self.bridge("--can", "0", "--j1939", "1", "--allow-commands",
                             "--command-ports", "0", "--command-ids", "7DF,7E0-7E7,18DA00F1/1FFF00FF",
                             "--command-pgns", "59904,65280-65535", "--command-rate", "20")
        self.status(fleet, "online")
        cases = [  # (topic, command, the rule that refuses it or None)
            ("cmd/can/0", {"id": 0x7DF}, None),
            ("cmd/can/0", {"id": 0x7E5}, None),
            ("cmd/can/0", {"id": 0x18DA42F1, "extended": True}, None),
            ("cmd/can/0", {"id": 0x7E8}, "--command-ids: 0x7E8 is not in"),
            ("cmd/can/0", {"id": 0x18DB42F1, "extended": True}, "--command-ids"),
            ("cmd/obd2", {"pid": 12}, None),
            ("cmd/obd2", {"pid": 12, "extended": True}, "--command-ids: 0x18DB33F1"),
            ("cmd/can/1", {"id": 0x7DF}, "--command-ports: port 1 is not allowed"),
            ("cmd/j1939/1", {"pgn": 59904, "sa": 249}, "--command-ports"),
        ]
        for n, (topic, body, rule) in enumerate(cases):
            fleet.publish(self.topic(topic), json.dumps(dict(body, request_id=n)))
            with self.subTest(topic=topic, body=body):
                r = payload(self.result(fleet, n))
                if rule is None:
                    self.assertEqual(r["result"], "sent", r)
                else:
                    self.assertEqual(r["result"], "error")
                    self.assertIn("refused by " + rule, r["error"])
        self.ended(bridge)
        # PGNs, on a bridge whose J1939 port takes commands; then a burst past the rate.
        started = time.time()
        bridge = self.bridge("--j1939", "1", "--allow-commands", "--command-pgns",
                             "59904,65280-65535", "--command-rate", "5")
        self.status(fleet, "online", after=started)
        for n, (pgn, rule) in enumerate(((59904, None), (65300, None), (61444, "PGN 61444"))):
            fleet.publish(self.topic("cmd/j1939/1"),
                          json.dumps({"pgn": pgn, "sa": 249, "request_id": f"p{n}"}))
            r = payload(self.result(fleet, f"p{n}"))
            self.assertEqual(r.get("error", "sent"), "sent" if rule is None else r["error"])
            if rule:
                self.assertIn("refused by --command-pgns: " + rule, r["error"])
        for n in range(12):
            fleet.publish(self.topic("cmd/j1939/1"),
                          json.dumps({"pgn": 59904, "sa": 249, "request_id": f"b{n}"}), qos=0)
        burst = [payload(self.result(fleet, f"b{n}")) for n in range(12)]
        self.ended(bridge)
        limited = [r for r in burst if r["result"] == "error"]
        self.assertGreaterEqual(len(limited), 12 - 5 - 2)  # two writes earlier, some refill
        self.assertTrue(all("refused by --command-rate: more than 5 bus writes a second" in r["error"]
                            for r in limited))

    def test_commands_are_off_by_default(self):
        fleet = self.fleet("can/0", "cmd/result", "status")
        bridge = self.bridge("--can", "0")
        self.status(fleet, "online")
        fleet.publish(self.topic("cmd/can/0"), json.dumps({"id": 0x7DF, "data": "02010C"}),
                      correlation=b"off")
        reply = fleet.wait_for(lambda m: m.topic == self.topic("cmd/result"), "a result")
        self.assertEqual(reply.properties.CorrelationData, b"off")
        r = payload(reply)
        self.assertEqual(r["result"], "error")
        self.assertIn("--allow-commands", r["error"])
        # Traffic keeps flowing past the moment an answer would have come, and none comes.
        last = payload(fleet.wait_for(lambda m: m.topic == self.topic("can/0"), "traffic"))
        fleet.wait_for(lambda m: m.topic == self.topic("can/0") and
                       payload(m)["timestamp"] > last["timestamp"] + 0.5, "more traffic")
        self.assertEqual(self.answers(fleet, 0x0C), [])
        self.ended(bridge)


class Security(BrokerCase):
    def test_wrong_credentials_are_refused(self):
        for env in (credentials_env(password="wrong-one"), credentials_env(user="nobody"),
                    {k: v for k, v in os.environ.items() if not k.startswith("MIVO_MQTT")}):
            with self.subTest(user=env.get("MIVO_MQTT_USERNAME")):
                bridge = self.bridge("--can", "0", env=env)
                bridge.proc.wait(WAIT)
                self.ended(bridge, code=1)
                self.assertIn("refused", bridge.err)
                self.assertNotIn("wrong-one", bridge.out + bridge.err)

    def test_credentials_file_and_tls(self):
        secret = os.path.join(self.dir, "credentials")
        with open(secret, "w") as f:
            f.write(f"{USER}\n{PASSWORD}\n")
        fleet = self.fleet("can/0", "status")
        env = {k: v for k, v in os.environ.items() if not k.startswith("MIVO_MQTT")}
        bridge = self.bridge("--can", "0", "--credentials", secret, "--cafile", self.broker.cert,
                             url=f"mqtts://127.0.0.1:{self.broker.tls_port}", env=env)
        self.status(fleet, "online")
        fleet.wait_for(lambda m: m.topic == self.topic("can/0"), "a record over TLS")
        self.ended(bridge)

    def test_credentials_file_with_crlf_and_its_mode(self):
        secret = os.path.join(self.dir, "credentials-crlf")
        with open(secret, "w", newline="") as f:
            f.write(f"{USER}\r\n{PASSWORD}\r\n")  # as a Windows editor saves it
        env = {k: v for k, v in os.environ.items() if not k.startswith("MIVO_MQTT")}
        fleet = self.fleet("status")
        for mode, warned in ((0o644, True), (0o600, False)):
            with self.subTest(mode=oct(mode)):
                os.chmod(secret, mode)
                online = len(fleet.on(self.topic("status")))
                bridge = self.bridge("--can", "0", "--credentials", secret, env=env)
                fleet.wait_for(lambda m: len(fleet.on(self.topic("status"))) > online and
                               payload(m)["state"] == "online", "online")
                self.ended(bridge)
                self.assertEqual("other users can read the credentials" in bridge.err, warned)

    def test_a_password_in_the_clear_off_this_machine_is_warned_of(self):
        # The box's port does not exist, so the bridge ends before it connects anywhere.
        for url, warned in (("mqtt://192.0.2.7", True), ("mqtt://[2001:db8::7]:1883", True),
                            ("mqtts://192.0.2.7", False), ("mqtt://127.0.0.2", False),
                            ("mqtt://localhost", False), ("mqtt://[::1]", False)):
            with self.subTest(url=url):
                r = subprocess.run([MIVO, "bridge", "mqtt", "--port", "/nonexistent/tty",
                                    "--broker", url], capture_output=True, text=True,
                                   timeout=WAIT, env=credentials_env())
                self.assertEqual(r.returncode, 1, r)
                self.assertEqual("password goes to" in r.stderr, warned, r.stderr)
                self.assertNotIn(PASSWORD, r.stdout + r.stderr)

    def test_client_certificate(self):
        fleet = self.fleet("status")
        url = f"mqtts://127.0.0.1:{self.broker.mutual_port}"
        bridge = self.bridge("--can", "0", "--cafile", self.broker.cert, "--cert",
                             self.broker.client_cert, "--key", self.broker.client_key, url=url)
        self.status(fleet, "online")
        self.ended(bridge)
        without = self.bridge("--can", "0", "--cafile", self.broker.cert, url=url)
        without.wait_for_note("cannot reach the broker")
        self.ended(without)

    def test_a_tls_broker_it_cannot_verify_gets_nothing(self):
        fleet = self.fleet("#")
        # The system's CAs only, which do not know the test's certificate.
        bridge = self.bridge("--can", "0", url=f"mqtts://127.0.0.1:{self.broker.tls_port}")
        bridge.wait_for_note("cannot reach the broker")
        self.ended(bridge)
        self.assertIn("certificate was refused", bridge.err)
        self.assertEqual(fleet.messages, [])

    def test_tls_failures_say_which(self):
        b = self.broker
        for url, cafile, said in (
                (b.tls_port, None, "unknown issuer, self-signed certificate"),
                (b.other_port, b.other_cert, "the broker's certificate is not for 127.0.0.1"),
                (b.expired_port, b.expired_cert, "certificate has expired"),
                (b.port, b.cert, "does not answer in TLS (a plain mqtt:// port?)"),
                (b.mutual_port, b.cert, "the broker ended the TLS handshake: certificate "
                                        "required")):
            with self.subTest(said=said):
                args = ("--cafile", cafile) if cafile else ()
                bridge = self.bridge("--can", "0", *args, url=f"mqtts://127.0.0.1:{url}")
                bridge.wait_for_note("cannot reach the broker")
                self.ended(bridge)
                self.assertIn(said, bridge.err)

    def test_bad_command_lines(self):
        secret = os.path.join(self.dir, "credentials")
        for args in (["--broker", "http://127.0.0.1"], ["--broker", "mqtt://127.0.0.1:0"],
                     ["--broker", "mqtt://"], ["--can", "0", "--j1708"], ["--can", "2"],
                     ["--j1939", "0,1", "--obd2"], ["--cafile", secret], ["--prefix", "a/#"],
                     ["--password", "x"], ["--command-ids", "7DF,"], ["--command-ids", "7E7-7E0"],
                     ["--command-pgns", "0xZZ"], ["--command-ports", "2"],
                     ["--qos", "3"], ["--qos", "can=3"], ["--qos", "bus=1"],
                     ["--publish-ids", "7G0"], ["--publish-pgns", "1-"],
                     ["--session", "s", "--client-id", "c"], ["--session", "a\x01"],
                     ["--session-expiry", "60"], ["--session", "s", "--session-expiry", "0"],
                     ["--accept-queued-commands"], ["--outbox-max", "1MB"],
                     ["--outbox", "/tmp/x", "--outbox-max", "100"]):
            with self.subTest(args=args):
                with open(secret, "w") as f:
                    f.write("u\np\n")
                r = subprocess.run([MIVO, "bridge", "mqtt", "--simulate", *args],
                                   capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(r.returncode, 2, r)
                self.assertRegex(r.stderr, r"^mivo: .*bridge mqtt --help")

    def test_config_file(self):
        config = os.path.join(self.dir, "bridge.toml")
        with open(config, "w") as f:
            f.write('# one truck\nprefix = "elsewhere/truck7"\ncan = [1]\nmetrics = 1\n'
                    'allow-commands = true\ncommand-ids = "7DF"\n')
        fleet = self.fleet("#")
        # The command line's prefix wins over the file's; the rest comes from the file.
        bridge = self.bridge("--config", config)
        fleet.wait_for(lambda m: m.topic == self.topic("metrics"), "metrics")
        fleet.publish(self.topic("cmd/can/1"), json.dumps({"id": 0x7E0, "request_id": 1}))
        r = payload(fleet.wait_for(lambda m: m.topic == self.topic("cmd/result"), "a reply"))
        self.ended(bridge)
        self.assertIn("refused by --command-ids", r["error"])
        self.assertTrue(fleet.on(self.topic("can/1")))
        self.assertEqual(fleet.on(self.topic("can/0")), [])
        for text, said in (('colour = "red"\n', "no option --colour"),
                           ('max-rate = -3\n', "max-rate"), ('can = [0\n', "bridge.toml")):
            with self.subTest(config=text):
                with open(config, "w") as f:
                    f.write(text)
                r = subprocess.run([MIVO, "bridge", "mqtt", "--simulate", "--config", config],
                                   capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(r.returncode, 2, r)
                self.assertIn(said, r.stderr)

    def test_prefix_and_client_id_must_be_mqtt_strings(self):
        for option, value, said in (
                ("--prefix", "$SYS/x", "may not start with $"),
                ("--prefix", "a\x01b", "control character at byte 1"),
                ("--prefix", "a\u0085b", "control character at byte 1"),  # C1, two bytes
                ("--prefix", "a\udcffb", "not valid UTF-8"),  # the byte 0xFF
                ("--prefix", "x" * 70000, "70000 bytes long"),
                ("--client-id", "id\x7f", "control character"),
                ("--client-id", "", "empty")):
            with self.subTest(option=option, value=value[:10]):
                r = subprocess.run([MIVO, "bridge", "mqtt", "--simulate", option, value],
                                   capture_output=True, timeout=WAIT)
                self.assertEqual(r.returncode, 2, r)
                self.assertIn(said, r.stderr.decode(errors="replace"))

    def test_client_ids_do_not_collide(self):
        # Prefixes that read alike in a client id: each bridge keeps its own session.
        self.prefix = "test/ids/a/b"
        slash = self.fleet("status")
        first = self.bridge("--can", "0")
        self.status(slash, "online")
        self.prefix = "test/ids/a-b"
        dash = self.fleet("status")
        second = self.bridge("--can", "0")
        self.status(dash, "online")
        time.sleep(1.5)  # a collision reconnects within one second
        for b in (first, second):
            self.assertNotIn("lost the broker", b.err)

    def test_a_session_taken_over_is_named(self):
        # Mosquitto closes the old connection without a word; other brokers say why.
        proxy = TakeOver(self.broker)
        self.addCleanup(proxy.close)
        bridge = self.bridge("--can", "0", "--client-id", "truck7-bridge",
                             url=f"mqtt://127.0.0.1:{proxy.port}")
        bridge.wait_for_note("another client took the session: it connected with the client id "
                             "truck7-bridge")
        self.ended(bridge)

    def test_falls_back_to_mqtt_311(self):
        proxy = Mqtt311Only(self.broker)
        self.addCleanup(proxy.close)
        fleet = self.fleet("can/0", "cmd/result", "status")
        bridge = self.bridge("--can", "0", url=f"mqtt://127.0.0.1:{proxy.port}")
        self.status(fleet, "online")
        fleet.wait_for(lambda m: m.topic == self.topic("can/0"), "a record over MQTT 3.1.1")
        # Without correlation data in 3.1.1, the request_id is what ties a result to its command.
        fleet.publish(self.topic("cmd/can/0"), json.dumps({"id": 1, "request_id": "r"}))
        self.assertIn("--allow-commands", payload(fleet.wait_for(
            lambda m: m.topic == self.topic("cmd/result"), "a result"))["error"])
        self.ended(bridge)
        self.assertEqual(proxy.levels[:2], [5, 4])
        self.assertIn("using MQTT 3.1.1", bridge.err)


class Outages(BrokerCase):
    def test_broker_restart_loses_nothing_within_the_buffer(self):
        fleet = self.fleet("can/0", "status", client_id="fleet-restart", persistent=True)
        bridge = self.bridge("--can", "0", "--qos", "1")
        self.restart_broker(fleet, away=1.5)
        self.ended(bridge)
        rounds, missing = self.counters(fleet)
        self.assertEqual(missing, set())
        self.assertGreater(len(rounds), 30)  # the outage is inside the span
        self.assertEqual(bridge.stats()["dropped"], 0)

    def test_drops_beyond_the_buffer_are_counted(self):
        fleet = self.fleet("can/0", "status", client_id="fleet-drops", persistent=True)
        bridge = self.bridge("--can", "0", "--qos", "1", "--buffer", "20")
        self.restart_broker(fleet, away=1.5)  # about 120 records on can0
        dropped = fleet.wait_for(lambda m: m.topic == self.topic("status") and
                                 payload(m).get("dropped", 0) > 0, "a drop count")
        self.ended(bridge)
        _, missing = self.counters(fleet)
        self.assertTrue(missing)
        # The consumer sees its losses in the numbers: every gap is a dropped record (and the
        # last ones may go unseen, after the last record it got).
        seqs = [payload(m)["seq"] for m in fleet.on(self.topic("can/0"))]
        gaps = sum(b - a - 1 for a, b in zip(seqs, seqs[1:])) + seqs[0] - 1
        self.assertGreater(gaps, 0)
        self.assertLessEqual(gaps, bridge.stats()["dropped"])
        # Four frames a round: every missing round is at least one counted drop.
        self.assertLessEqual(len(missing), payload(dropped)["dropped"])
        self.assertLessEqual(payload(dropped)["dropped"], bridge.stats()["dropped"])

    def test_records_a_stalled_broker_never_confirmed_are_counted_as_dropped(self):
        fleet = self.fleet("can/0")
        bridge = self.bridge("--can", "0", "--qos", "1")
        fleet.wait_for(lambda m: m.topic == self.topic("can/0"), "traffic")
        self.broker.proc.send_signal(signal.SIGSTOP)  # takes nothing more, confirms nothing
        try:
            time.sleep(0.5)
            self.ended(bridge)  # gives up on the last confirmations after a few seconds
        finally:
            self.broker.proc.send_signal(signal.SIGCONT)
        stats = bridge.stats()
        self.assertGreater(stats["dropped"], 0)
        self.assertIn(f"the broker did not take the last {stats['dropped']} records", bridge.err)

    def test_will_says_offline_when_the_bridge_dies(self):
        fleet = self.fleet("status")
        bridge = self.bridge("--can", "0")
        self.status(fleet, "online")
        self.ended(bridge, code=-signal.SIGKILL, sig=signal.SIGKILL)
        will = payload(self.status(fleet, "offline"))
        self.assertEqual(will["reason"], "connection lost")
        # The same fields as the online status, the firmware and counters among them.
        online = payload(self.status(fleet, "online"))
        self.assertEqual(set(will) - {"reason"}, set(online))
        self.assertEqual(will["firmware"], online["firmware"])
        self.assertEqual(will["bdseq"], online["bdseq"])  # the death of that birth
        # Retained: a fleet server that comes later still sees it.
        late = self.fleet("status")
        self.assertEqual(payload(late.wait_for(lambda m: m.retain, "retained status"))["state"],
                         "offline")

    def start_box(self):
        box = subprocess.Popen([SIMBOX], stdout=subprocess.PIPE, text=True)
        self.addCleanup(box.wait)
        self.addCleanup(box.kill)
        self.addCleanup(box.stdout.close)
        return box, box.stdout.readline().strip()

    def test_error_reports_are_spelt_out(self):
        box, path = self.start_box()
        fleet = self.fleet("errors/0", "status")
        bridge = self.bridge("--can", "0", box=("--port", path))
        self.status(fleet, "online")
        box.send_signal(signal.SIGUSR1)  # the box reports an error warning on can0
        report = payload(fleet.wait_for(lambda m: m.topic == self.topic("errors/0"), "a report"))
        self.ended(bridge)
        self.assertEqual(report["state"], "error warning")
        self.assertEqual((report["interface"], report["port"]), ("can0", 0))
        self.assertIn(report["last_error"], {"none", "stuff", "form", "acknowledgment",
                                             "bit recessive", "bit dominant", "CRC",
                                             "none (set by software)"})
        for counter in ("tx_errors", "rx_errors"):
            self.assertIsInstance(report[counter], int)

    def test_lost_box(self):
        box, path = self.start_box()
        fleet = self.fleet("status", "can/0")
        bridge = self.bridge("--can", "0", box=("--port", path))
        fleet.wait_for(lambda m: m.topic == self.topic("can/0"), "traffic")
        box.kill()
        self.assertEqual(bridge.proc.wait(WAIT), 1)
        self.ended(bridge, code=1)
        self.assertEqual(payload(self.status(fleet, "offline"))["reason"], "box lost")

    def test_reconnect_waits_for_the_box(self):
        # The port by a name of its own, as udev's /dev/serial/by-id links give it.
        link = os.path.join(self.dir, "box")
        box, path = self.start_box()
        os.symlink(path, link)
        fleet = self.fleet("status", "can/0")
        bridge = self.bridge("--can", "0", "--reconnect", box=("--port", link))
        fleet.wait_for(lambda m: m.topic == self.topic("can/0"), "traffic")
        box.kill()
        lost = payload(self.status(fleet, "offline"))
        self.assertEqual(lost["reason"], "box lost")
        _, path = self.start_box()
        os.symlink(path, link + ".new")
        os.rename(link + ".new", link)
        fleet.wait_for(lambda m: m.topic == self.topic("status") and
                       payload(m)["state"] == "online" and
                       payload(m)["timestamp"] > lost["timestamp"], "online again")
        fleet.wait_for(lambda m: m.topic == self.topic("can/0") and
                       payload(m)["timestamp"] > lost["timestamp"], "traffic again")
        self.ended(bridge)

def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def outbox_line(topic, record, qos=1, records=1):
    """One line of the outbox's files, as the bridge writes it."""
    body = f"{qos} {records} {topic}\t{json.dumps(record)}".encode()
    return b"%08x " % fnv1a(body) + body + b"\n"


class Sessions(BrokerCase):
    """--session, --outbox and commands the broker kept while the bridge was away."""

    def session_bridge(self, *args, **kw):
        return self.bridge("--can", "0", "--qos", "1", "--session", self.session, *args, **kw)

    def setUp(self):
        super().setUp()
        self.session = "mivo-" + self.id().rsplit(".", 1)[-1][:40]
        self.outbox = os.path.join(self.dir, self.session)

    def kept_records(self, fleet, before):
        """The can/0 records made before the wall-clock time `before` (by an earlier bridge)."""
        return [payload(m) for m in fleet.on(self.topic("can/0")) if payload(m)["timestamp"] < before]

    def run_offline(self, seconds, *args):
        """A bridge that runs `seconds` with the broker away, then ends; its closing figures."""
        self.broker.stop()
        try:
            bridge = self.session_bridge("--outbox", self.outbox, *args)
            bridge.wait_for_note("cannot reach the broker")
            time.sleep(seconds)
            self.ended(bridge)
        finally:
            self.broker.start()
        return bridge

    def test_an_outage_with_a_persistent_session(self):
        fleet = self.fleet("can/0", "status", client_id="fleet-session", persistent=True)
        bridge = self.session_bridge("--session-expiry", "600")
        bridge.wait_for_note(f"started the session {self.session} at the broker (kept 600 s")
        self.restart_broker(fleet, away=1.5)
        # The broker kept the session over its own restart: clean start was off, the expiry
        # went with the CONNECT.
        bridge.wait_for_note(f"resumed the session {self.session}")
        self.ended(bridge)
        rounds, missing = self.counters(fleet)
        self.assertEqual(missing, set())
        self.assertGreater(len(rounds), 30)
        self.assertEqual(bridge.stats()["dropped"], 0)
        self.assertIn(f"as {self.session} (p5, c0,", self.broker.log())

    def test_the_outbox_outlives_the_bridge_and_goes_first_in_order(self):
        first = self.run_offline(1.5, "--buffer", "10")
        kept = first.stats()["outbox"]
        self.assertGreater(kept, 50)
        self.assertEqual(first.stats()["dropped"], 0)
        self.assertIn(f"kept {kept} records in the outbox", first.err)
        self.assertEqual(os.stat(self.outbox).st_mode & 0o777, 0o700)
        files = os.listdir(self.outbox)
        self.assertTrue(files)
        for name in files:
            self.assertEqual(os.stat(os.path.join(self.outbox, name)).st_mode & 0o777, 0o600)

        fleet = self.fleet("can/0", "status")
        started = time.time()
        second = self.session_bridge("--outbox", self.outbox)
        second.wait_for_note(f"holds {kept} records from before; they go first")
        fleet.wait_for(lambda m: m.topic == self.topic("can/0") and
                       payload(m)["timestamp"] > started, "records of the second bridge")
        fleet.wait_for(lambda m: len(self.kept_records(fleet, started)) >= kept, "kept records")
        self.ended(second)
        records = fleet.on(self.topic("can/0"))
        old = [payload(m)["seq"] for m in records if payload(m)["timestamp"] < started]
        # With their numbers of the first run, in order, and all before the second run's.
        self.assertEqual(old, list(range(1, kept + 1)))
        self.assertTrue(all(payload(m)["timestamp"] < started for m in records[:kept]))
        self.assertEqual(second.stats()["outbox"], 0)
        self.assertEqual(os.listdir(self.outbox), [])  # all sent: nothing left

    def test_a_full_outbox_drops_the_oldest_and_counts_them(self):
        # Offline from the start: the closing figures count what went.
        first = self.run_offline(1.5, "--buffer", "1", "--outbox-max", "4k")
        stats = first.stats()
        self.assertGreater(stats["dropped"], 0)
        self.assertGreater(stats["outbox"], 0)
        self.assertLessEqual(sum(os.path.getsize(os.path.join(self.outbox, f))
                                 for f in os.listdir(self.outbox)), 4096)
        fleet = self.fleet("can/0")
        started = time.time()
        second = self.session_bridge("--outbox", self.outbox, "--outbox-max", "4k")
        fleet.wait_for(lambda m: len(self.kept_records(fleet, started)) >= stats["outbox"],
                       "kept records")
        self.ended(second)
        seqs = [r["seq"] for r in self.kept_records(fleet, started)]
        # The newest were kept: an unbroken run up to the last record of the first bridge,
        # after the dropped ones.
        self.assertEqual(seqs, list(range(seqs[0], seqs[0] + len(seqs))))
        self.assertEqual(seqs[0] - 1 + len(seqs), stats["dropped"] + stats["outbox"])

        # While connected, a drop of the files shows in the status.
        fleet = self.fleet("can/0", "status", client_id="fleet-full", persistent=True)
        bridge = self.session_bridge("--outbox", self.outbox, "--buffer", "1",
                                     "--outbox-max", "4k")
        self.restart_broker(fleet, away=1.5)
        dropped = fleet.wait_for(lambda m: m.topic == self.topic("status") and
                                 payload(m).get("dropped", 0) > 0, "a drop count")
        self.ended(bridge)
        self.assertLessEqual(payload(dropped)["dropped"], bridge.stats()["dropped"])
        self.assertIn("outbox", payload(dropped))

    def test_a_damaged_outbox_is_skipped_and_counted(self):
        os.mkdir(self.outbox, 0o700)
        topic = self.topic("can/0")
        record = {"seq": 7, "timestamp": 1.0, "id": 1, "data": "00"}
        good = outbox_line(topic, record)
        bad_sum = outbox_line(topic, dict(record, seq=8))
        bad_sum = bad_sum[:3] + (b"0" if bad_sum[3:4] != b"0" else b"1") + bad_sum[4:]
        with open(os.path.join(self.outbox, "outbox-1.log"), "wb") as f:
            f.write(f"mivo-outbox 1 {self.session}\n".encode() + good + bad_sum +
                    b"\xff\xfe garbage \x00\n" + good[:20])  # and a line cut short
        with open(os.path.join(self.outbox, "outbox-2.log"), "wb") as f:
            f.write(b"\x00" * 100)  # no header: not one of ours
        fleet = self.fleet("can/0", "status")
        bridge = self.session_bridge("--outbox", self.outbox)
        bridge.wait_for_note("holds 1 records from before; they go first (4 damaged lines")
        fleet.wait_for(lambda m: m.topic == topic and payload(m)["seq"] == 7 and
                       payload(m)["timestamp"] == 1.0, "the good record")
        status = payload(self.status(fleet, "online"))
        self.assertEqual(status["outbox_corrupt"], 4)
        self.ended(bridge)
        self.assertEqual(bridge.stats()["outbox_corrupt"], 4)
        self.assertEqual(sorted(os.listdir(self.outbox)), ["outbox-2.log.bad"])

    def test_outboxes_it_must_not_use_are_refused(self):
        elsewhere = os.path.join(self.dir, "elsewhere")
        os.mkdir(elsewhere, 0o700)
        link = self.outbox + "-link"
        os.symlink(elsewhere, link)
        open_dir = self.outbox + "-open"
        os.mkdir(open_dir)
        os.chmod(open_dir, 0o777)
        other = self.outbox + "-other"
        os.mkdir(other, 0o700)
        with open(os.path.join(other, "outbox-1.log"), "wb") as f:
            f.write(b"mivo-outbox 1 someone-else\n" + outbox_line("x/can/0", {"seq": 1}))
        for path, why in ((link, "not a directory (a symlink?)"),
                          (open_dir, "others cannot write to"),
                          (other, "holds records of the client someone-else")):
            with self.subTest(path=path):
                bridge = self.session_bridge("--outbox", path)
                self.assertEqual(bridge.proc.wait(WAIT), 1)
                self.ended(bridge, code=1)
                self.assertIn(why, bridge.err)
        self.assertEqual(os.listdir(elsewhere), [])

    def test_queued_commands_are_refused_without_the_opt_in(self):
        fleet = self.fleet("can/0", "cmd/result", "status")
        proxy = Mqtt311Only(self.broker)
        self.addCleanup(proxy.close)
        # MQTT 5 tells queued commands by the subscription they came through; under 3.1.1 they
        # are the ones that come before the broker confirms the new subscription.
        for n, (accept, url) in enumerate((((), None), (("--accept-queued-commands",), None),
                                           ((), f"mqtt://127.0.0.1:{proxy.port}"))):
            with self.subTest(accept=accept, url=url):
                bridge = self.session_bridge("--allow-commands", *accept, url=url)
                bridge.wait_for_note("session")
                self.status(fleet, "online", after=time.time() - 1)
                self.ended(bridge)
                # Sent while the bridge is away: the broker keeps it in the session.
                queued = f"queued{n}"
                fleet.publish(self.topic("cmd/can/0"),
                              json.dumps({"id": 0x7DF, "data": "02010C", "request_id": queued}))
                bridge = self.session_bridge("--allow-commands", *accept, url=url)
                r = payload(self.result(fleet, queued))
                live = f"live{n}"
                fleet.publish(self.topic("cmd/can/0"),
                              json.dumps({"id": 0x7DF, "data": "02010D", "request_id": live}))
                self.assertEqual(payload(self.result(fleet, live))["result"], "sent")
                fleet.wait_for(lambda m: self.answers(fleet, 0x0D), "the answer to 0x0D")
                if accept:
                    self.assertEqual(r["result"], "sent")
                    fleet.wait_for(lambda m: self.answers(fleet, 0x0C), "the answer to 0x0C")
                else:
                    self.assertEqual(r["result"], "error")
                    self.assertIn("--accept-queued-commands", r["error"])
                    self.assertEqual(self.answers(fleet, 0x0C), [])
                self.ended(bridge)
                fleet.messages.clear()


if __name__ == "__main__":
    unittest.main()
