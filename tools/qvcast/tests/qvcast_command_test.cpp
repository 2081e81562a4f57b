// The qvcast program as a user runs it.

#include "decoder/qvpacket.h"
#include "platform/testing/testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

struct ProgramRun {
    int exitCode;
    std::string output;
};

// Runs the built qvcast through the shell with stderr joined to stdout, and reads the output until
// EOF. It returns the exit status, or -1 when the pipe cannot be opened or the program did not
// exit normally, for example on a signal.
ProgramRun RunQvcast(const std::string& arguments)
{
    std::string command = (platform::testing::BinFolder() / "qvcast").string() + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {-1, {}};
    std::string output;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Expects exit code 0 and the usage text for --help. Usage errors exit with 2: no arguments, an
// unknown option, no -o, and a --repeats value of 300. A manifest path that the test never creates
// exits with 1 and prints "cannot read".
TEST(QvcastCommand, HelpAndUsageErrors)
{
    ProgramRun help = RunQvcast("--help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("usage: qvcast"), std::string::npos);
    EXPECT_EQ(RunQvcast("").exitCode, 2);
    EXPECT_EQ(RunQvcast("--bogus m -o x").exitCode, 2);
    EXPECT_EQ(RunQvcast("m").exitCode, 2);
    EXPECT_EQ(RunQvcast("m -o x --repeats 300").exitCode, 2);
    ProgramRun missing = RunQvcast((platform::testing::TestRoot() / "missing.txt").string() + " -o x");
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.output.find("cannot read"), std::string::npos);
}

TEST(QvcastCommand, WritesAPacketFileOfTheManifest)
{
    fs::path root = platform::testing::TestRoot();
    // A manifest on channel 12 whose content is split into segments of at most 10 bytes, so the
    // packet file must hold more than two packets.
    std::ofstream(root / "m.txt") << "channel 12\nunit\ntext hello\nname /a/b.txt\n";
    fs::path output = root / "out.qvp";
    ProgramRun run = RunQvcast((root / "m.txt").string() + " -o " + output.string() + " --segment-size 10 --device 3");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::optional<std::vector<decoder::CPacketBlock>> packets = decoder::ReadPacketFile(output);
    ASSERT_TRUE(packets);
    ASSERT_GT(packets->size(), 2u);
    for (const decoder::CPacketBlock& packet : *packets) {
        EXPECT_EQ(packet.packet().dwType, decoder::kPacketTypeQV00);
        // Each packet must carry the identifier the test expects for --device 3 with the
        // manifest's channel 12.
        EXPECT_EQ(packet.packet().ullIdentifier, 0x0300000Cu);
        EXPECT_LE(packet.packet().nSizeOfData, 10u);
    }

    // A manifest that qvcast must refuse: exit code 1 and a message that mentions continuity.
    std::ofstream(root / "bad.txt") << "unit\ntext x\nrepeats 1\n";
    ProgramRun bad = RunQvcast((root / "bad.txt").string() + " -o " + (root / "bad.qvp").string());
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.output.find("continuity"), std::string::npos) << bad.output;
}

} // namespace
