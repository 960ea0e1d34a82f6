#pragma once
// The test of the UDP ports to the central server: "PORTTEST" on each of
// the four normal ports, else on port 80; the outcome and the ports to use
// go into KestrelvaneClient.Ini ([PTEST] "Flag", [SERVER] host and ports).
//
// The window goes on painting while the test waits for the server's
// replies, and ABANDON TESTS ends a test under way: the request waiting is
// dropped and nothing is written.

#include <QDialog>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <array>
#include <memory>

class QLabel;
class QPushButton;
class QStatusBar;
class TPlainUDPSocket;

namespace kv {
class IniFile;
}

// The ports tried, in order, and the fallback. Test builds take them from
// KESTRELVANE_TEST_CENTRAL_PORTS ("a,b,c,d,fallback"), since the server's
// stand-in cannot take the real ones.
struct TPortTestPorts
{
    std::array<int, 4> Normal{2600, 2601, 2602, 2603};
    int Fallback = 80;
};
TPortTestPorts PortTestPorts();

class TServerComTest : public QDialog
{
    Q_OBJECT
public:
    // The dialog's results: passed, failed (or closed), abandoned.
    static constexpr int mrOk = QDialog::Accepted;
    static constexpr int mrCancel = QDialog::Rejected;
    static constexpr int mrIgnore = 2;

    TServerComTest(const QString &appDir, QWidget *owner = nullptr);
    ~TServerComTest() override;

    QString ServerHost;
    int AuthPort = 2600;
    int ForwardPort = 2601;
    int VerifyPort = 2602;
    int TrustPort = 2603;
    bool TestPassed = false;
    TPortTestPorts Ports = PortTestPorts();
    // Milliseconds a try waits for its reply.
    int TryTimeoutMs;

    // Runs the test and writes the settings; true when it passed. False,
    // with nothing written, when the test was abandoned.
    QCoro::Task<bool> RunPortTest();
    // Every text the status bar showed, oldest first.
    QStringList StatusHistory;

    QLabel *Label1;
    QLabel *Label2;
    QPushButton *bTestPorts;
    QPushButton *bAbandon;
    QStatusBar *StatusBar1;

private:
    QCoro::Task<> bTestPortsClick();
    void bAbandonClick();
    QCoro::Task<bool> TryPort(std::shared_ptr<TPlainUDPSocket> socket, QString address, int port);
    void LoadServerSettings();
    void SaveServerSettings();
    void ShowStatus(const QString &text);

    std::unique_ptr<kv::IniFile> ClientIni;
    // The socket of the test under way; the test's own frame keeps it too,
    // so an abandon that closes it never pulls it from under a request.
    std::shared_ptr<TPlainUDPSocket> m_socket;
    QString m_outcomeMessage;
    bool m_running = false;
    bool m_abandoned = false;
};
