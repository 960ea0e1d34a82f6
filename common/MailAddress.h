#pragma once
// The address of an address header (From, Reply-To) as mail programs read
// it: quoted display names and comments count for nothing, so a '<', '>' or
// ',' inside them never cuts the address.

#include <QByteArray>

// The address of the header value's first mailbox: the text between its
// angle brackets, or its bare address; blanks and comments are dropped, a
// quoted local part is kept as it is. A group's name ("Team: a@b;") is passed
// over. Empty when the value holds no address at all.
QByteArray HeaderAddress(const QByteArray &value);
