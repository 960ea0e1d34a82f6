"""Benchmarks of the client's outgoing SMTP filter against the same mail sent
directly, in one run.

Usage: smtp_bench.py CLIENT_BINARY [--rounds N] [--cases big,small,many,whitelist]

Everything runs on 127.0.0.1: Postfix's smtp-sink as the mail server, and a
central-server stand-in that answers the connection check, AUTHORIZE and
STAMP at once. The mail program is a raw socket that pipelines as mail
programs do: MAIL, RCPT and DATA in one write, and after the 354 the message
with the next message's MAIL, RCPT and DATA behind its end. Each figure is
printed beside the same work sent directly to smtp-sink, with the speed
ratio direct time / client time (medians of the rounds; 1.0 is as fast as
direct):

  big        10 messages of 5 MB on one connection
  small      500 small messages on one connection; beside it the same through
             a plain relay (socat) and through the client in "Bypass": what
             any relay between the two costs on this machine, and what the
             client's relaying costs without its filter and stamps
  many       500 small messages over 10 connections at once; then, through
             the client, one connection against ten (ratio one / ten)
  whitelist  200 messages to new recipients with a 100,000-line whitelist
             beside 200 messages to one known recipient, both through the
             client (ratio known / new: 0.5 is new taking twice as long)
"""
import argparse
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import scan_bench
from scan_bench import free_port, wait_for_greeting

BIG_COUNT = int(os.environ.get("KV_BENCH_BIG", "10"))
BIG_SIZE = 5 * 1024 * 1024
SMALL_COUNT = 500
CONNECTIONS = 10
NEW_RECIPIENTS = 200
WHITELIST_LINES = 100000


def small_message(i):
    return ("From: Bench <bench@example.org>\r\nTo: ann@example.org\r\nSubject: Small %d\r\n"
            "Message-ID: <%d.small@example.org>\r\n\r\n" % (i, i)
            + "".join("Line %d of a small message.\r\n" % n for n in range(20))).encode()


def big_message(i):
    head = ("From: Big <bench@example.org>\r\nTo: ann@example.org\r\nSubject: Big %d\r\n\r\n" % i).encode()
    line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\r\n"
    return head + line * ((BIG_SIZE - len(head)) // len(line))


class Program:
    """A peer program of the benchmark, ended with it."""

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Sink(Program):
    """Postfix's smtp-sink on a port of its own."""

    def __init__(self):
        self.port = free_port()
        self.process = subprocess.Popen(["/usr/sbin/smtp-sink", "-u", "nobody", "127.0.0.1:%d" % self.port, "256"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_greeting(self.port, 10, "smtp-sink", self.process, b"220")


class CentralStandIn(scan_bench.CentralStandIn):
    """Answers the connection check, every authorisation and every stamp."""

    stamps = 0

    def run(self):
        while True:
            data, peer = self.sock.recvfrom(512)
            sequence, _, text = data.partition(b" ")
            if text == b"AUTHORIZE":
                reply = b"KV1,0 127.0.0.1"
            elif text.startswith(b"STAMP "):
                self.stamps += 1
                reply = b"x-KESTRELVANE: KVS%d:127.0.0.1" % self.stamps
            else:
                reply = b"OK"
            self.sock.sendto(sequence + b" " + reply, peer)


class PlainRelay(Program):
    """socat between the mail program and smtp-sink: relays, reads nothing."""

    def __init__(self, sink_port):
        self.port = free_port()
        self.process = subprocess.Popen(["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % self.port,
                                         "TCP:127.0.0.1:%d,nodelay" % sink_port],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_greeting(self.port, 10, "socat", self.process, b"220")


class Client(scan_bench.Client):
    """A client in its own program folder with one account on smtp-sink;
    "Msg Handling" 4 is "Bypass"."""

    def __init__(self, binary, home, sink_port, central_port, whitelist=b"", handling=1):
        os.makedirs(home, exist_ok=True)
        self.smtp_port = free_port()
        scan_bench.write_account(home, free_port(), free_port(), self.smtp_port, sink_port)
        scan_bench.write_settings(home, central_port, handling, whitelist, local="AppendToOutgoing=0\r\n")
        self.process = scan_bench.start_client(binary, home)
        wait_for_greeting(self.smtp_port, 30, "client", self.process, b"220")


class MailProgram:
    """A raw SMTP connection that pipelines as mail programs do."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.buffer = b""
        self.replies(1)
        self.sock.sendall(b"EHLO bench.test\r\n")
        self.replies(1)

    def replies(self, n):
        """Reads n whole replies; raises on a refusal."""
        got = 0
        while got < n:
            lf = self.buffer.find(b"\n")
            if lf < 0:
                more = self.sock.recv(65536)
                if not more:
                    raise SystemExit("connection closed by the server")
                self.buffer += more
                continue
            line, self.buffer = self.buffer[:lf + 1], self.buffer[lf + 1:]
            if line[:1] in (b"4", b"5"):
                raise SystemExit("refused: %r" % line)
            if len(line) < 4 or line[3:4] != b"-":
                got += 1

    def send(self, messages, recipients):
        """Every message with its recipient; the next envelope behind each end."""
        envelope = lambda to: b"MAIL FROM:<bench@example.org>\r\nRCPT TO:<%s>\r\nDATA\r\n" % to
        self.sock.sendall(envelope(recipients[0]))
        self.replies(3)
        for i, data in enumerate(messages):
            following = envelope(recipients[i + 1]) if i + 1 < len(messages) else b""
            self.sock.sendall(data + b".\r\n" + following)
            self.replies(4 if following else 1)

    def quit(self):
        self.sock.sendall(b"QUIT\r\n")
        self.replies(1)
        self.sock.close()


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def one_connection(port, messages, recipients):
    def run():
        mail = MailProgram(port)
        mail.send(messages, recipients)
        mail.quit()
    return run


def connections(port, messages, recipients, count):
    def run():
        share = len(messages) // count
        threads = [threading.Thread(target=one_connection(port, messages[i * share:(i + 1) * share],
                                                          recipients[i * share:(i + 1) * share]))
                   for i in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    return run


def line(name, direct, client, labels=("direct", "client"), note=""):
    """The speed ratio: the first time over the second (1.0: as fast)."""
    print("  %-40s %s %7.3f s  %s %7.3f s  speed ratio %5.2f%s"
          % (name, labels[0], direct, labels[1], client, direct / client, note), flush=True)


def rounds_of(args, direct, client):
    d, c = [], []
    for _ in range(args.rounds):
        d.append(timed(direct))
        c.append(timed(client))
    return statistics.median(d), statistics.median(c)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("client")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cases", default="big,small,many,whitelist")
    args = parser.parse_args()
    cases = set(args.cases.split(","))
    root = tempfile.mkdtemp(prefix="kvsmtpbench-")
    sink = Sink()
    central = CentralStandIn()
    # A process of its own: as a thread it would take turns with the mail
    # program for Python's interpreter lock.
    multiprocessing.Process(target=central.run, daemon=True).start()
    clients = []
    try:
        client = Client(os.path.abspath(args.client), os.path.join(root, "home"), sink.port, central.port)
        clients.append(client)
        print("client: %s; medians of %d rounds" % (args.client, args.rounds), flush=True)
        if "big" in cases:
            messages = [big_message(i) for i in range(BIG_COUNT)]
            to = [b"ann@example.org"] * BIG_COUNT
            d, c = rounds_of(args, one_connection(sink.port, messages, to), one_connection(client.smtp_port, messages, to))
            mb = BIG_COUNT * BIG_SIZE / 1e6
            line("%d x 5 MB, one connection" % BIG_COUNT, d, c, note="  (%.0f MB/s direct, %.0f MB/s client)"
                 % (mb / d, mb / c))
        small = [small_message(i) for i in range(SMALL_COUNT)]
        known = [b"ann@example.org"] * SMALL_COUNT
        if "small" in cases:
            d, c = rounds_of(args, one_connection(sink.port, small, known), one_connection(client.smtp_port, small, known))
            line("%d small messages, one connection" % SMALL_COUNT, d, c,
                 note="  (%.0f and %.0f messages/s)" % (SMALL_COUNT / d, SMALL_COUNT / c))
            relay = PlainRelay(sink.port)
            try:
                d, r = rounds_of(args, one_connection(sink.port, small, known), one_connection(relay.port, small, known))
            finally:
                relay.stop()
            line("  the same through a plain relay", d, r, labels=("direct", "socat "))
            bypass = Client(os.path.abspath(args.client), os.path.join(root, "home-bypass"), sink.port, central.port,
                            handling=4)
            clients.append(bypass)
            d, b = rounds_of(args, one_connection(sink.port, small, known), one_connection(bypass.smtp_port, small, known))
            line("  the same through the client in Bypass", d, b, labels=("direct", "client"))
        if "many" in cases:
            d, c = rounds_of(args, connections(sink.port, small, known, CONNECTIONS),
                             connections(client.smtp_port, small, known, CONNECTIONS))
            line("%d small messages, %d connections" % (SMALL_COUNT, CONNECTIONS), d, c,
                 note="  (%.0f and %.0f messages/s)" % (SMALL_COUNT / d, SMALL_COUNT / c))
            one, many = rounds_of(args, one_connection(client.smtp_port, small, known),
                                  connections(client.smtp_port, small, known, CONNECTIONS))
            line("client: %d connections against one" % CONNECTIONS, one, many, labels=("one   ", "ten   "))
        if "whitelist" in cases:
            listed = b"".join(b"listed%06d@example.net\r\n" % i for i in range(WHITELIST_LINES))
            big = Client(os.path.abspath(args.client), os.path.join(root, "home-wl"), sink.port, central.port,
                         whitelist=listed)
            clients.append(big)
            mail = [small_message(i) for i in range(NEW_RECIPIENTS)]
            counter = [0]

            def new_recipients():
                counter[0] += 1
                fresh = [b"new%d.%d@example.com" % (counter[0], i) for i in range(NEW_RECIPIENTS)]
                one_connection(big.smtp_port, mail, fresh)()

            known_run = one_connection(big.smtp_port, mail, [b"listed000001@example.net"] * NEW_RECIPIENTS)
            k, n = rounds_of(args, known_run, new_recipients)
            line("%d new recipients, %d-line whitelist" % (NEW_RECIPIENTS, WHITELIST_LINES), k, n,
                 labels=("known ", "new   "))
    finally:
        for c in clients:
            c.stop()
        sink.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
