// The protocol engine of the simulated projector: the line discipline (echo,
// prompt, framing, line limit), the command table and the projector's state.
// It does no I/O and reads no clock: the caller passes the time of every
// call, so the power sequence can be driven without sleeping.
//
// Line discipline:
//  - every received byte is echoed at once, CR and LF included;
//  - CR ends a line; LF is echoed and otherwise ignored, so CR LF works;
//  - an empty line (nothing but blanks or tabs before CR) is answered by the
//    prompt, the two bytes 3E 00;
//  - blanks and tabs around "*...#" are ignored; any other text outside it,
//    or inside it where it does not belong, makes the line malformed;
//  - a line longer than kMaxLine bytes is answered "Illegal format" as soon
//    as the limit is passed; the rest of it, up to and including its CR, is
//    echoed but not answered.
//
// Commands: "*" word ["=" value] "#". The word is letters and digits, the
// value printable ASCII without "*", "#", "=" or blanks; both are
// case-insensitive. Replies are upper case and end with CR LF:
//  - a query ("=?") gets the current state, "*POW=ON#";
//  - a setting or a step ("=+", "=-") gets the new state, "*VOL=11#";
//  - an action without a state (menu, up, down, left, right, enter, auto,
//    zoomI, zoomO) gets its own word back, "*MENU#", "*ZOOMI#";
//  - a well-formed command this model does not know (an unknown word, or a
//    known word with a value it does not take) gets "Unsupported item";
//  - a known command the current state forbids gets "Block item";
//  - a malformed line gets "Illegal format".
//
// Power: off -> (pow=on) warming up -> (after the warm-up time) on ->
// (pow=off) cooling down -> (after the cool-down time) off. The power query
// reads "ON" while warming up and on, "OFF" while cooling down and off.
// While the projector is not on, only these run: pow=?, pow=on (off or
// warming up; Block item while cooling down), pow=off (off or cooling down;
// Block item while warming up), ltim=? and lampm=?. Everything else gets
// "Block item". Switching off closes the menu and clears blank and freeze.
//
// The arrow keys and enter act in the menu: with the menu closed they get
// "Block item". up/down move the cursor over the menu's rows, left/right over
// its pages, both wrapping around. The lamp hours advance while the lamp is
// lit (warming up and on) by one per Settings::lampHour of lamp time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace projector_sim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Millis = std::chrono::milliseconds;

enum class Power { Off, WarmingUp, On, CoolingDown };
enum class Source { Rgb, Rgb2, Hdmi, Vid, Svid };
enum class Aspect { A4x3, A16x9, Auto, Real, Full };
enum class LampMode { Normal, Eco };

struct Settings {
    Millis warmup{3000};
    Millis cooldown{3000};
    std::uint64_t lampHours = 0;  // the lamp hour counter at start
    Millis lampHour{3'600'000};   // lamp time per counted hour; 0 = counter fixed
};

inline constexpr int kVolumeMax = 20;
inline constexpr int kLevelMax = 100;  // contrast and brightness: 0..kLevelMax
inline constexpr int kZoomMax = 10;
inline constexpr int kMenuRows = 8;
inline constexpr int kMenuPages = 5;

struct State {
    Power power = Power::Off;
    Source source = Source::Rgb;
    bool mute = false;
    int volume = kVolumeMax / 2;
    int contrast = kLevelMax / 2;
    int brightness = kLevelMax / 2;
    Aspect aspect = Aspect::Auto;
    LampMode lampMode = LampMode::Normal;
    std::uint64_t lampHours = 0;
    bool blank = false;
    bool freeze = false;
    bool menuOpen = false;
    int menuRow = 0;
    int menuPage = 0;
    int zoom = 0;  // 0..kZoomMax
};

// One piece of output, in the order it is to be sent.
struct Chunk {
    enum class Kind {
        Echo,    // received bytes sent back as they arrived
        Prompt,  // the answer to an empty line
        Reply,   // the answer to a command line (or an over-long line)
    };
    Kind kind;
    std::string bytes;
};

class Protocol {
public:
    static constexpr std::size_t kMaxLine = 256;
    static constexpr std::string_view kPrompt{">\0", 2};
    static constexpr std::string_view kEnd = "\r\n";
    static constexpr std::string_view kUnsupported = "Unsupported item";
    static constexpr std::string_view kBlock = "Block item";
    static constexpr std::string_view kIllegal = "Illegal format";

    Protocol(const Settings& settings, TimePoint start);

    // Takes one received byte at time now and appends its echo and any
    // answer to out.
    void Feed(char c, TimePoint now, std::vector<Chunk>& out);
    // Feeds every byte of data at time now and returns all output.
    std::vector<Chunk> Receive(std::string_view data, TimePoint now);

    // The state at time now (finishes a warm-up or cool-down that is due).
    const State& StateAt(TimePoint now);

private:
    void Update(TimePoint now);
    std::string Answer(std::string_view line, TimePoint now);
    std::string Execute(const std::string& word, const std::optional<std::string>& value,
                        TimePoint now);

    Settings settings_;
    State state_;
    TimePoint deadline_{};   // end of the running warm-up or cool-down
    TimePoint accounted_{};  // lamp time is counted up to here
    Millis lampTime_{0};     // lamp time not yet turned into counted hours
    std::string line_;
    bool overflow_ = false;
};

}  // namespace projector_sim
