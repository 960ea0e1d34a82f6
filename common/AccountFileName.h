#pragma once
// The names of the per-account files in the program folder: the client
// writes them, a complete uninstall deletes them.

#include <QString>

// File name without folder for the account's file of that extension (".vmg",
// ".pvw"). The account name without ':', blanks and '.' is kept when that
// leaves a plain file name: not empty, no '/', '\' or control character, not
// too long. Any other name becomes "Account-" + the name's UTF-8 bytes with
// every byte but A-Z, a-z, 0-9, '-', '_' and '@' written as '%' and two hex
// digits + ".acct" (a hash ends a name too long for the file system). Only
// those names hold a '.', and their escaping is reversible, so an unsafe name
// never shares a file with another account.
QString AccountFileName(const QString &accountName, const QString &extension);
