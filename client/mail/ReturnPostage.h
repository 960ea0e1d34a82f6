#pragma once
// The challenge mail: an HTML page per held message that asks its sender to
// validate the message on the maker's web server.

#include <QDate>
#include <QString>

class TReturnPostage
{
public:
    // Every text from the held mail is HTML-escaped in the page and
    // percent-encoded in the validation link. The date is the day the
    // message was received, in the user's short date format.
    static QString BuildChallengeHtml(const QString &subject, const QString &senderAddress,
                                      const QString &ownAddress, int holdDays,
                                      const QDate &received = QDate::currentDate());
};
