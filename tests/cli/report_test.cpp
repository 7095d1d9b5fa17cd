// The texts of projector-cli's reports: XML 1.0 takes no control character
// and only well-formed UTF-8, JSON strings only Unicode; every byte must
// still be told apart in the report.
#include "tools/projector-cli/Report.h"

#include <gtest/gtest.h>

#include <string>

using namespace cli;

namespace {

// One input and its three expected forms. jsonName reads the input as UTF-8; jsonBytes makes each
// byte the character of the same number, so D0 becomes U+00D0, written C3 90. For plain ASCII the
// two agree.
struct TextCase {
    const char* name;
    std::string in;
    std::string xml;
    std::string jsonName;   // JsonText(in, false)
    std::string jsonBytes;  // JsonText(in, true)
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class ReportText : public testing::TestWithParam<TextCase> {};

TEST_P(ReportText, IsValidAndKeepsEveryByteVisible) {
    const TextCase& c = GetParam();
    EXPECT_EQ(XmlText(c.in), c.xml);
    EXPECT_EQ(JsonText(c.in, false), c.jsonName);
    EXPECT_EQ(JsonText(c.in, true), c.jsonBytes);
}

// ControlBytes needs its length of 6, since the literal holds a 0 byte. A backslash stays single
// in XML and is doubled in JSON, where it starts an escape. Bytes that are no UTF-8 are spelled
// out in XML; the JSON name form turns just those into one character per byte, so in CutSequence
// the a is kept and E2 82 become two characters.
INSTANTIATE_TEST_SUITE_P(
    Report, ReportText,
    testing::Values(TextCase{"Markup", "a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;", "a<b>&\\\"c'",
                             "a<b>&\\\"c'"},
                    TextCase{"ControlBytes", std::string("\r>\0x\x1b\x7f", 6),
                             "\\x0D&gt;\\x00x\\x1B\\x7F", "\\u000d>\\u0000x\\u001b\\u007f",
                             "\\u000d>\\u0000x\\u001b\\u007f"},
                    TextCase{"Backslash", "C:\\x", "C:\\x", "C:\\\\x", "C:\\\\x"},
                    // Valid UTF-8 stays as it is in names; line bytes are one character each.
                    TextCase{"Cyrillic", "\xD0\x9F\xD0\xBE", "\xD0\x9F\xD0\xBE", "\xD0\x9F\xD0\xBE",
                             "\xC3\x90\xC2\x9F\xC3\x90\xC2\xBE"},
                    TextCase{"NotUtf8", "\xFF\xC0\x80", "\\xFF\\xC0\\x80",
                             "\xC3\xBF\xC3\x80\xC2\x80", "\xC3\xBF\xC3\x80\xC2\x80"},
                    TextCase{"Surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80",
                             "\xC3\xAD\xC2\xA0\xC2\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
                    TextCase{"CutSequence", "a\xE2\x82", "a\\xE2\\x82", "a\xC3\xA2\xC2\x82",
                             "a\xC3\xA2\xC2\x82"},
                    // U+FFFE is Unicode but no XML character.
                    TextCase{"NonCharacter", "\xEF\xBF\xBE", "\\xEF\\xBF\\xBE", "\xEF\xBF\xBE",
                             "\xC3\xAF\xC2\xBF\xC2\xBE"},
                    TextCase{"FourBytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80",
                             "\xF0\x9F\x98\x80", "\xC3\xB0\xC2\x9F\xC2\x98\xC2\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReportText, LineBreaksStayOnlyInCharacterData) {
    // Without the second argument a line break is spelled out, as an attribute needs: an XML
    // reader would turn a raw one into a blank.
    EXPECT_EQ(XmlText("a\nb"), "a\\x0Ab");
    EXPECT_EQ(XmlText("a\nb", true), "a\nb");
}

// The counts of a suite agree with its cases, and a port that did not open
// or failed beside its steps has a case that says so.
TEST(JUnitReport, CountsEachVerdictAndTheLinkFailures) {
    RunRecord run;
    run.planFile = "p.plan";
    PortRecord good{"A", "", "", 4, Millis(900), {}};
    // The first two values decide the count: the failed steps with 3 and 4 are failures, the
    // failed one with 1, where the link broke, is an error, and NotRun is skipped. With the passed
    // step that makes five tests.
    good.steps = {{StepRecord::Result::Passed, 0, 1, "send", "send \"x\"", "x", "", "x", Millis(5)},
                  {StepRecord::Result::Failed, 3, 2, "send", "send \"y\"", "y",
                   "no reply within 9 ms", "", Millis(9)},
                  {StepRecord::Result::Failed, 4, 3, "send", "send \"z\"", "z", "got \"\\r\"", "\r",
                   Millis(7)},
                  {StepRecord::Result::Failed, 1, 4, "wait", "wait 5ms", "",
                   "the link failed (hang-up)", "", Millis(5)},
                  {StepRecord::Result::NotRun, 0, 5, "wait", "wait 5ms", "",
                   "not run, the link failed", "", Millis(0)}};
    PortRecord closed{"B", "no such port", "", 1, Millis(0), {good.steps[0]}};
    // Changed before the records go into run.ports, which gets copies; a later change would not
    // reach the report.
    closed.steps[0].result = StepRecord::Result::NotRun;
    run.ports = {good, closed};
    const std::string xml = JUnitReport(run);
    EXPECT_NE(
        xml.find("<testsuite name=\"A\" tests=\"5\" failures=\"2\" errors=\"1\" skipped=\"1\""),
        std::string::npos)
        << xml;
    // One step gives two tests: the port that did not open adds a case of its own, counted as the
    // error beside the skipped step.
    EXPECT_NE(
        xml.find("<testsuite name=\"B\" tests=\"2\" failures=\"0\" errors=\"1\" skipped=\"1\""),
        std::string::npos)
        << xml;
    // The totals are the sums of both suites: 5 + 2 tests, 2 + 0 failures, 1 + 1 errors and 1 + 1
    // skipped.
    EXPECT_NE(xml.find("<testsuites name=\"projector-cli plan p.plan\" tests=\"7\" failures=\"2\" "
                       "errors=\"2\" skipped=\"2\""),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("message=\"the port could not be opened: no such port\""),
              std::string::npos);
    // The reply's carriage return appears as a backslash and an r, and quotes as entities, while
    // the breaks between the lines stay real ones, as character data allows.
    EXPECT_NE(
        xml.find("type=\"unexpected reply\">step: send &quot;z&quot;\ncommand: &quot;z&quot;\n"
                 "reply: &quot;\\r&quot;\n</failure>"),
        std::string::npos)
        << xml;
}

}  // namespace
