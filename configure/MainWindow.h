#pragma once
// Configure's main window: the list of the mail accounts found, connected
// to the local proxy or not, and the runs its first argument selects:
// none (the list), "PORTS" (first run: port test, then the list), "SETUP"
// (hidden: re-check the connected accounts), "UNINSTALL" and "VIEWRAW"
// (the list, and the running check lists every process).
//
// It tells the client through "ConfigReady" when it has finished, and
// main() sets "ConfigureWait" as the program ends.

#include "AutoStart.h"
#include "Desktop.h"
#include "MailPrograms.h"
#include "Registry.h"
#include "SecurityQuestion.h"
#include "WFAccounts.h"

#include <QEvent>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStackedWidget;
class TServerComTest;

// Posted by the window to itself to run the hidden runs after activation.
inline constexpr QEvent::Type WM_DEFERREDSTART = QEvent::Type(0x8258);

class TWrenfoldConfigure : public QWidget, public TAdapterHost
{
    Q_OBJECT
public:
    explicit TWrenfoldConfigure(QStringList arguments, QWidget *parent = nullptr);
    ~TWrenfoldConfigure() override;

    // Shows the window, or runs hidden when the starter asked for it.
    void Start(kv::ShowMode mode);

    // TAdapterHost
    kv::Registry &Reg() override { return *m_reg; }
    void AddAccountItem(const QString &Text, int RowIndex, bool Checked) override;

    QString AppDir;
    TInstallersTable Installers;
    std::unique_ptr<TWFAccounts> AccountStore;
    QList<bool> CheckSnapshot;
    TAutoStartCommand AutoStartCommand;
    bool Activated = false;
    bool ViewRawMode = false;
    // The exit code of the run (1 or 0 after "UNINSTALL").
    int ExitCode = 0;
    // The uninstall disconnects the accounts: there is no apply to repeat.
    bool Uninstalling = false;
    // The reason shown beside an account that could not be connected or
    // was found changed, by list text.
    QHash<QString, QString> ItemNotes;

    void ScanAccounts();
    void AddManualAccounts();
    static bool OldPortsValid(rAccountVars Account);
    // Whether the servers an install recorded are the proxy itself.
    static bool PointsAtProxy(const rAccountVars &Account);
    // Whether the account's program still talks to the proxy at all, its
    // ports aside; an error reading its settings counts as yes.
    bool StillUsesProxy(int RowIndex, rAccountVars Account);
    // Connects the checked accounts and disconnects the unchecked ones.
    // Each failure is told with the account's name and program.
    QCoro::Task<> ApplyChanges();
    // What a failure asks the user to do once its cause is mended.
    QString RetryAdvice() const;
    void SnapshotCheckStates(int FlipIndex);
    // Whether an item's mark differs from the applied one.
    bool IsPending(int index) const;

    // The auto-start value and the uninstall.
    TAutoStartCommand ReadAutoStartEntry();
    void SaveAutoStart();
    QCoro::Task<> RunUninstall();

    // The account list and the buttons, for the tests.
    QStackedWidget *PageControl1;
    QWidget *TabSheet1;
    QWidget *TabSheet2;
    QLabel *Label1;
    QLabel *Label2;
    QLabel *Image1;
    QCheckBox *cbAutoStart;
    QPushButton *Button1;
    QListWidget *CheckListBox1;
    QPushButton *bDoInstall;
    QPushButton *bAddManualAcct;
    QPushButton *bTestPorts;
    QPushButton *Button2;
    QPushButton *bHelp = nullptr;
    // The change mark of the auto-start box: 1 means save it at close.
    int AutoStartTag = 0;
    // How long the apply waits for a Wine server of the prefix to end,
    // before it writes the registry and again before it checks what it
    // wrote (the server lingers a few seconds after its last program).
    std::chrono::milliseconds WineWait{10000};
    // Called once the apply has written the registry, before it checks that
    // the changes held; tests start a Wine server there.
    std::function<void()> AfterRegistryWrites;

    QCoro::Task<> bDoInstallClick();
    QCoro::Task<> bAddManualAcctClick();
    QCoro::Task<> bTestPortsClick();
    QCoro::Task<> Button1Click();
    // What closing the window does; the window closes at its end.
    QCoro::Task<> FormClose();

signals:
    // The run is over: the program ends.
    void runFinished();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void customEvent(QEvent *event) override;

private:
    void FormCreate();
    QCoro::Task<> FormActivate();
    QCoro::Task<> WMDeferredStart();
    void CheckListBox1ClickCheck(QListWidgetItem *item);
    void cbAutoStartClick();
    QString FirstArgument() const;
    // Runs a handler step; an error is shown (or, hidden, logged) and the
    // step counts as failed.
    bool Guarded(const std::function<void()> &step);
    // Keeps a message for the next ShowReports().
    void ReportError(const QString &text) override;
    QCoro::Task<> ShowReports();
    void Finish();
    // Verifies an installed automatic account against its program.
    bool VerifyAccount(const TInstallers &row, rAccountVars &account);
    QCoro::Task<bool> WaitForWine();
    // What one account's apply wrote to the registry, to be checked once
    // Wine has gone.
    enum class TRegistryChange { None, Connected, Disconnected };
    QCoro::Task<bool> ApplyOne(int index, QStringList &failures, TRegistryChange *change = nullptr);
    // How the account reaches its servers, asked where its program cannot
    // tell; nothing when the user cancels.
    QCoro::Task<std::optional<rSecurityChoice>> AskSecurity(const TInstallers &row, rAccountVars account);
    QCoro::Task<> ConfirmRegistryChanges(QList<std::pair<QString, TRegistryChange>> changes, QStringList &failures);
    // What the programs of the accounts about to be connected tell the user
    // first, one paragraph each; empty when none has a word.
    QString InstallNotices();

    QStringList m_arguments;
    QStringList m_reports;
    std::unique_ptr<kv::Registry> m_reg;
    QPointer<TServerComTest> m_portTest;
    kv::ShowMode m_showMode = kv::ShowMode::Normal;
    bool m_activationStarted = false;
    bool m_closing = false;
    bool m_closeDone = false;
    bool m_finished = false;
    bool m_cancelled = false; // the window's modal result is cancel
    bool m_busy = false;
};
