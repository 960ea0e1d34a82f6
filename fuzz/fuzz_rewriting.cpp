// A retrieved message (RETR or TOP) as the POP session rewrites the server's
// answer for the mail program, in every handling and marking mode:
//   - the same output however the answer is cut into blocks of whole lines
//     (as the session hands them on);
//   - the body unchanged, byte for byte: everything after the first empty
//     line (CR LF CR LF), which ends the header for every reader;
//   - no marker passes: up to that empty line, read as the most lenient
//     reader does (a line ends at CR, LF or both, blank-led lines fold but
//     the first, the name is trimmed of blanks, tabs, vertical tabs, form
//     feeds and no-break spaces, letter case does not count), no field is
//     an x-KVNMarker but the client's own, and there is none at all when the
//     client does not mark with a header line. Bypass passes mail untouched
//     and is exempt from this.
#include "FuzzInput.h"
#include "Rewriting.h"

namespace {

struct rSession : TSessionView
{
    rSession(const TMessageList &list, const rViewSettings &settings) : list(list), rewriter(*this, settings) {}
    TPopState State() const override { return psTransaction; }
    const TMessageList *Messages() const override { return &list; }
    bool IsClosed() const override { return false; }

    const TMessageList &list;
    TPopRewriter rewriter;
};

// What reaches the mail program for the answer cut after the given offsets;
// empty when the command is refused.
QByteArray rewrite(const TMessageList &list, const rViewSettings &settings, TPopVerb verb, const QByteArray &command,
                   const QByteArray &answer, const QList<qsizetype> &ends)
{
    rSession session(list, settings);
    rCommandLine parsed = SplitCommandLine(command);
    parsed.Entry = &CommandRow(verb);
    if (!session.rewriter.RewriteCommand(parsed).Forwarded())
        return {};
    QByteArray out;
    qsizetype from = 0;
    for (const qsizetype end : ends) {
        if (end <= from)
            continue;
        bool forward = true;
        QByteArray text;
        session.rewriter.ClientResponse(answer.mid(from, end - from), forward, text);
        if (forward)
            out += text;
        from = end;
    }
    return out;
}

// Cut points just after a LF: the session hands on whole lines only.
QList<qsizetype> lineCuts(const QByteArray &answer, const QList<qsizetype> &wanted)
{
    QList<qsizetype> ends;
    for (const qsizetype at : wanted) {
        const qsizetype lf = answer.indexOf('\n', at);
        const qsizetype end = lf < 0 ? answer.size() : lf + 1;
        if (ends.isEmpty() || ends.last() < end)
            ends.append(end);
    }
    if (ends.isEmpty() || ends.last() != answer.size())
        ends.append(answer.size());
    return ends;
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// What a reader trims off a field's name.
bool nameSpace(char c)
{
    return blank(c) || c == '\v' || c == '\f' || c == '\xA0';
}

// The x-KVNMarker fields of a header, read as leniently as any reader does.
QByteArrayList markerFields(QByteArrayView header)
{
    QByteArrayList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= header.size(); ++i) {
        if (i < header.size() && header[i] != '\r' && header[i] != '\n')
            continue;
        if (i > start) {
            const QByteArrayView line = header.sliced(start, i - start);
            if (blank(line.front()) && !lines.isEmpty())
                lines.last() += line;
            else
                lines.append(line.toByteArray());
        }
        start = i + 1;
    }
    QByteArrayList fields;
    for (const QByteArray &line : std::as_const(lines)) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            continue;
        QByteArray name = line.first(colon);
        while (!name.isEmpty() && nameSpace(name.back()))
            name.chop(1);
        while (!name.isEmpty() && nameSpace(name.front()))
            name.remove(0, 1);
        if (name.compare("x-KVNMarker", Qt::CaseInsensitive) == 0)
            fields.append(line);
    }
    return fields;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kvfuzz::Input input(data, size);
    const quint8 mode = input.byte();
    const quint8 mailbox = input.byte();
    const quint8 wanted = input.byte();
    const quint32 seed = input.byte() | quint32(input.byte()) << 8;
    QByteArray message = input.rest();

    rViewSettings settings;
    settings.MsgHandlingItem = TMsgHandling((mode & 7) % 5);
    settings.ViewMode = ViewModeOf(settings.MsgHandlingItem);
    settings.AddHeader = mode & 8;
    const bool top = mode & 16;

    // Up to four messages, each of a class, accepted or held.
    static const char classes[] = {'G', 'W', 'C', 'A', 'B', 'N', 'R', 'Q'};
    TMessageList list;
    const int count = 1 + mailbox % 4;
    qint32 accepted = 0;
    for (int i = 0; i < count; ++i) {
        rMessage m;
        m.UID = "uid-" + QByteArray::number(i + 1);
        m.Size = 100 * (i + 1);
        m.Class = classes[(mailbox >> 2 ^ i * 3) % 8];
        m.ClientNumber = (mailbox >> (i + 4)) & 1 ? ++accepted : 0;
        list.MessageArray.append(m);
    }
    list.Recount();

    // The server's answer: a status line, the message as a server sends it
    // (dot-stuffed, so that only the last line can end it), and ".".
    message.replace("\n.", "\n..");
    if (message.startsWith('.'))
        message.prepend('.');
    if (!message.isEmpty() && !message.endsWith("\r\n"))
        message += "\r\n";
    const QByteArray status = mode & 32 ? "+OK 1234 octets\r\n" : "+OK\r\n";
    const QByteArray answer = status + message + ".\r\n";

    const TPopVerb verb = top ? pvTop : pvRetr;
    QByteArray command = (top ? "TOP " : "RETR ") + QByteArray::number(1 + wanted % count) + (top ? " 0\r\n" : "\r\n");
    QList<qsizetype> eachLine;
    for (qsizetype lf = answer.indexOf('\n'); lf >= 0; lf = answer.indexOf('\n', lf + 1))
        eachLine.append(lf);
    const QByteArray whole = rewrite(list, settings, verb, command, answer, {answer.size()});
    if (whole.isEmpty())
        return 0; // the view has no such message: the client refused it
    KV_FUZZ_CHECK(rewrite(list, settings, verb, command, answer, lineCuts(answer, eachLine)) == whole);
    KV_FUZZ_CHECK(rewrite(list, settings, verb, command, answer,
                          lineCuts(answer, kvfuzz::cuts(seed, answer.size(), 1 + seed % 6)))
                  == whole);

    KV_FUZZ_CHECK(whole.startsWith(status));
    const qsizetype headerEnd = answer.indexOf("\r\n\r\n", status.size() - 2);
    if (headerEnd >= 0)
        KV_FUZZ_CHECK(whole.endsWith(answer.sliced(headerEnd + 4)));
    else
        KV_FUZZ_CHECK(whole.endsWith("\r\n.\r\n") || whole == status + ".\r\n");

    if (settings.MsgHandlingItem == mhBypass)
        return 0;
    const qsizetype outEnd = whole.indexOf("\r\n\r\n", status.size() - 2);
    const QByteArrayView header =
        QByteArrayView(whole).sliced(status.size(), (outEnd < 0 ? whole.size() - 3 : outEnd + 2) - status.size());
    const QByteArrayList markers = markerFields(header);
    const bool headerMarks = settings.AddHeader && settings.MsgHandlingItem != mhShowBad;
    KV_FUZZ_CHECK(markers.size() <= (headerMarks ? 1 : 0));
    if (!markers.isEmpty())
        KV_FUZZ_CHECK(markers.front().startsWith("x-KVNMarker: ["));
    return 0;
}
