#pragma once
// The small mailbox that scripts/demo puts on its Dovecot, with what the
// client is to make of each message under the default settings (bad mail
// held on the server). The central-server double answers the stamps:
// "KVSC*" commercial, "KVSBAD*" refused, any other valid.

#include <QByteArray>
#include <QList>

namespace kvtest {

struct rSampleMail
{
    QByteArray from;
    QByteArray stamp; // a header line, or empty
    QByteArray subject;
    QByteArray body;
    char expectedClass; // the class letter the client gives it
    bool shown; // the mail program sees it
};

// In server order.
const QList<rSampleMail> &sampleMailbox();
// The whole message as it lies on the server.
QByteArray sampleMessage(const rSampleMail &mail);

inline constexpr const char *SampleUser = "demo";
inline constexpr const char *SamplePassword = "demo";
// The sender that stands in the demo's Whitelist.lst.
inline constexpr const char *SampleWhitelisted = "bob@example.net";

} // namespace kvtest
