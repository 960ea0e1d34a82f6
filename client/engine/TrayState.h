#pragma once
// What the tray icon tells: the client's state by name, with its tip. The
// sessions and the client drive it; the icon on the desktop (TIconMgr)
// shows it, and without a window nothing does.

#include "SessionHost.h"

#include <QString>

#include <functional>

class TTrayState : public TTrayStatus
{
public:
    // The tip holds 64 characters with its terminating zero.
    static constexpr int TipLimit = 63;

    // The icon's states (main thread only).
    void ShowNormal() override;
    void ShowMailWaiting() override;
    void ShowPreviewReady();
    void ShowWorking() override;
    // The central server did not answer. The outage stays in sight until
    // ShowReachable: the normal state shows it, and the other states and
    // notices may show meanwhile (those with a tip of their own say it too).
    void ShowNoInternet();
    // The central server answered again: the normal state.
    void ShowReachable();
    // Survives the next ShowNormal or ShowNoInternet.
    void ShowNotice(const QString &text) override;
    bool IsPreviewState() const override { return IconState == 2; }

    // 0 normal, 1 good mail waiting, 2 preview ready.
    int IconState = 0;
    bool MailWaiting = false;
    bool NoticePending = false;
    // Between ShowNoInternet and ShowReachable.
    bool Unreachable = false;
    // What the icon shows now, by state name ("normal", "mail", "preview",
    // "working", "nointernet", "notice") and its tip.
    QString CurrentIcon() const { return m_iconName; }
    QString CurrentTip() const { return m_tip; }

    // Text cut to the tip's limit, never inside a character.
    static QString CutTip(const QString &text);

    // The icon went back to normal: the daily update may run again.
    std::function<void()> OnNormal;

protected:
    // The icon on the desktop follows each change.
    virtual void IconChanged(const QString &name, const QString &tip);

private:
    void SetIcon(const QString &name, const QString &tip);
    // A state's tip, with the outage while there is one.
    QString StateTip(const QString &tip) const;

    QString m_iconName;
    QString m_tip;
};
