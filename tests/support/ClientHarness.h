#pragma once
// The client's main form in the test's own process: WFAccounts.ini written
// for the given accounts, the start-up run (Configure is not beside the
// tests, so it does not wait for it), and the application's exception
// handler pointed at the form.

#include "WindowlessClient.h"

#include <QString>
#include <QStringList>

#include <memory>

class TClient;

namespace kvtest {

// Nothing when the start-up does not finish within 10 seconds. With no
// accounts, WFAccounts.ini is left as it is.
std::unique_ptr<TClient> startTestClient(const QList<TestAccount> &accounts,
                                         const QStringList &args = {QStringLiteral("SHOW")});
template <>
std::unique_ptr<TClient> startClient(const QList<TestAccount> &accounts, const QStringList &args);

} // namespace kvtest
