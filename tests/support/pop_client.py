"""A mail program's POP3 session through Python's poplib.

Usage: pop_client.py PORT COMMAND...
COMMAND is one of USER, PASS, CAPA, STAT, LIST, UIDL, TOP, RETR, DELE, RSET,
NOOP, QUIT with its arguments, or SLEEP SECONDS.
Prints, one line each, base64 of the raw bytes poplib read for the greeting
and for every command. An error answer (-ERR) is recorded like any other, and
so is an answer cut short by the server's close: a reset (the server closed
with a command of ours unread) is a close as well.
"""
import base64
import poplib
import sys
import time


class Recorder:
    def __init__(self, stream):
        self.stream = stream
        self.data = b""

    def readline(self, *args):
        line = self.stream.readline(*args)
        self.data += line
        return line

    def close(self):
        self.stream.close()


def main():
    port = int(sys.argv[1])
    client = poplib.POP3("127.0.0.1", port, timeout=20)
    print(base64.b64encode(client.welcome + b"\r\n").decode())
    recorder = Recorder(client.file)
    client.file = recorder
    for command in sys.argv[2:]:
        words = command.split(" ")
        verb = words[0].upper()
        if verb == "SLEEP":
            time.sleep(float(words[1]))
            continue
        recorder.data = b""
        try:
            if verb == "USER":
                client.user(words[1])
            elif verb == "PASS":
                client.pass_(" ".join(words[1:]))
            elif verb == "STAT":
                client.stat()
            elif verb == "LIST":
                client.list(*words[1:])
            elif verb == "UIDL":
                client.uidl(*words[1:])
            elif verb == "TOP":
                client.top(int(words[1]), int(words[2]))
            elif verb == "RETR":
                client.retr(int(words[1]))
            elif verb == "DELE":
                client.dele(int(words[1]))
            elif verb == "RSET":
                client.rset()
            elif verb == "NOOP":
                client.noop()
            elif verb == "CAPA":
                client.capa()
            elif verb == "QUIT":
                client.quit()
            else:
                raise SystemExit("unknown command " + command)
        except (poplib.error_proto, ConnectionError):
            pass
        print(base64.b64encode(recorder.data).decode())
        sys.stdout.flush()


if __name__ == "__main__":
    main()
