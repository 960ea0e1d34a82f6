#include "SampleMailbox.h"

namespace kvtest {

const QList<rSampleMail> &sampleMailbox()
{
    static const QList<rSampleMail> mailbox{
        {"Alice <alice@example.com>", "x-KESTRELVANE: KVSOK1:127.0.0.1", "Lunch on Friday?",
         "Shall we meet at noon?\r\n", 'G', true},
        {"Bob <bob@example.net>", {}, "Photos from the trip", "Here they are.\r\n", 'W', true},
        {"Garden Shop <news@shop.example>", "x-KESTRELVANE: KVSC1:127.0.0.1", "Spring sale: 20% off seeds",
         "Our spring offers.\r\n", 'C', true},
        {"carol@example.org", {}, "Question about your talk", "Could you send the slides?\r\n", 'A', false},
        {"Winner Dept <prize@lottery.example>", {}, "You have won!!!", "Send your bank details.\r\n", 'A', false},
        {"deals@spam.example", "x-KESTRELVANE: KVSBAD1:127.0.0.1", "Cheap watches, stamped",
         "A stamp the central server refuses.\r\n", 'A', false},
    };
    return mailbox;
}

QByteArray sampleMessage(const rSampleMail &mail)
{
    QByteArray text = "From: " + mail.from + "\r\nTo: demo@example.org\r\n";
    if (!mail.stamp.isEmpty())
        text += mail.stamp + "\r\n";
    return text + "Subject: " + mail.subject + "\r\nDate: Sat, 12 Dec 2026 09:00:00 +0000\r\nMessage-ID: <"
           + QByteArray::number(qHash(mail.subject)) + "@sample.example>\r\n\r\n" + mail.body;
}

} // namespace kvtest
