#pragma once
// The POP session's data object, for now a pass-through: every line and
// block goes on unchanged. It keeps the life cycle that the real session
// has: it sets its account's PopSession, learns from ExitFlag that its pair
// is gone, and then posts itself to the main form for freeing.

#include "BBSocket.h"

#include <QPointer>

class TAccount;
class QTimer;

// Stand-in for the session timer (a 1 s tick on the main thread) until the
// timer thread is in place.
class TSessionTimer : public QObject
{
    Q_OBJECT
public:
    void Start();
    void Stop();
    bool IsActive() const;

signals:
    void Tick();

private:
    QTimer *m_timer = nullptr;
};

TSessionTimer &SessionTimer();

class TPopData : public TPairData
{
    Q_OBJECT
public:
    explicit TPopData(QObject *account);
    ~TPopData() override;

    void EndConnect() override;
    QCoro::Task<> ClientData(QByteArray &text, bool &forward) override;
    void ServerData(QByteArray &text, bool &forward) override;

    QPointer<TAccount> Account;

private:
    void Watchdog();
    void EndSession();
    void LogLine(const QString &msg);

    bool m_ended = false;
};
