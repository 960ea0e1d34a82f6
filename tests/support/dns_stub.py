"""A name server for tests that run in a private network namespace.

Usage: dns_stub.py LOG SLOW_SECONDS
Answers UDP queries on 127.0.0.1 port 53 (the namespace's own loopback):
  names that begin with "slow" get 127.0.0.1 after SLOW_SECONDS seconds,
  names that begin with "dead" get no answer at all,
  any other name is unknown (NXDOMAIN) at once.
A query of another type than A gets an empty answer with the same delay.
Each query and each answer is a line in LOG: "query NAME" or "answer NAME".
Prints "ready" once it listens.
"""
import asyncio
import struct
import sys


def parse(data):
    ident, flags, qdcount = struct.unpack("!HHH", data[:6])
    if qdcount != 1:
        return None
    labels = []
    pos = 12
    while pos < len(data) and data[pos] != 0:
        length = data[pos]
        if length > 63:
            return None
        labels.append(data[pos + 1:pos + 1 + length].decode("ascii", "replace"))
        pos += 1 + length
    if pos + 5 > len(data):
        return None
    qtype, qclass = struct.unpack("!HH", data[pos + 1:pos + 5])
    return ident, flags, ".".join(labels).lower(), qtype, data[12:pos + 5]


def answer(ident, flags, qtype, question, found):
    rd = flags & 0x0100
    header_flags = 0x8080 | rd | (0 if found else 3)
    records = b""
    if found and qtype == 1:
        records = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + bytes([127, 0, 0, 1])
    count = 1 if records else 0
    return struct.pack("!HHHHHH", ident, header_flags, 1, count, 0, 0) + question + records


class Stub(asyncio.DatagramProtocol):
    def __init__(self, log, slow):
        self.log = log
        self.slow = slow

    def connection_made(self, transport):
        self.transport = transport

    def note(self, text):
        with open(self.log, "a") as f:
            f.write(text + "\n")

    def datagram_received(self, data, addr):
        parsed = parse(data)
        if parsed is None:
            return
        ident, flags, name, qtype, question = parsed
        self.note("query " + name)
        if name.startswith("dead"):
            return
        reply = answer(ident, flags, qtype, question, name.startswith("slow"))
        delay = self.slow if name.startswith("slow") else 0

        def send():
            self.transport.sendto(reply, addr)
            self.note("answer " + name)

        asyncio.get_running_loop().call_later(delay, send)


async def main():
    log, slow = sys.argv[1], float(sys.argv[2])
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(lambda: Stub(log, slow), local_addr=("127.0.0.1", 53))
    print("ready", flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
