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
    void ShowNoInternet();
    // Survives the next ShowNormal or ShowNoInternet.
    void ShowNotice(const QString &text) override;
    bool IsPreviewState() const override { return IconState == 2; }

    // 0 normal, 1 good mail waiting, 2 preview ready.
    int IconState = 0;
    bool MailWaiting = false;
    bool NoticePending = false;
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

    QString m_iconName;
    QString m_tip;
};
