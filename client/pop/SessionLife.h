#pragma once
// Where a POP session is in its life: one value, read by the main thread and
// by the session timer's thread (the watchdog), and changed only forward.
//
//   Step        Entered when                            Then
//   Running     the session is created                  it serves the dialogue
//   Closing     the mail program's QUIT has had its     the mail program's further
//               end-of-session work, or the session     text is dropped; answers
//               gave up                                 pass unchanged
//   CuttingOff  the watchdog cuts off a mail program    the relay's close is no
//               still connected after its QUIT, or the  lost server
//               server has answered the QUIT
//   Ended       EndSession                              posted for freeing
//
// Steps may be skipped, never undone. Beside the step the life keeps what
// the session has lost (its mail program, its server, its account) and
// whether it gave up: these come in any order. A wait of the session asks
// one question when it wakes, CanGoOn; when the answer is no, the session
// stops there without a word of its own, since what stopped it has spoken
// already (the abort's answer, the relay's "connection lost", the closed
// connection).

#include <QtGlobal>

#include <atomic>

class TSessionLife
{
public:
    enum class Step : quint8 { Running, Closing, CuttingOff, Ended };
    enum class Loss : quint8 {
        MailProgram, // the mail program went away, or its pair did
        Server,      // the link to the mail server broke
        Account,     // the session's account was closed
    };

    Step CurrentStep() const { return Step(m_value.load() & StepMask); }
    // Running, nothing lost, not given up.
    bool CanGoOn() const { return (m_value.load() & ~EndAsked) == 0; }
    bool Closed() const { return CurrentStep() >= Step::Closing; }
    bool Ended() const { return CurrentStep() == Step::Ended; }
    bool GaveUp() const { return (m_value.load() & GaveUpBit) != 0; }
    bool Lost(Loss loss) const { return (m_value.load() & bit(loss)) != 0; }

    // Each returns true when it changed the life, false when the life was
    // there already (or beyond).
    bool MoveTo(Step step)
    {
        return change([step](quint8 value) { return atLeast(value, step); });
    }
    bool Lose(Loss loss)
    {
        return change([loss](quint8 value) { return quint8(value | bit(loss)); });
    }
    // The session gives up on its dialogue, which closes it.
    bool GiveUp()
    {
        return change([](quint8 value) { return quint8(atLeast(value, Step::Closing) | GaveUpBit); });
    }
    // The watchdog hands the end to the main thread once.
    bool AskToEnd()
    {
        return change([](quint8 value) { return quint8(value | EndAsked); });
    }

private:
    static constexpr quint8 StepMask = 0x03;
    static constexpr quint8 GaveUpBit = 0x04;
    static constexpr quint8 EndAsked = 0x80;
    static constexpr quint8 bit(Loss loss) { return quint8(0x08 << int(loss)); }
    static constexpr quint8 atLeast(quint8 value, Step step)
    {
        return Step(value & StepMask) >= step ? value : quint8((value & ~StepMask) | quint8(step));
    }

    template <typename Fn>
    bool change(Fn next)
    {
        quint8 value = m_value.load();
        for (;;) {
            const quint8 wanted = next(value);
            if (wanted == value)
                return false;
            if (m_value.compare_exchange_weak(value, wanted))
                return true;
        }
    }

    std::atomic<quint8> m_value{0};
};

