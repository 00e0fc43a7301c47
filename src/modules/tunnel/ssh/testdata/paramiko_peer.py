#!/usr/bin/python3
"""An independent SSH peer for the interop tests, on paramiko.

server CERT KEY HOSTKEY PASSWORD SIZE
    Listens on loopback (prints "PORT n"), speaks TLS with ALPN "tunnel", then
    SSH as server: echoes the client's first "tunnel-stream" channel, opens
    one towards the client and checks the echo, offers a refused channel
    type, sends a global request and a channel request.
client PORT PASSWORD SIZE
    Connects over plain TCP as client, opens a "tunnel-stream" channel and
    checks the echo.
Results are lines on stdout; the test reads them.
"""
import hashlib
import logging
import select
import socket
import ssl
import sys
import threading

import paramiko


class Failures(logging.Handler):
    """Keeps the peer's own texts of refused channel opens, which paramiko
    only logs: "... open FAILED: <text>: <paramiko's text>"."""

    def __init__(self):
        super().__init__()
        self.texts = []

    def emit(self, record):
        msg = record.getMessage()
        if "open FAILED: " in msg:
            self.texts.append(msg.split("open FAILED: ", 1)[1].rsplit(": ", 1)[0])


failures = Failures()
logging.getLogger("paramiko").addHandler(failures)
logging.getLogger("paramiko").setLevel(logging.INFO)
_errors = logging.StreamHandler(sys.stderr)
_errors.setLevel(logging.ERROR)
logging.getLogger("paramiko").addHandler(_errors)


def out(*args):
    print(*args, flush=True)


def pattern(n):
    block = bytes(range(256))
    return (block * (n // 256 + 1))[:n]


def recv_all(ch):
    h = hashlib.sha256()
    n = 0
    while True:
        d = ch.recv(65536)
        if not d:
            return n, h.hexdigest()
        h.update(d)
        n += len(d)


def send_then_eof(ch, data):
    ch.sendall(data)
    ch.shutdown_write()


def echo(ch):
    n = 0
    while True:
        d = ch.recv(65536)
        if not d:
            break
        ch.sendall(d)
        n += len(d)
    ch.shutdown_write()
    return n


class Server(paramiko.ServerInterface):
    def __init__(self, password):
        self.password = password

    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        if username == "tunnel" and password == self.password:
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if kind == "tunnel-stream":
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_UNKNOWN_CHANNEL_TYPE

    def check_global_request(self, kind, msg):
        return True


def exchange(ch, size):
    """Sends SIZE bytes then EOF while reading the answer to its end."""
    sender = threading.Thread(target=send_then_eof, args=(ch, pattern(size)))
    sender.start()
    result = recv_all(ch)
    sender.join()
    return result


def relay(tls, plain):
    """Moves bytes between the TLS socket and paramiko's end of a socket
    pair. One thread owns the TLS object: OpenSSL does not allow a read and
    a write on it from two threads at once, which paramiko would do."""
    tls.setblocking(False)
    plain.setblocking(False)
    to_plain, to_tls = bytearray(), bytearray()
    tls_open = plain_open = True
    while tls_open or to_plain:
        wants = [tls] if to_tls else []
        if to_plain:
            wants.append(plain)
        select.select([tls, plain] if plain_open else [tls], wants, [], 0.01)
        try:
            while tls_open:
                d = tls.recv(65536)
                if not d:
                    tls_open = False
                to_plain += d
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
            pass
        except (ssl.SSLError, OSError):
            tls_open = False
        try:
            while plain_open:
                d = plain.recv(65536)
                if not d:
                    plain_open = False
                to_tls += d
        except BlockingIOError:
            pass
        except OSError:
            plain_open = False
        try:
            while to_tls:
                del to_tls[: tls.send(to_tls[:65536])]
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
            pass
        except (ssl.SSLError, OSError):
            tls_open = False
        try:
            while to_plain:
                del to_plain[: plain.send(to_plain)]
        except BlockingIOError:
            pass
        except OSError:
            to_plain.clear()
        if not plain_open and not to_tls:
            break
    plain.close()
    tls.close()


def serve(cert, key, hostkey, password, size):
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    out("PORT", ls.getsockname()[1])
    sock, _ = ls.accept()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["tunnel"])
    tls = ctx.wrap_socket(sock, server_side=True)
    mine, theirs = socket.socketpair()
    threading.Thread(target=relay, args=(tls, theirs), daemon=True).start()
    t = paramiko.Transport(mine)
    t.add_server_key(paramiko.Ed25519Key(filename=hostkey))
    t.start_server(server=Server(password))

    ch = t.accept(20)
    out("ACCEPTED", "ok" if ch is not None else "none")
    out("ECHOED_UP", echo(ch))
    ch.close()

    down = t.open_channel("tunnel-stream")
    n, digest = exchange(down, size)
    out("ECHOED_DOWN", n, digest)
    down.close()

    try:
        t.open_channel("direct-tcpip", dest_addr=("example.com", 80), src_addr=("127.0.0.1", 1))
        out("DIRECT opened")
    except paramiko.ChannelException as e:
        out("DIRECT", e.code, failures.texts[-1] if failures.texts else "")

    reply = t.global_request("keepalive@openssh.com", wait=True)
    out("GLOBAL", "success" if reply is not None else "failure")

    third = t.open_channel("tunnel-stream")
    try:
        third.exec_command("anything")
        out("REQUEST granted")
    except paramiko.SSHException:
        out("REQUEST refused")
    third.close()
    out("DONE")
    t.join(20)


def client(port, password, size):
    sock = socket.create_connection(("127.0.0.1", port))
    t = paramiko.Transport(sock)
    t.start_client(timeout=20)
    t.auth_password("tunnel", password)
    out("AUTH", "ok" if t.is_authenticated() else "failed")
    out("CIPHER", t.local_cipher, t.local_mac)
    ch = t.open_channel("tunnel-stream")
    n, digest = exchange(ch, size)
    out("ECHOED", n, digest)
    ch.close()
    out("DONE")
    t.join(20)  # the test's server closes the connection


if __name__ == "__main__":
    if sys.argv[1] == "server":
        serve(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]))
    else:
        client(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
