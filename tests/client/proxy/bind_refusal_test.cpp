#include "client/proxy/bind_refusal.h"

#include <gtest/gtest.h>

using namespace client::proxy;

// A refused bind names its cause: another program's port, or one the system keeps for itself.
TEST(BindRefusal, TextPerCause) {
    const std::string taken = "本地端口 17890 已被其他程序占用，请关闭占用该端口的程序后重试";
    const std::string reserved =
        "本地端口 17890 被系统保留（可能是 Hyper-V 或 WSL），请重启电脑或更换端口范围后重试";
    const struct {
        BindError error;
        bool listener;
        const std::string& text;
    } cases[] = {
        {BindError::in_use, true, taken},
        {BindError::in_use, false, taken},
        {BindError::access_denied, true, taken},  // held exclusively by a program
        {BindError::access_denied, false, reserved},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bind_refused_text(17890, c.error, c.listener), c.text)
            << static_cast<int>(c.error) << " " << c.listener;
    EXPECT_EQ(bind_refused_text(17891, BindError::access_denied, false).substr(0, 18),
              "本地端口 17891");
}
