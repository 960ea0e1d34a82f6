#!/usr/bin/python3
"""Asks a running Thunderbird, through its Marionette port on 127.0.0.1, to
fetch the new mail of its default account's POP3 server with the given
password, and prints the subjects of its Inbox as JSON once at least the
expected number of messages are there (or the time is up).

usage: marionette.py PORT PASSWORD EXPECTED
"""
import json
import socket
import sys

FETCH = r"""
const [password, expected, resolve] = arguments;
const { MailServices } = ChromeUtils.importESModule("resource:///modules/MailServices.sys.mjs");
const { setTimeout } = ChromeUtils.importESModule("resource://gre/modules/Timer.sys.mjs");
const server = MailServices.accounts.defaultAccount.incomingServer;
server.password = password;
const inbox = server.rootFolder.getFolderWithFlags(Ci.nsMsgFolderFlags.Inbox);
const win = Services.wm.getMostRecentWindow("mail:3pane");
try {
  win.gTabmail.currentAbout3Pane.displayFolder(inbox);
} catch (e) {}
MailServices.pop3.GetNewMail(win ? win.msgWindow : null, null, inbox, server);
const subjects = () => [...inbox.messages].map(m => m.mime2DecodedSubject);
let tries = 0;
const poll = () => {
  const seen = subjects();
  if (seen.length >= expected || ++tries > 300) {
    resolve(seen);
  } else {
    setTimeout(poll, 100);
  }
};
poll();
"""


class Marionette:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.buffer = b""
        self.next_id = 0
        self.receive()  # the server's hello

    def receive(self):
        while b":" not in self.buffer:
            self.buffer += self._read()
        length, _, rest = self.buffer.partition(b":")
        length = int(length)
        while len(rest) < length:
            rest += self._read()
        self.buffer = rest[length:]
        return json.loads(rest[:length])

    def _read(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("Marionette closed the connection")
        return data

    def call(self, command, params):
        self.next_id += 1
        data = json.dumps([0, self.next_id, command, params]).encode()
        self.sock.sendall(str(len(data)).encode() + b":" + data)
        while True:
            answer = self.receive()
            if answer[0] == 1 and answer[1] == self.next_id:
                if answer[2]:
                    raise RuntimeError(f"{command}: {answer[2]}")
                return answer[3]


def main():
    port, password, expected = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    m = Marionette(port)
    m.call("WebDriver:NewSession", {"capabilities": {}})
    m.call("Marionette:SetContext", {"value": "chrome"})
    result = m.call("WebDriver:ExecuteAsyncScript",
                    {"script": FETCH, "args": [password, expected], "scriptTimeout": 60000})
    print(json.dumps(result["value"]))
    m.call("WebDriver:DeleteSession", {})


if __name__ == "__main__":
    main()
