#include "Questionnaire.h"

#include "Await.h"
#include "Desktop.h"
#include "Dialogs.h"
#include "UninstallSteps.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {

QPixmap questionnairePicture()
{
    QPixmap picture(72, 72);
    picture.fill(QColor(0x1c, 0x3f, 0x7a));
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 3));
    QPainterPath bird;
    bird.moveTo(12, 34);
    bird.quadTo(24, 20, 36, 30);
    bird.quadTo(48, 20, 60, 34);
    painter.drawPath(bird);
    painter.drawLine(36, 30, 36, 58);
    painter.drawLine(24, 58, 48, 58);
    return picture;
}

QPushButton *boldButton(const QString &text, const char *name, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    QFont font = button->font();
    font.setBold(true);
    button->setFont(font);
    return button;
}

} // namespace

TExitQuestions::TExitQuestions(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("ExitQuestions"));
    // The program's name: the form's own name means nothing to the user.
    setWindowTitle(QStringLiteral("Kestrelvane Configure"));
    setStyleSheet(QStringLiteral("TExitQuestions { background: #ffffe1; }"));

    auto *Panel2 = new QWidget(this);
    auto *Image1 = new QLabel(Panel2);
    Image1->setPixmap(questionnairePicture());
    Image1->setAlignment(Qt::AlignTop);
    Label1 = new QLabel(Panel2);
    Label1->setWordWrap(true);
    Label1->setStyleSheet(QStringLiteral("color: navy;"));
    Label1->setMinimumWidth(480);
    auto *top = new QHBoxLayout(Panel2);
    top->addWidget(Image1, 0, Qt::AlignTop);
    top->addWidget(Label1, 1);

    auto *Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setAttribute(Qt::WA_StyledBackground);
    Panel1->setStyleSheet(QStringLiteral("#Panel1 { background: #c0dcc0; }"));

    auto *GroupBox1 = new QGroupBox(QStringLiteral("Please select the main reson you are uninstalling Kestrelvane."), Panel1);
    cbxReason = new QComboBox(GroupBox1);
    cbxReason->setObjectName(QStringLiteral("cbxReason"));
    cbxReason->addItems({QStringLiteral("Other"), QStringLiteral("installation problems"),
                         QStringLiteral("did not work with my email software program"),
                         QStringLiteral("did not work with my anti-virus software"),
                         QStringLiteral("I just didn't like the way it worked"), QStringLiteral("Too expensive"),
                         QStringLiteral("It wasn't what I expected"), QStringLiteral("Too complex. I didn't understand it."),
                         QStringLiteral("Another anti-spam program meets my needs better than this"),
                         QStringLiteral("See my explanation below")});
    cbxReason->setPlaceholderText(QStringLiteral("-- select reason --"));
    cbxReason->setCurrentIndex(-1);
    (new QVBoxLayout(GroupBox1))->addWidget(cbxReason);

    rgHowLongUsed = new QGroupBox(QStringLiteral("How long did you test the program?"), Panel1);
    rgHowLongUsed->setObjectName(QStringLiteral("rgHowLongUsed"));
    HowLongButtons = new QButtonGroup(this);
    auto *durations = new QHBoxLayout(rgHowLongUsed);
    const QStringList items{QStringLiteral("1 day or less"), QStringLiteral("2-5 days"), QStringLiteral("6-10 days"),
                            QStringLiteral("over 10 days")};
    for (int i = 0; i < items.size(); ++i) {
        auto *radio = new QRadioButton(items.at(i), rgHowLongUsed);
        HowLongButtons->addButton(radio, i);
        durations->addWidget(radio);
    }

    auto *GroupBox2 = new QGroupBox(QStringLiteral("May I contact you about changes and improvements in Kestrelvane?"), Panel1);
    ebEmailAdr = new QLineEdit(GroupBox2);
    ebEmailAdr->setObjectName(QStringLiteral("ebEmailAdr"));
    auto *contact = new QHBoxLayout(GroupBox2);
    contact->addWidget(new QLabel(QStringLiteral("If so, please enter your email address:"), GroupBox2));
    contact->addWidget(ebEmailAdr, 1);
    contact->addWidget(new QLabel(QStringLiteral("Thank you!"), GroupBox2));

    auto *Label3 = new QLabel(QStringLiteral("Please enter any additional comments you'd like to add:"), Panel1);
    mbComment = new QPlainTextEdit(Panel1);
    mbComment->setObjectName(QStringLiteral("mbComment"));
    mbComment->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mbComment->setMinimumHeight(90);

    bSendit = boldButton(QStringLiteral("Send Questionnaire to Kestrelvane"), "bSendit", Panel1);
    bCancel = boldButton(QStringLiteral("Skip Questionnaire - Continue Uninstall"), "bCancel", Panel1);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(bSendit);
    buttons->addStretch();
    buttons->addWidget(bCancel);

    auto *questions = new QVBoxLayout(Panel1);
    questions->addWidget(GroupBox1);
    questions->addWidget(rgHowLongUsed);
    questions->addWidget(GroupBox2);
    questions->addWidget(Label3);
    questions->addWidget(mbComment, 1);
    questions->addLayout(buttons);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Panel2);
    layout->addWidget(Panel1, 1);

    connect(bSendit, &QPushButton::clicked, this, [this] { kv::spawn(bSenditClick()); });
    connect(bCancel, &QPushButton::clicked, this, &TExitQuestions::bCancelClick);
    FormCreate();
    // Sized to its contents, in the middle of the screen.
    adjustSize();
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TExitQuestions::FormCreate()
{
    Label1->setText(QStringLiteral(
        "    Thank you for taking time to evaluate Kestrelvane.  I'm sorry it didn't meet your needs.\r\n"
        "    To help me improve the product I would very much appreciate your answers to the 4 questions below before "
        "you finish the uninstall process.\r\n"
        "    Any further comments are welcome by e-mail; you will find my address on the Kestrelvane web site.\r\n"
        "\r\n"
        "    The author of Kestrelvane"));
}

QCoro::Task<int> TExitQuestions::AskUninstallKind()
{
    kv::Question question;
    question.id = QStringLiteral("UninstallKind");
    question.text = QStringLiteral(
        "COMPLETE (OR PARTIAL) UNINSTALL? \r\n\r\nAnswer YES if you want to completely uninstall Kestrelvane and you "
        "don't intend to use it any more on this computer.\r\n\r\nAnswer NO if you intend to continue using "
        "Kestrelvane in the future.\r\n\r\nCANCEL if you want to abandon the uninstall for now.");
    question.buttons = {QStringLiteral("Yes"), QStringLiteral("No"), QStringLiteral("Cancel")};
    // Where nobody can answer, the choice that keeps the user's data.
    question.defaultButton = 1;
    question.icon = kv::Question::Icon::Question;
    const int answer = co_await kv::dialogs().askAsync(question);
    co_return answer == 0 ? 2 : answer == 1 ? 1 : 0;
}

QCoro::Task<> TExitQuestions::bSenditClick()
{
    if (m_sending)
        co_return;
    m_sending = true;
    QPointer<TExitQuestions> self(this);
    const QUrl address = QuestionnaireAddress(cbxReason->currentIndex(), HowLongButtons->checkedId(),
                                              ebEmailAdr->text(), mbComment->toPlainText());
    while (!kv::openUrl(address)) {
        kv::Question question;
        question.id = QStringLiteral("QuestionnaireNotSent");
        question.text = QStringLiteral("Please connect to internet then click OK.\r\nOr click Cancel to skip sending.");
        question.buttons = {QStringLiteral("OK"), QStringLiteral("Cancel")};
        question.icon = kv::Question::Icon::Error;
        // Where nobody can answer, the uninstall goes on without it.
        question.defaultButton = 1;
        const int answer = co_await kv::dialogs().askAsync(question);
        if (!self)
            co_return;
        if (answer != 0) {
            m_sending = false;
            reject();
            co_return;
        }
    }
    m_sending = false;
    accept();
}

void TExitQuestions::bCancelClick()
{
    reject();
}
