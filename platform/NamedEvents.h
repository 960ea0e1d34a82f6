#pragma once
// Events shared between the product's processes, kept in the per-user
// runtime folder.
//
// NamedLock: an event that is set for as long as one process holds it
// ("WrenfoldRunning", "UpdaterRunning"). It is an flock() on a lock file, so
// a holder that crashes frees it.
//
// NamedFlag: an event that one process sets or resets and another tests or
// waits for ("ConfigReady", "ConfigureWait"). It stays set after its setter
// has ended, as the programs expect.

#include <QString>

#include <chrono>

namespace kv {

namespace events {
inline constexpr const char *Running = "WrenfoldRunning";
inline constexpr const char *UpdaterRunning = "UpdaterRunning";
inline constexpr const char *ConfigReady = "ConfigReady";
inline constexpr const char *ConfigureWait = "ConfigureWait";
} // namespace events

class NamedLock
{
public:
    explicit NamedLock(QString name);
    ~NamedLock();
    NamedLock(const NamedLock &) = delete;
    NamedLock &operator=(const NamedLock &) = delete;

    // Sets the event when no process holds it; false when one does.
    bool tryAcquire();
    void release();
    bool isHeldHere() const { return m_fd >= 0; }

    // Whether any process (this one included) holds the event.
    static bool isSet(const QString &name);

private:
    QString m_name;
    int m_fd = -1;
};

class NamedFlag
{
public:
    static void set(const QString &name);
    static void reset(const QString &name);
    static bool isSet(const QString &name);
    // Blocks the calling thread, testing every poll interval.
    static bool waitBlocking(const QString &name, std::chrono::milliseconds timeout,
                             std::chrono::milliseconds poll = std::chrono::milliseconds(100));
};

} // namespace kv
