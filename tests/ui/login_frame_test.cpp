#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "client/api/session_store.h"
#include "client/ui/app.h"
#include "client/ui/device_limit_dialog.h"
#include "client/ui/login_frame.h"
#include "client/ui/register_frame.h"
#include "login_fixture.h"

using namespace client::ui;
using account_test::device_limit_reply;
using account_test::open_windows;
using account_test::session_reply;
using nlohmann::ordered_json;

namespace {

const char* const kLogin = "/api/auth/login";

class LoginScreen : public account_test::AccountScreens {
  protected:
    void SetUp() override {
        // The base set-up runs before the inherited helpers show_screen and screen are used.
        AccountScreens::SetUp();
        show_screen("login");
        login = screen<LoginFrame>("login");
    }
    // setText replaces the whole content, so a loop can call this again without clearing the
    // fields first.
    void fill(const QString& email, const QString& password) {
        login->email_field()->setText(email);
        login->password_field()->setText(password);
    }
    // Looked up in SetUp and not deleted here.
    LoginFrame* login = nullptr;
};

// The prefix tells which refusal an id came from: two_devices("a") yields "a-1" and "a-2",
// two_devices("b") yields "b-1" and "b-2".
ordered_json two_devices(const std::string& prefix) {
    return ordered_json::array(
        {{{"sessionId", prefix + "-1"}, {"deviceTypeLabel", "电脑"}, {"deviceName", "办公室"}},
         {{"sessionId", prefix + "-2"}, {"deviceTypeLabel", "手机"}, {"deviceName", "小米"}}});
}

}  // namespace

TEST_F(LoginScreen, EmptyFieldsAreRefusedLocally) {
    // The second row shows that an address of blanks alone counts as empty.
    const QString cases[][2] = {{"", "secret"}, {"   ", "secret"}, {"a@example.com", ""}};
    for (const auto& c : cases) {
        fill(c[0], c[1]);
        QTest::mouseClick(login->login_button(), Qt::LeftButton);
        EXPECT_EQ(login->error_label()->text(), "请填写邮箱和密码") << c[0].toStdString();
    }
    // Checked once after the loop, so it covers all three submissions.
    EXPECT_TRUE(requests(kLogin).empty());
    EXPECT_FALSE(client::api::is_logged_in());
    ui_test::save_shot(&app(), "login_screen_error");
}

// A long error of the service wraps within the form's margins, gets the lines it needs and is
// shown as text (a proxy's HTML error page must not turn into headings).
TEST_F(LoginScreen, ErrorLabelsWrapWithinTheFormAndShowMarkupAsText) {
    server_.route(kLogin, {test_support::ScriptedReply(
                              502, "<html><body><h1>502 Bad Gateway</h1><hr>nginx</body></html>")});
    fill("a@example.com", "secret");
    QTest::mouseClick(login->login_button(), Qt::LeftButton);
    const QString text = login->error_label()->text();
    auto* reg = screen<RegisterFrame>("register");
    for (auto [name, error] :
         {std::pair{"login", login->error_label()}, std::pair{"register", reg->error_label()}}) {
        SCOPED_TRACE(name);
        show_screen(name);
        error->setText(text);  // on_show emptied it
        QApplication::processEvents();
        EXPECT_TRUE(error->text().startsWith("服务器响应异常（HTTP 502）"));
        EXPECT_EQ(error->textFormat(), Qt::PlainText);
        // 40 px from either side of the form (on registration a scroll bar may take its share).
        const QRect box(error->mapTo(&app(), QPoint(0, 0)), error->size());
        EXPECT_EQ(box.left(), 40);
        EXPECT_EQ(error->geometry().right(), error->parentWidget()->width() - 41);
        EXPECT_GE(error->height(), error->heightForWidth(error->width()));
        EXPECT_GE(error->height(), 2 * error->fontMetrics().height());
        ui_test::save_shot(&app(), QString("%1_screen_html_error").arg(name));
    }
}

TEST_F(LoginScreen, LogsInWithTheTrimmedAddressAndTheExactPassword) {
    QString busy_text;
    // Starts as true so that the check below fails if the callback never ran.
    bool busy_enabled = true;
    auto reply = session_reply("tok-1", "alice");  // no e-mail in the answer
    // The window is blocked while the request runs: what it shows then is read from here.
    reply.on_request = [&] {
        busy_text = login->login_button()->text();
        busy_enabled = login->login_button()->isEnabled();
    };
    server_.route(kLogin, {reply});
    // Blanks and a tab surround the address, while the password has blanks at both ends and
    // inside: only the address may lose them.
    fill("  alice@example.com \t", " pass word ");
    // Return in the password field has to submit just as the button does.
    QTest::keyClick(login->password_field(), Qt::Key_Return);

    // ASSERT rather than EXPECT, because the next line indexes the list.
    ASSERT_EQ(requests(kLogin).size(), 1u);
    const auto body = body_of(requests(kLogin)[0]);
    EXPECT_EQ(body["email"], "alice@example.com");
    EXPECT_EQ(body["password"], " pass word ");
    EXPECT_FALSE(body.contains("revoke_session_id"));
    EXPECT_EQ(busy_text, "登录中...");
    EXPECT_FALSE(busy_enabled);
    EXPECT_EQ(login->login_button()->text(), "登 录");
    EXPECT_TRUE(login->login_button()->isEnabled());

    EXPECT_EQ(client::api::load_token(), "tok-1");
    EXPECT_EQ(client::api::load_username(), "alice");
    // The reply carried no address, so the stored one is the trimmed input.
    EXPECT_EQ(client::api::load_email(), "alice@example.com");
    EXPECT_EQ(app().current(), app().frame("profile"));

    // Shown again, the screen starts empty.
    show_screen("login");
    EXPECT_TRUE(login->email_field()->text().isEmpty());
    EXPECT_TRUE(login->password_field()->text().isEmpty());
    EXPECT_TRUE(login->error_label()->text().isEmpty());
}

TEST_F(LoginScreen, RefusalsShowTheirTextAndKeepTheFields) {
    struct Case {
        test_support::ScriptedReply reply;
        // The last case has neither a message nor any device, so the built-in text is expected.
        QString shown;
    } cases[] = {
        {{401, R"({"detail":"邮箱或密码错误"})"}, "邮箱或密码错误"},
        // Device-limit data without devices opens no dialog.
        {device_limit_reply({{"code", "device_limit"}, {"message", "设备已达上限"}}),
         "设备已达上限"},
        {device_limit_reply({{"code", "device_limit"}, {"devices", ordered_json::array()}}),
         "设备数已满"},
    };
    for (const auto& c : cases) {
        // Scripted anew in each round, so each submission meets its own reply.
        server_.route(kLogin, {c.reply});
        fill("bob@example.com", "hunter22");
        QTest::mouseClick(login->login_button(), Qt::LeftButton);
        EXPECT_EQ(login->error_label()->text(), c.shown);
        EXPECT_EQ(login->email_field()->text(), "bob@example.com");
        EXPECT_EQ(login->password_field()->text(), "hunter22");
        EXPECT_TRUE(open_windows<DeviceLimitDialog>().empty());
        EXPECT_EQ(login->login_button()->text(), "登 录");
    }
    EXPECT_FALSE(client::api::is_logged_in());
    EXPECT_EQ(app().current(), app().frame("login"));
}

TEST_F(LoginScreen, EachRefusalOpensAFreshDialogAndTheRetryUsesTheCapturedValues) {
    // One reply per attempt, in this order: the click on login, the first confirmation, the second
    // confirmation.
    server_.route(
        kLogin, {device_limit_reply({{"code", "device_limit"}, {"devices", two_devices("a")}}),
                 device_limit_reply(
                     {{"code", "device_limit"}, {"maxDevices", 3}, {"devices", two_devices("b")}}),
                 session_reply("tok-9", "carol", "carol@example.com")});
    fill("carol@example.com", "pw-123456");
    QTest::mouseClick(login->login_button(), Qt::LeftButton);

    auto dialogs = open_windows<DeviceLimitDialog>();
    ASSERT_EQ(dialogs.size(), 1u);
    DeviceLimitDialog* first = dialogs[0];
    EXPECT_EQ(first->title_label()->text(), "该账号已在 2 台设备登录");  // no maxDevices: 2
    EXPECT_TRUE(login->error_label()->text().isEmpty());
    EXPECT_EQ(login->login_button()->text(), "登 录") << "idle while the dialog is open";
    ui_test::save_shot(first, "device_limit_dialog");

    // Edits after the refusal do not change what is retried.
    fill("someone@else.com", "other");
    // Selects the second device, "a-2", in place of the preselected one.
    first->radios()[1]->click();
    QTest::mouseClick(first->confirm_button(), Qt::LeftButton);

    dialogs = open_windows<DeviceLimitDialog>();
    ASSERT_EQ(dialogs.size(), 1u);
    DeviceLimitDialog* second = dialogs[0];
    // The first dialog may be gone by now, so only its address is compared.
    EXPECT_NE(second, first);
    EXPECT_EQ(second->title_label()->text(), "该账号已在 3 台设备登录");
    EXPECT_EQ(second->radios()[0]->text(), "电脑 · 办公室");
    // No radio button was clicked in this dialog: the first device is preselected.
    EXPECT_EQ(second->selection(), "b-1");
    QTest::mouseClick(second->confirm_button(), Qt::LeftButton);

    const auto sent = requests(kLogin);
    ASSERT_EQ(sent.size(), 3u);
    // Indexed by attempt. An empty entry means the key must be absent, as in the first request,
    // which revokes nothing.
    const std::string revoked[] = {"", "a-2", "b-1"};
    for (int i = 0; i < 3; ++i) {
        const auto body = body_of(sent[i]);
        EXPECT_EQ(body["email"], "carol@example.com");
        EXPECT_EQ(body["password"], "pw-123456");
        if (revoked[i].empty()) {
            EXPECT_FALSE(body.contains("revoke_session_id"));
        } else {
            EXPECT_EQ(body["revoke_session_id"], revoked[i]);
            // The element just before end() is the last member of the body.
            EXPECT_EQ(std::prev(body.end()).key(), "revoke_session_id") << "sent last";
        }
    }
    EXPECT_TRUE(open_windows<DeviceLimitDialog>().empty());
    EXPECT_EQ(client::api::load_token(), "tok-9");
    EXPECT_EQ(app().current(), app().frame("profile"));
}

TEST_F(LoginScreen, CancellingTheDialogSendsNothing) {
    // The one scripted reply answers both rounds of the loop.
    server_.route(kLogin, {device_limit_reply({{"devices", two_devices("a")}})});
    // First round: the cancel button. Second round: closing the window itself. Both must leave the
    // form idle and usable again.
    for (bool by_title_bar : {false, true}) {
        fill("dave@example.com", "pw-123456");
        QTest::mouseClick(login->login_button(), Qt::LeftButton);
        auto dialogs = open_windows<DeviceLimitDialog>();
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(QApplication::activeModalWidget(), dialogs[0]);
        if (by_title_bar)
            dialogs[0]->close();
        else
            QTest::mouseClick(dialogs[0]->cancel_button(), Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_TRUE(open_windows<DeviceLimitDialog>().empty());
        EXPECT_EQ(login->login_button()->text(), "登 录");
        EXPECT_TRUE(login->login_button()->isEnabled());
    }
    // Two requests are the two clicks on login, so neither way of dismissing the dialog sent a
    // third.
    EXPECT_EQ(requests(kLogin).size(), 2u);
    EXPECT_FALSE(client::api::is_logged_in());
}
