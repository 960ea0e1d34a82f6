#pragma once
// Where SMTP message data ends: at CR LF "." CR LF, exactly as the server
// reads it (the CR LF of the DATA command counts for a first line "."). A
// bare LF or CR is no line end here, so ".\r\r\n" or a dot between bare LFs
// is message text. The relay and the filter both look with this, so neither
// takes message text for a command or the server's next command for text.

#include <QByteArrayView>

class TSmtpDataEnd
{
public:
    // The offset just past the end in this block, or -1 when the data goes
    // on. The blocks of one message are given in order, cut anywhere.
    qsizetype Find(QByteArrayView block);
    // A new message's data begins.
    void Reset() { *this = TSmtpDataEnd(); }

private:
    // The last bytes of the data so far, for an end cut between blocks.
    char m_tail[4] = {0, 0, '\r', '\n'};
};
