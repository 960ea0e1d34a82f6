"""A mail program's SMTP send through Python's smtplib.

Usage: smtp_client.py PORT FROM TO[,TO...] MESSAGE_FILE [USER PASSWORD]
With a user, logs in with AUTH LOGIN first. Several messages go on one
connection when TO and MESSAGE_FILE each list them joined by "+"; for each
message a line "refused: ADDR,..." names the recipients the server refused.
"""
import smtplib
import sys


def main():
    port = int(sys.argv[1])
    sender = sys.argv[2]
    recipients = [to.split(",") for to in sys.argv[3].split("+")]
    messages = []
    for name in sys.argv[4].split("+"):
        with open(name, "rb") as f:
            messages.append(f.read())
    with smtplib.SMTP("127.0.0.1", port, local_hostname="client.test", timeout=20) as client:
        client.ehlo()
        if len(sys.argv) > 6:
            client.login(sys.argv[5], sys.argv[6], initial_response_ok=False)
        for to, message in zip(recipients, messages):
            refused = client.sendmail(sender, to, message)
            print("refused: " + ",".join(sorted(refused)), flush=True)


if __name__ == "__main__":
    main()
