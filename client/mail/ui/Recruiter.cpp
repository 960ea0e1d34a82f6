#include "Recruiter.h"

#include "Await.h"
#include "ChallengeProgress.h"
#include "Dialogs.h"
#include "Files.h"
#include "JXEditValue.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>

namespace {

QGroupBox *radioGroup(const QString &title, const QStringList &items, int columns, QButtonGroup **group,
                      QWidget *parent)
{
    auto *box = new QGroupBox(title, parent);
    auto *grid = new QGridLayout(box);
    *group = new QButtonGroup(box);
    for (int i = 0; i < items.size(); ++i) {
        auto *button = new QRadioButton(items.at(i), box);
        (*group)->addButton(button, i);
        grid->addWidget(button, i / columns, i % columns);
    }
    return box;
}

void checkItem(QButtonGroup *group, int index)
{
    if (QAbstractButton *button = group->button(index))
        button->setChecked(true);
}

} // namespace

namespace {
// A batch run through the window shows its progress window too.
rRecruiterSetup withProgress(rRecruiterSetup setup)
{
    if (!setup.Progress)
        setup.Progress = OpenChallengeProgress;
    return setup;
}
} // namespace

TRecruiter::TRecruiter(rRecruiterSetup setup, QWidget *parent)
    : QWidget(parent), m_mailer(withProgress(std::move(setup)))
{
    setWindowTitle(QStringLiteral("Recruiter and Challenge Sender"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto *layout = new QGridLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);

    gbOutGoingServer = radioGroup(QStringLiteral("Outgoing Server && Authentication"),
                                  {QStringLiteral("No Authentication needed"), QStringLiteral("Use Automatic Configuration"),
                                   QStringLiteral("Use server specified here")},
                                  1, &rgOutGoingServer, this);
    gbServerToUse = new QGroupBox(QStringLiteral("Use This Server"), this);
    auto *serverForm = new QFormLayout(gbServerToUse);
    evServerName = new TJXEditValue(gbServerToUse);
    evUserName = new TJXEditValue(gbServerToUse);
    evPassword = new TJXEditValue(gbServerToUse);
    evPassword->setEchoMode(QLineEdit::Password);
    serverForm->addRow(QStringLiteral("SMTP Host Name"), evServerName);
    serverForm->addRow(QStringLiteral("User Name"), evUserName);
    serverForm->addRow(QStringLiteral("Password"), evPassword);
    Button1 = new QPushButton(QStringLiteral("Load Message From File"), this);
    QGroupBox *format = radioGroup(QStringLiteral("Text Formatting"), {QStringLiteral("Plain Text"), QStringLiteral("HTML")},
                                   2, &rgTextFormat, this);
    Label1 = new QLabel(QStringLiteral("Message to be sent to non-Kestrelvane correspondents:"), this);
    Memo1 = new QPlainTextEdit(this);
    QPalette white = Memo1->palette();
    white.setColor(QPalette::Base, Qt::white);
    white.setColor(QPalette::Text, Qt::black);
    Memo1->setPalette(white);
    Memo1->setMinimumSize(520, 220);

    auto *left = new QVBoxLayout;
    left->addWidget(gbOutGoingServer);
    left->addWidget(gbServerToUse);
    left->addStretch();
    auto *right = new QVBoxLayout;
    right->addWidget(Button1);
    right->addWidget(format);
    right->addStretch();
    layout->addLayout(left, 0, 0);
    layout->addLayout(right, 0, 1);
    layout->addWidget(Label1, 1, 0, 1, 2);
    layout->addWidget(Memo1, 2, 0, 1, 2);
    layout->setRowStretch(2, 1);

    connect(rgOutGoingServer, &QButtonGroup::idClicked, this, [this] { ShowServerBox(); });
    connect(Button1, &QPushButton::clicked, this, [this] { kv::spawn(Button1Click()); });

    m_mailer.View = this;
    m_mailer.Create();
    ShowServerBox();
}

TRecruiter::~TRecruiter() = default;

void TRecruiter::ShowSettings(const rRecruitSettings &settings)
{
    checkItem(rgTextFormat, settings.Format);
    checkItem(rgOutGoingServer, settings.Authenticate);
    evServerName->SetValueText(settings.ServerName);
    evUserName->SetValueText(settings.UserName);
    evPassword->SetValueText(settings.Password);
}

void TRecruiter::ShowMessage(const QString &text, bool fromFile)
{
    Memo1->setPlainText(text);
    if (fromFile)
        Memo1->document()->setModified(false);
}

void TRecruiter::ReadEdits(rRecruitSettings *settings, QString *message) const
{
    settings->Format = rgTextFormat->checkedId();
    settings->Authenticate = rgOutGoingServer->checkedId();
    settings->ServerName = evServerName->text();
    settings->UserName = evUserName->text();
    settings->Password = evPassword->text();
    *message = Memo1->toPlainText();
}

void TRecruiter::ShowServerBox()
{
    gbServerToUse->setVisible(rgOutGoingServer->checkedId() == 2);
}

void TRecruiter::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    FormActivate();
}

// The stored settings are read when the window first shows, not at every
// activation, so that switching windows never drops what the user typed.
void TRecruiter::FormActivate()
{
    if (!m_settingsRead) {
        m_settingsRead = true;
        LoadRecruitSettings();
    }
    ShowServerBox();
    Button1->setFocus();
}

QCoro::Task<> TRecruiter::Button1Click()
{
    QPointer<TRecruiter> self(this);
    kv::FileQuestion question;
    question.id = QStringLiteral("RecruitmentMessageFile");
    question.title = QStringLiteral("Load Message From File");
    question.suggestion = m_mailer.MessagePath();
    question.filter = QStringLiteral("Text and HTML files (*.txt *.htm *.html);;All files (*)");
    const QString path = co_await kv::dialogs().askOpenFileNameAsync(question);
    if (!self || path.isEmpty())
        co_return;
    m_mailer.FMessageFile = path;
    QString error;
    if (!LoadMessageFile(&error))
        kv::dialogs().showMessage(error);
}

void TRecruiter::closeEvent(QCloseEvent *event)
{
    if (m_closed) {
        event->accept();
        return;
    }
    event->ignore();
    if (!m_closing)
        kv::spawn(FormClose());
}

QCoro::Task<> TRecruiter::FormClose()
{
    QPointer<TRecruiter> self(this);
    m_closing = true;
    if (Memo1->document()->isModified()) {
        kv::Question question;
        question.id = QStringLiteral("SaveRecruitmentMessage");
        question.title = windowTitle();
        question.text = QStringLiteral("Save Changes?");
        question.buttons = QStringList{QStringLiteral("Yes"), QStringLiteral("No")};
        question.icon = kv::Question::Icon::Question;
        const int answer = co_await kv::dialogs().askAsync(question);
        if (!self)
            co_return;
        if (answer == 0) {
            QString error;
            if (kv::writeFileAtomically(m_mailer.MessagePath(), Memo1->toPlainText().toUtf8(), &error))
                Memo1->document()->setModified(false);
            else
                kv::dialogs().showMessage(error);
        }
    }
    SaveRecruitSettings();
    m_closed = true;
    close();
    emit closed();
}

QCoro::Task<rBatchResult> TRecruiter::SendBatch(QByteArrayList list, QByteArray ownAddress, int mode,
                                                QByteArray credentials, int serial)
{
    co_return co_await m_mailer.SendBatch(list, ownAddress, mode, credentials, serial);
}

QCoro::Task<bool> EditRecruitment(rRecruiterSetup setup, QString *messageFile, int *format)
{
    TMailerClaim claim(tMailerUse::Edit);
    if (!claim.Held()) {
        kv::dialogs().showMessage(MailerBusyMessage());
        co_return false;
    }
    auto recruiter = std::make_unique<TRecruiter>(setup);
    recruiter->setWindowModality(Qt::ApplicationModal);
    recruiter->adjustSize();
    recruiter->show();
    co_await qCoro(recruiter.get(), &TRecruiter::closed);
    *messageFile = recruiter->Mailer().FMessageFile;
    *format = recruiter->rgTextFormat->checkedId();
    co_return true;
}
