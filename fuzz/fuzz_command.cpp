// The mail program's command lines as the POP session parses them, the
// state machine's plan for each, the rewriting of each, and the tracking of
// the server's answers:
//   - the parse reads the word that the most lenient server reads (white
//     space before the word skipped; any run of blanks, tabs, vertical tabs,
//     form feeds, CRs and NULs a separator);
//   - no line goes on with a vertical tab, form feed, CR or NUL in it that a
//     server could break it at, but for a user name or password;
//   - a line that such a server takes for a mailbox command is never
//     forwarded unrewritten: the client answers it itself, or a strict server
//     (the word up to the first blank) and a lenient one read the same
//     command in what goes on, with the message number that the view maps,
//     and its answer is rewritten by that command's row;
//   - any other word of the table goes on so that both read that word, and
//     a user name or password keeps its bytes.
#include "FuzzInput.h"
#include "Rewriting.h"

namespace {

bool lenientSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\0';
}

// A byte at which some server ends or breaks a line.
bool lineBreaker(char c)
{
    return c == '\v' || c == '\f' || c == '\r' || c == '\0';
}

QByteArrayView withoutLineEnd(QByteArrayView text)
{
    while (!text.isEmpty() && (text.back() == '\r' || text.back() == '\n'))
        text.chop(1);
    return text;
}

// The words of a line as a server that splits at any white space reads them.
QByteArrayList lenientWords(QByteArrayView text)
{
    QByteArrayList words;
    text = withoutLineEnd(text);
    qsizetype start = -1;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const bool space = i == text.size() || lenientSpace(text.at(i));
        if (!space && start < 0)
            start = i;
        if (space && start >= 0) {
            words.append(text.sliced(start, i - start).toByteArray());
            start = -1;
        }
    }
    return words;
}

// The word and the rest of a line as a strict server reads them.
std::pair<QByteArray, QByteArray> strictReading(QByteArrayView text)
{
    text = withoutLineEnd(text);
    const qsizetype blank = text.indexOf(' ');
    if (blank < 0)
        return {text.toByteArray().toUpper(), {}};
    return {text.first(blank).toByteArray().toUpper(), text.sliced(blank + 1).toByteArray()};
}

bool allDigits(const QByteArray &text)
{
    return !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), [](char c) { return c >= '0' && c <= '9'; });
}

struct rSession : TSessionView
{
    TPopState Now = psTransaction;
    TMessageList List;
    TPopState State() const override { return Now; }
    const TMessageList *Messages() const override { return &List; }
    bool IsClosed() const override { return false; }
};

// Three messages, the second held.
const rSession &mailbox()
{
    static const rSession session = [] {
        rSession s;
        for (int i = 0; i < 3; ++i) {
            rMessage m;
            m.UID = "u" + QByteArray::number(i + 1);
            m.Size = 100 * (i + 1);
            m.Class = i == 1 ? 'B' : 'G';
            m.ClientNumber = i == 0 ? 1 : i == 2 ? 2 : 0;
            s.List.MessageArray.append(m);
        }
        s.List.Recount();
        return s;
    }();
    return session;
}

void checkRewriting(const rCommandLine &command, const QByteArrayList &lenient)
{
    if (lenient.isEmpty())
        return;
    const QByteArray word = lenient.constFirst().toUpper();
    const rPopCommandEntry *row = nullptr;
    for (const rPopCommandEntry &entry : PopCommandTable)
        if (word == entry.Word)
            row = &entry;
    if (!command.Is(pvUser) && !command.Is(pvPass)) {
        const QByteArray sent = withoutLineEnd(command.ToServer()).toByteArray();
        KV_FUZZ_CHECK(std::none_of(sent.cbegin(), sent.cend(), lineBreaker));
    }
    if (!row)
        return;
    KV_FUZZ_CHECK(command.Entry == row);
    const bool mailboxCommand = row->State == psTransaction;
    const TPopState state = PlanCommand(psAuthorization, ppIdle, command).state;
    KV_FUZZ_CHECK(!mailboxCommand || state == psTransaction);
    for (const TViewMode view : {vmAccepted, vmHeld, vmAll}) {
        rSession session = mailbox();
        session.Now = state;
        TPopRewriter rewriter(session, {view, view == vmHeld ? mhShowBad : mhHoldBad, false});
        const rCommandRewrite rewrite = rewriter.RewriteCommand(command);
        if (!rewrite.Forwarded()) {
            KV_FUZZ_CHECK(mailboxCommand);
            continue;
        }
        const QByteArrayList sent = lenientWords(rewrite.Text);
        const auto [strictWord, strictRest] = strictReading(rewrite.Text);
        KV_FUZZ_CHECK(!sent.isEmpty() && sent.constFirst().toUpper() == word);
        KV_FUZZ_CHECK(strictWord == word);
        // A line the client spelled anew: the user name or password in it
        // is the mail program's, byte for byte.
        if ((row->Verb == pvUser || row->Verb == pvPass) && !command.Plain)
            KV_FUZZ_CHECK(strictRest == command.Rest);
        if (!mailboxCommand)
            continue;
        KV_FUZZ_CHECK(rewrite.Text.endsWith("\r\n"));
        KV_FUZZ_CHECK(rewrite.Row.Command == row);
        if (row->Verb != pvUser && row->Verb != pvPass)
            KV_FUZZ_CHECK(std::none_of(rewrite.Text.cbegin(), rewrite.Text.cend() - 2, lineBreaker));
        if (row->Arguments == arRenumber && lenient.size() > 1) {
            const QByteArray &number = lenient.at(1);
            KV_FUZZ_CHECK(allDigits(number));
            const qint32 mapped = MapClientToServer(session.List, view, number.toLongLong());
            KV_FUZZ_CHECK(mapped >= 1 && mapped <= session.List.MessageArray.size());
            KV_FUZZ_CHECK(sent.size() > 1 && sent.at(1) == QByteArray::number(mapped));
            KV_FUZZ_CHECK(strictRest.startsWith(QByteArray::number(mapped)));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArrayList lines = text.split('\n');
    TAnswerTracker tracker;
    static const TPopState states[] = {psNone, psAuthorization, psTransaction, psUpdate, psLocalCommand, psListEnded};
    for (const QByteArray &raw : lines) {
        const rCommandLine command = SplitCommandLine(raw + '\n');
        KV_FUZZ_CHECK(command.Word == command.Word.toUpper());
        KV_FUZZ_CHECK(command.Line.size() <= command.Text.size());
        KV_FUZZ_CHECK(command.Text.startsWith(command.Line));
        KV_FUZZ_CHECK(command.Line.endsWith(command.Rest));
        for (const QByteArray &arg : command.Args) {
            KV_FUZZ_CHECK(!arg.isEmpty() && command.Line.contains(arg));
            KV_FUZZ_CHECK(std::none_of(arg.cbegin(), arg.cend(), lenientSpace));
        }
        const QByteArrayList lenient = lenientWords(command.Text);
        KV_FUZZ_CHECK(lenient.value(0).toUpper() == command.Word);
        KV_FUZZ_CHECK(lenient.mid(1) == command.Args);
        (void)command.HasNumberArgument();
        (void)command.MultiLineAnswer();
        for (const TPopState state : states)
            for (int phase = ppIdle; phase <= ppOpening; ++phase)
                (void)PlanCommand(state, TPreviewPhase(phase), command);
        checkRewriting(command, lenient);
        // The same line as the server's answer to the commands so far.
        tracker.Expect(command);
        qsizetype end = raw.size();
        while (end > 0 && (raw.at(end - 1) == '\r'))
            --end;
        const TAnswerTracker::rLine line = tracker.Feed(QByteArrayView(raw).first(end));
        if (line.completes)
            KV_FUZZ_CHECK(tracker.Pending() >= 0);
    }
    return 0;
}
