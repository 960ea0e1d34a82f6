#pragma once
// Every log of the client (the diagnostic log, its saved file and
// ErrorLog.txt) goes through RedactLogText, so that a POP password or SMTP
// AUTH data never reaches one. Two nets: the arguments of PASS, APOP and AUTH
// are masked wherever such a command shows in a log line, and the relay
// registers every secret it sees (a PASS argument, each line of an AUTH
// exchange) so that the secret is masked wherever else it turns up.

#include <QByteArray>
#include <QString>

QString RedactLogText(const QString &text);

// Secrets are kept for as long as their owner (a relay pair) lives.
void RegisterLogSecret(const void *owner, const QByteArray &secret);
void ForgetLogSecrets(const void *owner);
