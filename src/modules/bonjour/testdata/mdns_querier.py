#!/usr/bin/python3
"""Independent multicast DNS querier for the bonjour tests; prints JSON.

  service IFACE_IP TYPE INSTANCE   resolve one service with python-zeroconf
  query IFACE_IP NAME TYPE [legacy] ask the group with dnspython and collect
                                    the responses for two seconds
  goodbyes PCAP NAME               address records with TTL 0 for NAME in a
                                   tcpdump capture (Ethernet, IPv4)
"""
import json
import socket
import struct
import sys
import time

import dns.message
import dns.rdatatype

GROUP = "224.0.0.251"
PORT = 5353


def group_socket(iface_ip, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("", port))
    if port == PORT:
        mreq = socket.inet_aton(GROUP) + socket.inet_aton(iface_ip)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(iface_ip))
    return s


def record_data(rtype, rd):
    raw = getattr(rd, "data", None)
    if isinstance(raw, bytes) and rtype == dns.rdatatype.A and len(raw) == 4:
        return socket.inet_ntop(socket.AF_INET, raw)
    if isinstance(raw, bytes) and rtype == dns.rdatatype.AAAA and len(raw) == 16:
        return socket.inet_ntop(socket.AF_INET6, raw)
    return rd.to_text()


def describe(msg):
    answers = []
    for rrset in msg.answer:
        for rd in rrset:
            answers.append({"name": rrset.name.to_text(), "type": dns.rdatatype.to_text(rrset.rdtype),
                            "class": int(rrset.rdclass), "ttl": rrset.ttl,
                            "data": record_data(rrset.rdtype, rd)})
    return {"id": msg.id, "flags": msg.flags, "questions": len(msg.question), "answers": answers}


def query(iface_ip, name, rtype, legacy):
    s = group_socket(iface_ip, 0 if legacy else PORT)
    q = dns.message.make_query(name, rtype)
    q.id = 4242 if legacy else 0
    q.flags = 0
    s.sendto(q.to_wire(), (GROUP, PORT))
    s.settimeout(0.2)
    out = []
    end = time.time() + 2
    want = name.lower().rstrip(".")
    while time.time() < end:
        try:
            data, _ = s.recvfrom(9000)
        except socket.timeout:
            continue
        try:
            msg = dns.message.from_wire(data)
        except Exception:
            continue
        if not msg.flags & 0x8000:
            continue
        if any(rrset.name.to_text().lower().rstrip(".") == want for rrset in msg.answer):
            out.append(describe(msg))
    return out


def service(iface_ip, stype, instance):
    from zeroconf import IPVersion, Zeroconf
    zc = Zeroconf(interfaces=[iface_ip], ip_version=IPVersion.V4Only)
    try:
        info = zc.get_service_info(stype, instance, timeout=5000)
        if info is None:
            return None
        return {"port": info.port, "server": info.server, "addresses": info.parsed_addresses()}
    finally:
        zc.close()


def goodbyes(path, name):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    nano = magic in (0xA1B23C4D, 0x4D3CB2A1)
    pos = 24
    out = []
    want = name.lower().rstrip(".")
    while pos + 16 <= len(data):
        sec, frac, caplen, _ = struct.unpack(endian + "IIII", data[pos:pos + 16])
        frame = data[pos + 16:pos + 16 + caplen]
        pos += 16 + caplen
        if len(frame) < 14 or frame[12:14] != b"\x08\x00":
            continue
        ihl = (frame[14] & 0x0F) * 4
        udp = frame[14 + ihl:]
        sport = struct.unpack(">H", udp[0:2])[0]
        try:
            msg = dns.message.from_wire(udp[8:])
        except Exception:
            continue
        withdrawn = [rd for rrset in msg.answer if rrset.name.to_text().lower().rstrip(".") == want
                     and rrset.rdtype in (dns.rdatatype.A, dns.rdatatype.AAAA) and rrset.ttl == 0
                     for rd in rrset]
        if withdrawn:
            out.append({"t": sec + frac / (1e9 if nano else 1e6), "sport": sport, "records": len(withdrawn),
                        "id": msg.id, "flags": msg.flags})
    return out


def main():
    cmd = sys.argv[1]
    if cmd == "service":
        result = service(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "query":
        result = query(sys.argv[2], sys.argv[3], sys.argv[4], len(sys.argv) > 5 and sys.argv[5] == "legacy")
    elif cmd == "goodbyes":
        result = goodbyes(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit("unknown command " + cmd)
    print(json.dumps(result))


main()
