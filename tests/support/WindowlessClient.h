#pragma once
// The client in the test's own process with no window over it: its engine
// started as the main form starts it, except that Configure is not run. The
// tray's state, the diagnostic log and the settings are there to read and
// set; the SMTP filter's questions go to the dialog provider, which makes no
// form. Nothing here creates a widget.

#include "ClientEngine.h"
#include "TrayState.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace kvtest {

struct TestAccount
{
    QString name;
    quint16 popPort;
    quint16 smtpPort;
    QString popHost;
    quint16 popServer;
    QString smtpHost;
    quint16 smtpServer;
    // "POP Security" and "SMTP Security"; not written when empty.
    QString popSecurity = {};
    QString smtpSecurity = {};
};

// One installed section per account (serials 1, 2, ...), and one section
// that is not installed.
QByteArray accountsIni(const QList<TestAccount> &accounts);
// WFAccounts.ini written for them; with no accounts it is left as it is.
bool writeAccountsIni(const QList<TestAccount> &accounts);

class WindowlessClient : public TClientEngine, public TClientView
{
public:
    WindowlessClient();
    ~WindowlessClient() override;

    // The one started last and not yet destroyed, or none.
    static WindowlessClient *Current();

    QCoro::Task<> FormCreate(QStringList arguments);
    bool StartupDone() const { return m_startupDone; }

    // What the tray icon shows.
    TTrayState *const TrayIcon;
    // The diagnostic log's lines as the window would show them.
    QString LogText() const { return m_log.join(QLatin1Char('\n')); }
    // What picking an item of "Msg Handling" or of "Response Messages" does
    // to the settings (the latter while the client sets its controls, so
    // without the question that goes with item 2).
    void SetMsgHandling(TMsgHandling item) { Settings.MsgHandling = item; }
    void SetResponseMsgs(TResponseMessages item) { Settings.ResponseMsgs = item; }
    TResponseMessages ResponseMsgsItem() const { return Settings.ResponseMsgs; }

    // TClientView: no window to show anything in.
    TTrayState *TrayState() override { return TrayIcon; }
    void ShowLogLine(const QString &line) override { m_log.append(line); }
    void Beep() override {}
    void AccountLoaded() override {}
    void AccountsReloaded() override {}
    void DisablePreviewItem() override {}
    void ShowSettings() override {}
    bool OpenPreview(TAccount *, TPopData *, const TDynamicMessageArray &, int) override { return false; }
    void DiscardPreview() override {}
    std::unique_ptr<TBatchProgress> OpenBatchProgress(int count) override;
    QCoro::Task<bool> AskBypassStamp(QObject *owner) override;
    QCoro::Task<bool> AskSendWithoutStamp(QString text, bool serverDown, QObject *owner) override;

private:
    std::unique_ptr<TTrayState> m_tray;
    QStringList m_log;
    bool m_startupDone = false;
};

// The client of the type given started for the accounts (WFAccounts.ini
// written for them); nothing when the start-up does not finish within 10
// seconds.
template <class Client>
std::unique_ptr<Client> startClient(const QList<TestAccount> &accounts,
                                    const QStringList &args = {QStringLiteral("SHOW")});
template <>
std::unique_ptr<WindowlessClient> startClient(const QList<TestAccount> &accounts, const QStringList &args);

} // namespace kvtest
