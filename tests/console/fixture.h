// Helpers of the console tests: the port map, message processing with a
// deadline, the reply lines, and a fixture that builds the window on a
// pseudo-terminal playing the projector. Written against the component
// layer and its test hands, so they run on every backend.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/PortProbe.h"
#include "console/Unit1.h"
#include "platform/forms/Testing.h"
#include "tests/util/pty.h"

namespace consoletest {

using namespace std::chrono_literals;
using FormsTest::TBoxCloser;

// SERIAL_PORT_MAP naming all 32 probed ports: the given ones to their
// devices, every other one to a path that does not exist, so the machine's
// own serial devices never take part. On Windows the peer service maps each
// peer to a COMn of its own choice (from 10 up) and nothing else is mapped.
inline void SetPortMap(const std::map<int, std::string>& ports) {
#if defined(_WIN32)
    (void)ports;
#else
    std::string map;
    for (int n = 1; n <= 32; ++n) {
        if (!map.empty()) map += ',';
        auto it = ports.find(n);
        map += "COM" + std::to_string(n) + "=" +
               (it != ports.end() ? it->second : "/nonexistent/com" + std::to_string(n));
    }
    setenv("SERIAL_PORT_MAP", map.c_str(), 1);
#endif
}

// Processes messages until pred() holds or timeout passes.
template <class Pred>
bool ProcessUntil(Pred pred, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        FormsTest::ProcessMessages();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline void ProcessFor(std::chrono::milliseconds time) {
    ProcessUntil([] { return false; }, time);
}

// Right after an open the transmit thread may not have its message queue yet
// and SendData refuses; an empty send (nothing reaches the line) tells when
// requests are taken.
inline bool WaitLinkReady() {
    return ProcessUntil([] { return Comm != nullptr && Comm->SendData("", 0); }, 5s);
}

inline std::vector<std::string> Lines(const TMemo* memo) {
    std::vector<std::string> lines;
    for (int i = 0; i < memo->Lines().Count(); ++i) lines.push_back(memo->Lines().Strings(i));
    return lines;
}

inline std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

inline std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string line;
    for (unsigned char b : bytes) {
        line += digits[b >> 4];
        line += digits[b & 15];
        line += ' ';
    }
    return line;
}

// The control of the form with that name, or null.
template <class T>
T* Find(TForm& form, const std::string& name) {
    for (TControl* control : form.Controls())
        if (control->Name() == name) return dynamic_cast<T*>(control);
    return nullptr;
}

// The name the port probe lists for a peer: on Linux that of the COMn that
// SetPortMap gave its device, on Windows that of the COMn the peer service
// mapped to it.
inline std::string PortName([[maybe_unused]] int n, [[maybe_unused]] const testutil::Pty& peer) {
#if defined(_WIN32)
    const std::string& path = peer.SlavePath();  // "\\.\COMk"
    n = std::stoi(path.substr(path.rfind("COM") + 3));
#endif
    return console::PortName(n);
}

// Types a port name into the box as the operator does, after the program
// set its text to all but the last character.
inline void TypePortName(TComboBox* box, const std::string& name);

// Waits, as the operator does, until what was typed into the box has gone
// to OnChange (the port box waits for a pause in the typing).
inline bool WaitTyped(TComboBox* box) {
    return ProcessUntil([box] { return !box->TypingPending(); });
}

// Replaces the text of a box from the program (fires nothing), types the rest
// and waits for its change.
inline void Retype(TComboBox* box, const std::string& kept, const std::string& typed) {
    box->SetText(kept);
    FormsTest::TypeText(*box, typed);
    EXPECT_TRUE(WaitTyped(box));
}

inline void TypePortName(TComboBox* box, const std::string& name) {
    Retype(box, name.substr(0, name.size() - 1), name.substr(name.size() - 1));
}

// The window built with COM1 on a pseudo-terminal (the start-up message is
// dismissed), errors of handlers recorded instead of shown.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = Forms::SetExceptionHandler(
            [this](const std::string& message) { errors.push_back(message); });
        SetPortMap({{1, peer.SlavePath()}});
        {
            TBoxCloser closer;
            form = std::make_unique<TForm1>();
        }
        ASSERT_TRUE(PortOpened) << "COM1 did not open";
        ASSERT_TRUE(WaitLinkReady());
        ASSERT_TRUE(errors.empty()) << errors.front();
    }
    void TearDown() override {
        form.reset();
        Forms::SetExceptionHandler(previous_);
    }

    // Reads what the console put on the line: count bytes, or what arrives
    // within a quiet period when count is 0.
    std::string ReadLine(std::size_t count) {
        return count ? peer.Read(count, 3s) : peer.ReadUntilQuiet(300ms, 3s);
    }

    testutil::Pty peer;
    std::unique_ptr<TForm1> form;
    std::vector<std::string> errors;

private:
    Forms::TExceptionHandler previous_;
};

}  // namespace consoletest
