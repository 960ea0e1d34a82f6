#include "SmtpDialogs.h"

#include "Dialogs.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {

const QString BypassCaption = QStringLiteral("Bypass Kestrelvane?");
const QString BypassText = QStringLiteral("Unable to contact the Kestrelvane Server to stamp your outgoing mail. "
                                          "The server may be busy or not working.");
const QString StampCaption = QStringLiteral("Failure Issuing Stamp");

void dialogLook(QDialog *dialog, const QString &caption)
{
    dialog->setWindowTitle(caption);
    dialog->setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                           | Qt::WindowCloseButtonHint);
    dialog->layout()->setSizeConstraint(QLayout::SetFixedSize);
}

void centre(QDialog *dialog)
{
    dialog->adjustSize();
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame = dialog->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        dialog->move(frame.topLeft());
    }
}

// The form goes with its owner.
QDialog *ownedBy(QObject *owner, QDialog *form)
{
    if (owner)
        QObject::connect(owner, &QObject::destroyed, form, &QObject::deleteLater);
    return form;
}

} // namespace

void TStampQuestionDlg::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && m_cancelButton) {
        m_cancelButton->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TStampQuestionDlg::closeEvent(QCloseEvent *event)
{
    event->accept();
    done(2);
}

TNoValidateDlg::TNoValidateDlg(QWidget *parent) : TStampQuestionDlg(parent)
{
    setObjectName(QStringLiteral("NoValidateDlg"));
    Label1 = new QLabel(BypassText, this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setWordWrap(true);
    btnWait = new QPushButton(QStringLiteral("TRY LATER"), this);
    btnWait->setObjectName(QStringLiteral("btnWait"));
    btnWait->setDefault(true);
    Label2 = new QLabel(QStringLiteral("if you want to wait for the server to be available."), this);
    btnCancel = new QPushButton(QStringLiteral("DON'T STAMP"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setAutoDefault(false);
    m_cancelButton = btnCancel;
    Label3 = new QLabel(QStringLiteral("to send mail now without stamps."), this);

    auto *layout = new QGridLayout(this);
    layout->addWidget(Label1, 0, 0, 1, 2);
    layout->setRowMinimumHeight(1, 8);
    layout->addWidget(btnWait, 2, 0);
    layout->addWidget(Label2, 2, 1);
    layout->addWidget(btnCancel, 3, 0);
    layout->addWidget(Label3, 3, 1);
    Label1->setFixedWidth(360);
    dialogLook(this, BypassCaption);
    connect(btnWait, &QPushButton::clicked, this, [this] { done(1); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(2); });
    centre(this);
}


TTooManyAdrs::TTooManyAdrs(const QString &text, bool serverDown, QWidget *parent) : TStampQuestionDlg(parent)
{
    setObjectName(QStringLiteral("TooManyAdrs"));
    Label1 = new QLabel(Explanation(text, serverDown).replace(QStringLiteral("\r\n"), QStringLiteral("\n")), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setWordWrap(true);
    Label1->setFixedWidth(380);
    Label1->setMargin(6);
    // The info-tip colour.
    Label1->setAutoFillBackground(true);
    QPalette palette = Label1->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::ToolTipBase));
    palette.setColor(QPalette::WindowText, palette.color(QPalette::ToolTipText));
    Label1->setPalette(palette);
    bQuitSendLater = new QPushButton(QStringLiteral("Quit and Send Later"), this);
    bQuitSendLater->setObjectName(QStringLiteral("bQuitSendLater"));
    bQuitSendLater->setDefault(true);
    bSendNow = new QPushButton(QStringLiteral("Send Now Without Stamp"), this);
    bSendNow->setObjectName(QStringLiteral("bSendNow"));
    bSendNow->setAutoDefault(false);
    m_cancelButton = bSendNow;

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(bQuitSendLater);
    buttons->addWidget(bSendNow);
    buttons->addStretch();
    layout->addLayout(buttons);
    dialogLook(this, StampCaption);
    connect(bQuitSendLater, &QPushButton::clicked, this, [this] { done(2); });
    connect(bSendNow, &QPushButton::clicked, this, [this] { done(1); });
    centre(this);
}

QString TTooManyAdrs::Explanation(const QString &text, bool serverDown)
{
    const QString why = serverDown
        ? QStringLiteral("The Kestrelvane Internet Server that generates Stamps is not responding. "
                         "It may be busy or not working. You may send this message now without a Kestrelvane "
                         "stamp or wait for the server to be available and send as Kestrelvane later.")
        : QStringLiteral("Kestrelvane accepts a maximum number of recipients for each message. "
                         "This inludes CC: and BCC: addresses. You may send this message "
                         "without a Kestrelvane stamp or reduce the number of recipients and "
                         "send as Kestrelvane later.");
    return text + QStringLiteral("\r\n") + why;
}


QCoro::Task<bool> AskBypassStamp(QObject *owner)
{
    QPointer<QObject> guard(owner);
    kv::Question question;
    question.id = QStringLiteral("BypassStamp");
    question.title = BypassCaption;
    question.text = BypassText;
    question.buttons = {QStringLiteral("TRY LATER"), QStringLiteral("DON'T STAMP")};
    question.defaultButton = 0;
    // Closed without an answer: the button with result 2.
    QCoro::Task<int> asked =
        kv::dialogs().askFormAsync(std::move(question), [guard] { return ownedBy(guard, new TNoValidateDlg); });
    const int answer = co_await std::move(asked);
    co_return answer != 0;
}

QCoro::Task<bool> AskSendWithoutStamp(QString text, bool serverDown, QObject *owner)
{
    QPointer<QObject> guard(owner);
    kv::Question question;
    question.id = QStringLiteral("StampFailure");
    question.title = StampCaption;
    question.text = TTooManyAdrs::Explanation(text, serverDown);
    question.buttons = {QStringLiteral("Send Now Without Stamp"), QStringLiteral("Quit and Send Later")};
    question.defaultButton = 1;
    QCoro::Task<int> asked = kv::dialogs().askFormAsync(
        std::move(question), [text, serverDown, guard] { return ownedBy(guard, new TTooManyAdrs(text, serverDown)); });
    const int answer = co_await std::move(asked);
    co_return answer == 0;
}
