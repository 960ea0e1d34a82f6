"""An SMTP server that keeps every message it receives (aiosmtpd).

Usage: smtp_sink.py FOLDER [options]
Listens on an ephemeral loopback port and prints it. Each message is written
byte for byte as FOLDER/msg-NNN.eml, its envelope beside it as .env. Any AUTH
login is accepted; each is written to FOLDER/auth.log as one line:
mechanism, login, password and whether the connection was encrypted
("tls" or "plain"), separated by blanks.

Options:
  --tls CERT KEY      offer STARTTLS with this certificate
  --implicit-tls      with --tls: TLS from the first byte instead of STARTTLS
  --auth-require-tls  AUTH only after STARTTLS (offered only then)
  --no-auth           offer no AUTH at all
  --refuse-rcpt       answer every RCPT with 550
  --stall-data        never answer the end of a message's DATA
  --offer-all         the EHLO answer also offers PIPELINING, STARTTLS,
                      CHUNKING and BINARYMIME (only PIPELINING works)
A recipient whose address begins with "refused" is always refused with 550.
"""
import asyncio
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult


class Keeper:
    def __init__(self, folder, refuse_rcpt, stall_data, offer_all, no_auth):
        self.folder = folder
        self.no_auth = no_auth
        self.count = 0
        self.refuse_rcpt = refuse_rcpt
        self.stall_data = stall_data
        self.offer_all = offer_all

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.no_auth:
            # aiosmtpd names its own mechanisms even without an authenticator.
            last = responses.pop()
            responses = [r for r in responses if not r[4:].upper().startswith("AUTH")]
            if not last[4:].upper().startswith("AUTH"):
                responses.append(last)
            else:
                responses[-1] = "250 " + responses[-1][4:]
        if self.offer_all:
            last = responses.pop()
            responses += ["250-PIPELINING", "250-STARTTLS", "250-CHUNKING", "250-BINARYMIME",
                          "250 " + last[4:]]
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.refuse_rcpt or address.lower().startswith("refused"):
            return "550 5.1.1 Mailbox refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.stall_data:
            await asyncio.sleep(3600)
        self.count += 1
        path = os.path.join(self.folder, "msg-%03d" % self.count)
        with open(path + ".env", "w") as f:
            f.write(envelope.mail_from + "\n" + "\n".join(envelope.rcpt_tos) + "\n")
        with open(path + ".tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(path + ".tmp", path + ".eml")
        return "250 Message accepted"


def make_authenticator(folder):
    def accept_any(server, session, envelope, mechanism, auth_data):
        login = getattr(auth_data, "login", b"") or b""
        password = getattr(auth_data, "password", b"") or b""
        with open(os.path.join(folder, "auth.log"), "ab") as f:
            f.write(b" ".join([mechanism.encode(), login, password,
                               b"tls" if session.ssl is not None else b"plain"]) + b"\n")
        return AuthResult(success=True)
    return accept_any


async def main():
    args = sys.argv[1:]
    folder = args.pop(0)
    tls_context = None
    if "--tls" in args:
        i = args.index("--tls")
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(args[i + 1], args[i + 2])
    keeper = Keeper(folder, "--refuse-rcpt" in args, "--stall-data" in args, "--offer-all" in args,
                    "--no-auth" in args)
    implicit = tls_context if "--implicit-tls" in args else None
    options = dict(hostname="sink.test", tls_context=None if implicit else tls_context,
                   auth_require_tls="--auth-require-tls" in args)
    if "--no-auth" not in args:
        options["authenticator"] = make_authenticator(folder)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: SMTP(keeper, **options), "127.0.0.1", 0, ssl=implicit)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
