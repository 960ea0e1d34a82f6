#pragma once
// The mails the client writes itself (challenges, recruitment and test mail),
// as the bytes that go to the SMTP server: headers, the subject encoded as
// RFC 2047 words when it is not plain ASCII, a quoted-printable UTF-8 body,
// CR LF after every line.

#include <QByteArray>
#include <QDateTime>
#include <QString>

struct rMailMessage
{
    QByteArray From;
    QByteArray To;
    QString Subject;
    QString Body;
    bool Html = false;
    QDateTime Date = QDateTime::currentDateTime();
};

// The text without CR, LF and NUL: what may go into a header line.
QByteArray HeaderSafe(const QByteArray &text);
QString HeaderSafe(const QString &text);
// Held-mail text as a person reads it: UTF-8 when it is valid UTF-8, else
// each byte as one Latin-1 character.
QString MailText(const QByteArray &bytes);
// "Subject: ..." without its line end: plain when short ASCII, else folded
// encoded words ("=?UTF-8?B?...?=", at most 75 characters each).
QByteArray SubjectHeader(const QString &subject);
// Quoted-printable with CR LF line ends and soft breaks before 76 characters.
QByteArray QuotedPrintable(const QByteArray &utf8);
QByteArray BuildMailMessage(const rMailMessage &message);
