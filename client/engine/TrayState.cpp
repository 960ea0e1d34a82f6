#include "TrayState.h"

namespace {
const QString NoInternetTip = QStringLiteral("No Internet Connection");
}

QString TTrayState::CutTip(const QString &text)
{
    QString tip = text.left(TipLimit);
    if (!tip.isEmpty() && tip.back().isHighSurrogate())
        tip.chop(1);
    return tip;
}

void TTrayState::IconChanged(const QString &, const QString &) {}

void TTrayState::SetIcon(const QString &name, const QString &tip)
{
    m_iconName = name;
    m_tip = CutTip(tip);
    IconChanged(m_iconName, m_tip);
}

QString TTrayState::StateTip(const QString &tip) const
{
    return Unreachable ? tip + QStringLiteral("\n\r") + NoInternetTip : tip;
}

void TTrayState::ShowNormal()
{
    // A notice survives the first return to normal.
    if (NoticePending) {
        NoticePending = false;
        return;
    }
    if (Unreachable)
        SetIcon(QStringLiteral("nointernet"), NoInternetTip);
    else
        SetIcon(QStringLiteral("normal"), QStringLiteral("Kestrelvane\n\rLeft-Click Toggles Preview\n\rRight-Click for Menu"));
    IconState = 0;
    MailWaiting = false;
    if (OnNormal)
        OnNormal();
}

void TTrayState::ShowMailWaiting()
{
    SetIcon(QStringLiteral("mail"), StateTip(QStringLiteral("Good Mail Waiting")));
    IconState = 1;
    MailWaiting = true;
}

void TTrayState::ShowPreviewReady()
{
    SetIcon(QStringLiteral("preview"), StateTip(QStringLiteral("Preview Ready")));
    IconState = 2;
}

void TTrayState::ShowWorking()
{
    SetIcon(QStringLiteral("working"), StateTip(QStringLiteral("Working")));
}

void TTrayState::ShowNoInternet()
{
    Unreachable = true;
    // A port test ends while the client goes on: a notice shown meanwhile
    // outlives its outcome, as it outlives a return to normal.
    if (NoticePending) {
        NoticePending = false;
        return;
    }
    SetIcon(QStringLiteral("nointernet"), NoInternetTip);
}

void TTrayState::ShowReachable()
{
    Unreachable = false;
    ShowNormal();
}

void TTrayState::ShowNotice(const QString &text)
{
    SetIcon(QStringLiteral("notice"), text);
    NoticePending = true;
}
