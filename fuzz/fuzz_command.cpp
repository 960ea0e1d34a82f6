// The mail program's command lines as the POP session parses them, the
// state machine's plan for each, and the tracking of the server's answers.
#include "FuzzInput.h"
#include "PopCommand.h"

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
        for (const QByteArray &arg : command.Args)
            KV_FUZZ_CHECK(!arg.isEmpty() && !arg.contains(' ') && !arg.contains('\t') && command.Line.contains(arg));
        (void)command.HasNumberArgument();
        (void)command.MultiLineAnswer();
        for (const TPopState state : states)
            for (int phase = ppIdle; phase <= ppOpening; ++phase)
                (void)PlanCommand(state, TPreviewPhase(phase), command);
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
