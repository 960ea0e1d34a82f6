#include "ReturnPostage.h"

#include "WebAddresses.h"

#include <QLocale>

namespace {

const QString Head = QStringLiteral(
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\r\n"
    "<HTML>\r\n<HEAD><TITLE> Kestrelvane Challenge Response </TITLE></HEAD>\r\n"
    "<B>The anti-spam software of the person you wrote to does not know your address yet, "
    "so it sent you this mail.</B>\r\n"
    "<BODY>\r\n<HR>\r\n"
    "<P>Please click the link below, so that your recent message and all your future mail "
    "are received promptly. <B>You do not need to send the message described below again, "
    "and you will not be asked again.</B></P>\r\n");

const QString Note = QStringLiteral(
    "<P>The link leads to a Kestrelvane page that asks you to type a few numbers into a box: "
    "something a person does in seconds and a spammer's robot cannot do.</P>\r\n");

const QString Footer = QStringLiteral(
    "<P>Thank you. Kestrelvane keeps spam out of the mailbox without losing the mail of real "
    "people: see <A href=\"%1\">%1</A>.</P>\r\n"
    "<P><B>The message referenced above will be saved for %2 days pending verification.</B></P>\r\n"
    "</BODY>\r\n</HTML>\r\n");

} // namespace

QString TReturnPostage::BuildChallengeHtml(const QString &subject, const QString &senderAddress,
                                           const QString &ownAddress, int holdDays, const QDate &received)
{
    QString page = Head;
    page += QStringLiteral("<UL>");
    page += QStringLiteral("<LI>To:            ") + ownAddress.toHtmlEscaped() + QStringLiteral("</LI>");
    page += QStringLiteral("<LI>From:          ") + senderAddress.toHtmlEscaped() + QStringLiteral("</LI>");
    page += QStringLiteral("<LI>Date Received: ") + QLocale::system().toString(received, QLocale::ShortFormat)
        + QStringLiteral("</LI>");
    page += QStringLiteral("<LI>Subject:       ") + subject.toHtmlEscaped() + QStringLiteral("</LI>");
    page += QStringLiteral("</UL>");
    page += Note;
    page += QStringLiteral("<P><NOBR><A href=\"") + WebAddresses::challengeLink(ownAddress, senderAddress)
        + QStringLiteral("\"> click here to validate the email</A>");
    page += QStringLiteral("</P></NOBR>");
    page += Footer.arg(WebAddresses::siteRoot(), QString::number(holdDays));
    return page;
}
