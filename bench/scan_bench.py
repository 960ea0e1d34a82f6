"""Benchmarks of the client against the same work done directly, in one run.

Usage: scan_bench.py CLIENT_BINARY [--messages 1000,10000] [--rounds N]
                     [--again N] [--cases scan,listing,retr,idle,whitelist,waiting,ledger,wave,cold]
                     [--baseline OTHER_CLIENT_BINARY]

Everything runs on 127.0.0.1: a Dovecot POP3 server with generated
mailboxes, and a central-server stand-in that answers every request "OK".
Each figure is printed beside the same work sent directly to Dovecot with
Python's poplib (or curl), with the ratio client/direct:

  scan       for mailboxes of unknown, whitelisted and stamped senders of
             each size: a fresh client's first session (the mail program
             sends USER, PASS, STAT, LIST, UIDL, QUIT) against a direct
             STAT/UIDL/LIST/TOP loop, and the second session, with nothing
             new, against a direct STAT/UIDL/LIST
  listing    one LIST and one UIDL of 1,000 lines in an open session
  retr       RETR of 20 messages of 5 MB with curl, message handling Bypass
  idle       CPU and wake-ups of a client without a session
  whitelist  start-up with a 1,000,000-line whitelist, beside sort -f -u
             of the same file
  waiting    the mail program's second session of 1,000 messages while
             two SMTP connections wait for an "AUTHORIZE" that the
             central server never answers, beside the same session with
             nothing waiting (goal: the session within 1 s)
  ledger     a warm session with a challenge ledger of 0, 10,000 and
             100,000 lines, as a ratio to the empty ledger's and to direct,
             and the peak resident memory of 20 warm sessions at once
  wave       resident memory of a fresh client before, at the peak of and
             after a wave of 100 sessions (the first on each account cold),
             with an empty and a 100,000-line ledger
  cold       a wave of 100 first sessions at once (10 accounts of 1,000
             messages of unknown, whitelisted and stamped senders, 10
             sessions each) on a fresh client, against the same wave of
             direct STAT/UIDL/LIST/TOP loops; with the time the client's
             main thread was busy
  --baseline runs another client binary (an older build) beside the client
             in the same rounds, interleaved
"""
import argparse
import datetime
import grp
import multiprocessing
import os
import poplib
import pwd
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PASSWORD = "bench pw"
KINDS = ("unknown", "whitelisted", "stamped")
RETR_COUNT = 20
RETR_SIZE = 5 * 1024 * 1024
WHITELIST_LINES = 1000000


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def write_account(home, pop_port, old_pop_port, smtp_port, old_smtp_port):
    """WFAccounts.ini with the one account "Bench", both servers on loopback."""
    with open(os.path.join(home, "WFAccounts.ini"), "w", newline="") as f:
        f.write("[Bench]\r\nAccount Name=Bench\r\nInstalled=1\r\n"
                "POP Host=127.0.0.1\r\nPOP Port=%d\r\nOld POP Port=%d\r\n"
                "SMTP Host=127.0.0.1\r\nSMTP Port=%d\r\nOld SMTP Port=%d\r\n"
                "eMail Address=bench@example.org\r\nSerial=1\r\n"
                % (pop_port, old_pop_port, smtp_port, old_smtp_port))


def write_settings(home, central_port, msg_handling, whitelist, local=""):
    """KestrelvaneClient.Ini with every central-server port on the stand-in,
    no response messages and the given "Msg Handling"; and Whitelist.lst."""
    with open(os.path.join(home, "KestrelvaneClient.Ini"), "w", newline="") as f:
        f.write("[LOCAL]\r\nMsg Handling=%d\r\nResponse Messages=0\r\n%s"
                "[SERVER]\r\nHost=127.0.0.1\r\nAuthPort=%d\r\nForewardPort=%d\r\n"
                "Verify Port=%d\r\nTrust Port=%d\r\n" % ((msg_handling, local) + (central_port,) * 4))
    with open(os.path.join(home, "Whitelist.lst"), "wb") as f:
        f.write(whitelist)


def start_client(binary, home):
    """The client on its program folder, with no screen."""
    env = dict(os.environ, KESTRELVANE_HOME=home, XDG_RUNTIME_DIR=home, QT_QPA_PLATFORM="offscreen")
    return subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def body(i, lines=20):
    return "".join("Line %d of the body of message %d.\r\n" % (n, i) for n in range(lines))


def message(kind, i):
    if kind == "unknown":
        sender = "sender%d@host%d.example.net" % (i, i)
        extra = ""
    elif kind == "whitelisted":
        sender = "sender%d@example.org" % i
        extra = ""
    else:
        sender = "sender%d@stamped.example.com" % i
        extra = "x-KESTRELVANE: STAMP%08d:127.0.0.1\r\n" % i
    return ("%sFrom: Sender %d <%s>\r\n"
            "To: bench@example.org\r\n"
            "Subject: Message number %d\r\n"
            "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
            "Message-ID: <%d.%s@example.org>\r\n"
            "\r\n%s" % (extra, i, sender, i, i, kind, body(i))).encode()


def big_message(i):
    head = ("From: Big <big@example.org>\r\nTo: bench@example.org\r\n"
            "Subject: Big message %d\r\n\r\n" % i).encode()
    line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\r\n"
    return head + line * ((RETR_SIZE - len(head)) // len(line))


DOVECOT_CONF = """protocols = pop3
listen = 127.0.0.1
base_dir = {root}/run
state_dir = {root}/state
log_path = {root}/dovecot.log
instance_name = kvbench-{port}
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
default_login_user = {login}
default_internal_user = {internal}
default_internal_group = {group}
first_valid_uid = 1
first_valid_gid = 1
mail_location = maildir:{root}/mail/%u/Maildir
pop3_uidl_format = %08Xu%08Xv
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {root}/passwd
}}
userdb {{
  driver = static
  args = uid={mailuser} gid={group} home={root}/mail/%u
}}
{nonroot}service pop3-login {{
  {chroot}
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {port}
  }}
}}
"""


class Dovecot:
    """One Dovecot with a mailbox per user: users maps a name to a list of
    messages (bytes)."""

    def __init__(self, root, users, more_conf=""):
        self.root = root
        self.port = free_port()
        as_root = os.geteuid() == 0
        if as_root:
            login, internal, mailuser = "dovenull", "dovecot", "dovecot"
            entry = pwd.getpwnam("dovecot")
        else:
            entry = pwd.getpwuid(os.geteuid())
            login = internal = mailuser = entry.pw_name
        group = grp.getgrgid(entry.pw_gid).gr_name
        os.chmod(root, 0o755)
        for user, messages in users.items():
            maildir = os.path.join(root, "mail", user, "Maildir")
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(maildir, sub))
            for i, text in enumerate(messages):
                with open(os.path.join(maildir, "new", "%d.M%dP1.bench" % (1700000000 + i, i)), "wb") as f:
                    f.write(text)
        if as_root:
            for folder, dirs, files in os.walk(os.path.join(root, "mail")):
                os.chown(folder, entry.pw_uid, entry.pw_gid)
                for name in files:
                    os.chown(os.path.join(folder, name), entry.pw_uid, entry.pw_gid)
        with open(os.path.join(root, "passwd"), "w") as f:
            for user in users:
                f.write("%s:{PLAIN}%s\n" % (user, PASSWORD))
        os.makedirs(os.path.join(root, "state"))
        conf = os.path.join(root, "dovecot.conf")
        with open(conf, "w") as f:
            f.write(DOVECOT_CONF.format(
                root=root, port=self.port, login=login, internal=internal, mailuser=mailuser, group=group,
                nonroot="" if as_root else "service anvil {\n  chroot =\n}\n",
                chroot="" if as_root else "chroot =") + more_conf)
        self.process = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", conf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        wait_for_greeting(self.port, 15, "dovecot", self.process)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def wait_for_greeting(port, seconds, name, process, greeting=b"+OK"):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if process.poll() is not None:
            raise SystemExit("%s ended with exit code %d" % (name, process.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                if s.recv(100).startswith(greeting):
                    return
        except OSError:
            pass
        time.sleep(0.01)
    raise SystemExit("%s: no greeting on port %d" % (name, port))


class CentralStandIn(threading.Thread):
    """Answers every request datagram with its sequence number and "OK"."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def run(self):
        while True:
            data, peer = self.sock.recvfrom(512)
            self.sock.sendto(data.split(b" ", 1)[0] + b" OK", peer)


class SilentOnAuthorize(CentralStandIn):
    """Answers "OK" to everything but "AUTHORIZE", which it only counts."""

    def __init__(self):
        super().__init__()
        self.authorizations = 0

    def run(self):
        while True:
            data, peer = self.sock.recvfrom(512)
            if data.split(b" ", 1)[1:] == [b"AUTHORIZE"]:
                self.authorizations += 1
                continue
            self.sock.sendto(data.split(b" ", 1)[0] + b" OK", peer)


class Client:
    """A client in its own program folder with one account on Dovecot."""

    def __init__(self, binary, home, dovecot_port, central_port, msg_handling=1, whitelist=b"@@example.org\r\n",
                 start_seconds=None):
        os.makedirs(home, exist_ok=True)
        self.pop_port = free_port()
        self.smtp_port = free_port()
        write_account(home, self.pop_port, dovecot_port, self.smtp_port, free_port())
        # Mail held on the server: the scan also saves the held records.
        write_settings(home, central_port, msg_handling, whitelist)
        for name in ("Bench.pvw", "Bench.vmg", "Trust.WF", "Invitations.lst", "ToDelete.lst"):
            if os.path.exists(os.path.join(home, name)):
                os.remove(os.path.join(home, name))
        started = time.perf_counter()
        self.process = start_client(binary, home)
        # Relayed greetings mean the client is up and its event loop free.
        seconds = start_seconds or int(os.environ.get("KV_BENCH_START_S", "30"))
        wait_for_greeting(self.pop_port, seconds, "client", self.process)
        self.start_seconds = time.perf_counter() - started

    def cpu_ticks(self):
        """User and system time of every thread, in clock ticks."""
        with open("/proc/%d/stat" % self.process.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def wakeups(self):
        """Context switches of every thread so far."""
        total = 0
        task = "/proc/%d/task" % self.process.pid
        for tid in os.listdir(task):
            try:
                with open(os.path.join(task, tid, "status")) as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            total += int(line.split()[1])
            except OSError:
                pass
        return total

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def login(port, user):
    pop = poplib.POP3("127.0.0.1", port, timeout=300)
    pop.user(user)
    pop.pass_(PASSWORD)
    return pop


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def direct_first(port, user, count):
    """What the client's first session asks of the server."""
    def run():
        pop = login(port, user)
        messages, _ = pop.stat()
        pop.uidl()
        pop.list()
        for n in range(1, messages + 1):
            pop.top(n, 0)
        pop.quit()
        return messages
    elapsed, messages = timed(run)
    if messages != count:
        raise SystemExit("direct: %d messages, expected %d" % (messages, count))
    return elapsed


def direct_again(port, user):
    def run():
        pop = login(port, user)
        pop.stat()
        pop.uidl()
        pop.list()
        pop.quit()
    return timed(run)[0]


def direct_twice(port, user):
    """What a second session asks of the server through the client: the
    scan's STAT, UIDL and LIST, then the mail program's STAT, LIST and UIDL."""
    def run():
        pop = login(port, user)
        pop.stat()
        pop.uidl()
        pop.list()
        pop.stat()
        pop.list()
        pop.uidl()
        pop.quit()
    return timed(run)[0]


def mail_program(port, user, expected):
    """The mail program's session: USER, PASS, STAT, LIST, UIDL, QUIT."""
    def run():
        pop = login(port, user)
        messages, _ = pop.stat()
        listed = pop.list()[1]
        pop.uidl()
        pop.quit()
        return messages, len(listed)
    elapsed, (messages, listed) = timed(run)
    if messages != expected or listed != expected:
        raise SystemExit("client: STAT %d, LIST %d lines, expected %d" % (messages, listed, expected))
    return elapsed


def line(name, direct, client, note=""):
    print("  %-44s direct %8.3f s  client %8.3f s  ratio %5.2f%s"
          % (name, direct, client, client / direct, note))


def median(values):
    return statistics.median(values)


def best(direct, client):
    return "  (best %.3f s / %.3f s, ratio %.2f)" % (min(direct), min(client), min(client) / min(direct))


def bench_scan(args, root, dovecot, central, sizes):
    print("Mailbox scan (mail program: USER, PASS, STAT, LIST, UIDL, QUIT; medians of %d rounds, the second"
          " session %d times a round, each beside a direct one)" % (args.rounds, args.again))
    for count in sizes:
        rounds = args.rounds
        for kind in KINDS:
            user = "%s%d" % (kind, count)
            expected = 0 if kind == "unknown" else count
            # Dovecot indexes the mailbox at its first session.
            direct_first(dovecot.port, user, count)
            first_d, first_c, again_d, again_c, twice_d = [], [], [], [], []
            for r in range(rounds):
                first_d.append(direct_first(dovecot.port, user, count))
                client = Client(args.client, os.path.join(root, "home-%s-%d" % (user, r)), dovecot.port,
                                central.port)
                try:
                    first_c.append(mail_program(client.pop_port, user, expected))
                    # Side by side, so that a slow spell of the machine
                    # weighs on both.
                    for _ in range(args.again):
                        again_d.append(direct_again(dovecot.port, user))
                        again_c.append(mail_program(client.pop_port, user, expected))
                        twice_d.append(direct_twice(dovecot.port, user))
                finally:
                    client.stop()
            # The machine's slow spells only ever add time: the best of
            # each side is printed too.
            line("%s, %d: first session" % (kind, count), median(first_d), median(first_c),
                 best(first_d, first_c))
            line("%s, %d: second session, nothing new" % (kind, count), median(again_d), median(again_c),
                 best(again_d, again_c))
            # The server's share of that: both listings, sent directly.
            line("%s, %d: both listings, sent directly" % (kind, count), median(again_d), median(twice_d),
                 best(again_d, twice_d))
            sys.stdout.flush()


def bench_listing(args, root, dovecot, central):
    user = "whitelisted1000"
    reps = 20
    print("One multi-line answer of 1,000 lines in an open session (median of %d)" % reps)

    def each(port, verb):
        pop = login(port, user)
        pop.stat()
        times = []
        for _ in range(reps):
            elapsed, answer = timed(lambda: getattr(pop, verb)())
            if len(answer[1]) != 1000:
                raise SystemExit("%s: %d lines" % (verb, len(answer[1])))
            times.append(elapsed)
        pop.quit()
        return median(times)

    client = Client(args.client, os.path.join(root, "home-listing"), dovecot.port, central.port)
    try:
        for verb in ("list", "uidl"):
            line(verb.upper() + " of 1,000 lines", each(dovecot.port, verb), each(client.pop_port, verb))
    finally:
        client.stop()
    sys.stdout.flush()


def bench_retr(args, root, dovecot, central):
    rounds = 3
    print("RETR of %d x %d MB with curl, message handling Bypass (best of %d)"
          % (RETR_COUNT, RETR_SIZE // (1024 * 1024), rounds))

    def fetch(port):
        urls = ["pop3://127.0.0.1:%d/%d" % (port, n) for n in range(1, RETR_COUNT + 1)]
        outputs = ["-o", os.devnull] * RETR_COUNT
        start = time.perf_counter()
        result = subprocess.run(["curl", "-s", "-S", "-w", "%{size_download}\\n", "-u", "big:" + PASSWORD]
                                + outputs + urls, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        elapsed = time.perf_counter() - start
        size = sum(int(n) for n in result.stdout.split())
        if result.returncode != 0 or size < RETR_COUNT * RETR_SIZE * 0.9:
            raise SystemExit("curl: exit %d, %d bytes: %s" % (result.returncode, size,
                                                                  result.stderr.decode(errors="replace")))
        return size, elapsed

    client = Client(args.client, os.path.join(root, "home-retr"), dovecot.port, central.port, msg_handling=4)
    try:
        fetch(dovecot.port)
        direct = min(fetch(dovecot.port)[1] for _ in range(rounds))
        size, through = min((fetch(client.pop_port) for _ in range(rounds)), key=lambda r: r[1])
    finally:
        client.stop()
    mb = size / 1e6
    line("RETR 20 x 5 MB", direct, through, "  (%.0f MB/s direct, %.0f MB/s client, throughput %.2f x direct)"
         % (mb / direct, mb / through, direct / through))
    sys.stdout.flush()


def bench_idle(args, root, dovecot, central):
    seconds = 10
    client = Client(args.client, os.path.join(root, "home-idle"), dovecot.port, central.port)
    try:
        time.sleep(2)
        ticks, wakeups = client.cpu_ticks(), client.wakeups()
        time.sleep(seconds)
        ticks, wakeups = client.cpu_ticks() - ticks, client.wakeups() - wakeups
    finally:
        client.stop()
    cpu = 100.0 * ticks / os.sysconf("SC_CLK_TCK") / seconds
    print("Idle client, no session, over %d s: %.2f %% of a core, %.1f wake-ups a second (goals: < 0.5 %%, < 20)"
          % (seconds, cpu, wakeups / seconds))
    sys.stdout.flush()


def bench_whitelist(args, root, dovecot, central):
    rng = random.Random(12)
    entries = ["user%d.%d@domain%d.example" % (rng.randrange(10 ** 9), i, i % 5000) for i in range(WHITELIST_LINES)]
    data = ("\r\n".join(entries) + "\r\n").encode()
    path = os.path.join(root, "whitelist-big.lst")
    with open(path, "wb") as f:
        f.write(data)
    reference, _ = timed(lambda: subprocess.run(["sort", "-f", "-u", "-o", os.devnull, path], check=True,
                                                env=dict(os.environ, LC_ALL="C")))
    small = Client(args.client, os.path.join(root, "home-wl-small"), dovecot.port, central.port)
    small.stop()
    big = Client(args.client, os.path.join(root, "home-wl-big"), dovecot.port, central.port, whitelist=data,
                 start_seconds=600)
    big.stop()
    load = max(big.start_seconds - small.start_seconds, 1e-3)
    print("Whitelist of %d lines (random order)" % WHITELIST_LINES)
    line("load: client start-up minus an empty one's", reference, load, "  (direct: sort -f -u of the file;"
         " start-ups %.3f s and %.3f s)" % (small.start_seconds, big.start_seconds))
    sys.stdout.flush()


def bench_waiting(args, root, dovecot):
    user = "whitelisted1000"
    central = SilentOnAuthorize()
    central.start()
    client = Client(args.client, os.path.join(root, "home-waiting"), dovecot.port, central.port)
    waiting = []
    try:
        mail_program(client.pop_port, user, 1000)
        idle, held = [], []
        for _ in range(args.again):
            idle.append(mail_program(client.pop_port, user, 1000))
        # Two mail programs connect to send: each connection's check is
        # answered, its authorisation never within the bench.
        for _ in range(2):
            waiting.append(socket.create_connection(("127.0.0.1", client.smtp_port)))
        deadline = time.time() + 10
        while central.authorizations < 2 and time.time() < deadline:
            time.sleep(0.01)
        if central.authorizations < 2:
            raise SystemExit("waiting: %d authorisations asked for, expected 2" % central.authorizations)
        for _ in range(args.again):
            held.append(mail_program(client.pop_port, user, 1000))
        if central.authorizations != 2:
            raise SystemExit("waiting: a try was repeated during the sessions; the bench took too long")
    finally:
        for connection in waiting:
            connection.close()
        client.stop()
    print("Second session of 1,000 messages while two SMTP connections wait for the central server"
          " (medians of %d; goal: within 1 s)" % args.again)
    print("  %-44s nothing waiting %8.3f s  two waiting %8.3f s  ratio %5.2f%s"
          % ("mail program's session", median(idle), median(held), median(held) / median(idle), best(idle, held)))
    sys.stdout.flush()

LEDGER_SIZES = (0, 10000, 100000)
LEDGER_WAVE_SIZES = (0, 100000)
LEDGER_ACCOUNTS = 20
LEDGER_MESSAGES = 100
LEDGER_WAVE_ROUNDS = 5
LEDGER_SETTLE_S = 15


def ledger_users():
    """A mailbox of unknown senders per account of the ledger cases."""
    return {"ledger%d" % a: [message("unknown", a * 1000 + i) for i in range(LEDGER_MESSAGES)]
            for a in range(LEDGER_ACCOUNTS)}


def write_ledger(home, lines):
    """Invitations.lst of that many of the first account's senders, sent
    today, so that none expires."""
    day = (datetime.date.today() - datetime.date(1899, 12, 30)).days
    with open(os.path.join(home, "Invitations.lst"), "wb") as f:
        f.write(b"".join(b"old%07d@ledger.example.com\x1f1=%d:Subject of the held message %d\r\n" % (i, day, i)
                         for i in range(lines)))


def write_accounts(home, name, count, dovecot_port):
    """WFAccounts.ini with that many accounts on Dovecot (name0, name1 ...,
    serials 1, 2 ...); their local POP ports."""
    ports = []
    with open(os.path.join(home, "WFAccounts.ini"), "w", newline="") as f:
        for a in range(count):
            pop_port, smtp_port = free_port(), free_port()
            ports.append(pop_port)
            f.write("[%s%d]\r\nAccount Name=%s%d\r\nInstalled=1\r\n"
                    "POP Host=127.0.0.1\r\nPOP Port=%d\r\nOld POP Port=%d\r\n"
                    "SMTP Host=127.0.0.1\r\nSMTP Port=%d\r\nOld SMTP Port=%d\r\n"
                    "eMail Address=%s%d@example.org\r\nSerial=%d\r\n"
                    % (name, a, name, a, pop_port, dovecot_port, smtp_port, free_port(), name.lower(), a, a + 1))
    return ports


class LedgerClient(Client):
    """A fresh client with an account per ledger mailbox (serials 1, 2, ...),
    mail held and nobody mailed, and a ledger of the given size."""

    def __init__(self, binary, home, dovecot_port, central_port, ledger_lines):
        os.makedirs(home)
        self.ports = write_accounts(home, "Ledger", LEDGER_ACCOUNTS, dovecot_port)
        write_settings(home, central_port, 1, b"@@example.org\r\n")
        write_ledger(home, ledger_lines)
        self.process = start_client(binary, home)
        for port in self.ports:
            wait_for_greeting(port, int(os.environ.get("KV_BENCH_START_S", "30")), "client", self.process)

    def memory_kib(self, field):
        with open("/proc/%d/status" % self.process.pid) as f:
            for text in f:
                if text.startswith(field + ":"):
                    return int(text.split()[1])
        raise SystemExit("no %s for the client" % field)

    def reset_peak(self):
        """VmHWM starts again from the resident size now."""
        with open("/proc/%d/clear_refs" % self.process.pid, "w") as f:
            f.write("5")

    def session(self, a):
        return mail_program(self.ports[a], "ledger%d" % a, 0)

    def every_account(self, rounds=1):
        """A session on every account at once, rounds of them one after
        another on each."""
        def run(a):
            for _ in range(rounds):
                self.session(a)
        threads = [threading.Thread(target=run, args=(a,)) for a in range(LEDGER_ACCOUNTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def first_sessions(self):
        """Each account's first session, one at a time: the held senders are
        recorded and the records kept, so every later session is warm."""
        for a in range(LEDGER_ACCOUNTS):
            self.session(a)


def ledger_clients(args, root, dovecot, central, lines, tag):
    """The client, and the baseline beside it, with the same ledger."""
    binaries = [("client", args.client)] + ([("baseline", args.baseline)] if args.baseline else [])
    return [(name, LedgerClient(binary, os.path.join(root, "home-%s-%s-%d" % (tag, name, lines)), dovecot.port,
                                central.port, lines)) for name, binary in binaries]


def mib(kib):
    return kib / 1024.0


def bench_ledger(args, root, dovecot, central):
    warm = max(args.again * 3, 5)
    print("Challenge ledger of 0, 10,000 and 100,000 lines, %d accounts of %d held messages: a warm session"
          " (USER, PASS, STAT, LIST, UIDL, QUIT; median of %d, each beside a direct STAT/UIDL/LIST%s), then the"
          " peak resident memory of one warm session on every account at once"
          % (LEDGER_ACCOUNTS, LEDGER_MESSAGES, warm, " and the baseline client" if args.baseline else ""))
    results = {}
    for lines in LEDGER_SIZES:
        clients = ledger_clients(args, root, dovecot, central, lines, "ledger")
        try:
            for _, client in clients:
                client.first_sessions()
            direct, times = [], {name: [] for name, _ in clients}
            for _ in range(warm):
                direct.append(direct_again(dovecot.port, "ledger0"))
                for name, client in clients:
                    times[name].append(client.session(0))
            for name, client in clients:
                client.reset_peak()
                client.every_account()
                results[(name, lines)] = (median(direct), median(times[name]), client.memory_kib("VmHWM"))
        finally:
            for _, client in clients:
                client.stop()
    for name in [n for n, _ in [("client", 0), ("baseline", 0)] if (n, 0) in results]:
        print("  %s (%s)" % (name, args.client if name == "client" else args.baseline))
        empty_time, empty_peak = results[(name, 0)][1], results[(name, 0)][2]
        for lines in LEDGER_SIZES:
            direct, session, peak = results[(name, lines)]
            print("    ledger %7d lines: warm session %7.4f s, ratio %5.2f to the empty ledger's, %5.2f to direct"
                  " (%.4f s); peak of %d sessions %7.1f MiB, %+7.1f MiB to the empty ledger's"
                  % (lines, session, session / empty_time, session / direct, direct, LEDGER_ACCOUNTS, mib(peak),
                     mib(peak - empty_peak)))
    sys.stdout.flush()


def bench_wave_memory(args, root, dovecot, central):
    sessions = LEDGER_ACCOUNTS * LEDGER_WAVE_ROUNDS
    print("Resident memory around a wave of %d sessions on a fresh client (%d accounts, %d one after another on"
          " each, the first of them cold), with a small and a big ledger: before, at the peak, and %d s after the"
          " wave's last QUIT" % (sessions, LEDGER_ACCOUNTS, LEDGER_WAVE_ROUNDS, LEDGER_SETTLE_S))
    for lines in LEDGER_WAVE_SIZES:
        clients = ledger_clients(args, root, dovecot, central, lines, "wave")
        try:
            # The start-up's probes of the ports are sessions too.
            time.sleep(LEDGER_SETTLE_S)
            for name, client in clients:
                before = client.memory_kib("VmRSS")
                client.reset_peak()
                client.every_account(LEDGER_WAVE_ROUNDS)
                peak = client.memory_kib("VmHWM")
                time.sleep(LEDGER_SETTLE_S)
                after = client.memory_kib("VmRSS")
                print("  %-8s ledger %7d lines: before %7.1f MiB, peak %7.1f MiB, after %7.1f MiB (%+.1f MiB to"
                      " before)" % (name, lines, mib(before), mib(peak), mib(after), mib(after - before)))
                sys.stdout.flush()
        finally:
            for _, client in clients:
                client.stop()


COLD_ACCOUNTS = 10
COLD_SESSIONS = 100
COLD_MESSAGES = 1000


def cold_users():
    """The wave's mailboxes: unknown, whitelisted and stamped senders in turn."""
    return {"wave%d" % a: [message(KINDS[i % len(KINDS)], i) for i in range(COLD_MESSAGES)]
            for a in range(COLD_ACCOUNTS)}


class ColdWaveClient(Client):
    """A fresh client with the wave's accounts, one per mailbox."""

    def __init__(self, binary, home, dovecot_port, central_port):
        os.makedirs(home)
        self.ports = write_accounts(home, "Wave", COLD_ACCOUNTS, dovecot_port)
        write_settings(home, central_port, 1, b"@@example.org\r\n")
        self.process = start_client(binary, home)
        for port in self.ports:
            wait_for_greeting(port, int(os.environ.get("KV_BENCH_START_S", "30")), "client", self.process)

    def main_thread_seconds(self):
        with open("/proc/%d/task/%d/stat" % (self.process.pid, self.process.pid)) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cold_direct(job):
    port, user = job
    return direct_first(port, user, COLD_MESSAGES)


def cold_client(job):
    port, user, expected = job
    return mail_program(port, user, expected)


def run_cold_wave(pool, fn, jobs):
    start = time.perf_counter()
    pool.map(fn, jobs, chunksize=1)
    return time.perf_counter() - start


# Logins of a hundred sessions at once: login processes that serve many
# connections, and mail processes started ahead, or Dovecot's process
# start-ups would be all that either wave measures.
COLD_DOVECOT_CONF = """service pop3-login {
  service_count = 0
  process_min_avail = 4
}
service pop3 {
  process_min_avail = %d
}
default_process_limit = %d
""" % (COLD_SESSIONS, 3 * COLD_SESSIONS)


def bench_cold(args, root, central):
    """Each session in a process of its own, so that the mail programs'
    side is never the bottleneck of either wave."""
    os.makedirs(os.path.join(root, "dovecot-cold"))
    dovecot = Dovecot(os.path.join(root, "dovecot-cold"), cold_users(), COLD_DOVECOT_CONF)
    try:
        bench_cold_waves(args, root, dovecot, central)
    finally:
        dovecot.stop()


def bench_cold_waves(args, root, dovecot, central):
    per_account = COLD_SESSIONS // COLD_ACCOUNTS
    users = ["wave%d" % (n % COLD_ACCOUNTS) for n in range(COLD_SESSIONS)]
    # Unknown senders are held; whitelisted and stamped ones are seen.
    expected = COLD_MESSAGES - (COLD_MESSAGES + len(KINDS) - 1) // len(KINDS)
    binaries = [("client", args.client)] + ([("baseline", args.baseline)] if args.baseline else [])
    print("Cold wave: %d first sessions at once, %d accounts of %d messages, %d sessions each, on a fresh"
          " client (mail program: USER, PASS, STAT, LIST, UIDL, QUIT), against the same wave of direct"
          " STAT/UIDL/LIST/TOP loops (medians of %d rounds%s)"
          % (COLD_SESSIONS, COLD_ACCOUNTS, COLD_MESSAGES, per_account, args.rounds,
             ", the binaries interleaved" if args.baseline else ""))
    direct_jobs = [(dovecot.port, user) for user in users]
    times = {name: [] for name, _ in binaries}
    busy = {name: [] for name, _ in binaries}
    direct = []
    with multiprocessing.get_context("fork").Pool(COLD_SESSIONS) as pool:
        # Dovecot indexes each mailbox at its first session.
        run_cold_wave(pool, cold_direct, direct_jobs[:COLD_ACCOUNTS])
        for r in range(args.rounds):
            direct.append(run_cold_wave(pool, cold_direct, direct_jobs))
            for name, binary in binaries:
                client = ColdWaveClient(binary, os.path.join(root, "home-cold-%s-%d" % (name, r)), dovecot.port,
                                        central.port)
                try:
                    before = client.main_thread_seconds()
                    elapsed = run_cold_wave(pool, cold_client,
                                            [(client.ports[n % COLD_ACCOUNTS], users[n], expected)
                                             for n in range(COLD_SESSIONS)])
                    busy[name].append(client.main_thread_seconds() - before)
                    times[name].append(elapsed)
                finally:
                    client.stop()
    for name, _ in binaries:
        line("%s: cold wave of %d sessions" % (name, COLD_SESSIONS), median(direct), median(times[name]),
             best(direct, times[name]))
        print("  %-44s main thread busy %.2f s of %.2f s (medians)"
              % ("", median(busy[name]), median(times[name])))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("client")
    parser.add_argument("--messages", default="1000,10000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--again", type=int, default=5, help="second sessions a round")
    parser.add_argument("--cases", default="scan,listing,retr,idle,whitelist,waiting")
    parser.add_argument("--baseline", help="another client binary (an older build) run beside the client")
    args = parser.parse_args()
    args.client = os.path.abspath(args.client)
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    sizes = [int(n) for n in args.messages.split(",") if n]
    cases = set(args.cases.split(","))
    root = tempfile.mkdtemp(prefix="kvbench-")
    # Dovecot's own processes run as other users and must reach their files.
    os.chmod(root, 0o755)
    dovecot = None
    try:
        users = {"%s%d" % (kind, count): [message(kind, i) for i in range(count)]
                 for kind in KINDS for count in set(sizes) | ({1000} if cases & {"listing", "waiting"} else set())}
        if cases & {"ledger", "wave"}:
            users.update(ledger_users())
        if "retr" in cases:
            users["big"] = [big_message(i) for i in range(RETR_COUNT)]
        os.makedirs(os.path.join(root, "dovecot"))
        dovecot = Dovecot(os.path.join(root, "dovecot"), users)
        central = CentralStandIn()
        central.start()
        print("client: %s" % args.client)
        if "scan" in cases:
            bench_scan(args, root, dovecot, central, sizes)
        if "listing" in cases:
            bench_listing(args, root, dovecot, central)
        if "retr" in cases:
            bench_retr(args, root, dovecot, central)
        if "idle" in cases:
            bench_idle(args, root, dovecot, central)
        if "whitelist" in cases:
            bench_whitelist(args, root, dovecot, central)
        if "waiting" in cases:
            bench_waiting(args, root, dovecot)
        if "ledger" in cases:
            bench_ledger(args, root, dovecot, central)
        if "wave" in cases:
            bench_wave_memory(args, root, dovecot, central)
        if "cold" in cases:
            bench_cold(args, root, central)
    finally:
        if dovecot:
            dovecot.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
