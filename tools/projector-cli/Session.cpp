#include "tools/projector-cli/Session.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "comm/Misc.h"

namespace cli {

namespace {

// The link's read interval for this program: a received block ends once the
// line has been quiet this long after a byte. A UART hands its input on in
// bursts of up to its receive FIFO (16 bytes on a 16550), so a reply sent
// back to back may show gaps of that many byte times; the interval is that
// rounded up to whole milliseconds, and at least 2 ms (where a timer counts
// whole ticks, 1 ms may end after less than that). At 115200 baud
// (8N1, 86.8 us a byte) that is 2 ms, where the console keeps 25.
constexpr unsigned kLineBaud = 115200;
constexpr unsigned kBitsPerByte = 10;  // start, 8 data, stop
constexpr unsigned kFifoBytes = 16;
constexpr Integer ReadIntervalFor(unsigned baud) {
    const unsigned ms = (kFifoBytes * kBitsPerByte * 1000 + baud - 1) / baud;
    return static_cast<Integer>(ms < 2 ? 2 : ms);
}
static_assert(ReadIntervalFor(kLineBaud) == 2);
static_assert(ReadIntervalFor(9600) == 17);
// A line that never goes quiet ends no read on the interval: each read also
// ends this long after it was made, at most half the wait for quiet, so a
// reply whose bytes never pause keeps coming in blocks within the wait. Not
// below 100 ms: a quiet line costs a wake-up of the receive thread each time
// (at 128 ports, 20 ms cost 60 % more CPU per port). A wait shorter than
// 200 ms may so end before the first block of such a line.
constexpr Millis ReadTotalFor(Millis quietWait) {
    return std::clamp(quietWait / 2, Millis(100), Millis(500));
}
static_assert(ReadTotalFor(Millis(1000)) == Millis(500));
static_assert(ReadTotalFor(Millis(40)) == Millis(100));
// A block reaches us once the line has been quiet for the read interval
// after its last byte; then threads wake in turn to hand it on (the port's
// interval timer, the receive thread, this one). Threads that wake on time
// take well under a millisecond for it; on a busy machine each may wake as
// late as this thread's own timed waits do (see LinkLateness).
constexpr auto kHandOnFloor = std::chrono::milliseconds(4);
// A wait that woke later than this (the process was stopped, say) counts as
// this late: it tells of the machine, not of how the link hands on blocks.
constexpr auto kLatenessCap = std::chrono::milliseconds(50);
// Right after the open the transmit thread may not have its queue yet.
constexpr Millis kSendRetry{2000};
// How many earlier commands' echoes are awaited before a command's own.
constexpr std::size_t kOwedEchoes = 64;
// While the port has not taken a command's bytes, how often the wait looks.
constexpr Millis kWriteCheck{5};
// How long a hang-up request waits for the receive thread to end (it does
// at once when the line is gone), and how often it looks meanwhile.
constexpr auto kHangupSettle = std::chrono::seconds(1);
constexpr Millis kHangupLook{5};

// The line settings every open asks for.
constexpr BYTE kDataBits = 8;

std::string StopBitsText(BYTE stopBits) {
    return stopBits == ONESTOPBIT     ? "1 stop bit"
           : stopBits == ONE5STOPBITS ? "1.5 stop bits"
           : stopBits == TWOSTOPBITS  ? "2 stop bits"
                                      : "stop bits " + std::to_string(stopBits);
}

// Whose settings a port's are: a network port's line is the server's.
bool IsNetworkName(const std::string& port) {
    std::string head = port.substr(0, 10);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head.rfind("socket://", 0) == 0 || head.rfind("rfc2217://", 0) == 0;
}

}  // namespace

Session::Session(std::string port, Clock::time_point start)
    : port_(std::move(port)), start_(start), comm_(nullptr) {
    comm_.SetOnReceiveData([this](TObject*, void* buffer, Word length) {
        const auto at = Clock::now();
        const auto* data = static_cast<const unsigned char*>(buffer);
        const std::string_view bytes(static_cast<const char*>(buffer), length);
        if (log_) log_->Received(at, bytes);
        peer_.Received(bytes);
        // Echoes still owed by earlier commands come first: what they take
        // (their echoes and what came before) belongs to no command.
        std::string owed;
        const std::string rest = Route(bytes, owed);
        if (!owed.empty()) NoteLate(owed, at, reader_ ? late_ : lateOutside_);
        if (reader_) {
            Take(bytes, rest, at);
        } else if (!rest.empty()) {
            NoteLate(rest, at, lateOutside_);
        }
        lastBlock_ = at;
        ++blocks_;
        if (onBlock_) onBlock_(data, length);
    });
    // A hang-up counts once the receive thread has handed on what it read
    // before it (the transmit thread may report first), or a while after.
    comm_.SetOnRequestHangup([this](TObject*) {
        if (!hangupAt_) hangupAt_ = Clock::now();
        SettleHangup();
    });
}

namespace {

void Keep(std::string& kept, std::string_view bytes) {
    if (kept.size() < kReplyKept) kept.append(bytes.substr(0, kReplyKept - kept.size()));
}

}  // namespace

void Session::NoteLate(std::string_view bytes, Clock::time_point at, LateBytes& into) {
    Keep(into.kept, bytes);
    into.count += bytes.size();
    if (log_)
        log_->Note(at, "late: " + std::to_string(bytes.size()) +
                           " bytes that belong to no command: \"" + EscapedText(bytes) + "\"");
}

std::string Session::Route(std::string_view bytes, std::string& owed) {
    std::string rest(bytes);
    while (!owed_.empty() && !rest.empty()) {
        AnswerReader& oldest = owed_.front();
        AnswerReader::Settled settled = oldest.Feed(rest);
        if (oldest.EchoComplete()) {
            owed.append(rest, 0, rest.size() - settled.answer.size());
            rest = std::move(settled.answer);
            owed_.pop_front();
            if (reader_) skip_.emplace(reader_->Sent());
            continue;
        }
        owed += rest;
        rest.clear();
        // The oldest owed echo never came when this command's echo comes
        // among the bytes it rejects: the projector echoes in order.
        if (reader_ && skip_ && !settled.late.empty()) {
            AnswerReader::Settled mine = skip_->Feed(settled.late);
            if (skip_->EchoComplete()) {
                owed_.clear();
                reader_ = std::move(skip_);
                skip_.reset();
                rest = std::move(mine.answer);
                skippedEcho_ = true;
            }
        }
    }
    if (owed_.empty()) skip_.reset();
    return rest;
}

void Session::Take(std::string_view raw, std::string_view bytes, Clock::time_point at) {
    if (wholeBytes_ == 0) firstBlock_ = at;
    Keep(whole_, raw);
    wholeBytes_ += raw.size();
    inWhole_.Feed(raw, at);
    const bool echoed = reader_->EchoComplete() && !skippedEcho_;
    skippedEcho_ = false;
    const AnswerReader::Settled settled = reader_->Feed(bytes);
    // Bytes before the echo are late when the peer echoes; for a peer
    // without echo they are the reply itself.
    if (!settled.late.empty()) {
        if (peer_.Echoes()) {
            NoteLate(settled.late, at, late_);
        } else {
            Keep(late_.kept, settled.late);
            late_.count += settled.late.size();
        }
    }
    if (!echoed && reader_->EchoComplete()) {
        peer_.EchoCame();
        inEcho_.Feed(reader_->Echo(), at);
    }
    if (!settled.answer.empty()) {
        Keep(answer_, settled.answer);
        answerBytes_ += settled.answer.size();
        inAnswer_.Feed(settled.answer, at);
        inEcho_.Feed(settled.answer, at);
    }
}

Session::~Session() {
    if (!open_) return;
    try {
        comm_.ClosePort();
    } catch (...) {
    }
}

void Session::SettleHangup() {
    if (hungUp_ || !hangupAt_ || !open_) return;
    if (!comm_.ReceiveEnded() && Clock::now() < *hangupAt_ + kHangupSettle) return;
    if (log_) log_->Note(Clock::now(), "hang-up: the link can no longer work");
    hungUp_ = true;
}

template <class Stop>
void Session::PumpUntil(Clock::time_point deadline, Stop stop) {
    for (;;) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
            if (stop()) return;
        }
        SettleHangup();
        const auto now = Clock::now();
        if (now >= deadline || stop() || Interrupted()) return;
        auto left = std::chrono::duration_cast<Millis>(deadline - now).count();
        // A hang-up waiting for the receive thread is looked at again soon.
        if (hangupAt_ && !hungUp_) left = std::min<long long>(left, kHangupLook.count());
        const Millis timeout(left + 1);
        const DWORD woke =
            MsgWaitForMultipleObjects(interrupt_ ? 1 : 0, &interrupt_, FALSE,
                                      static_cast<DWORD>(timeout.count()), QS_ALLINPUT);
        if (woke == WAIT_TIMEOUT) NoteLateness(Clock::now() - (now + timeout));
    }
}

void Session::NoteLateness(Clock::duration late) {
    lateness_[nextLateness_] =
        std::clamp<Clock::duration>(late, Clock::duration::zero(), kLatenessCap);
    nextLateness_ = (nextLateness_ + 1) % lateness_.size();
}

Clock::duration Session::LinkLateness() const {
    // Twice the worst recent sample: of this thread's timed waits (the link's
    // threads share its scheduler and timer), and of the link's own hand-on
    // of a reply's first block.
    return 2 * *std::max_element(lateness_.begin(), lateness_.end());
}

bool Session::Interrupted() const {
    return interrupt_ && WaitForSingleObject(interrupt_, 0) == WAIT_OBJECT_0;
}

bool Session::Open(std::string& error) {
    std::error_code ec;
    const bool traceExisted = !trace_.empty() && std::filesystem::status(trace_, ec).type() !=
                                                     std::filesystem::file_type::not_found;
    if (OpenPort(error)) return true;
    // The port is closed: its trace file is let go, and removed when the
    // link made it for nothing.
    comm_.SetTraceFile("");
    if (!trace_.empty() && !traceExisted) RemoveMadeTrace();
    return false;
}

void Session::RemoveMadeTrace() const {
    std::error_code ec;
    const auto made = std::filesystem::canonical(trace_, ec);
    if (ec || !std::filesystem::is_regular_file(made, ec) || ec) return;
    if (std::filesystem::file_size(made, ec) == 0 && !ec) std::filesystem::remove(made, ec);
}

bool Session::OpenPort(std::string& error) {
    comm_.SetCommPort(port_);
    comm_.SetBaudRate(kLineBaud);
    comm_.SetReadInterval(ReadIntervalFor(kLineBaud));
    comm_.SetReadTotalTimeout(static_cast<Integer>(ReadTotalFor(quietWait_).count()));
    comm_.SetBits(kDataBits);
    comm_.SetStopBits(1);
    comm_.SetTraceFile(trace_);
    try {
        if (!comm_.OpenPort()) {
            error = "the port could not be set up";
            return false;
        }
    } catch (const Exception& e) {
        error = e.Message();
        fileFailed_ = dynamic_cast<const EInOutError*>(&e) != nullptr;
        try {
            comm_.ClosePort();  // a port left open by a failed thread step
        } catch (...) {
        }
        return false;
    }
    if (!CheckLineSettings(error)) {
        try {
            comm_.ClosePort();
        } catch (const Exception& e) {
            error += "; " + e.Message();
        }
        return false;
    }
    open_ = true;
    if (log_) log_->Note(Clock::now(), "port open");
    return true;
}

bool Session::CheckLineSettings(std::string& error) {
    const std::string who = IsNetworkName(port_) ? "the server" : "the port";
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(comm_.CommHandle(), &dcb)) {
        const DWORD code = GetLastError();
        if (code == ERROR_DEVICE_NOT_CONNECTED) {
            // Hung up already: the link says so, after what came before it.
            settings_ = "settings not known (the line was hung up at the open)";
            return true;
        }
        if (code == ERROR_TIMEOUT) {
            error = who + " did not confirm the line settings (" + std::to_string(kLineBaud) +
                    " baud, " + std::to_string(kDataBits) + " data bits, 1 stop bit)";
        } else {
            char text[256] = "";
            FormatLastError(code, text, sizeof text);
            std::string reason(text);
            while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back())))
                reason.pop_back();
            error = "the line settings could not be read: " + reason;
        }
        return false;
    }
    std::string kept;
    auto keep = [&](const std::string& what) { kept += (kept.empty() ? "" : ", ") + what; };
    if (dcb.BaudRate != kLineBaud) keep(std::to_string(dcb.BaudRate) + " baud");
    if (dcb.ByteSize != kDataBits) keep(std::to_string(dcb.ByteSize) + " data bits");
    if (dcb.StopBits != ONESTOPBIT) keep(StopBitsText(dcb.StopBits));
    if (!kept.empty()) {
        error = who + " kept " + kept;
        return false;
    }
    settings_ = std::to_string(dcb.BaudRate) + " baud, " + std::to_string(dcb.ByteSize) +
                " data bits, " + StopBitsText(dcb.StopBits);
    return true;
}

bool Session::Close(std::string& error) {
    if (!open_) return true;
    // The blocks before a hang-up request come before the close ends them.
    if (hangupAt_ && !hungUp_) PumpUntil(*hangupAt_ + kHangupSettle, [&] { return hungUp_; });
    open_ = false;
    bool ok = true;
    try {
        comm_.ClosePort();
    } catch (const Exception& e) {
        error = e.Message();
        fileFailed_ = dynamic_cast<const EInOutError*>(&e) != nullptr;
        ok = false;
    }
    // Blocks that arrived while the port was closing.
    PumpUntil(Clock::now(), [] { return false; });
    if (log_) log_->Note(Clock::now(), "port closed");
    return ok;
}

Exchange Session::Send(const std::string& bytes, const std::optional<std::string>& expect,
                       const WaitRule& rule, bool expectInEcho) {
    Exchange result;
    // Blocks still arriving for an earlier command are not this one's
    // reply. (The open returns with the read armed.)
    PumpUntil(Clock::now(), [] { return false; });
    // What came since the last reply belongs to no command; it is shown
    // with this one.
    LateBytes before = std::move(lateOutside_);
    lateOutside_ = {};
    late_ = {};
    whole_.clear();
    answer_.clear();
    wholeBytes_ = answerBytes_ = 0;
    inAnswer_ = {};
    inEcho_ = {};
    inWhole_ = {};
    if (expect) {
        (expectInEcho ? inEcho_ : inAnswer_).matcher.emplace(*expect);
        inWhole_.matcher.emplace(*expect);
    }
    peer_.FirstCommand(bytes);
    reader_.emplace(bytes);
    skip_.reset();
    if (!owed_.empty()) skip_.emplace(bytes);
    const std::uint64_t writtenBefore = comm_.BytesWritten();

    // Retries only while the transmit thread is still making its queue.
    const auto sendDeadline = Clock::now() + kSendRetry;
    bool sent = comm_.SendData(bytes.data(), static_cast<Word>(bytes.size()));
    while (!sent && !hungUp_ && !Interrupted() && Clock::now() < sendDeadline) {
        PumpUntil(Clock::now() + Millis(2), [] { return false; });
        sent = comm_.SendData(bytes.data(), static_cast<Word>(bytes.size()));
    }
    const auto sentAt = Clock::now();
    if (!sent) {
        result.outcome = hungUp_ ? Exchange::Outcome::HungUp : Exchange::Outcome::NotSent;
        result.late = std::move(before);
        reader_.reset();
        return result;
    }
    // An empty expected text is met at once.
    for (Search* search : {&inAnswer_, &inEcho_, &inWhole_})
        if (search->Found()) search->at = sentAt;
    if (log_) log_->Sent(sentAt, bytes);

    // Whether the whole reply is the answer: the echo did not come and the
    // peer has none. Otherwise the expected text is looked for where asked.
    const auto noEcho = [&] { return !reader_->EchoComplete() && !peer_.Echoes(); };
    const auto search = [&]() -> const Search& {
        return noEcho() ? inWhole_ : expectInEcho ? inEcho_ : inAnswer_;
    };
    const auto matched = [&] { return expect && search().Found(); };

    const auto limitAt = sentAt + rule.limit;
    // The write is over once the port has taken every byte and they have
    // had their time on the line (ten bits each at 115200 baud): a driver
    // takes bytes well ahead of the line. The projector's silence is
    // counted from then, and then from the last byte of each block (which
    // ended a read interval before it came).
    const auto lineTime = std::chrono::microseconds(bytes.size() * 10 * 1000000 / 115200 + 1);
    auto lastByte = sentAt + std::chrono::duration_cast<Clock::duration>(lineTime);
    const auto allTaken = [&] { return comm_.BytesWritten() - writtenBefore >= bytes.size(); };
    bool written = false;
    const Millis readInterval{comm_.ReadInterval()};
    // After the wait, a byte that came just inside it still needs the read
    // interval to end its block and the link's threads to hand it on.
    auto quietAfter = [&](Clock::time_point last) {
        return last + rule.quiet + readInterval + kHandOnFloor + LinkLateness();
    };
    Clock::time_point lastSeen{};
    for (;;) {
        if (!written && allTaken()) {
            written = true;
            lastByte = std::max(lastByte, Clock::now());
        }
        const auto quietEnd = quietAfter(lastByte);
        auto end = quietEnd;
        if (expect && rule.holdForExpect && !matched()) end = limitAt;
        if (matched()) end = std::min(end, search().at + rule.quiet);
        end = std::min(end, limitAt);
        // While the port still takes the bytes, look again every few ms.
        if (!written) end = std::min(end, Clock::now() + kWriteCheck);
        const unsigned long seen = blocks_;
        PumpUntil(end, [&] { return hungUp_ || blocks_ != seen; });
        if (hungUp_ || Interrupted()) break;
        const auto now = Clock::now();
        if (blocks_ == seen) {  // quiet long enough, the limit, or the wait after the match
            if (!written && now < limitAt) continue;  // the write goes on
            result.neverQuiet =
                !matched() && wholeBytes_ > 0 && end == limitAt && quietEnd > limitAt;
            break;
        }
        lastSeen = lastBlock_;
        lastByte = std::max(lastByte, lastBlock_ - readInterval);
        if (matched() && (rule.endAtMatch || now >= search().at + rule.quiet)) break;
        if (now >= limitAt) {
            const auto nextQuietEnd = quietAfter(lastByte);
            result.neverQuiet = !matched() && nextQuietEnd > limitAt;  // a block came
            break;
        }
    }
    if (!written && allTaken()) written = true;
    result.writtenBytes =
        std::min<std::uint64_t>(comm_.BytesWritten() - writtenBefore, bytes.size());
    result.writeComplete = written;
    if (!written) writeStalled_ = true;
    // What the link took past its floors to bring the reply's first block: a
    // prompt projector's answer time, and the lateness of the transmit
    // thread, the port's interval timer and the receive thread together.
    if (wholeBytes_ > 0 && bytes.size() < 512) NoteLateness(firstBlock_ - (sentAt + readInterval));
    if (noEcho()) {
        // A peer without echo: every byte came for this command.
        result.received = whole_;
        result.receivedBytes = wholeBytes_;
        result.answered = wholeBytes_ > 0;
    } else {
        const std::string echo = reader_->Echo();
        result.received = echo.substr(0, kReplyKept);
        Keep(result.received, answer_);
        result.receivedBytes = echo.size() + answerBytes_;
        result.echoed = reader_->EchoComplete();
        result.answered = answerBytes_ > 0;
        Keep(before.kept, late_.kept);
        before.count += late_.count;
    }
    result.late = std::move(before);
    late_ = {};
    if (result.echoed) result.neverQuiet = result.neverQuiet && expect.has_value();
    result.matched = expect ? matched() : result.echoed || (result.answered && !result.neverQuiet);
    if (hungUp_) {
        result.outcome = Exchange::Outcome::HungUp;
    } else if (result.receivedBytes == 0) {
        result.outcome = Exchange::Outcome::NoReply;
    } else {
        result.outcome = Exchange::Outcome::Replied;
    }
    const auto tookUntil = matched()                   ? search().at
                           : result.receivedBytes == 0 ? Clock::now()
                                                       : lastSeen;
    result.took = std::chrono::duration_cast<Millis>(tookUntil - sentAt);
    // Blocks from here on belong to no command. An echo that has not come
    // whole is still owed: the projector echoes in order, so it comes
    // before the next command's.
    if (!reader_->EchoComplete() && peer_.Echoes()) {
        owed_.push_back(std::move(*reader_));
        if (owed_.size() > kOwedEchoes) owed_.pop_front();
    }
    reader_.reset();
    skip_.reset();
    return result;
}

LateBytes Session::Pause(Millis time) {
    const auto end = Clock::now() + time;
    // A read on a quiet line ends at its total time-out and the receive
    // thread makes the next: a wake-up every ReadTotalFor. Through a long
    // pause, the reads made in its first two time-outs (the one after the
    // read pending now, which ends within one) have a time-out of the pause
    // less three: each ends at least one time-out before the pause does, so
    // the reads that the next command's reply comes to have the short one
    // again. Bytes during the pause still end a read on the interval.
    const Millis normal = ReadTotalFor(quietWait_);
    if (open_ && !hungUp_ && time >= 4 * normal) {
        comm_.SetReadTotalTimeout(static_cast<Integer>((time - 3 * normal).count()));
        PumpUntil(std::min(end, Clock::now() + 2 * normal), [&] { return hungUp_; });
        comm_.SetReadTotalTimeout(static_cast<Integer>(normal.count()));
    }
    PumpUntil(end, [&] { return hungUp_; });
    LateBytes late = std::move(lateOutside_);
    lateOutside_ = {};
    return late;
}

}  // namespace cli
