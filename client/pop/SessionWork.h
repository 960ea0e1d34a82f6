#pragma once
// What the session's pieces of work (the scan, the end of the session) both
// read and change of their session; each piece's own door adds the rest.

class QString;
class TAccount;
class TLocalCommandRunner;
class TMessageList;
class TSaveStringList;
class TSentlist;
class TSessionHost;
struct rSessionSettings;

class TSessionWork
{
public:
    virtual ~TSessionWork() = default;
    virtual TLocalCommandRunner &Runner() = 0;
    // The messages of the scan.
    virtual TMessageList &List() = 0;
    // The challenge ledger (Invitations.lst, ToDelete.lst).
    virtual TSentlist &Ledger() = 0;
    // One entry per sender to be challenged.
    virtual TSaveStringList &Challenges() = 0;
    // None in tests of the session alone; its held records are the pieces'
    // to read and write.
    virtual TAccount *Account() const = 0;
    virtual TSessionHost *Host() const = 0;
    virtual rSessionSettings Settings() const = 0;
    virtual void LogLine(const QString &msg) = 0;
};
