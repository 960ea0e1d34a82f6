"""An SMTP server that keeps every message it receives (aiosmtpd).

Usage: smtp_sink.py FOLDER
Listens on an ephemeral loopback port and prints it. Each message is written
byte for byte as FOLDER/msg-NNN.eml, its envelope beside it as .env. Any AUTH
login is accepted, also without TLS.
"""
import asyncio
import os
import sys

from aiosmtpd.smtp import SMTP, AuthResult


class Keeper:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        path = os.path.join(self.folder, "msg-%03d" % self.count)
        with open(path + ".env", "w") as f:
            f.write(envelope.mail_from + "\n" + "\n".join(envelope.rcpt_tos) + "\n")
        with open(path + ".tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(path + ".tmp", path + ".eml")
        return "250 Message accepted"


def accept_any(server, session, envelope, mechanism, auth_data):
    return AuthResult(success=True)


async def main():
    keeper = Keeper(sys.argv[1])
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(keeper, hostname="sink.test", authenticator=accept_any,
                     auth_require_tls=False),
        "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
