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
    // Form encoding: a blank is '+', so a plus sign must be escaped; the
    // characters that the page's decoder takes as they are stay unescaped
    // ('~' is one of the address's own unreserved characters, so it is sent
    // bare, which reads the same).
    const QUrl url = WebAddresses::questionnaire({{"R", "-1"},
                                                  {"T", "-1"},
                                                  {"E", "a b+c@d.example"},
                                                  {"C", "too slow\r\nbye&more=x ~!$'()*-._ \xc3\xa9"}});
    QCOMPARE(url.toString(QUrl::FullyEncoded),
             "http://" + host()
                 + "/executables/answers.exe/exit?R=-1&T=-1&E=a+b%2Bc@d.example"
                   "&C=too+slow%0D%0Abye%26more%3Dx+~!$'()*-._+%C3%A9");
}

QTEST_GUILESS_MAIN(TestWebAddresses)
#include "tst_webaddresses.moc"
