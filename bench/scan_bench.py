"""Mailbox scan benchmark: the client's scan of a Dovecot mailbox against
the same STAT, UIDL, LIST and TOP sequence sent directly with poplib.

Usage: scan_bench.py CLIENT_BINARY [--messages N] [--rounds N]

Fills a Dovecot maildir with N generated messages (1000 by default), then
for each round times:
  direct  connect, USER, PASS, STAT, UIDL, LIST and TOP n 0 of every message
  client  connect to a freshly started client, USER, PASS and STAT, whose
          answer reaches the mail program once the client's own scan ended
and prints the medians, their ratio, the client's CPU time during its scan
and its peak memory (VmHWM).
Everything runs on 127.0.0.1; the central server is a local stand-in that
answers every request "OK", so the client's start-up does not wait for it.
"""
import argparse
import grp
import os
import poplib
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

USER = "bench"
PASSWORD = "bench pw"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def message(i):
    body = "".join("Line %d of the body of message %d.\r\n" % (n, i) for n in range(20))
    return ("From: Sender %d <sender%d@example.org>\r\n"
            "To: bench@example.org\r\n"
            "Subject: Message number %d\r\n"
            "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
            "Message-ID: <%d@example.org>\r\n"
            "\r\n%s" % (i, i, i, i, body)).encode()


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
    def __init__(self, root, count):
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
        maildir = os.path.join(root, "mail", USER, "Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub))
        for i in range(count):
            with open(os.path.join(maildir, "new", "%d.M%dP1.bench" % (1700000000 + i, i)), "wb") as f:
                f.write(message(i))
        if as_root:
            for folder, dirs, files in os.walk(os.path.join(root, "mail")):
                os.chown(folder, entry.pw_uid, entry.pw_gid)
                for name in files:
                    os.chown(os.path.join(folder, name), entry.pw_uid, entry.pw_gid)
        with open(os.path.join(root, "passwd"), "w") as f:
            f.write("%s:{PLAIN}%s\n" % (USER, PASSWORD))
        os.makedirs(os.path.join(root, "state"))
        conf = os.path.join(root, "dovecot.conf")
        with open(conf, "w") as f:
            f.write(DOVECOT_CONF.format(
                root=root, port=self.port, login=login, internal=internal, mailuser=mailuser, group=group,
                nonroot="" if as_root else "service anvil {\n  chroot =\n}\n",
                chroot="" if as_root else "chroot ="))
        self.process = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", conf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        wait_for_greeting(self.port, 15, "dovecot", self.process)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def wait_for_greeting(port, seconds, name, process):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if process.poll() is not None:
            raise SystemExit("%s ended with exit code %d" % (name, process.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                if s.recv(100).startswith(b"+OK"):
                    return
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit("%s: no POP greeting on port %d" % (name, port))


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


def login(port):
    pop = poplib.POP3("127.0.0.1", port, timeout=120)
    pop.user(USER)
    pop.pass_(PASSWORD)
    return pop


def direct_scan(port, count):
    start = time.perf_counter()
    pop = login(port)
    messages, _ = pop.stat()
    pop.uidl()
    pop.list()
    for n in range(1, messages + 1):
        pop.top(n, 0)
    elapsed = time.perf_counter() - start
    pop.quit()
    if messages != count:
        raise SystemExit("direct: %d messages, expected %d" % (messages, count))
    return elapsed


class Client:
    def __init__(self, binary, home, dovecot_port, central_port):
        self.pop_port = free_port()
        with open(os.path.join(home, "WFAccounts.ini"), "w", newline="") as f:
            f.write("[Bench]\r\nAccount Name=Bench\r\nInstalled=1\r\n"
                    "POP Host=127.0.0.1\r\nPOP Port=%d\r\nOld POP Port=%d\r\n"
                    "SMTP Host=127.0.0.1\r\nSMTP Port=%d\r\nOld SMTP Port=%d\r\n"
                    "eMail Address=bench@example.org\r\nSerial=1\r\n"
                    % (self.pop_port, dovecot_port, free_port(), free_port()))
        with open(os.path.join(home, "KestrelvaneClient.Ini"), "w", newline="") as f:
            # Mail held on the server: the scan also saves the held records.
            f.write("[LOCAL]\r\nMsg Handling=1\r\nResponse Messages=0\r\n"
                    "[SERVER]\r\nHost=127.0.0.1\r\nAuthPort=%d\r\nForewardPort=%d\r\n"
                    "Verify Port=%d\r\nTrust Port=%d\r\n" % ((central_port,) * 4))
        # Every sender's domain is whitelisted, so the client's view shows
        # the whole mailbox after classifying each message.
        with open(os.path.join(home, "Whitelist.lst"), "w", newline="") as f:
            f.write("@@example.org\r\n")
        for name in ("Bench.pvw", "Bench.vmg"):
            if os.path.exists(os.path.join(home, name)):
                os.remove(os.path.join(home, name))
        env = dict(os.environ, KESTRELVANE_HOME=home, XDG_RUNTIME_DIR=home, QT_QPA_PLATFORM="offscreen")
        self.process = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Relayed greetings mean the client is up and its event loop free.
        wait_for_greeting(self.pop_port, int(os.environ.get("KV_BENCH_START_S", "20")), "client", self.process)

    def peak_memory_kib(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def cpu_seconds(self):
        """Time the client's main thread has run, in seconds."""
        with open("/proc/%d/schedstat" % self.process.pid) as f:
            return int(f.read().split()[0]) / 1e9

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def client_scan(port, count):
    start = time.perf_counter()
    pop = login(port)
    messages, _ = pop.stat()
    elapsed = time.perf_counter() - start
    pop.quit()
    if messages != count:
        raise SystemExit("client: %d messages, expected %d" % (messages, count))
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("client")
    parser.add_argument("--messages", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="kvbench-")
    # Dovecot's own processes run as other users and must reach their files.
    os.chmod(root, 0o755)
    dovecot = None
    try:
        os.makedirs(os.path.join(root, "dovecot"))
        dovecot = Dovecot(os.path.join(root, "dovecot"), args.messages)
        central = CentralStandIn()
        central.start()
        home = os.path.join(root, "home")
        os.makedirs(home)
        # Dovecot indexes the mailbox at its first session.
        direct_scan(dovecot.port, args.messages)
        direct, through, cpu, peaks = [], [], [], []
        for _ in range(args.rounds):
            direct.append(direct_scan(dovecot.port, args.messages))
            client = Client(args.client, home, dovecot.port, central.port)
            try:
                before = client.cpu_seconds()
                through.append(client_scan(client.pop_port, args.messages))
                cpu.append(client.cpu_seconds() - before)
                peaks.append(client.peak_memory_kib())
            finally:
                client.stop()
        d, c = statistics.median(direct), statistics.median(through)
        print("messages: %d, rounds: %d" % (args.messages, args.rounds))
        print("direct poplib loop:  median %.3f s  (%s)" % (d, " ".join("%.3f" % t for t in direct)))
        print("through the client:  median %.3f s  (%s)" % (c, " ".join("%.3f" % t for t in through)))
        print("ratio client/direct: %.2f" % (c / d))
        print("client CPU during the scan: median %.3f s" % statistics.median(cpu))
        print("client peak memory (VmHWM): %d KiB" % max(peaks))
    finally:
        if dovecot:
            dovecot.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
