// The console's port box on a network port name: projector-sim behind the
// real ser2net on the loopback, typed in as socket:// and rfc2217://.
#include <memory>
#include <string>

#include "protocol/HexText.h"
#include "tests/console/fixture.h"
#include "tests/util/process.h"
#include "tests/util/ser2net.h"

namespace {

using namespace consoletest;

// Raw TCP and the Telnet COM port option, each through its own server.
class ConsoleNetwork : public testing::TestWithParam<bool> {};

TEST_P(ConsoleNetwork, ThePortBoxOpensANetworkPortName) {
    const bool telnet = GetParam();
    std::vector<std::string> errors;
    auto previous =
        Forms::SetExceptionHandler([&](const std::string& message) { errors.push_back(message); });
    testutil::Process local(PROJECTOR_SIM_PATH, {"--delay-ms", "300"});
    testutil::Process remote(PROJECTOR_SIM_PATH, {"--delay-ms", "300"});
    testutil::Ser2net raw(remote.ReadyLine(), telnet);
    ASSERT_TRUE(raw.Ready()) << "ser2net did not start (scripts/install-deps installs it)";
    SetPortMap({{1, local.ReadyLine()}});
    std::unique_ptr<TForm1> form;
    {
        TBoxCloser closer;
        form = std::make_unique<TForm1>();
    }
    ASSERT_TRUE(PortOpened);

    TypePortName(form->lcom, raw.Name(telnet ? "rfc2217://" : "socket://"));
    EXPECT_TRUE(PortOpened);
    ASSERT_TRUE(WaitLinkReady());
    form->cmb->SetText("*pow=?#");
    FormsTest::Click(*form->cb);
    EXPECT_TRUE(ProcessUntil(
        [&] {
            const auto lines = Lines(form->txt1);
            for (std::size_t i = 0; i + 1 < lines.size(); ++i)
                if (lines[i] == Hex("*POW=OFF#\r\n") && lines[i + 1] == "*POW=OFF#") return true;
            return false;
        },
        10s));
    form.reset();
    EXPECT_TRUE(errors.empty()) << errors.front();
    Forms::SetExceptionHandler(previous);
}

INSTANTIATE_TEST_SUITE_P(Modes, ConsoleNetwork, testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "Rfc2217" : "Socket");
});

}  // namespace
