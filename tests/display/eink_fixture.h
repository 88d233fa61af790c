// An open driver on a sandbox's emulated panel, for in-process tests: what
// was drawn is read back from the pixel memory file, what was asked of the
// kernel driver from the request log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/eink.h"
#include "tests/common/sandbox.h"
#include "tests/display/panel_model.h"

class OpenPanel : public ::testing::Test {
protected:
    explicit OpenPanel(const SandboxOptions& options = small_device()) : sandbox(options) {}

    void SetUp() override
    {
        sandbox.enter();
        ASSERT_EQ(eink_init(), 0);
        ASSERT_EQ(requests(), (std::vector<std::string>{"100 0", "259 1"}));
        forget_requests();
    }
    void TearDown() override { eink_deinit(); }

    unsigned width() const { return (unsigned)get_screen_width(); }
    unsigned height() const { return (unsigned)get_screen_height(); }
    PanelImage memory() const
    {
        return PanelImage::from_bytes(sandbox.read("dev/fb0"), width(), height());
    }
    PanelImage panel() const
    {
        return PanelImage::from_bytes(sandbox.read("dev/fb0.panel"), width(), height());
    }
    std::vector<std::string> requests() const { return log_lines(sandbox.read("dev/fb0.log")); }
    void forget_requests() const { sandbox.write("dev/fb0.log", ""); }
    // The requests made since the last call, which forgets them.
    std::vector<std::string> take_requests() const
    {
        std::vector<std::string> r = requests();
        forget_requests();
        return r;
    }

    Sandbox sandbox;
};

using Requests = std::vector<std::string>;
