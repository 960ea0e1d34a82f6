#include "ServerComTest.h"

#include "Await.h"
#include "BuildConfig.h"
#include "Dialogs.h"
#include "FileNames.h"
#include "IniFile.h"
#include "UDPSocket.h"
#include "WebAddresses.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHostInfo>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>

namespace {

const QString Server = QStringLiteral("SERVER");

int tryTimeout()
{
    int timeout = 15000;
#ifdef KV_TEST_HOOKS
    bool ok = false;
    const int divisor = qEnvironmentVariableIntValue("KESTRELVANE_TEST_TIME_DIVISOR", &ok);
    if (ok && divisor > 1)
        timeout /= divisor;
#endif
    return timeout;
}

} // namespace

TPortTestPorts PortTestPorts()
{
    TPortTestPorts ports;
#ifdef KV_TEST_HOOKS
    const QStringList given = qEnvironmentVariable("KESTRELVANE_TEST_CENTRAL_PORTS").split(QLatin1Char(','));
    if (given.size() == 5) {
        for (int i = 0; i < 4; ++i)
            ports.Normal[size_t(i)] = given[i].toInt();
        ports.Fallback = given[4].toInt();
    }
#endif
    return ports;
}

TServerComTest::TServerComTest(const QString &appDir, QWidget *owner) : QDialog(owner), TryTimeoutMs(tryTimeout())
{
    setObjectName(QStringLiteral("ServerComTest"));
    setWindowTitle(QStringLiteral("Test Server Communication"));
    Label1 = new QLabel(this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setWordWrap(true);
    Label1->setStyleSheet(QStringLiteral("color: navy;"));
    Label1->setMinimumWidth(420);
    Label2 = new QLabel(QStringLiteral("Click button to test the ports:"), this);
    bTestPorts = new QPushButton(QStringLiteral("TEST PORTS"), this);
    bTestPorts->setObjectName(QStringLiteral("bTestPorts"));
    bAbandon = new QPushButton(QStringLiteral("ABANDON TESTS"), this);
    bAbandon->setObjectName(QStringLiteral("bAbandon"));
    StatusBar1 = new QStatusBar(this);
    StatusBar1->setSizeGripEnabled(false);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(Label2);
    buttons->addWidget(bTestPorts);
    buttons->addStretch();
    buttons->addWidget(bAbandon);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    layout->addWidget(StatusBar1);
    connect(bTestPorts, &QPushButton::clicked, this, [this] { kv::spawn(bTestPortsClick()); });
    connect(bAbandon, &QPushButton::clicked, this, &TServerComTest::bAbandonClick);

    ClientIni = std::make_unique<kv::IniFile>(appDir + QLatin1Char('/') + QString(kv::files::ClientIni));
    Label1->setText(QStringLiteral("Ensure that your internet connection is active then click the 'TEST PORTS' "
                                   "button.\r\n\r\nThis test verifies that Kestrelvane can communicate with its "
                                   "server through any router or firewall software you are using.  If the test "
                                   "fails, the troubleshooting pages at ")
                    + WebAddresses::siteRoot() + QStringLiteral(" tell how to open the ports."));
}

TServerComTest::~TServerComTest() = default;

void TServerComTest::LoadServerSettings()
{
    ServerHost = ClientIni->readString(Server, QStringLiteral("Host"), QString::fromLatin1(kv::build::CentralHost));
    AuthPort = ClientIni->readInteger(Server, QStringLiteral("AuthPort"), 2600);
    ForwardPort = ClientIni->readInteger(Server, QStringLiteral("ForewardPort"), 2601);
    VerifyPort = ClientIni->readInteger(Server, QStringLiteral("Verify Port"), 2602);
    TrustPort = ClientIni->readInteger(Server, QStringLiteral("Trust Port"), 2603);
}

void TServerComTest::SaveServerSettings()
{
    kv::IniFile::Batch batch(*ClientIni);
    ClientIni->writeBool(QStringLiteral("PTEST"), QStringLiteral("Flag"), TestPassed);
    ClientIni->writeString(Server, QStringLiteral("Host"), ServerHost);
    ClientIni->writeInteger(Server, QStringLiteral("AuthPort"), AuthPort);
    ClientIni->writeInteger(Server, QStringLiteral("ForewardPort"), ForwardPort);
    ClientIni->writeInteger(Server, QStringLiteral("Verify Port"), VerifyPort);
    ClientIni->writeInteger(Server, QStringLiteral("Trust Port"), TrustPort);
    if (!batch.commit())
        throw kv::Exception(ClientIni->fileName() + QStringLiteral(" could not be written: ") + ClientIni->lastError());
}

void TServerComTest::ShowStatus(const QString &text)
{
    StatusHistory.append(text);
    StatusBar1->showMessage(text);
}

QCoro::Task<bool> TServerComTest::TryPort(std::shared_ptr<TPlainUDPSocket> socket, QString address, int port)
{
    QPointer<TServerComTest> self(this);
    socket->SetRemote(address, port);
    socket->Open();
    QByteArray reply;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ShowStatus(ServerHost + QLatin1Char(' ') + QString::number(port) + QStringLiteral(" Try ") + QString::number(attempt));
        try {
            reply = co_await socket->QueryAsync("PORTTEST", TryTimeoutMs);
        } catch (const kv::Exception &) {
            reply.clear();
        }
        if (!self || m_abandoned)
            co_return false;
        if (reply == "OK")
            break;
    }
    socket->Close();
    co_await kv::sleepFor(std::chrono::milliseconds(100));
    co_return self && !m_abandoned && reply == "OK";
}

namespace {

// The host's IPv4 address, looked up without holding up the window; the
// host itself when it has none (the request then tells).
QCoro::Task<QString> lookUpHost(QString host)
{
    auto done = std::make_shared<kv::AsyncEvent>();
    auto address = std::make_shared<QString>(host);
    QHostInfo::lookupHost(host, qApp, [done, address](const QHostInfo &info) {
        for (const QHostAddress &found : info.addresses())
            if (found.protocol() == QAbstractSocket::IPv4Protocol) {
                *address = found.toString();
                break;
            }
        done->set();
    });
    co_await done->wait(std::chrono::milliseconds(-1));
    co_return *address;
}

} // namespace

QCoro::Task<bool> TServerComTest::RunPortTest()
{
    QPointer<TServerComTest> self(this);
    bool outcome = false;
    m_outcomeMessage.clear();
    m_abandoned = false;
    try {
        LoadServerSettings();
        TestPassed = false;
        const QString address = co_await lookUpHost(ServerHost);
        if (!self || m_abandoned)
            co_return false;
        auto socket = std::make_shared<TPlainUDPSocket>(0, 2600);
        m_socket = socket;
        bool all = true;
        for (int port : Ports.Normal) {
            const bool passed = co_await TryPort(socket, address, port);
            if (!self || m_abandoned)
                co_return false;
            if (!passed) {
                all = false;
                break;
            }
        }
        bool fallback = false;
        if (!all) {
            fallback = co_await TryPort(socket, address, Ports.Fallback);
            if (!self || m_abandoned)
                co_return false;
        }
        if (all) {
            AuthPort = Ports.Normal[0];
            ForwardPort = Ports.Normal[1];
            VerifyPort = Ports.Normal[2];
            TrustPort = Ports.Normal[3];
            m_outcomeMessage = QStringLiteral("Communication OK, Using normal UDP ports 2600-2603");
            outcome = true;
        } else if (fallback) {
            AuthPort = ForwardPort = VerifyPort = TrustPort = Ports.Fallback;
            m_outcomeMessage = QStringLiteral("Communication OK, Using UDP port 80");
            outcome = true;
        }
        TestPassed = outcome;
        SaveServerSettings();
    } catch (const std::exception &) {
        outcome = false;
    }
    if (!self)
        co_return false;
    m_socket.reset();
    TestPassed = outcome;
    co_return outcome;
}

void TServerComTest::bAbandonClick()
{
    // A request under way ends at once: closing its socket wakes it.
    m_abandoned = true;
    if (m_socket)
        m_socket->Close();
    done(mrIgnore);
}

QCoro::Task<> TServerComTest::bTestPortsClick()
{
    if (m_running)
        co_return;
    m_running = true;
    QPointer<TServerComTest> self(this);
    bTestPorts->setEnabled(false);
    const bool passed = co_await RunPortTest();
    if (!self || m_abandoned)
        co_return;
    kv::Question question;
    question.buttons = {QStringLiteral("OK")};
    if (passed) {
        question.id = QStringLiteral("PortTestPassed");
        question.text = m_outcomeMessage;
        question.icon = kv::Question::Icon::Information;
    } else {
        question.id = QStringLiteral("PortTestFailed");
        // The client goes on serving the accounts; only what needs the
        // server waits.
        question.text = QStringLiteral("Communication test failed. Kestrelvane cannot reach its server: until the problem "
                                       "is resolved, mail whose stamp cannot be checked stays on your mail server, and "
                                       "outgoing mail waits in your mail program.\r\n"
                                       "1. Make sure your internet connection is working properly.\r\n"
                                       "2. Consult your firewall or router manual for information on enabling ports.\r\n"
                                       "3. See the help pages at ")
                        + WebAddresses::siteRoot() + QStringLiteral(" for more.");
        question.icon = kv::Question::Icon::Error;
    }
    co_await kv::dialogs().askAsync(question);
    if (!self)
        co_return;
    m_running = false;
    done(passed ? mrOk : mrCancel);
}
