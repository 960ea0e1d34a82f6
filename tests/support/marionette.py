#!/usr/bin/python3
"""Asks a running Thunderbird, through its Marionette port on 127.0.0.1, to
fetch the new mail of its default account's POP3 server with the given
password, and prints the subjects of its Inbox as JSON once at least the
expected number of messages are there, or, with EXPECTED -1, once the fetch
has ended (or the time is up). Or, with "send",
to send a message from its default identity as the compose window does,
with a copy to the identity's Sent folder, and prints as JSON how the
sending and the copy ended (null: not within the time), the subjects of
that Sent folder and whether Thunderbird finds a saved password for the
account's incoming and outgoing server (else it would ask for one). Or, with
"remember", to save a password for the user at each origin.

usage: marionette.py PORT PASSWORD EXPECTED
       marionette.py PORT send SUBJECT
       marionette.py PORT remember USER PASSWORD ORIGIN...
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
let ended = false;
const listener = {
  QueryInterface: ChromeUtils.generateQI(["nsIUrlListener"]),
  OnStartRunningUrl() {},
  OnStopRunningUrl() { ended = true; },
};
MailServices.pop3.GetNewMail(win ? win.msgWindow : null, listener, inbox, server);
const subjects = () => [...inbox.messages].map(m => m.mime2DecodedSubject);
let tries = 0;
const poll = () => {
  const seen = subjects();
  if ((expected >= 0 ? seen.length >= expected : ended) || ++tries > 300) {
    resolve(seen);
  } else {
    setTimeout(poll, 100);
  }
};
poll();
"""

SEND = r"""
const [subject, resolve] = arguments;
const { MailServices } = ChromeUtils.importESModule("resource:///modules/MailServices.sys.mjs");
const { MailUtils } = ChromeUtils.importESModule("resource:///modules/MailUtils.sys.mjs");
const { setTimeout } = ChromeUtils.importESModule("resource://gre/modules/Timer.sys.mjs");
const account = MailServices.accounts.defaultAccount;
const identity = account.defaultIdentity;
const fields = Cc["@mozilla.org/messengercompose/composefields;1"].createInstance(Ci.nsIMsgCompFields);
fields.from = identity.email;
fields.to = "friend@example.test";
fields.subject = subject;
// What the compose window files the copy under: the identity's Sent folder.
fields.fcc = identity.fccFolderURI;
const result = { fcc: fields.fcc, sending: null, copy: null, sent: [], saved: {} };
const listener = {
  QueryInterface: ChromeUtils.generateQI(["nsIMsgSendListener", "nsIMsgCopyServiceListener"]),
  onStartSending() {},
  onSendProgress() {},
  onStatus() {},
  onStopSending(id, status) { result.sending = status; },
  onGetDraftFolderURI() {},
  onSendNotPerformed() {},
  onTransportSecurityError() {},
  onStartCopy() {},
  onProgress() {},
  setMessageKey() {},
  getMessageId() { return null; },
  onStopCopy(status) { result.copy = status; },
};
const send = Cc["@mozilla.org/messengercompose/send;1"].createInstance(Ci.nsIMsgSend);
send.createAndSendMessage(null, identity, account.key, fields, false, false, Ci.nsIMsgSend.nsMsgDeliverNow,
                          null, "text/plain", "Hello.\r\n", null, null, listener, null, null,
                          Ci.nsIMsgCompType.New);
// The look-up Thunderbird makes before it asks: origin and realm are the
// store type (or smtp) and the host name, the user must match.
const saved = async (scheme, server) => {
  const origin = `${scheme}://${encodeURIComponent(server.hostname)}`;
  const logins = await Services.logins.searchLoginsAsync({ origin, httpRealm: origin });
  return logins.some(l => l.username == server.username);
};
(async () => {
  const outgoing = MailServices.outgoingServer.getServerByIdentity(identity).QueryInterface(Ci.nsISmtpServer);
  result.saved.incoming = await saved(account.incomingServer.localStoreType, account.incomingServer);
  result.saved.outgoing = await saved("smtp", outgoing);
})();
let tries = 0;
const poll = () => {
  if ((result.copy === null || result.saved.outgoing === undefined) && ++tries <= 200) {
    setTimeout(poll, 100);
    return;
  }
  try {
    const folder = MailUtils.getExistingFolder(identity.fccFolderURI);
    result.sent = folder ? [...folder.messages].map(m => m.mime2DecodedSubject) : [];
  } catch (e) {}
  resolve(result);
};
poll();
"""

REMEMBER = r"""
const [user, password, origins, resolve] = arguments;
(async () => {
  for (const origin of origins) {
    const login = Cc["@mozilla.org/login-manager/loginInfo;1"].createInstance(Ci.nsILoginInfo);
    login.init(origin, null, origin, user, password, "", "");
    await Services.logins.addLoginAsync(login);
  }
  resolve(origins.length);
})();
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
    port = int(sys.argv[1])
    if sys.argv[2] == "send":
        script, args = SEND, [sys.argv[3]]
    elif sys.argv[2] == "remember":
        script, args = REMEMBER, [sys.argv[3], sys.argv[4], sys.argv[5:]]
    else:
        script, args = FETCH, [sys.argv[2], int(sys.argv[3])]
    m = Marionette(port)
    m.call("WebDriver:NewSession", {"capabilities": {}})
    m.call("Marionette:SetContext", {"value": "chrome"})
    result = m.call("WebDriver:ExecuteAsyncScript",
                    {"script": script, "args": args, "scriptTimeout": 60000})
    print(json.dumps(result["value"]))
    m.call("WebDriver:DeleteSession", {})


if __name__ == "__main__":
    main()
