#include "BuildConfig.h"
#include "WebAddresses.h"

#include <QTest>
#include <QUrlQuery>

class TestWebAddresses : public QObject
{
    Q_OBJECT
private slots:
    void addressesOnTheWebHost();
    void challengeLinkEncodesAddresses();
    void questionnaireEncodesAnswers();
};

static QString host() { return QString::fromLatin1(kv::build::WebHost); }

void TestWebAddresses::addressesOnTheWebHost()
{
    QCOMPARE(WebAddresses::siteRoot(), "http://" + host());
    QCOMPARE(WebAddresses::informationFile().toString(), "http://" + host() + "/Information.rtf");
    QCOMPARE(WebAddresses::programFile("Replyward.eee").toString(), "http://" + host() + "/Replyward.eee");
    QCOMPARE(WebAddresses::tutorialPage().toString(), "http://" + host() + "/Kestrelvane/Tutorial-1_The_Icon.html");
}

void TestWebAddresses::challengeLinkEncodesAddresses()
{
    QCOMPARE(WebAddresses::challengeLink("me@home.example", "you@there.example"),
             "http://" + host() + "/Executables/ChalResp.dll/Go?&recipient=me@home.example&sender=you@there.example");
    // An address cannot add a field of its own to the query.
    const QString forged = WebAddresses::challengeLink("me@home.example", "x@y.example&recipient=evil #frag");
    QVERIFY(forged.endsWith("&sender=x@y.example%26recipient%3Devil%20%23frag"));
    const QUrlQuery query(QUrl(forged).query());
    QCOMPARE(query.allQueryItemValues("recipient"), QStringList{"me@home.example"});
}

void TestWebAddresses::questionnaireEncodesAnswers()
{
    const QUrl url = WebAddresses::questionnaire(
        {{"R", "2"}, {"T", "-1"}, {"E", "a b@c.example"}, {"C", "too slow\r\nbye&more"}});
    QCOMPARE(url.toString(QUrl::FullyEncoded),
             "http://" + host() + "/executables/answers.exe/exit?R=2&T=-1&E=a%20b@c.example&C=too%20slow%0D%0Abye%26more");
}

QTEST_GUILESS_MAIN(TestWebAddresses)
#include "tst_webaddresses.moc"
