/*
 * Checks the registration form, from its local rules to the request, the device-limit retry and
 * the layout. The rules are tested first through registration_problem, called directly without a
 * window. The other tests fill the form shown by the fixture and click the button, then read the
 * requests, the stored session and the current screen. The last one resizes the window and
 * measures where widgets end up, so it has to let pending events run before each reading.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "client/api/session_store.h"
#include "client/ui/app.h"
#include "client/ui/device_limit_dialog.h"
#include "client/ui/register_frame.h"
#include "login_fixture.h"

using namespace client::ui;
using account_test::device_limit_reply;
using account_test::open_windows;
using account_test::session_reply;
using nlohmann::ordered_json;

namespace {

const char* const kRegister = "/api/auth/register";

class RegisterScreen : public account_test::AccountScreens {
  protected:
    void SetUp() override {
        AccountScreens::SetUp();
        show_screen("register");
        reg = screen<RegisterFrame>("register");
    }
    // Takes the fields in the same order as registration_problem. All five have one type, so
    // swapped arguments would compile unnoticed.
    void fill(const QString& username, const QString& phone, const QString& email,
              const QString& password, const QString& confirm) {
        reg->username_field()->setText(username);
        reg->phone_field()->setText(phone);
        reg->email_field()->setText(email);
        reg->password_field()->setText(password);
        reg->confirm_field()->setText(confirm);
    }
    RegisterFrame* reg = nullptr;
};

}  // namespace

TEST(RegistrationChecks, RunInTheirOrder) {
    const QString ok_phone = "13800138000";
    // The rules run as emptiness, phone, equal passwords, length, and the first one broken is
    // reported. The row with phone "12", no address and passwords "1" and "2" breaks all four and
    // gets the first text. "138 0013800" has 11 characters, but the inner blank is no digit;
    // blanks around the phone are accepted. The last password " 6 chr" reaches 6 only with its
    // leading blank, so passwords are not trimmed.
    struct Case {
        QString username, phone, email, password, confirm;
        const char* problem;  // nullptr: may be sent
    } cases[] = {
        {"", ok_phone, "a@b.cn", "123456", "123456", "请填写完整信息"},
        {"  ", ok_phone, "a@b.cn", "123456", "123456", "请填写完整信息"},
        {"neo", ok_phone, "a@b.cn", "123456", "", "请填写完整信息"},
        // Emptiness comes before the phone rule.
        {"neo", "12", "", "1", "2", "请填写完整信息"},
        {"neo", "1380013800", "a@b.cn", "123456", "123456", "请输入 11 位手机号"},
        {"neo", "1380013800x", "a@b.cn", "123456", "123456", "请输入 11 位手机号"},
        {"neo", "138001380001", "a@b.cn", "123456", "123456", "请输入 11 位手机号"},
        {"neo", "138 0013800", "a@b.cn", "123456", "123456", "请输入 11 位手机号"},
        // The comparison comes before the length check.
        {"neo", ok_phone, "a@b.cn", "12345", "12346", "两次密码输入不一致"},
        {"neo", ok_phone, "a@b.cn", "12345", "12345", "密码至少 6 位"},
        {"neo", ok_phone, "a@b.cn", "密码密码密", "密码密码密", "密码至少 6 位"},
        // Any decimal digit of Unicode counts, one character each.
        {"neo", "１３８００１３８０００", "a@b.cn", "123456", "123456", nullptr},
        {"neo", "١٣٨٠٠١٣٨٠٠٠", "a@b.cn", "123456", "123456", nullptr},
        {"neo", "𝟏𝟑𝟖𝟎𝟎𝟏𝟑𝟖𝟎𝟎𝟎", "a@b.cn", "123456", "123456", nullptr},
        {"neo", " 13800138000 ", "not an address", " 6 chr", " 6 chr", nullptr},
    };
    // Characters are counted, not storage units. "密码密码密" is 5 characters but 15 bytes in UTF-8,
    // and is too short. The mathematical digits take two UTF-16 units each, so that phone number
    // is 22 units long and still counts as 11 digits.
    for (const Case& c : cases) {
        const auto problem =
            registration_problem(c.username, c.phone, c.email, c.password, c.confirm);
        // value_or avoids reading an empty optional and gives a readable failure when a problem
        // was expected but none was reported.
        if (c.problem)
            EXPECT_EQ(problem.value_or("(none)"), QString::fromUtf8(c.problem))
                << c.phone.toStdString() << " / " << c.password.toStdString();
        else
            EXPECT_FALSE(problem.has_value()) << c.phone.toStdString();
    }
}

TEST_F(RegisterScreen, ALocalProblemSendsNothingAndKeepsTheFields) {
    // Ten digits, one short of the rule; everything else is valid.
    fill("neo", "1380013800", "neo@example.com", "123456", "123456");
    QTest::mouseClick(reg->register_button(), Qt::LeftButton);
    EXPECT_EQ(reg->error_label()->text(), "请输入 11 位手机号");
    EXPECT_EQ(reg->phone_field()->text(), "1380013800");
    EXPECT_TRUE(requests(kRegister).empty());
}

TEST_F(RegisterScreen, RegistersLogsInAndLeavesAnEmptyFormBehind) {
    QString busy_text;
    auto reply = session_reply("tok-r", "neo");
    // Read while the request is running, since the button has its normal text back by the time the
    // click returns.
    reply.on_request = [&] { busy_text = reg->register_button()->text(); };
    server_.route(kRegister, {reply});
    // The outer blanks must go, but the full-width digits are sent as typed and not converted to
    // ASCII.
    fill(" neo ", " １３８００１３８０００ ", " neo@example.com ", "pass 1", "pass 1");
    QTest::mouseClick(reg->register_button(), Qt::LeftButton);

    ASSERT_EQ(requests(kRegister).size(), 1u);
    const auto body = body_of(requests(kRegister)[0]);
    EXPECT_EQ(body["username"], "neo");
    EXPECT_EQ(body["phone"], "１３８００１３８０００");
    EXPECT_EQ(body["email"], "neo@example.com");
    EXPECT_EQ(body["password"], "pass 1");
    EXPECT_EQ(busy_text, "注册中...");
    EXPECT_EQ(reg->register_button()->text(), "注 册");
    EXPECT_EQ(client::api::load_token(), "tok-r");
    // The reply was built without an address, so this one comes from the form.
    EXPECT_EQ(client::api::load_email(), "neo@example.com");
    EXPECT_EQ(app().current(), app().frame("profile"));

    show_screen("register");
    for (QLineEdit* f : {reg->username_field(), reg->phone_field(), reg->email_field(),
                         reg->password_field(), reg->confirm_field()})
        EXPECT_TRUE(f->text().isEmpty());
    ui_test::save_shot(&app(), "register_screen");
}

TEST_F(RegisterScreen, ADeviceLimitRefusalIsRetriedAsTheSameRegistration) {
    // The devices carry only their ids; the dialog has to cope without names and type labels.
    server_.route(
        kRegister,
        {device_limit_reply({{"code", "device_limit"},
                             {"devices", {{{"sessionId", "old-1"}}, {{"sessionId", "old-2"}}}}}),
         session_reply("tok-r2", "trin", "trin@example.com")});
    fill("trin", "13900139000", "trin@example.com", "abcdef", "abcdef");
    QTest::mouseClick(reg->register_button(), Qt::LeftButton);
    auto dialogs = open_windows<DeviceLimitDialog>();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(reg->register_button()->text(), "注 册");
    // Clearing the phone after the refusal proves that the retry uses the values captured at the
    // first attempt, not the fields.
    reg->phone_field()->clear();
    dialogs[0]->radios()[1]->click();
    QTest::mouseClick(dialogs[0]->confirm_button(), Qt::LeftButton);

    const auto sent = requests(kRegister);
    ASSERT_EQ(sent.size(), 2u);
    const auto retry = body_of(sent[1]);
    EXPECT_EQ(retry["username"], "trin");
    EXPECT_EQ(retry["phone"], "13900139000");
    EXPECT_EQ(retry["password"], "abcdef");
    EXPECT_EQ(retry["revoke_session_id"], "old-2");
    EXPECT_EQ(client::api::load_token(), "tok-r2");
    EXPECT_EQ(app().current(), app().frame("profile"));
}

// Everything down to "返回首页" fits the window; a window too small for it scrolls, and every
// show starts at the top again (the heading was cut off after a scroll).
TEST_F(RegisterScreen, FitsWithoutAScrollBarAndStartsAtTheTopOnEveryShow) {
    // Positions and sizes are valid only after the pending layout work has run.
    QApplication::processEvents();
    QScrollArea* scroll = reg->scroll_area();
    EXPECT_EQ(app().size(), QSize(400, 680));
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    // The lower edge of the link, seen from the visible area of the scroll view; it must not lie
    // below that area's height.
    const int bottom =
        reg->home_link()->mapTo(scroll->viewport(), QPoint(0, reg->home_link()->height())).y();
    EXPECT_LE(bottom, scroll->viewport()->height());
    EXPECT_EQ(reg->home_link()->x() + reg->home_link()->width() / 2, 200) << "centred";
    // A one-line error fits too.
    reg->error_label()->setText("请填写完整信息");
    QApplication::processEvents();
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    ui_test::save_shot(&app(), "register_first_show");

    // 160 pixels less than before, enough to force the scroll bar to appear.
    app().setFixedSize(400, 520);
    QApplication::processEvents();
    ASSERT_TRUE(scroll->verticalScrollBar()->isVisible());
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    // Without a real scroll first, the later check for 0 would pass for no reason.
    ASSERT_GT(scroll->verticalScrollBar()->value(), 0);
    // Going by way of another screen makes the form be shown anew.
    show_screen("login");
    show_screen("register");
    QApplication::processEvents();
    EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
    ui_test::save_shot(&app(), "register_reshow_small_window");
    // Puts back the size checked at the start.
    app().setFixedSize(400, 680);
}
