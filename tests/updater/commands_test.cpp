// Shell commands with one retry, and the reboot flag.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures/stdout_capture.h"
#include "tests/common/sandbox.h"
#include "updater/commands.h"

// Each run appends one line to the log, so its content counts the attempts: exit code 1 comes from
// a command that did run and must not bring a second.
TEST(RunCmd, CompletedCommandsRunOnce)
{
    Sandbox s;
    s.enter();
    std::string log = s.path("var/log/count");
    struct Case {
        std::string command;
        int exitCode;
    } cases[] = {{"echo x >> " + log, 0}, {"echo x >> " + log + "; exit 1", 1}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Both cases append to the same log, so each must start without it.
        unlink(log.c_str());
        int status = RunCmd(&c.command[0]);
        ASSERT_GE(status, 0);
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
        EXPECT_EQ(read_file(log), "x\n");  // no second attempt
    }
}

TEST(RunCmd, CommandNotFoundIsTriedTwice)
{
    Sandbox s;
    s.enter();
    // The shell reports each attempt on its standard error; count them.
    std::string errors = s.path("var/log/errors");
    // Appending keeps the first attempt's message when the second opens the file.
    std::string command = "no-such-updater-command 2>> " + errors;
    time_t start = time(nullptr);
    EXPECT_EQ(RunCmd(&command[0]), -12);
    // The clock counts whole seconds, so a full second's pause between attempts shows as at least
    // 1.
    EXPECT_GE(time(nullptr) - start, 1);
    std::string text = read_file(errors);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

TEST(HasReboot, ReadsTheFlagsFirstByte)
{
    Sandbox s;
    s.enter();
    const char flag[] = "sys/class/misc/reboot-flag/reboot";
    struct Case {
        const char* text;
        int result;
        const char* printed;
    } cases[] = {{"1\n", 1, "reboot flag = 1 \n"},
                 {"0\n", 0, "reboot flag = 0 \n"},
                 {"", 0, "reboot flag = \0 \n"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        s.write(flag, c.text);
        int result = -1;
        std::string out = stdout_captured([&] { result = HasReboot(); });
        EXPECT_EQ(result, c.result);
        // The explicit length keeps the NUL of the empty-file case: 14 bytes of label, the flag
        // byte, a space and a newline make 17.
        EXPECT_EQ(out, std::string(c.printed, 17));
    }
    // Unlike an empty flag file, a missing one prints nothing.
    unlink(s.path(flag).c_str());
    EXPECT_EQ(stdout_captured([] { EXPECT_EQ(HasReboot(), 0); }), "");
}
