"""A mail program's SMTP send through Python's smtplib.

Usage: smtp_client.py PORT FROM TO[,TO...] MESSAGE_FILE [USER PASSWORD]
With a user, logs in with AUTH LOGIN first.
"""
import smtplib
import sys


def main():
    port = int(sys.argv[1])
    sender = sys.argv[2]
    recipients = sys.argv[3].split(",")
    with open(sys.argv[4], "rb") as f:
        message = f.read()
    with smtplib.SMTP("127.0.0.1", port, local_hostname="client.test", timeout=20) as client:
        client.ehlo()
        if len(sys.argv) > 6:
            client.login(sys.argv[5], sys.argv[6], initial_response_ok=False)
        client.sendmail(sender, recipients, message)


if __name__ == "__main__":
    main()
